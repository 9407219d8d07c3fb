// What a client may send `kest serve`: bodies up to --max-body-mb, heads of at most 100 fields and
// 64 KiB, one framing of the body and one Host, each in time; and how many connections it may
// hold when others need them. Each request goes over a raw socket to the real binary in front of
// a fake llama.cpp: the answer, whether the connection ends with it, and what reached the
// upstream.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/gateway.h"
#include "support/fake_server.h"
#include "support/gateway.h"
#include "support/http.h"
#include "support/process.h"
#include "support/wait.h"

namespace kest::test {
namespace {

constexpr std::size_t kLimit = 1 << 20;  // --max-body-mb 1

// A llama.cpp server with one model that answers every POST.
FakeHandler fakeLlama() {
  return [](const FakeRequest& r, FakeConnection& c) {
    if (r.method == "POST") {
      c.Send(HttpResponse(200, R"({"id":"local"})", "application/json"));
    } else if (r.target == "/v1/models") {
      c.Send(HttpResponse(200, R"({"object":"list","data":[{"id":"m"}]})", "application/json"));
    } else {
      c.Send(HttpResponse(404, "not found", "text/plain"));
    }
  };
}

std::vector<FakeRequest> posts(const FakeServer& upstream) {
  auto all = upstream.requests();
  std::erase_if(all, [](const FakeRequest& r) { return r.method != "POST"; });
  return all;
}

// A chat body of exactly `size` bytes.
std::string chatBody(std::size_t size) {
  const std::string start = R"({"model":"m","messages":[],"pad":")";
  return start + std::string(size - start.size() - 2, 'x') + "\"}";
}

std::string post(std::string_view path, std::string_view fields, std::string_view body = {}) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) +
         "\r\n" + std::string(body);
}

std::string withLength(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

std::string chunked(std::string_view body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + std::string(body) + "\r\n0\r\n\r\n";
}

std::string fields(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

const std::string kPlainTooLarge = R"({"error":{"message":"Request body too large"}})"
                                   "\n";

TEST(LimitsE2E, EachRequestGetsItsAnswerAndOnlyASoundOneKeepsTheConnection) {
  FakeServer upstream(fakeLlama());
  Gateway gw(upstream.url(), {}, {"--max-body-mb", "1"});
  ASSERT_TRUE(gw.ready());
  const std::string chat = "/v1/chat/completions";
  const std::string atLimit = chatBody(kLimit);
  const std::string overLimit = chatBody(kLimit + 1);
  const std::string bomb = Gzip(chatBody(2 * kLimit));
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // of the answer; not compared when empty
    bool closes;
    std::size_t upstream;  // POSTs that reached it
  };
  const std::string smuggled = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string notImplemented = "501 Not Implemented";
  const std::string badRequest = "400 Bad Request";
  const std::string headTooLarge = "431 Request Header Fields Too Large";
  const Case cases[] = {
      {"body at the limit", post(chat, withLength(atLimit), atLimit), 200, R"({"id":"local"})",
       false, 1},
      {"chunked body at the limit", post(chat, "Transfer-Encoding: chunked\r\n", chunked(atLimit)),
       200, R"({"id":"local"})", false, 1},
      // Refused on its length: the body is never sent.
      {"length a byte over", post(chat, withLength(overLimit)), 413, kPlainTooLarge, true, 0},
      {"length of 2^63 awaiting 100-continue",
       post(chat, "Expect: 100-continue\r\nContent-Length: 9223372036854775808\r\n"), 413,
       kPlainTooLarge, true, 0},
      {"chunked a byte over", post(chat, "Transfer-Encoding: chunked\r\n", chunked(overLimit)), 413,
       kPlainTooLarge, true, 0},
      {"gzip undone past the limit",
       post(chat, "Content-Encoding: gzip\r\n" + withLength(bomb), bomb), 413, kPlainTooLarge, true,
       0},
      {"Anthropic's route, a byte over", post("/v1/messages", withLength(overLimit)), 413,
       R"({"type":"error","error":{"type":"request_too_large",)"
       R"("message":"Request body too large"}})",
       true, 0},
      // Answered without the body, which is not read to be dropped.
      {"health with a terabyte announced",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1099511627776\r\n\r\n", 200, "",
       true, 0},
      {"100 header fields", post(chat, fields(98) + withLength("{}"), "{}"), 200,
       R"({"id":"local"})", false, 1},
      {"101 header fields", post(chat, fields(99) + withLength("{}"), "{}"), 431, headTooLarge,
       true, 0},
      {"a head over 64 KiB", post(chat, "X-Big: " + std::string(64 << 10, 'a') + "\r\n"), 431,
       headTooLarge, true, 0},
      // The body of each is a request that must never be answered.
      {"gzip transfer coding", post(chat, "Transfer-Encoding: gzip\r\n", smuggled), 501,
       notImplemented, true, 0},
      {"identity transfer coding", post(chat, "Transfer-Encoding: identity\r\n", smuggled), 501,
       notImplemented, true, 0},
      {"gzip on top of chunked", post(chat, "Transfer-Encoding: chunked, gzip\r\n", smuggled), 501,
       notImplemented, true, 0},
      {"chunked and a length",
       post(chat, "Transfer-Encoding: chunked\r\n" + withLength(smuggled), smuggled), 400,
       badRequest, true, 0},
      {"no Host", "GET /health HTTP/1.1\r\n\r\n", 400, badRequest, true, 0},
      {"two Hosts", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
       badRequest, true, 0},
  };
  std::size_t reached = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(gw.port());
    client.Send(c.request + "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    bool closed = false;
    const std::string raw = client.ReadToClose(&closed, kPatience);
    EXPECT_TRUE(closed);
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
    const HttpAnswer first = ParseHttpAnswer(raw, closed);
    EXPECT_EQ(first.status(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(first.body, c.body);
    }
    EXPECT_EQ(first.header("Connection") == "close", c.closes);
    // What follows the first answer: the health check's, or nothing.
    const std::string rest = raw.substr(std::min(first.length, raw.size()));
    if (c.closes) {
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_EQ(ParseHttpAnswer(rest, true).status(), 200);
    }
    reached += c.upstream;
    EXPECT_EQ(posts(upstream).size(), reached);
  }
}

TEST(LimitsE2E, RepeatedBetaHeadersGoUpstreamAsTheyCame) {
  FakeServer upstream(fakeLlama());
  Gateway gw(upstream.url());
  ASSERT_TRUE(gw.ready());
  RawClient client(gw.port());
  client.Send(post("/v1/messages",
                   "anthropic-beta: one\r\nAnthropic-Beta: two,three\r\nanthropic-beta: four\r\n" +
                       withLength("{}"),
                   "{}"));
  EXPECT_EQ(client.ReadAnswer().status(), 200);
  const auto sent = posts(upstream);
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> betas;
  for (const auto& [name, value] : sent[0].headers) {
    if (name == "anthropic-beta" || name == "Anthropic-Beta") betas.push_back(name + ": " + value);
  }
  EXPECT_EQ(betas, (std::vector<std::string>{"anthropic-beta: one", "Anthropic-Beta: two,three",
                                             "anthropic-beta: four"}));
}

// A limit that is no positive number is told as the parser tells a malformed one.
TEST(LimitsE2E, TheLimitMustBeAPositiveNumber) {
  const test::Run malformed = RunKest({"serve", "--max-body-mb", "lots"});
  const std::string parserMessage =
      "invalid argument \"lots\" for \"--max-body-mb\" flag: parsing \"lots\": invalid syntax";
  ASSERT_EQ(malformed.code, 1);
  ASSERT_TRUE(malformed.err.starts_with("Error: " + parserMessage + "\n")) << malformed.err;
  for (std::string_view value : {"0", "-1", "-0x10"}) {
    SCOPED_TRACE(value);
    const test::Run run = RunKest({"serve", "--max-body-mb", std::string(value)});
    std::string message = "invalid argument \"" +
                          std::to_string(std::stoll(std::string(value), nullptr, 0)) +
                          "\" for \"--max-body-mb\" flag: must be a positive integer";
    std::string want = malformed.err;
    for (std::size_t at; (at = want.find(parserMessage)) != std::string::npos;) {
      want.replace(at, parserMessage.size(), message);
    }
    EXPECT_EQ(run.err, want);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.code, 1);
  }
}

// With the limits shortened as the tests shorten them: a head that dribbles in, and bodies that
// stop, on a route of each error shape. Nothing reaches the upstream.
TEST(LimitsE2E, ClientsTooSlowToSendAreCutOff) {
  using namespace std::chrono_literals;
  FakeServer upstream(fakeLlama());
  Gateway gw(upstream.url(), {"KEST_HEAD_TIMEOUT_MS=300", "KEST_BODY_TIMEOUT_MS=300"});
  ASSERT_TRUE(gw.ready());
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: closed without an answer
    std::string body;
  };
  const std::string stalled = withLength(chatBody(100)) + "\r\n" + chatBody(100).substr(0, 10);
  const Case cases[] = {
      {"a head a byte at a time", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 0, ""},
      {"chat, body stalled", "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + stalled,
       408,
       R"({"error":{"message":"Request body timed out"}})"
       "\n"},
      {"messages, body stalled", "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n" + stalled, 408,
       R"({"type":"error","error":{"type":"timeout_error","message":"Request body timed out"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the connection opens: the gateway's limit may start as soon as it does.
    const auto start = std::chrono::steady_clock::now();
    RawClient client(gw.port());
    client.Send(c.request);
    // A byte every 50 ms keeps a body going, never a head.
    std::thread dribbler([&] {
      for (int i = 0; i < 200 && c.status == 0; ++i) {
        std::this_thread::sleep_for(50ms);
        if (::send(client.fd(), "a", 1, MSG_NOSIGNAL) != 1) break;
      }
    });
    bool closed = false;
    const std::string raw = client.ReadToClose(&closed, kPatience);
    dribbler.join();
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    if (c.status == 0) {
      EXPECT_EQ(raw, "");
      continue;
    }
    const HttpAnswer answer = ParseHttpAnswer(raw, closed);
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_EQ(raw.size(), answer.length);
  }
  EXPECT_EQ(posts(upstream).size(), 0u);
}

// The variables that shorten the time limits take whole milliseconds; anything else leaves the
// server's own limits.
TEST(LimitsE2E, TimeLimitsFromTheEnvironment) {
  struct Case {
    const char* value;
    long long want;  // milliseconds; 0: the server's own
  };
  const Case cases[] = {{"250", 250}, {"1", 1},    {"0", 0},   {"-5", 0},
                        {"1.5", 0},   {"20ms", 0}, {" 20", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv head("KEST_HEAD_TIMEOUT_MS", c.value);
    ScopedEnv body("KEST_BODY_TIMEOUT_MS", c.value);
    auto resolved = server::resolveOptions({});
    ASSERT_TRUE(resolved.ok());
    EXPECT_EQ(resolved->HeadTimeout.count(), c.want);
    EXPECT_EQ(resolved->BodyTimeout.count(), c.want);
  }
}

// Under the soft limit of open files that most systems give, which the gateway cannot raise past
// its hard limit here, more idle clients than descriptors: the quietest make room, and a new
// client is answered at once.
TEST(LimitsE2E, IdleConnectionsBeyondTheFileLimitLeaveRoomForANewClient) {
  using namespace std::chrono_literals;
  if (std::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit missing";
  constexpr int kIdle = 1100;
  // This process holds the idle clients' ends.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < kIdle + 200) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, kIdle + 200);
    setrlimit(RLIMIT_NOFILE, &own);
  }
  if (own.rlim_cur < kIdle + 200) GTEST_SKIP() << "this process may not open enough files";
  FakeServer upstream(fakeLlama());
  const int port = FreePort();
  const std::string closedURL = ClosedURL();
  KestProcess gateway("prlimit",
                      {"--nofile=1024:1024", KestBinary(), "serve", "--port", std::to_string(port),
                       "--llama-url", upstream.url(), "--ollama-url", closedURL, "--lmstudio-url",
                       closedURL, "--vllm-url", closedURL},
                      {});
  ASSERT_TRUE(gateway.WaitForOutput(Gateway::kAnnouncementEnd, kPatience) &&
              WaitListening(port, kPatience))
      << gateway.Out() << gateway.Err();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  const auto start = std::chrono::steady_clock::now();
  const HttpAnswer health = HttpExchange(port, HttpRequestText("GET", "/health"), 1s);
  EXPECT_EQ(health.status(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace kest::test
