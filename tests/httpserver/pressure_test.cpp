// What a client may not hold for long: a head that does not come in time, a body that stops
// coming, and, when connections run short, a quiet connection that a new client needs. What it
// may: send slowly but steadily, and read an answer for as long as it lasts.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <thread>

#include "harness.h"

namespace kest::test {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using Clock = std::chrono::steady_clock;

constexpr auto kHeadTimeout = 300ms;
constexpr auto kBodyTimeout = 400ms;
// Longer than both limits together: whatever lasts this long must not be cut off.
constexpr auto kLong = 1000ms;
constexpr auto kStep = 50ms;

httpserver::Limits shortLimits() {
  httpserver::Limits limits;
  limits.headTimeout = kHeadTimeout;
  limits.bodyTimeout = kBodyTimeout;
  return limits;
}

Task<> pause(std::chrono::milliseconds length) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// /body reads the body and tells what came of it; /stream sends a piece every step for kLong;
// /slow answers once kLong has passed; anything else answers at once.
Task<> handler(ResponseWriter& w, Request& r) {
  if (r.path == "/body") {
    auto body = co_await r.readBody();
    if (body) {
      w.Write("read " + std::string(*body));
    } else {
      w.Write(r.bodyFault == httpserver::BodyFault::Stalled ? "stalled" : "other fault");
    }
  } else if (r.path == "/stream") {
    for (auto spent = 0ms; spent < kLong; spent += kStep) {
      w.Write("piece;");
      co_await w.Flush();
      co_await pause(kStep);
    }
  } else if (r.path == "/slow") {
    co_await pause(kLong);
    w.Write("late");
  } else {
    w.Write("ok");
  }
}

std::string answer(std::string_view body, bool close = false) {
  return std::string("HTTP/1.1 200 OK\r\n") + (close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\nDate: *\r\n\r\n" +
         std::string(body);
}

// Whether the server has closed the connection by now, without waiting.
bool closedNow(const RawClient& client) {
  pollfd p{client.fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Each case sends `first` at once, then `dribble` one byte a step (while the connection lasts);
// the server must close the connection after `want`, no sooner than `after` from the moment the
// limit started.
TEST(TimeLimits, WhatComesTooSlowlyEndsTheConnection) {
  struct Case {
    std::string name;
    std::string first;
    std::string dribble;
    std::string want;
    std::chrono::milliseconds after;
  };
  const std::string endless(1000, 'a');
  const Case cases[] = {
      {"silent", "", "", "", kHeadTimeout},
      {"half a head", "GET / HTTP/1.1\r\nHost: x\r\n", "", "", kHeadTimeout},
      // However steadily it comes, a head must be whole within the limit.
      {"a head a byte at a time", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", endless, "",
       kHeadTimeout},
      {"blank lines a byte at a time", "", std::string(1000, '\n'), "", kHeadTimeout},
      // Kept alive after its answer, then silent: the limit starts anew at the answer's end.
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", answer("ok"), kHeadTimeout},
      {"a body that stops", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "",
       answer("stalled", true), kBodyTimeout},
      {"a chunked body that stops",
       "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "",
       answer("stalled", true), kBodyTimeout},
  };
  TestServer server(handler, shortLimits());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the connection opens: the server's limit may start as soon as it does.
    const auto start = Clock::now();
    RawClient client(server.port());
    client.Send(c.first);
    std::atomic<bool> done = false;
    std::thread dribbler([&] {
      for (char byte : c.dribble) {
        if (done) break;
        std::this_thread::sleep_for(kStep);
        ::send(client.fd(), &byte, 1, MSG_NOSIGNAL);
      }
    });
    bool closed = false;
    const std::string got = client.ReadToClose(&closed, kPatience);
    done = true;
    dribbler.join();
    EXPECT_EQ(got.empty() ? got : MaskDate(got), c.want);
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - start, c.after);
  }
}

// Each takes longer than both limits together, and never leaves the client's side quiet for as
// long as a limit while the server waits for it.
TEST(TimeLimits, SlowButSteadyIsNeverCutOff) {
  TestServer server(handler, shortLimits());
  RawClient client(server.port());
  // A body a byte a step.
  const std::string body(kLong / kStep, 'b');
  client.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n");
  for (char byte : body) {
    std::this_thread::sleep_for(kStep);
    client.Send(std::string_view(&byte, 1));
  }
  EXPECT_EQ(MaskDate(client.ReadResponse()), answer("read " + body));
  // An answer that streams, and one that is long in coming: the server waits, not the client.
  client.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  const HttpAnswer streamed = client.ReadAnswer(false, kPatience);
  EXPECT_TRUE(streamed.complete);
  EXPECT_EQ(streamed.chunks.size(), static_cast<std::size_t>(kLong / kStep));
  client.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReadResponse(false, kPatience)), answer("late"));
  // Requests one after the other on one connection, each within the limit of the answer before.
  for (auto spent = 0ms; spent < kLong; spent += kStep) {
    std::this_thread::sleep_for(kStep);
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(MaskDate(client.ReadResponse()), answer("ok"));
  }
}

// With room for four connections, each new client closes the connection quiet longest: no
// request sent yet, or idle since its answer. One with a request in progress stays.
TEST(Pressure, ANewClientClosesTheQuietestConnection) {
  httpserver::Limits limits;
  limits.maxConnections = 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busyStarted = false;
  TestServer server(
      [&](ResponseWriter& w, Request& r) -> Task<> {
        if (r.path == "/busy") {
          busyStarted = true;
          co_await WaitFor(released);
        }
        w.Write("ok");
      },
      limits);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

  // In the order they became quiet: silent, half a head, idle after an answer; then one busy.
  std::vector<std::unique_ptr<RawClient>> quiet;
  for (int i = 0; i < 3; ++i) quiet.push_back(std::make_unique<RawClient>(server.port()));
  quiet[1]->Send("GET / HTTP/1.1\r\n");
  quiet[2]->Send(get);
  EXPECT_EQ(MaskDate(quiet[2]->ReadResponse()), answer("ok"));
  RawClient busy(server.port());
  busy.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return busyStarted.load(); }));

  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (std::size_t next = 0; next < quiet.size(); ++next) {
    SCOPED_TRACE(next);
    newcomers.push_back(std::make_unique<RawClient>(server.port()));
    newcomers.back()->Send(get);
    EXPECT_EQ(MaskDate(newcomers.back()->ReadResponse()), answer("ok"));
    bool closed = false;
    EXPECT_EQ(quiet[next]->ReadToClose(&closed), "");
    EXPECT_TRUE(closed);
    for (std::size_t later = next + 1; later < quiet.size(); ++later) {
      EXPECT_FALSE(closedNow(*quiet[later])) << later;
    }
  }
  // Every quiet one is gone but for the newcomers; the busy one still gets its answer, and the
  // connection goes on.
  EXPECT_FALSE(closedNow(busy));
  release.set_value();
  EXPECT_EQ(MaskDate(busy.ReadResponse()), answer("ok"));
  busy.Send(get);
  EXPECT_EQ(MaskDate(busy.ReadResponse()), answer("ok"));
}

// When every connection has a request in progress, none is closed, and a new client is served
// all the same.
TEST(Pressure, BusyConnectionsAreNeverClosed) {
  httpserver::Limits limits;
  limits.maxConnections = 2;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started = 0;
  TestServer server(
      [&](ResponseWriter& w, Request& r) -> Task<> {
        if (r.path == "/busy") {
          ++started;
          co_await WaitFor(released);
        }
        w.Write("ok");
      },
      limits);
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<RawClient>(server.port()));
    busy.back()->Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
  RawClient newcomer(server.port());
  newcomer.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(newcomer.ReadResponse()), answer("ok"));
  release.set_value();
  for (auto& client : busy) EXPECT_EQ(MaskDate(client->ReadResponse()), answer("ok"));
}

}  // namespace
}  // namespace kest::test
