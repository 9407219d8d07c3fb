// SendAsync: each request, and each redirect it meets, by the direct path when that can take it,
// else by the remote side.
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <vector>

#include "httpclient/direct.h"
#include "httpclient/httpclient.h"
#include "httpclient/redirect.h"
#include "httpclient/remote.h"

namespace kest::httpclient {

namespace {

namespace asio = boost::asio;
using Clock = asio::steady_timer::clock_type;

// The io_context behind a coroutine's executor, with or without outstanding work tracking.
asio::io_context* loopOf(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(asio::require(std::declval<Plain>(),
                                                      asio::execution::outstanding_work.tracked))>;
  if (auto* plain = executor.target<Plain>()) return &plain->context();
  if (auto* tracked = executor.target<Tracked>()) return &tracked->context();
  return nullptr;
}

}  // namespace

asio::awaitable<Result<std::string>> AsyncResponse::ReadAll(std::size_t limit) {
  std::string out;
  std::vector<char> buffer(16384);
  for (;;) {
    auto n = co_await Read(buffer.data(), buffer.size());
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) co_return Error{"response body larger than the limit"};
    out.append(buffer.data(), *n);
  }
}

asio::awaitable<Result<std::unique_ptr<AsyncResponse>>> SendAsync(const Request& request,
                                                                  CancelSignal* cancel) {
  auto executor = co_await asio::this_coro::executor;
  asio::io_context* loop = loopOf(executor);
  if (!loop) co_return Error{"an HTTP transfer on the event loop needs an io_context"};
  // A redirect that the direct path met goes on from where it led, by whichever path fits the
  // next request.
  const Request* current = &request;
  std::optional<Request> redirected;
  int hops = 0;
  const auto start = Clock::now();
  while (auto to = DirectTargetOf(*current)) {
    Redirect redirect;
    auto direct = co_await SendDirect(*loop, *to, *current, cancel, redirect);
    if (!direct.ok() || *direct) co_return std::move(direct);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    auto next = followRedirect(request, *current, redirect, hops++, elapsed);
    if (!next) co_return next.error();
    redirected = std::move(*next);
    current = &*redirected;
  }
  // The remote side, once it has a request, follows the rest itself.
  co_return co_await SendRemote(*loop, *current, kMaxRedirects - hops, cancel);
}

}  // namespace kest::httpclient
