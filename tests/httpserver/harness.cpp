#include "harness.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>

namespace kest::test {

Task<> WaitFor(std::shared_future<void> ready) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (!Ready(ready, 0ms)) {
    tick.expires_after(1ms);
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

TestServer::TestServer(httpserver::Handler handler, std::string address, int threads,
                       httpserver::Limits limits)
    : server_(std::move(address), std::move(handler), threads, limits) {
  std::promise<Status> served;
  served_ = served.get_future().share();
  thread_ = std::thread(
      [this, served = std::move(served)]() mutable { served.set_value(server_.ListenAndServe()); });
  // The server reports its port once bound; the listener may also fail before that.
  WaitUntil([this] { return server_.port() != 0 || Ready(served_, 0ms); });
}

TestServer::~TestServer() {
  // Once Served has returned there is nothing to stop, and a second stop would wait out its
  // deadline for the connections that the first one left behind.
  if (!thread_.joinable()) return;
  (void)server_.Shutdown(std::chrono::steady_clock::now() + 5s);
  thread_.join();
}

Status TestServer::Served() {
  if (thread_.joinable()) thread_.join();
  return served_.get();
}

std::string MaskDate(std::string response) {
  static const std::regex date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  std::string masked = std::regex_replace(response, date, "\r\nDate: *\r\n");
  if (masked == response) ADD_FAILURE() << "no valid Date header in " << response;
  return masked;
}

}  // namespace kest::test
