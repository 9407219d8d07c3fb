// The client on the event loop, against the fake upstream, on both of its paths: pieces as they
// arrive, cancellation, backpressure, the per-loop pools, and which requests take the direct
// path.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <vector>

#include "base/cancel.h"
#include "httpclient/direct.h"
#include "httpclient/httpclient.h"
#include "support/client.h"
#include "support/fake_server.h"

namespace kest::httpclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ClientPath;
using test::FakeConnection;
using test::FakeRequest;
using test::FakeServer;
using test::Fetch;
using test::Gate;
using test::Get;
using test::HttpResponse;
using test::RunLoop;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

class BothPaths : public testing::TestWithParam<ClientPath> {
 protected:
  Request get(std::string url, std::chrono::milliseconds timeout = 0ms) const {
    return Get(test::Via(GetParam(), std::move(url)), timeout);
  }
};
INSTANTIATE_TEST_SUITE_P(AsyncClient, BothPaths,
                         testing::Values(ClientPath::Direct, ClientPath::Libcurl),
                         [](const auto& info) { return std::string(test::NameOf(info.param)); });

TEST_P(BothPaths, DeliversPiecesAsTheyArrive) {
  Gate second;
  FakeServer server([&](const FakeRequest&, FakeConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.Send("a\r\nfirst-part\r\n");
    second.Wait();
    c.Send("b\r\nsecond-part\r\n0\r\n\r\n");
  });
  std::string first, rest;
  RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
    auto resp = co_await SendAsync(get(server.url()));
    if (!resp) co_return;
    char buffer[4096];
    // Nothing more comes until the first piece has been read: a client that waited for the
    // whole body would hang here until the time limit.
    while (first.size() < 10) {
      auto n = co_await (*resp)->Read(buffer, sizeof buffer);
      if (!n || *n == 0) co_return;
      first.append(buffer, *n);
    }
    second.Open();
    auto all = co_await (*resp)->ReadAll(100);
    if (all) rest = *all;
  });
  second.Open();
  EXPECT_EQ(first, "first-part");
  EXPECT_EQ(rest, "second-part");
}

TEST_P(BothPaths, ReadAllStopsAtTheLimit) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(200, std::string(5000, 'z')));
  });
  std::string over, exact;
  RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
    for (auto [limit, out] : {std::pair{std::size_t{4999}, &over}, {std::size_t{5000}, &exact}}) {
      auto resp = co_await SendAsync(get(server.url()));
      if (!resp) co_return;
      auto body = co_await (*resp)->ReadAll(limit);
      *out = body ? std::to_string(body->size()) : "ERR: " + body.error().message;
    }
  });
  EXPECT_EQ(over, "ERR: response body larger than the limit");
  EXPECT_EQ(exact, "5000");
}

// More than the socket takes at once, whole and in parts of every size: what had to wait for
// room follows in order, and the parts arrive as one body of their joined length.
TEST_P(BothPaths, RequestBodyLargerThanTheSocketTakesArrivesWhole) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "")); });
  std::string body(16 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i * 7 % 26);
  const std::string_view all = body;
  const std::size_t cuts[] = {0, 1, 3, 4 << 10, 1 << 20, 9 << 20, body.size() - 5, body.size()};
  Parts parts;
  for (std::size_t i = 0; i + 1 < std::size(cuts); i++) {
    parts.add(all.substr(cuts[i], cuts[i + 1] - cuts[i]));
  }
  ASSERT_EQ(parts.count(), Parts::kMax);
  for (const Parts& sent : {Parts(body), parts}) {
    SCOPED_TRACE(sent.count());
    long status = 0;
    RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
      // A body that arrived short would leave the fake waiting for the rest.
      Request r = get(server.url() + "/large", 20s);
      r.method = "POST";
      r.body = sent;
      auto resp = co_await SendAsync(r);
      if (resp) status = (*resp)->status();
    });
    EXPECT_EQ(status, 200);
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& got : seen) {
    EXPECT_EQ(got.header("Content-Length"), std::to_string(body.size()));
    EXPECT_TRUE(got.body == body) << got.body.size() << " bytes arrived";
  }
}

TEST(AsyncClient, RunsOnTheLoopWhateverItsExecutorTracks) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "ok")); });
  asio::io_context ioc;
  std::string got;
  asio::co_spawn(
      asio::require(ioc.get_executor(), asio::execution::outstanding_work.tracked),
      [&]() -> asio::awaitable<void> { got = co_await Fetch(Get(server.url())); }, asio::detached);
  ioc.run();
  EXPECT_EQ(got, "ok");
}

// The fake holds each request open until the client closes the connection, and tells whether it
// did. The test waits for that while the loop cannot run: the close must have come from what the
// client already did.
struct HangUpWatch {
  std::promise<bool> closed;
  void Watch(FakeConnection& c) { closed.set_value(c.WaitPeerClosed(10s)); }
};

TEST_P(BothPaths, CancelWhileAwaitingTheHeadEndsTheTransferAtOnce) {
  std::atomic<asio::io_context*> loop{nullptr};
  CancelSignal cancel;
  HangUpWatch hangUp;
  FakeServer server([&](const FakeRequest&, FakeConnection& c) {
    asio::post(*loop.load(), [&] { cancel.Fire(); });
    hangUp.Watch(c);
  });
  auto closed = hangUp.closed.get_future();
  std::string got;
  RunLoop([&](asio::io_context& ioc) -> asio::awaitable<void> {
    loop = &ioc;
    // The fake answers nothing: only the cancellation can end this wait.
    auto resp = co_await SendAsync(get(server.url()), &cancel);
    got = resp ? "answered" : resp.error().message;
    got += closed.get() ? "|closed" : "|still open";
  });
  EXPECT_EQ(got, "request cancelled: the client went away|closed");
}

TEST_P(BothPaths, CancelWhileReadingEndsTheTransferAtOnce) {
  HangUpWatch hangUp;
  FakeServer server([&](const FakeRequest&, FakeConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nxx");
    hangUp.Watch(c);
  });
  auto closed = hangUp.closed.get_future();
  std::string got;
  RunLoop([&](asio::io_context& ioc) -> asio::awaitable<void> {
    CancelSignal cancel;
    auto resp = co_await SendAsync(get(server.url()), &cancel);
    if (!resp) co_return;
    char buffer[16];
    auto n = co_await (*resp)->Read(buffer, sizeof buffer);
    if (!n) co_return;
    got.assign(buffer, *n);
    // Fires while the next Read waits for bytes that never come.
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          cancel.Fire();
          co_return;
        },
        asio::detached);
    auto waiting = co_await (*resp)->Read(buffer, sizeof buffer);
    got += waiting ? "|read" : "|" + waiting.error().message;
    // The connection is closed by the cancellation itself, not later when the response goes.
    got += closed.get() ? "|closed" : "|still open";
    auto later = co_await (*resp)->Read(buffer, sizeof buffer);
    got += later ? "|read" : "|failed again";
  });
  EXPECT_EQ(got, "xx|request cancelled: the client went away|closed|failed again");
}

TEST_P(BothPaths, AlreadyFiredSignalSendsNothing) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "")); });
  std::string got;
  RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
    CancelSignal cancel;
    cancel.Fire();
    auto resp = co_await SendAsync(get(server.url()), &cancel);
    got = resp ? "answered" : resp.error().message;
  });
  EXPECT_EQ(got, "request cancelled: the client went away");
  EXPECT_EQ(server.accepted(), 0);
}

TEST_P(BothPaths, SlowReaderPausesTheUpstream) {
  constexpr std::size_t kBody = 64 << 20;
  constexpr std::size_t kSlice = 64 << 10;
  std::atomic<std::size_t> sent{0};
  FakeServer server([&](const FakeRequest&, FakeConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
    const std::string slice(kSlice, 'p');
    while (sent < kBody && c.Send(slice)) sent += kSlice;
  });
  std::size_t sentWhileIdle = 0;
  std::size_t received = 0;
  RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
    auto resp = co_await SendAsync(get(server.url()));
    if (!resp) co_return;
    std::vector<char> buffer(1 << 20);
    auto n = co_await (*resp)->Read(buffer.data(), 16);
    if (!n) co_return;
    received += *n;
    // The loop runs on while nobody reads: a client that kept reading the upstream would take
    // in the whole body now.
    co_await pause(300ms);
    sentWhileIdle = sent;
    for (;;) {
      auto more = co_await (*resp)->Read(buffer.data(), buffer.size());
      if (!more || *more == 0) break;
      received += *more;
    }
  });
  // What the socket buffers on both sides hold, well under the body.
  EXPECT_LT(sentWhileIdle, kBody / 4);
  EXPECT_EQ(received, kBody);
}

// libcurl's transfers reuse one easy handle after another, reset in between: no option of one
// request may reach the next.
TEST(AsyncClient, LibcurlReusesConnectionsAndHandlesWithoutCarryingOptionsOver) {
  FakeServer server([](const FakeRequest& r, FakeConnection& c) {
    c.Send(HttpResponse(200, r.method + " " + r.target));
  });
  const std::string payload = "{\"x\":1}";
  const std::string base = test::Via(ClientPath::Libcurl, server.url());
  std::vector<std::string> got;
  RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
    Request post = Get(base + "/a", 5s);
    post.method = "POST";
    post.body = payload;
    post.headers = {{"X-Only-Once", "1"}, {"Content-Type", "application/json"}};
    Request put = Get(base + "/b");
    put.method = "PUT";
    for (const Request& r : {post, Get(base + "/c"), put, Get(base + "/d")}) {
      got.push_back(co_await Fetch(r));
    }
  });
  EXPECT_EQ(got, (std::vector<std::string>{"POST /a", "GET /c", "PUT /b", "GET /d"}));
  EXPECT_EQ(server.accepted(), 1);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header("X-Only-Once"), "1");
  for (std::size_t i = 1; i < seen.size(); i++) {
    SCOPED_TRACE(seen[i].target);
    EXPECT_EQ(seen[i].header("X-Only-Once"), "");
    EXPECT_EQ(seen[i].header("Content-Length"), "");
    EXPECT_EQ(seen[i].body, "");
  }
}

TEST_P(BothPaths, LoopRunsOutOfWorkOnceTransfersEnd) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "ok")); });
  std::vector<std::string> got;
  asio::io_context ioc;
  bool ended = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Deadlines (the time limits, libcurl's trying of another address) lie ahead when the
        // transfers end; nothing may wait for them then, or a loop would not end (nor the
        // gateway stop) until they pass.
        for (int i = 0; i < 2; i++) got.push_back(co_await Fetch(get(server.url(), 30s)));
      },
      [&](std::exception_ptr) { ended = true; });
  while (!ended && ioc.run_one() > 0) {
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "ok"}));
  // What is left must be ready to run now: work still waiting for a deadline keeps the loop
  // from stopping.
  while (ioc.poll() > 0) {
  }
  EXPECT_TRUE(ioc.stopped());
}

TEST_P(BothPaths, AbandonedBodyClosesItsConnection) {
  HangUpWatch hangUp;
  FakeServer server([&](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/big") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      hangUp.Watch(c);
      c.Close();
    } else {
      c.Send(HttpResponse(200, "small"));
    }
  });
  auto closed = hangUp.closed.get_future();
  std::string got;
  RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
    {
      auto resp = co_await SendAsync(get(server.url() + "/big"));
      if (!resp) co_return;
      char buffer[4];
      (void)co_await (*resp)->Read(buffer, sizeof buffer);
    }
    // Closed as the response went, not later.
    got = closed.get() ? "closed" : "still open";
    got += "|" + co_await Fetch(get(server.url() + "/small"));
  });
  EXPECT_EQ(got, "closed|small");
  EXPECT_EQ(server.accepted(), 2);
}

TEST_P(BothPaths, ManyConcurrentTransfersOnOneThread) {
  FakeServer server([](const FakeRequest& r, FakeConnection& c) {
    c.Send(HttpResponse(200, std::string(3000, 'b') + r.target));
  });
  constexpr int kTransfers = 50;
  std::vector<std::string> got(kTransfers);
  RunLoop([&](asio::io_context& ioc) -> asio::awaitable<void> {
    for (int i = 0; i < kTransfers; i++) {
      asio::co_spawn(
          ioc,
          [&, i]() -> asio::awaitable<void> {
            got[i] = co_await Fetch(get(server.url() + "/" + std::to_string(i)));
          },
          asio::detached);
    }
    co_return;
  });
  for (int i = 0; i < kTransfers; i++) {
    EXPECT_EQ(got[i], std::string(3000, 'b') + "/" + std::to_string(i));
  }
  EXPECT_LE(server.accepted(), kTransfers);
}

TEST_P(BothPaths, EventLoopEndingMidTransferLeavesNothingBehind) {
  std::atomic<bool> asked{false};
  FakeServer server([&](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/idle") {
      c.Send(HttpResponse(200, "pooled"));
      return;
    }
    asked = true;
    c.WaitPeerClosed(5s);
  });
  std::string pooled;
  bool answered = false;
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          // One connection idle in the pool, one transfer in flight, when the loop goes away.
          pooled = co_await Fetch(get(server.url() + "/idle"));
          auto resp = co_await SendAsync(get(server.url() + "/hold"));
          answered = true;
        },
        asio::detached);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!asked && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(10ms);
  }
  EXPECT_EQ(pooled, "pooled");
  EXPECT_TRUE(asked);
  EXPECT_FALSE(answered);
}

TEST(DirectPath, TakesPlainHttpToLoopbackAddressesOnly) {
  struct Case {
    std::string url;
    std::string want;  // "<Host header> <target>", or "libcurl"
    std::string method = "GET";
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat/completions", "127.0.0.1:8080 /v1/chat/completions", "POST"},
      {"HTTP://127.0.0.1:8080", "127.0.0.1:8080 /"},
      {"http://127.0.0.1:80/x", "127.0.0.1 /x"},  // HTTP's own port is left out, as libcurl does
      {"http://127.9.0.1?q=1", "127.9.0.1 /?q=1"},
      {"http://[::1]:9/a/b?c", "[::1]:9 /a/b?c"},
      // A name to resolve, another host (maybe behind a proxy), TLS, credentials: libcurl's.
      {"http://localhost:8080/", "libcurl"},
      {"http://127.1:8080/", "libcurl"},
      {"http://10.0.0.1:8080/", "libcurl"},
      {"http://[::2]:8080/", "libcurl"},
      {"http://[fe80::1%25lo]:8080/", "libcurl"},
      {"https://127.0.0.1:8080/", "libcurl"},
      {"http://user:secret@127.0.0.1:8080/", "libcurl"},
      // What libcurl would read differently from the bytes as they stand.
      {"http://127.0.0.1:/", "libcurl"},
      {"http://127.0.0.1:0/", "libcurl"},
      {"http://127.0.0.1:65536/", "libcurl"},
      {"http://127.0.0.1:8080/a b", "libcurl"},
      {"http://127.0.0.1:8080/a#frag", "libcurl"},
      {"http://127.0.0.1:8080/\xd0\xb0", "libcurl"},
      {"http://127.0.0.1:8080/", "libcurl", "HEAD"},
      {"http://127.0.0.1:8080/", "libcurl", "DELETE"},
  };
  auto shown = [](const std::shared_ptr<const DirectTarget>& to) {
    return to ? to->host + " " + to->target : "libcurl";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    Request r = Get(c.url);
    r.method = c.method;
    EXPECT_EQ(shown(DirectTargetOf(r)), c.want);
    // The route worked out once ahead serves the same.
    r.direct = PrepareDirect(c.url);
    EXPECT_EQ(shown(DirectTargetOf(r)), c.want);
    if (c.method == "GET") {
      EXPECT_EQ(shown(r.direct), c.want);
    }
  }
}

TEST(DirectPath, TheRequestItselfCanSendItToLibcurl) {
  Request base = Get("http://127.0.0.1:8080/");
  std::vector<std::pair<std::string, Request>> aside(5, {"", base});
  aside[0].first = "a header that would end the head early";
  aside[0].second.headers = {{"Authorization", "Bearer k\r\nX-Injected: 1"}};
  aside[1].first = "a header of the client's own";
  aside[1].second.headers = {{"host", "example.com"}};
  aside[2].first = "a body on a GET";
  aside[2].second.body = "{}";
  aside[3].first = "another method";
  aside[3].second.method = "PUT";
  aside[4].first = "another method, with a route worked out ahead";
  aside[4].second.method = "HEAD";
  aside[4].second.direct = PrepareDirect(base.url);
  for (const auto& [why, r] : aside) {
    SCOPED_TRACE(why);
    EXPECT_EQ(DirectTargetOf(r), nullptr);
  }

  // Time limits and a route worked out ahead are the direct path's own.
  Request limited = Get(base.url, 5s);
  limited.connectTimeout = 1s;
  EXPECT_NE(DirectTargetOf(limited), nullptr);
  Request prepared = Get(base.url);
  prepared.direct = PrepareDirect("http://127.0.0.1:9/prepared");
  EXPECT_EQ(DirectTargetOf(prepared), prepared.direct);
}

TEST(DirectPath, KeepsConnectionsAliveAndReplacesOnesTheServerClosed) {
  std::atomic<int> answered{0};
  FakeServer server([&](const FakeRequest& r, FakeConnection& c) {
    ++answered;  // before the answer, which may end the test the moment it arrives
    c.Send(HttpResponse(200, r.method + " " + r.target + " " + r.body));
    // An idle timeout on the server's side: the connection goes without a word.
    if (r.target == "/then-close") c.Close();
  });
  std::vector<std::string> got;
  RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
    Request post = Get(server.url() + "/post");
    post.method = "POST";
    post.body = "{\"n\":1}";
    for (const Request& r : {Get(server.url() + "/a"), Get(server.url() + "/then-close"), post,
                             Get(server.url() + "/b")}) {
      got.push_back(co_await Fetch(r));
    }
  });
  EXPECT_EQ(got, (std::vector<std::string>{"GET /a ", "GET /then-close ", "POST /post {\"n\":1}",
                                           "GET /b "}));
  // The POST found its kept connection closed, and went again, once, on a new one.
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(answered, 4);
}

}  // namespace
}  // namespace kest::httpclient
