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
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/client.h"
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
  const std::string json = test::Fixture("ollama-tags.json");
  std::string large(200000, '\0');
  for (std::size_t i = 0; i < large.size(); i++) large[i] = static_cast<char>('a' + i % 26);
  FakeServer other([](const FakeRequest& r, FakeConnection& c) {
    c.Send(HttpResponse(200, "other saw " + r.method + " " + r.target));
  });
  FakeServer server([&](const FakeRequest& r, FakeConnection& c) {
    const std::string& t = r.target;
    if (t == "/length") {
      c.Send(HttpResponse(200, "hello", "text/plain"));
    } else if (t.starts_with("/status/")) {
      int code = std::atoi(t.c_str() + 8);
      c.Send(HttpResponse(code, code == 204 ? "" : "body", "text/plain"));
    } else if (t == "/chunked") {
      c.Send(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
          "chunked\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n");
    } else if (t == "/gzip") {
      // Compressed only for a client that offers it.
      c.Send(r.header("Accept-Encoding") == "gzip"
                 ? HttpResponse(200, test::Gzip(json), "application/json",
                                {{"Content-Encoding", "gzip"}})
                 : HttpResponse(400, "no gzip offered"));
    } else if (t == "/until-close") {
      c.Send(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
          "data: 1\n\n");
      c.Close();
    } else if (t == "/interim") {
      c.Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
    } else if (t == "/large") {
      c.Send(HttpResponse(200, large));
    } else if (t.starts_with("/hop/")) {
      // /hop/N leads through N redirects of every kind to /hop/0.
      int n = std::atoi(t.c_str() + 5);
      const int codes[] = {301, 302, 303, 307, 308};
      if (n == 0) {
        c.Send(HttpResponse(200, "landed " + r.method, "text/plain"));
      } else {
        c.Send(HttpResponse(codes[n % 5], "moved", "text/html",
                            {{"Location", "/hop/" + std::to_string(n - 1)}}));
      }
    } else if (t.starts_with("/cross/")) {
      // By name: what follows is libcurl's, with what is left of the ten redirects.
      int n = std::atoi(t.c_str() + 7);
      c.Send(HttpResponse(302, "", "",
                          {{"Location", "http://localhost:" + std::to_string(server.port()) +
                                            "/hop/" + std::to_string(n - 1)}}));
    } else if (t == "/elsewhere") {
      c.Send(HttpResponse(307, "", "", {{"Location", other.url() + "/there"}}));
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
      // Any status is an answer.
      {base + "/status/204", "204 text/plain||END"},
      {base + "/status/404", "404 text/plain|body|END"},
      {base + "/status/500", "500 text/plain|body|END"},
      {base + "/status/503", "503 text/plain|body|END"},
      {base + "/chunked", "200 |abcdefgh|END"},
      {base + "/gzip", "200 application/json|" + json + "|END"},
      {base + "/until-close", "200 text/event-stream|data: 1\n\n|END"},
      {base + "/interim", "201 |ok|END"},
      {base + "/large", "200 |" + large + "|END"},
      {base + "/hop/0", "200 text/plain|landed GET|END"},
      {base + "/hop/1", "200 text/plain|landed GET|END"},
      {base + "/hop/10", "200 text/plain|landed GET|END"},
      {base + "/hop/11", "ERR"},
      {base + "/cross/10", "200 text/plain|landed GET|END"},
      {base + "/cross/11", "ERR"},
      {base + "/elsewhere", "200 |other saw GET /there|END"},
      // Cut off: the bytes that came, then an error, never a clean end.
      {base + "/short", "200 |abcd|ERR"},
      {base + "/cut-chunked", "200 |abc|ERR"},
      {base + "/reset", "200 |xy|ERR"},
      // No answer at all.
      {base + "/no-answer", "ERR"},
      {test::ClosedURL(), "ERR"},
      {"ftp://127.0.0.1:" + std::to_string(server.port()), "ERR"},
      {"127.0.0.1:" + std::to_string(server.port()), "ERR"},
      {"", "ERR"},
  };
  for (std::size_t piece : {std::size_t{5}, std::size_t{16384}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url + " in pieces of " + std::to_string(piece));
      std::string got;
      RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
        got = co_await test::Transcript(get(c.url), piece);
      });
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_P(OnBothPaths, RedirectsAreFollowedAsLibcurlFollowsThem) {
  struct Case {
    std::string method, path;
    std::vector<std::string> want;  // every request that reached a server, in order
  };
  const std::string auth = " Authorization=Bearer k Cookie=c=1";
  const std::vector<Case> cases = {
      // Each hop is asked once; 301, 302 and 303 make a POST a GET without its body.
      {"POST", "/301", {"server POST /301 {}" + auth, "server GET /landed" + auth}},
      {"POST", "/302", {"server POST /302 {}" + auth, "server GET /landed" + auth}},
      {"POST", "/303", {"server POST /303 {}" + auth, "server GET /landed" + auth}},
      {"POST", "/307", {"server POST /307 {}" + auth, "server POST /landed {}" + auth}},
      {"POST", "/308", {"server POST /308 {}" + auth, "server POST /landed {}" + auth}},
      {"GET", "/303", {"server GET /303" + auth, "server GET /landed" + auth}},
      {"GET",
       "/dir/relative",
       {"server GET /dir/relative" + auth, "server GET /landed?q=1" + auth}},
      // Credentials stay with the host they were given for.
      {"POST", "/elsewhere", {"server POST /elsewhere {}" + auth, "other POST /landed {}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::mutex mu;
    std::vector<std::string> seen;
    auto record = [&](const std::string& who, const FakeRequest& r) {
      std::string line =
          who + " " + r.method + " " + r.target + (r.body.empty() ? "" : " ") + r.body;
      for (const char* name : {"Authorization", "Cookie"}) {
        if (!r.header(name).empty()) line += std::string(" ") + name + "=" + r.header(name);
      }
      std::lock_guard lock(mu);
      seen.push_back(line);
    };
    FakeServer other([&](const FakeRequest& r, FakeConnection& conn) {
      record("other", r);
      conn.Send(HttpResponse(200, "landed"));
    });
    FakeServer server([&](const FakeRequest& r, FakeConnection& conn) {
      record("server", r);
      const std::string& t = r.target;
      auto moved = [&](int code, const std::string& location) {
        conn.Send(HttpResponse(code, "moved", "text/plain", {{"Location", location}}));
      };
      if (t.starts_with("/landed")) {
        conn.Send(HttpResponse(200, "landed"));
      } else if (t == "/dir/relative") {
        moved(302, "../landed?q=1");
      } else if (t == "/elsewhere") {
        moved(307, other.url() + "/landed");
      } else {
        moved(std::atoi(t.c_str() + 1), "/landed");
      }
    });
    std::string got;
    RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
      Request r = get(server.url() + c.path);
      r.method = c.method;
      r.headers = {{"Authorization", "Bearer k"}, {"Cookie", "c=1"}};
      if (c.method == "POST") r.body = "{}";
      got = co_await test::Fetch(r);
    });
    EXPECT_EQ(got, "landed");
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.want);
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
  FakeServer server([](const FakeRequest& r, FakeConnection& c) {
    // Each waits far longer than the limits below: an answer that comes at all means the limit
    // did not fire.
    if (r.target == "/silent") {
      c.WaitPeerClosed(10s);
    } else if (r.target == "/late-body") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      if (!c.WaitPeerClosed(10s)) c.Send("later");
    } else if (r.target == "/slow") {
      c.WaitPeerClosed(400ms);
      c.Send(HttpResponse(200, "slow"));
    }
  });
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
