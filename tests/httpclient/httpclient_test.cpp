#include "httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "support/fake_server.h"
#include "support/process.h"

namespace kest::httpclient {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::FakeRequest;
using test::FakeServer;
using test::Gate;
using test::HttpResponse;
using test::ScopedEnv;

Request get(std::string url, std::chrono::milliseconds timeout = 0ms) {
  Request r;
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

// Sends and reads the whole body; "ERR: <text>" on failure.
std::string fetch(const Request& request, long* status = nullptr) {
  auto resp = Send(request);
  if (!resp) return "ERR: " + resp.error().message;
  if (status) *status = (*resp)->status();
  auto body = (*resp)->ReadAll();
  if (!body) return "ERR: " + body.error().message;
  return *body;
}

TEST(HttpClient, GetSendsOnlyDefaultHeaders) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(200, "hello", "text/plain"));
  });
  long status = 0;
  EXPECT_EQ(fetch(get(server.url() + "/path?q=1"), &status), "hello");
  EXPECT_EQ(status, 200);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/path?q=1");
  std::vector<std::string> names;
  for (const auto& [name, value] : reqs[0].headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding"}));
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("kest/") + config::kVersion);
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
}

TEST(HttpClient, PostCarriesHeadersAndBody) {
  FakeServer server(
      [](const FakeRequest& r, FakeConnection& c) { c.Send(HttpResponse(201, "got:" + r.body)); });
  Request r;
  r.method = "POST";
  r.url = server.url() + "/v1/chat/completions";
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  // Large enough that a client might otherwise wait for "100 Continue".
  const std::string body = "{\"x\":\"" + std::string(200000, 'a') + "\"}";
  r.body = body;
  long status = 0;
  EXPECT_EQ(fetch(r, &status), "got:" + body);
  EXPECT_EQ(status, 201);

  auto got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Authorization"), "Bearer k");
  EXPECT_EQ(got.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(got.header("Expect"), "");
}

TEST(HttpClient, PostWithoutContentTypeSendsNone) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "")); });
  Request r;
  r.method = "POST";
  r.url = server.url();
  r.body = "{}";
  EXPECT_EQ(fetch(r), "");
  EXPECT_EQ(server.requests().at(0).header("Content-Type"), "");
}

TEST(HttpClient, StatusesOtherThan200AreAnswers) {
  for (int code : {204, 404, 500, 503}) {
    SCOPED_TRACE(code);
    FakeServer server([code](const FakeRequest&, FakeConnection& c) {
      c.Send(HttpResponse(code, code == 204 ? "" : "body", "text/plain"));
    });
    long status = 0;
    EXPECT_EQ(fetch(get(server.url()), &status), code == 204 ? "" : "body");
    EXPECT_EQ(status, code);
  }
}

TEST(HttpClient, GzipBodyIsUndone) {
  const std::string text = test::Fixture("ollama-tags.json");
  FakeServer server([&](const FakeRequest& r, FakeConnection& c) {
    if (r.header("Accept-Encoding") == "gzip") {
      c.Send(
          HttpResponse(200, test::Gzip(text), "application/json", {{"Content-Encoding", "gzip"}}));
    } else {
      c.Send(HttpResponse(400, "no gzip offered"));
    }
  });
  EXPECT_EQ(fetch(get(server.url())), text);
}

TEST(HttpClient, ChunkedBodyIsDecoded) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) {
    c.Send(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n");
  });
  EXPECT_EQ(fetch(get(server.url())), "abcdefgh");
}

// /hop/N redirects to /hop/N-1 until /hop/0 answers.
TEST(HttpClient, FollowsTenRedirectsAndFailsOnTheEleventh) {
  FakeServer server([](const FakeRequest& r, FakeConnection& c) {
    int n = std::atoi(r.target.c_str() + 5);
    if (n == 0) {
      c.Send(HttpResponse(200, "landed " + r.method));
    } else {
      int code = n % 2 ? 302 : 301;
      c.Send(HttpResponse(code, "moved", "text/plain",
                          {{"Location", "/hop/" + std::to_string(n - 1)}}));
    }
  });
  struct Case {
    int hops;
    std::string want;
  };
  for (const Case& c :
       std::vector<Case>{{0, "landed GET"}, {1, "landed GET"}, {10, "landed GET"}}) {
    SCOPED_TRACE(c.hops);
    long status = 0;
    EXPECT_EQ(fetch(get(server.url() + "/hop/" + std::to_string(c.hops)), &status), c.want);
    EXPECT_EQ(status, 200);
  }
  std::string eleven = fetch(get(server.url() + "/hop/11"));
  EXPECT_TRUE(eleven.starts_with("ERR: ")) << eleven;
}

TEST(HttpClient, RedirectToAnotherServer) {
  FakeServer target([](const FakeRequest& r, FakeConnection& c) {
    c.Send(HttpResponse(200, "target saw " + r.target));
  });
  FakeServer origin([&](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(307, "", "", {{"Location", target.url() + "/there"}}));
  });
  EXPECT_EQ(fetch(get(origin.url() + "/here")), "target saw /there");
}

TEST(HttpClient, FailuresBeforeAnAnswer) {
  int closedPort;
  {
    FakeServer gone([](const FakeRequest&, FakeConnection&) {});
    closedPort = gone.port();
  }
  struct Case {
    std::string url;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:" + std::to_string(closedPort)},  // nothing listens
           {"127.0.0.1:" + std::to_string(closedPort)},         // no scheme
           {"ftp://127.0.0.1:" + std::to_string(closedPort)},
           {""},
       }) {
    SCOPED_TRACE(c.url);
    auto resp = Send(get(c.url, 1s));
    ASSERT_FALSE(resp.ok());
    EXPECT_FALSE(resp.error().message.empty());
  }
}

TEST(HttpClient, ServerClosingWithoutAnswerIsAnError) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Close(); });
  EXPECT_TRUE(fetch(get(server.url(), 2s)).starts_with("ERR: "));
}

TEST(HttpClient, FullyReadResponsesReuseTheConnection) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(200, std::string(10000, 'x')));
  });
  EXPECT_EQ(fetch(get(server.url() + "/a")).size(), 10000u);
  EXPECT_EQ(fetch(get(server.url() + "/b")).size(), 10000u);
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, AbandonedBodyClosesTheConnection) {
  Gate rest;
  std::promise<bool> peerClosed;
  FakeServer server([&](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/big") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      peerClosed.set_value(c.WaitPeerClosed(5s));
      c.Close();
    } else {
      c.Send(HttpResponse(200, "small"));
    }
  });
  {
    auto resp = Send(get(server.url() + "/big"));
    ASSERT_TRUE(resp.ok()) << resp.error().message;
    char buf[4];
    ASSERT_TRUE((*resp)->Read(buf, sizeof buf).ok());
  }
  EXPECT_TRUE(peerClosed.get_future().get());
  EXPECT_EQ(fetch(get(server.url() + "/small")), "small");
  EXPECT_EQ(server.accepted(), 2);
}

TEST(HttpClient, ReadDeliversPiecesAsTheyArrive) {
  Gate second;
  FakeServer server([&](const FakeRequest&, FakeConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.Send("a\r\nfirst-part\r\n");
    second.Wait();
    c.Send("b\r\nsecond-part\r\n0\r\n\r\n");
  });
  auto resp = Send(get(server.url(), 5s));
  ASSERT_TRUE(resp.ok()) << resp.error().message;
  char buf[4096];
  // Nothing more is sent until the first piece has been read: a client that waited for the
  // whole body would hang here until the time limit.
  std::string got;
  while (got.size() < 10) {
    auto n = (*resp)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message;
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "first-part");
  second.Open();
  auto rest = (*resp)->ReadAll();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "second-part");
}

TEST(HttpClient, ReadNeverExceedsTheRequestedSize) {
  const std::string body(10000, 'z');
  FakeServer server(
      [&](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, body)); });
  auto resp = Send(get(server.url()));
  ASSERT_TRUE(resp.ok());
  std::string got;
  char buf[3];
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    ASSERT_LE(*n, sizeof buf);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, body);
}

TEST(HttpClient, TimeLimitCoversHeadAndBody) {
  FakeServer server([](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/silent") {
      c.WaitPeerClosed(10s);
    } else if (r.target == "/late-body") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      if (!c.WaitPeerClosed(600ms)) c.Send("later");
    } else if (r.target == "/slow") {
      c.WaitPeerClosed(400ms);
      c.Send(HttpResponse(200, "slow"));
    }
  });

  auto start = std::chrono::steady_clock::now();
  auto silent = Send(get(server.url() + "/silent", 300ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent.ok());
  // Time is the behaviour here: the request's limit ends the wait, not the server's 10 s of
  // silence; the margin is wide so a busy machine cannot break it.
  EXPECT_LT(took, 8s);

  auto late = Send(get(server.url() + "/late-body", 300ms));
  ASSERT_TRUE(late.ok()) << late.error().message;
  EXPECT_EQ((*late)->status(), 200);
  EXPECT_FALSE((*late)->ReadAll().ok());

  // Zero and negative limits mean none.
  EXPECT_EQ(fetch(get(server.url() + "/slow", 0ms)), "slow");
  EXPECT_EQ(fetch(get(server.url() + "/slow", -1ms)), "slow");
}

TEST(HttpClient, CancelFdHangUpAbortsTheRequest) {
  // The server holds each request until the client's connection goes; only the hang-up can end
  // it before the server's 10 s are up.
  std::promise<void> arrived[2];
  std::promise<bool> freed[2];
  FakeServer server([&](const FakeRequest& r, FakeConnection& c) {
    int i = r.target == "/stream";
    if (i == 1) c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nxx");
    arrived[i].set_value();
    freed[i].set_value(c.WaitPeerClosed(10s));
  });
  for (int i : {0, 1}) {
    SCOPED_TRACE(i ? "/stream" : "/hold");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Request r = get(server.url() + (i ? "/stream" : "/hold"));
    r.cancelFd = pair[0];
    std::thread hangUp([&] {
      arrived[i].get_future().wait_for(10s);
      close(pair[1]);
    });
    std::string got = fetch(r);
    hangUp.join();
    close(pair[0]);
    EXPECT_TRUE(got.starts_with("ERR: ")) << got;
    EXPECT_TRUE(freed[i].get_future().get()) << "the server's wait ran out first";
  }
}

TEST(HttpClient, CancelFdWithPendingDataIsNoHangUp) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) {
    c.WaitPeerClosed(300ms);
    c.Send(HttpResponse(200, "done"));
  });
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(write(pair[1], "GET / HTTP/1.1\r\n\r\n", 18), 18);  // a pipelined request
  Request r = get(server.url());
  r.cancelFd = pair[0];
  // Watching a readable socket on would spin through the whole wait. The transfer runs on this
  // thread, so its CPU time is measured alone: other threads and processes cannot add to it.
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  auto cpuBefore = cpu();
  EXPECT_EQ(fetch(r), "done");
  EXPECT_LT(cpu() - cpuBefore, 150ms);
  close(pair[0]);
  close(pair[1]);
}

TEST(HttpClient, ProxyFromEnvironmentExceptForLoopback) {
  FakeServer proxy([](const FakeRequest& r, FakeConnection& c) {
    c.Send(HttpResponse(200, "via proxy " + r.target));
  });
  FakeServer direct(
      [](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "direct")); });
  for (std::string var : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(var);
    ScopedEnv env(var, proxy.url());
    // The .invalid name never resolves, so only the proxy can answer.
    EXPECT_EQ(fetch(get("http://models.invalid/v1/models", 2s)),
              "via proxy http://models.invalid/v1/models");
    EXPECT_EQ(fetch(get(direct.url(), 2s)), "direct");
    std::string localhost = "http://localhost:" + std::to_string(direct.port());
    EXPECT_EQ(fetch(get(localhost, 2s)), "direct");
  }
}

TEST(HttpClient, ConcurrentRequestsShareThePool) {
  FakeServer server(
      [](const FakeRequest& r, FakeConnection& c) { c.Send(HttpResponse(200, r.target)); });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        if (fetch(get(server.url() + path, 5s)) != path) wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LT(server.accepted(), 100);  // connections were reused
}

}  // namespace
}  // namespace kest::httpclient
