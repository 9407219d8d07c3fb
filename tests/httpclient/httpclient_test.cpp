// What the client sends and how it reads answers, on both of its paths: every case runs on the
// direct path and on libcurl, and must come out the same.
#include "httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/client.h"
#include "support/client_cases.h"
#include "support/fake_server.h"
#include "support/process.h"

namespace kest::httpclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ClientPath;
using test::FakeConnection;
using test::FakeRequest;
using test::FakeServer;
using test::HttpResponse;
using test::RunLoop;
using test::ScopedEnv;

class OnBothPaths : public testing::TestWithParam<ClientPath> {
 protected:
  std::string via(std::string url) const { return test::Via(GetParam(), std::move(url)); }
  Request get(std::string url, std::chrono::milliseconds timeout = 0ms) const {
    return test::Get(via(std::move(url)), timeout);
  }
};
INSTANTIATE_TEST_SUITE_P(HttpClient, OnBothPaths,
                         testing::Values(ClientPath::Direct, ClientPath::Libcurl),
                         [](const auto& info) { return std::string(test::NameOf(info.param)); });

// A request as the server saw it: the request line and every header line in order, the body
// left out.
std::string head(const FakeRequest& r) {
  std::string out = r.method + " " + r.target + "\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\n";
  return out;
}

TEST_P(OnBothPaths, SendsOnlyTheHeadersAskedFor) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "")); });
  const std::string host = via(server.url()).substr(7);
  const std::string own =
      "Host: " + host + "\nUser-Agent: kest/" + config::kVersion + "\nAccept-Encoding: gzip\n";
  // Not NUL-terminated, with NULs inside, and large enough that a client might wait for
  // "100 Continue" before sending it: only the size given reaches the wire, at once.
  const std::string bytes = std::string("{\"a\":\"\0\0\"}", 10) + std::string(200000, 'x') + "TAIL";
  const std::string_view large(bytes.data(), bytes.size() - 4);
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;
    std::string want;  // after the request line and the client's own headers
  };
  const std::vector<Case> cases = {
      {"GET", "/get?q=1", {}, {}, ""},
      {"POST",
       "/post",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
       large,
       "Content-Type: application/json\nAuthorization: Bearer k\nContent-Length: " +
           std::to_string(large.size()) + "\n"},
      // No Content-Type given: none is sent, not even a form's.
      {"POST", "/post-bare", {}, "{}", "Content-Length: 2\n"},
      {"POST", "/post-empty", {}, {}, "Content-Length: 0\n"},
      {"GET", "/empty-value", {{"X-Empty", ""}}, {}, "X-Empty: \n"},
      {"DELETE", "/delete", {}, {}, ""},
  };
  std::vector<std::string> outcomes;
  RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      Request r = get(server.url() + c.path);
      r.method = c.method;
      r.headers = c.headers;
      r.body = c.body;
      outcomes.push_back(co_await test::Fetch(r));
    }
  });
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(outcomes[i], "");
    EXPECT_EQ(head(seen[i]), c.method + " " + c.path + "\n" + own + c.want);
    EXPECT_TRUE(seen[i].body == c.body) << seen[i].body.size() << " bytes arrived";
  }
}

TEST_P(OnBothPaths, Answers) {
  test::AnswerServer server;
  const std::vector<test::ClientCase>& cases = server.cases();
  const std::string port = std::to_string(server.port());
  const std::vector<test::ClientCase> malformed = {
      {test::ClosedURL(), "ERR"},
      {"ftp://127.0.0.1:" + port, "ERR"},
      {"127.0.0.1:" + port, "ERR"},
      {"", "ERR"},
  };
  for (std::size_t piece : {std::size_t{5}, std::size_t{16384}}) {
    for (bool bad : {false, true}) {
      for (const test::ClientCase& c : bad ? malformed : cases) {
        const std::string url = bad ? c.path : server.url() + c.path;
        SCOPED_TRACE(url + " in pieces of " + std::to_string(piece));
        std::string got;
        RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
          got = co_await test::Transcript(get(url), piece);
        });
        EXPECT_EQ(got, c.want);
      }
    }
  }
}

TEST_P(OnBothPaths, RedirectsAreFollowedAsLibcurlFollowsThem) {
  test::RedirectServers servers([this](const std::string& url) { return via(url); });
  for (const auto& c : test::RedirectServers::Cases()) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::string got;
    RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
      Request r = get(servers.url() + c.path);
      r.method = c.method;
      r.headers = {{"Authorization", "Bearer k"}, {"Cookie", "c=1"}};
      if (c.method == "POST") r.body = "{}";
      got = co_await test::Fetch(r);
    });
    EXPECT_EQ(got, "landed");
    EXPECT_EQ(servers.Take(), c.want);
  }
}

// A loopback port where a connection is never accepted: the listener's queue is full, so the
// kernel drops further connection requests and a connect waits on.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // A queue of length 0 holds one connection: this one fills it.
    filler_ = test::ConnectLoopback(port_);
    if (filler_ < 0) ADD_FAILURE() << "the filler connection was refused";
  }
  ~FullListener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

TEST_P(OnBothPaths, TimeLimits) {
  FakeServer silentProxy([](const FakeRequest&, FakeConnection& c) { c.WaitPeerClosed(10s); });
  FakeServer server(test::SlowAnswers());
  FullListener full;
  ScopedEnv proxy("HTTPS_PROXY", silentProxy.url());
  Request connectOnly = get(full.url());
  connectOnly.connectTimeout = 300ms;
  Request viaProxy = test::Get("https://models.invalid/v1/models");
  viaProxy.connectTimeout = 300ms;
  struct Case {
    std::string name;
    Request request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"before the head", get(server.url() + "/silent", 300ms), "TIMEOUT"},
      {"during the body", get(server.url() + "/late-body", 300ms), "200 ||TIMEOUT"},
      {"while connecting", get(full.url(), 300ms), "TIMEOUT"},
      {"connect limit alone, while connecting", connectOnly, "TIMEOUT"},
      {"connect limit alone, the answer takes longer",
       [&] {
         Request r = get(server.url() + "/slow");
         r.connectTimeout = 300ms;
         return r;
       }(),
       "200 |slow|END"},
      {"connect limit against a proxy that never answers", viaProxy, "TIMEOUT"},
      {"zero: none", get(server.url() + "/slow", 0ms), "200 |slow|END"},
      {"negative: none", get(server.url() + "/slow", -1ms), "200 |slow|END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
      got = co_await test::Transcript(c.request, 100);
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(HttpClient, TimeLimitEndsTheWaitNeitherSoonerNorLater) {
  // Time is the behaviour here: the limit, not the server's 30 s of silence, ends the wait, and
  // not before it has run. The upper margin is wide so that a busy machine cannot break it.
  FakeServer silent([](const FakeRequest&, FakeConnection& c) { c.WaitPeerClosed(30s); });
  for (ClientPath path : {ClientPath::Direct, ClientPath::Libcurl}) {
    SCOPED_TRACE(test::NameOf(path));
    std::string got;
    auto start = std::chrono::steady_clock::now();
    RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
      got = co_await test::Transcript(test::Get(test::Via(path, silent.url()), 300ms), 100);
    });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, "TIMEOUT");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
  }
}

TEST(HttpClient, ProxyFromTheEnvironmentNeverForLoopback) {
  FakeServer proxy([](const FakeRequest& r, FakeConnection& c) {
    c.Send(HttpResponse(200, "via proxy " + r.target));
  });
  FakeServer direct(
      [](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "direct")); });
  for (std::string var : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(var);
    ScopedEnv env(var, proxy.url());
    struct Case {
      std::string url, want;
    };
    const std::vector<Case> cases = {
        // The .invalid name never resolves, so only the proxy can answer.
        {"http://models.invalid/v1/models", "via proxy http://models.invalid/v1/models"},
        {direct.url(), "direct"},
        {test::Via(ClientPath::Libcurl, direct.url()), "direct"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      std::string got;
      RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
        got = co_await test::Fetch(test::Get(c.url, 5s));
      });
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_P(OnBothPaths, LoopsOnSeveralThreadsKeepConnectionsOfTheirOwn) {
  FakeServer server(
      [](const FakeRequest& r, FakeConnection& c) { c.Send(HttpResponse(200, r.target)); });
  constexpr int kThreads = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
        for (int i = 0; i < 25; i++) {
          std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
          if (co_await test::Fetch(get(server.url() + path)) != path) wrong++;
        }
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // Each loop sends one request after the other on the connection it keeps.
  EXPECT_EQ(server.accepted(), kThreads);
}

}  // namespace
}  // namespace kest::httpclient
