// Starting to listen, and stopping with connections in every state.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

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
  Status stopped = server.server().Shutdown(Clock::now() + 5s);
  EXPECT_TRUE(stopped.ok()) << stopped.error().message;
  Status served = server.Served();
  EXPECT_TRUE(served.ok()) << served.error().message;
  for (RawClient* client : {&used, &fresh, &probe}) {
    bool closed = false;
    EXPECT_EQ(client->ReadToClose(&closed), "");
    EXPECT_TRUE(closed);
  }
  // Nothing listens any more.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(Shutdown, WaitsForAHandlerThatFinishesInTime) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  TestServer server([&](ResponseWriter& w, Request&) -> Task<> {
    w.Write("part1,");
    co_await w.Flush();
    entered.set_value();
    co_await WaitFor(released);
    w.Write("part2");
  });
  RawClient client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();

  auto stopping =
      std::async(std::launch::async, [&] { return server.server().Shutdown(Clock::now() + 5s); });
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  Status stopped = stopping.get();
  EXPECT_TRUE(stopped.ok()) << stopped.error().message;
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
  entered.get_future().wait();

  auto start = Clock::now();
  Status stopped = server.server().Shutdown(start + 300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, "context deadline exceeded");
  // Time is the behaviour here: the stop gives up at its deadline, not when the handler ends
  // (never, unless released); the upper margin is wide so a busy machine cannot break it.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 4s);
  // The listener is down all the same.
  EXPECT_TRUE(server.Served().ok());
  release.set_value();
}

TEST(Shutdown, BeforeListeningMakesListenReturnAtOnce) {
  Server server("127.0.0.1:0", Handle(hello));
  EXPECT_TRUE(server.Shutdown(Clock::now()).ok());
  EXPECT_TRUE(server.ListenAndServe().ok());
}

TEST(Listen, PortInUse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  Server server("127.0.0.1:" + port, Handle(hello));
  Status result = server.ListenAndServe();
  ::close(fd);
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
      {"::1:8000", "listen tcp: address ::1:8000: too many colons in address"},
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
  // Only names that resolve without a network: literals and localhost.
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    TestServer server(hello, std::string(host) + ":0");
    if (host == "[::1]" && server.port() == 0) {
      GTEST_SKIP() << "no IPv6 loopback here: " << server.Served().error().message;
    }
    ASSERT_NE(server.port(), 0);
    std::string out =
        Curl("-g http://" + std::string(host) + ":" + std::to_string(server.port()) + "/");
    EXPECT_EQ(out, "hello");
  }
}

}  // namespace
}  // namespace kest::test
