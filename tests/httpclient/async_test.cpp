// The client on the event loop, against the fake upstream: the same answers as the blocking
// client on both of its paths, cut-offs, time limits, cancellation, backpressure, and the
// per-loop pools.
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
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include "base/cancel.h"
#include "httpclient/curl_api.h"
#include "httpclient/direct.h"
#include "httpclient/httpclient.h"
#include "support/fake_server.h"
#include "support/process.h"

namespace kest::httpclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeConnection;
using test::FakeRequest;
using test::FakeServer;
using test::Gate;
using test::HttpResponse;
using test::ScopedEnv;

using Clock = std::chrono::steady_clock;

// Runs `task(ioc)` as a coroutine on a fresh io_context on this thread until it and everything it
// started have finished.
template <class Task>
void runLoop(Task task) {
  asio::io_context ioc;
  bool finished = false;
  std::exception_ptr thrown;
  asio::co_spawn(
      ioc, [&] { return task(ioc); },
      [&](std::exception_ptr e) {
        thrown = e;
        finished = true;
      });
  ioc.run();
  ASSERT_TRUE(finished);
  if (thrown) std::rethrow_exception(thrown);
}

Request get(std::string url, std::chrono::milliseconds timeout = 0ms) {
  Request r;
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// What a client made of an answer, read `piece` bytes at a time: "<status> <content type>|<body>|"
// then END for a clean end or ERR for a failure; just "ERR" when no answer came.
std::string describe(long status, const std::string& contentType) {
  return std::to_string(status) + " " + contentType + "|";
}

asio::awaitable<std::string> transcriptAsync(Request r, std::size_t piece) {
  auto resp = co_await SendAsync(r);
  if (!resp) co_return "ERR";
  std::string out = describe((*resp)->status(), (*resp)->contentType());
  std::vector<char> buffer(piece);
  for (;;) {
    auto n = co_await (*resp)->Read(buffer.data(), piece);
    if (!n) co_return out + "|ERR";
    if (*n > piece) co_return out + "|OVERSIZED";
    if (*n == 0) co_return out + "|END";
    out.append(buffer.data(), *n);
  }
}

std::string transcriptBlocking(const Request& r, std::size_t piece) {
  auto resp = Send(r);
  if (!resp) return "ERR";
  std::string out = describe((*resp)->status(), (*resp)->contentType());
  std::vector<char> buffer(piece);
  for (;;) {
    auto n = (*resp)->Read(buffer.data(), piece);
    if (!n) return out + "|ERR";
    if (*n > piece) return out + "|OVERSIZED";
    if (*n == 0) return out + "|END";
    out.append(buffer.data(), *n);
  }
}

// Reads the whole body; "ERR: <text>" on failure.
asio::awaitable<std::string> fetch(const Request& r) {
  auto resp = co_await SendAsync(r);
  if (!resp) co_return "ERR: " + resp.error().message;
  auto body = co_await (*resp)->ReadAll(1 << 30);
  if (!body) co_return "ERR: " + body.error().message;
  co_return *body;
}

// The event-loop client has two paths: libcurl, and a direct one for plain HTTP to loopback
// addresses. A time limit sends a request to libcurl; none, to the direct path.
struct Path {
  std::string name;
  std::chrono::milliseconds timeout;
};
class BothPaths : public testing::TestWithParam<Path> {
 protected:
  Request get(std::string url) const { return httpclient::get(std::move(url), GetParam().timeout); }
};
INSTANTIATE_TEST_SUITE_P(AsyncClient, BothPaths,
                         testing::Values(Path{"Direct", 0ms}, Path{"Libcurl", 60s}),
                         [](const auto& info) { return info.param.name; });

TEST(AsyncClient, AnswersAsTheBlockingClientDoes) {
  const std::string json = test::Fixture("ollama-tags.json");
  std::string large(200000, '\0');
  for (std::size_t i = 0; i < large.size(); i++) large[i] = static_cast<char>('a' + i % 26);
  FakeServer server([&](const FakeRequest& r, FakeConnection& c) {
    const std::string& t = r.target;
    if (t == "/length") {
      c.Send(HttpResponse(200, "hello", "text/plain"));
    } else if (t == "/chunked") {
      c.Send(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
          "chunked\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n");
    } else if (t == "/gzip") {
      c.Send(
          HttpResponse(200, test::Gzip(json), "application/json", {{"Content-Encoding", "gzip"}}));
    } else if (t == "/until-close") {
      c.Send(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
          "data: 1\n\n");
      c.Close();
    } else if (t == "/interim") {
      c.Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
    } else if (t == "/refused") {
      c.Send(HttpResponse(503, "{\"error\":\"loading\"}", "application/json"));
    } else if (t == "/large") {
      c.Send(HttpResponse(200, large));
    } else if (t.starts_with("/hop/")) {
      int n = std::atoi(t.c_str() + 5);
      if (n == 0) {
        c.Send(HttpResponse(200, "landed", "text/plain"));
      } else {
        c.Send(HttpResponse(n % 2 ? 302 : 307, "moved", "text/html",
                            {{"Location", "/hop/" + std::to_string(n - 1)}}));
      }
    } else if (t == "/short") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd");
      c.Close();
    } else if (t == "/cut-chunked") {
      c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
      c.Close();
    } else if (t == "/reset") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nxy");
      c.WaitPeerClosed(200ms);  // time for the head to be read before the reset
      c.Reset();
    } else if (t == "/no-answer") {
      c.Close();
    }
  });
  const std::string base = server.url();
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {base + "/length", "200 text/plain|hello|END"},
      {base + "/chunked", "200 |abcdefgh|END"},
      {base + "/gzip", "200 application/json|" + json + "|END"},
      {base + "/until-close", "200 text/event-stream|data: 1\n\n|END"},
      {base + "/interim", "201 |ok|END"},
      {base + "/refused", "503 application/json|{\"error\":\"loading\"}|END"},
      {base + "/large", "200 |" + large + "|END"},
      {base + "/hop/10", "200 text/plain|landed|END"},
      {base + "/hop/11", "ERR"},
      // Cut off: the bytes that came, then an error, never a clean end.
      {base + "/short", "200 |abcd|ERR"},
      {base + "/cut-chunked", "200 |abc|ERR"},
      {base + "/reset", "200 |xy|ERR"},
      {base + "/no-answer", "ERR"},
      {test::ClosedURL(), "ERR"},
      {"ftp://127.0.0.1:" + std::to_string(server.port()), "ERR"},
      {"127.0.0.1:" + std::to_string(server.port()), "ERR"},
      {"", "ERR"},
  };
  for (std::size_t piece : {std::size_t{5}, std::size_t{16384}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url + " in pieces of " + std::to_string(piece));
      std::string viaCurl, direct;
      runLoop([&](asio::io_context&) -> asio::awaitable<void> {
        viaCurl = co_await transcriptAsync(get(c.url, 5s), piece);
        // Without a time limit, plain HTTP to a loopback address takes the direct path.
        direct = co_await transcriptAsync(get(c.url), piece);
      });
      EXPECT_EQ(viaCurl, c.want);
      EXPECT_EQ(direct, c.want);
      EXPECT_EQ(transcriptBlocking(get(c.url, 5s), piece), c.want);
    }
  }
}

TEST(AsyncClient, SendsWhatTheBlockingClientSends) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "")); });
  // Not NUL-terminated, with NULs inside: only the size given reaches the wire.
  const std::string bytes = std::string("{\"a\":\"\0\0\"}", 10) + std::string(100000, 'x') + "TAIL";
  const std::string_view body(bytes.data(), bytes.size() - 4);
  std::vector<Request> requests(5);
  requests[0].url = server.url() + "/get?q=1";
  requests[1].method = "POST";
  requests[1].url = server.url() + "/post";
  requests[1].headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  requests[1].body = body;
  requests[2].method = "POST";  // no Content-Type given: none is sent
  requests[2].url = server.url() + "/post-bare";
  requests[2].body = "{}";
  requests[3].method = "DELETE";
  requests[3].url = server.url() + "/delete";
  requests[3].headers = {{"X-Empty", ""}};
  requests[4].method = "POST";  // an empty body is still a POST with a length
  requests[4].url = server.url() + "/post-empty";

  for (const Request& r : requests) {
    auto sent = Send(r);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
  }
  runLoop([&](asio::io_context&) -> asio::awaitable<void> {
    for (const Request& r : requests) {
      auto sent = co_await SendAsync(r);
      EXPECT_TRUE(sent.ok()) << sent.error().message;
    }
  });

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2 * requests.size());
  for (std::size_t i = 0; i < requests.size(); i++) {
    const FakeRequest& blocking = seen[i];
    const FakeRequest& async = seen[i + requests.size()];
    SCOPED_TRACE(blocking.target);
    EXPECT_EQ(async.method, blocking.method);
    EXPECT_EQ(async.target, blocking.target);
    EXPECT_EQ(async.headers, blocking.headers);
    EXPECT_EQ(async.body, blocking.body);
  }
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, body);
  EXPECT_EQ(seen[1].header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(seen[2].header("Content-Type"), "");
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[4].header("Content-Length"), "0");
}

TEST_P(BothPaths, DeliversPiecesAsTheyArrive) {
  Gate second;
  FakeServer server([&](const FakeRequest&, FakeConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.Send("a\r\nfirst-part\r\n");
    second.Wait();
    c.Send("b\r\nsecond-part\r\n0\r\n\r\n");
  });
  std::string first, rest;
  runLoop([&](asio::io_context&) -> asio::awaitable<void> {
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
  runLoop([&](asio::io_context&) -> asio::awaitable<void> {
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

// More than the socket takes at once: the part that had to wait for room follows in order.
TEST_P(BothPaths, RequestBodyLargerThanTheSocketTakesArrivesWhole) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "")); });
  std::string body(16 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i * 7 % 26);
  long status = 0;
  CancelSignal giveUp;  // a body that arrived short would leave the fake waiting for the rest
  runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    asio::steady_timer limit(loop, 20s);
    limit.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) giveUp.Fire();
    });
    Request r = get(server.url() + "/large");
    r.method = "POST";
    r.body = body;
    auto resp = co_await SendAsync(r, &giveUp);
    limit.cancel();
    if (resp) status = (*resp)->status();
  });
  EXPECT_EQ(status, 200);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].body == body) << seen[0].body.size() << " bytes arrived";
}

TEST(AsyncClient, RunsOnTheLoopWhateverItsExecutorTracks) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "ok")); });
  asio::io_context ioc;
  std::string got;
  asio::co_spawn(
      asio::require(ioc.get_executor(), asio::execution::outstanding_work.tracked),
      [&]() -> asio::awaitable<void> { got = co_await fetch(get(server.url())); }, asio::detached);
  ioc.run();
  EXPECT_EQ(got, "ok");
}

TEST(AsyncClient, TimeLimits) {
  FakeServer silentProxy([](const FakeRequest&, FakeConnection& c) { c.WaitPeerClosed(10s); });
  FakeServer server([](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/silent") {
      c.WaitPeerClosed(10s);
    } else if (r.target == "/late-body") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      if (!c.WaitPeerClosed(2s)) c.Send("later");
    }
  });
  ScopedEnv proxy("HTTPS_PROXY", silentProxy.url());
  struct Case {
    std::string name;
    Request request;
    std::string want;
  };
  Request viaProxy = get("https://models.invalid/v1/models");
  viaProxy.connectTimeout = 300ms;
  std::vector<Case> cases = {
      {"connect limit against a proxy that never answers", viaProxy, "ERR"},
      {"time limit before the head", get(server.url() + "/silent", 300ms), "ERR"},
      {"time limit during the body", get(server.url() + "/late-body", 300ms), "200 ||ERR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    auto start = Clock::now();
    runLoop([&](asio::io_context&) -> asio::awaitable<void> {
      got = co_await transcriptAsync(c.request, 100);
    });
    EXPECT_EQ(got, c.want);
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

// The fake holds each request open, and reports how soon after `since` the client closed it.
struct HangUpWatch {
  std::promise<std::chrono::milliseconds> closedAfter;
  void Watch(FakeConnection& c, Clock::time_point since) {
    bool closed = c.WaitPeerClosed(5s);
    closedAfter.set_value(
        closed ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since) : 5s);
  }
};

TEST_P(BothPaths, CancelWhileAwaitingTheHeadEndsTheTransferAtOnce) {
  std::atomic<asio::io_context*> loop{nullptr};
  CancelSignal cancel;
  HangUpWatch hangUp;
  FakeServer server([&](const FakeRequest&, FakeConnection& c) {
    auto fired = Clock::now();
    asio::post(*loop.load(), [&] { cancel.Fire(); });
    hangUp.Watch(c, fired);
  });
  std::string got;
  std::chrono::milliseconds took{};
  runLoop([&](asio::io_context& ioc) -> asio::awaitable<void> {
    loop = &ioc;
    auto start = Clock::now();
    auto resp = co_await SendAsync(get(server.url()), &cancel);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    got = resp ? "answered" : resp.error().message;
  });
  EXPECT_EQ(got, "request cancelled: the client went away");
  EXPECT_LT(took, 2s);
  EXPECT_LT(hangUp.closedAfter.get_future().get(), 1s);
}

TEST_P(BothPaths, CancelWhileReadingEndsTheTransferAtOnce) {
  HangUpWatch hangUp;
  FakeServer server([&](const FakeRequest&, FakeConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nxx");
    hangUp.Watch(c, Clock::now());
  });
  auto closedAfter = hangUp.closedAfter.get_future();
  std::string got;
  runLoop([&](asio::io_context& ioc) -> asio::awaitable<void> {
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
    // The connection is closed by the cancellation itself, not later when the response goes:
    // this thread blocks here, so nothing else could close it.
    got += closedAfter.wait_for(2s) == std::future_status::ready ? "|closed" : "|still open";
    auto later = co_await (*resp)->Read(buffer, sizeof buffer);
    got += later ? "|read" : "|failed again";
  });
  EXPECT_EQ(got, "xx|request cancelled: the client went away|closed|failed again");
  EXPECT_LT(closedAfter.get(), 1s);
}

TEST_P(BothPaths, AlreadyFiredSignalSendsNothing) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "")); });
  std::string got;
  runLoop([&](asio::io_context&) -> asio::awaitable<void> {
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
  runLoop([&](asio::io_context&) -> asio::awaitable<void> {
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

TEST(AsyncClient, PoolsConnectionsAndHandlesWithoutCarryingOptionsOver) {
  FakeServer server([](const FakeRequest& r, FakeConnection& c) {
    c.Send(HttpResponse(200, r.method + " " + r.target));
  });
  const std::string payload = "{\"x\":1}";
  std::vector<std::string> got;
  std::size_t before = curl::EasyHandlesCreated();
  runLoop([&](asio::io_context&) -> asio::awaitable<void> {
    // Each with a time limit, so that all of them go to libcurl.
    Request post = get(server.url() + "/a", 5s);
    post.method = "POST";
    post.body = payload;
    post.headers = {{"X-Only-Once", "1"}, {"Content-Type", "application/json"}};
    Request put = get(server.url() + "/b", 5s);
    put.method = "PUT";
    for (const Request& r :
         {post, get(server.url() + "/c", 5s), put, get(server.url() + "/d", 5s)}) {
      got.push_back(co_await fetch(r));
    }
  });
  EXPECT_EQ(got, (std::vector<std::string>{"POST /a", "GET /c", "PUT /b", "GET /d"}));
  EXPECT_EQ(curl::EasyHandlesCreated() - before, 1u);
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

TEST(AsyncClient, LoopRunsOutOfWorkOnceTransfersEnd) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "ok")); });
  std::vector<std::string> got;
  Clock::time_point transfersEnded;
  runLoop([&](asio::io_context&) -> asio::awaitable<void> {
    // libcurl's deadlines (a time limit, trying another address) lie ahead when the transfers
    // end; nothing may wait for them then, or a loop would not end (nor the gateway stop)
    // until they pass.
    for (int i = 0; i < 2; i++) got.push_back(co_await fetch(get(server.url(), 30s)));
    transfersEnded = Clock::now();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_LT(Clock::now() - transfersEnded, 100ms);
}

TEST_P(BothPaths, AbandonedBodyClosesItsConnection) {
  HangUpWatch hangUp;
  FakeServer server([&](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/big") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      hangUp.Watch(c, Clock::now());
      c.Close();
    } else {
      c.Send(HttpResponse(200, "small"));
    }
  });
  std::string small;
  runLoop([&](asio::io_context&) -> asio::awaitable<void> {
    {
      auto resp = co_await SendAsync(get(server.url() + "/big"));
      if (!resp) co_return;
      char buffer[4];
      (void)co_await (*resp)->Read(buffer, sizeof buffer);
    }
    small = co_await fetch(get(server.url() + "/small"));
  });
  EXPECT_LT(hangUp.closedAfter.get_future().get(), 1s);
  EXPECT_EQ(small, "small");
  EXPECT_EQ(server.accepted(), 2);
}

TEST_P(BothPaths, ManyConcurrentTransfersOnOneThread) {
  FakeServer server([](const FakeRequest& r, FakeConnection& c) {
    c.Send(HttpResponse(200, std::string(3000, 'b') + r.target));
  });
  constexpr int kTransfers = 50;
  std::vector<std::string> got(kTransfers);
  runLoop([&](asio::io_context& ioc) -> asio::awaitable<void> {
    for (int i = 0; i < kTransfers; i++) {
      asio::co_spawn(
          ioc,
          [&, i]() -> asio::awaitable<void> {
            got[i] = co_await fetch(get(server.url() + "/" + std::to_string(i)));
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
          pooled = co_await fetch(get(server.url() + "/idle"));
          auto resp = co_await SendAsync(get(server.url() + "/hold"));
          answered = true;
        },
        asio::detached);
    auto deadline = Clock::now() + 5s;
    while (!asked && Clock::now() < deadline) ioc.run_one_for(10ms);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    Request r = get(c.url);
    r.method = c.method;
    auto to = DirectTargetOf(r);
    EXPECT_EQ(to ? to->host + " " + to->target : "libcurl", c.want);
  }

  Request base = get("http://127.0.0.1:8080/");
  std::vector<std::pair<std::string, Request>> aside(4, {"", base});
  aside[0] = {"a time limit", get(base.url, 5s)};
  aside[1].first = "a header that would end the head early";
  aside[1].second.headers = {{"Authorization", "Bearer k\r\nX-Injected: 1"}};
  aside[2].first = "a header of the client's own";
  aside[2].second.headers = {{"host", "example.com"}};
  aside[3].first = "a body on a GET";
  aside[3].second.body = "{}";
  for (const auto& [why, r] : aside) {
    SCOPED_TRACE(why);
    EXPECT_EQ(DirectTargetOf(r), nullptr);
  }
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
  runLoop([&](asio::io_context&) -> asio::awaitable<void> {
    Request post = get(server.url() + "/post");
    post.method = "POST";
    post.body = "{\"n\":1}";
    for (const Request& r : {get(server.url() + "/a"), get(server.url() + "/then-close"), post,
                             get(server.url() + "/b")}) {
      got.push_back(co_await fetch(r));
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
