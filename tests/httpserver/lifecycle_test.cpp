// Starting to listen, and stopping with connections in every state.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <utility>

#include "harness.h"

namespace kest::test {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::Server;
using Clock = std::chrono::steady_clock;

void hello(ResponseWriter& w, Request&) { w.Write("hello"); }

const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\nhello";

TEST(Shutdown, ClosesIdleConnectionsAtOnce) {
  TestServer server(hello);
  RawClient used(server.port());  // idle between requests
  used.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(used.ReadResponse()), kHello);
  RawClient fresh(server.port());  // connected, nothing sent yet
  // The server must have taken `fresh` in before shutting down, or it is just never accepted.
  RawClient probe(server.port());
  probe.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(probe.ReadResponse()), kHello);

  // A connection left open would run the stop into its deadline, which is an error.
  Status stopped = server.server().Shutdown(Clock::now() + kPatience);
  EXPECT_TRUE(stopped.ok()) << stopped.error().message;
  Status served = server.Served();
  EXPECT_TRUE(served.ok()) << served.error().message;
  for (RawClient* client : {&used, &fresh, &probe}) {
    bool closed = false;
    EXPECT_EQ(client->ReadToClose(&closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_FALSE(Accepts(server.port())) << "still listening";
}

TEST(Shutdown, WaitsForAHandlerThatFinishesInTime) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> handlerDone = false;
  TestServer server([&](ResponseWriter& w, Request&) -> Task<> {
    w.Write("part1,");
    co_await w.Flush();
    entered.set_value();
    co_await WaitFor(released);
    w.Write("part2");
    handlerDone = true;
  });
  RawClient client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Ready(entered.get_future()));

  auto stopping = std::async(std::launch::async, [&] {
    Status stopped = server.server().Shutdown(Clock::now() + kPatience);
    return std::make_pair(stopped, handlerDone.load());
  });
  // The handler is let go only once the stop is under way (the listener refuses connections),
  // so the stop has a running handler to wait for.
  EXPECT_TRUE(WaitUntil([&] { return !Accepts(server.port()); }));
  EXPECT_FALSE(Ready(stopping, 0ms)) << "the stop returned while a handler was running";
  release.set_value();
  auto [stopped, doneFirst] = stopping.get();
  EXPECT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_TRUE(doneFirst) << "the stop returned before the handler ended";
  // The answer was finished whole, then the connection closed instead of waiting for more.
  bool closed = false;
  EXPECT_EQ(MaskDate(client.ReadToClose(&closed)),
            "HTTP/1.1 200 OK\r\nDate: *\r\nTransfer-Encoding: chunked\r\n\r\n"
            "6\r\npart1,\r\n5\r\npart2\r\n0\r\n\r\n");
  EXPECT_TRUE(closed);
}

TEST(Shutdown, ReportsTheDeadlineWhenAHandlerRunsOn) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  TestServer server([&](ResponseWriter& w, Request&) -> Task<> {
    co_await w.Flush();
    entered.set_value();
    co_await WaitFor(released);
  });
  RawClient client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Ready(entered.get_future()));

  // Time is the behaviour here: the stop must give up at its deadline while the handler still
  // runs. Only the lower bound is exact. A stop that waited for the handler instead would not
  // return at all (the handler is let go only below), so the upper bound need only be finite; it
  // is a hundred times the deadline, so a loaded machine or a sanitizer build cannot break it.
  auto start = Clock::now();
  auto stopping = std::async(std::launch::async, [&] {
    Status stopped = server.server().Shutdown(start + 300ms);
    return std::make_pair(stopped, Clock::now() - start);
  });
  bool gaveUp = Ready(stopping);
  release.set_value();
  ASSERT_TRUE(gaveUp) << "the stop went on past its deadline";
  auto [stopped, took] = stopping.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, "context deadline exceeded");
  EXPECT_GE(took, 300ms);
  // The listener is down all the same.
  EXPECT_TRUE(server.Served().ok());
}

TEST(Shutdown, BeforeListeningMakesListenReturnAtOnce) {
  Server server("127.0.0.1:0", Handle(hello));
  EXPECT_TRUE(server.Shutdown(Clock::now()).ok());
  EXPECT_TRUE(server.ListenAndServe().ok());
}

TEST(Listen, PortInUse) {
  TakenPort taken;
  std::string port = std::to_string(taken.port());
  Server server("127.0.0.1:" + port, Handle(hello));
  Status result = server.ListenAndServe();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
}

TEST(Listen, MalformedAddresses) {
  struct Case {
    std::string_view address, want;
  };
  const Case cases[] = {
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1:", "listen tcp: address : invalid port"},
      {"127.0.0.1:80a", "listen tcp: address 80a: invalid port"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"1:2:8000", "listen tcp: address 1:2:8000: too many colons in address"},
      {"::1x:8000", "listen tcp: address ::1x:8000: too many colons in address"},
      {"[::1:8000", "listen tcp: address [::1:8000: missing ']' in address"},
      {"[::1]x:8000", "listen tcp: address [::1]x:8000: missing ']' in address"},
      {"a]b:8000", "listen tcp: address a]b:8000: unexpected '[' or ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Server server(std::string(c.address), Handle(hello));
    Status result = server.ListenAndServe();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.want);
  }
}

TEST(Listen, HostForms) {
  // Only names that resolve without a network: literals and localhost. An IPv6 literal may come
  // without its brackets, the port after its last colon; "::" listens on every address, ::1 too.
  struct Case {
    std::string_view host, url;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"localhost", "localhost"},
      {"[::1]", "[::1]"},
      {"::1", "[::1]"},
      {"::", "[::1]"},
      {"0:0:0:0:0:0:0:1", "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TestServer server(hello, std::string(c.host) + ":0");
    if (c.url == "[::1]" && server.port() == 0) {
      GTEST_SKIP() << "no IPv6 loopback here: " << server.Served().error().message;
    }
    ASSERT_NE(server.port(), 0);
    std::string out =
        Curl({"-g", "http://" + std::string(c.url) + ":" + std::to_string(server.port()) + "/"});
    EXPECT_EQ(out, "hello");
  }
}

}  // namespace
}  // namespace kest::test
