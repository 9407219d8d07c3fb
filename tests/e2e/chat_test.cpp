// The chat route through the real binary: a fake llama.cpp behind `kest serve`, a raw HTTP/1.1
// client in front. Streamed events must pass one by one, big and cut-off bodies must end
// cleanly while cut-off ones stay visibly cut, the console lines must be exact, and a client
// hanging up must free the upstream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_server.h"
#include "support/gateway.h"
#include "support/http.h"
#include "support/process.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStopLine = "\n🛑 KestrelHub Local Gateway остановлен.\n";

// A chat request as a raw client sends it, so the test sees the answer's bytes exactly as they
// leave the gateway.
std::string chatRequest(std::string_view body) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The head fields of a gateway's answer, sorted as HttpAnswer::headers are: `more` and the
// CORS fields that every answer carries.
std::vector<std::string> withCORS(std::vector<std::string> more) {
  more.insert(more.end(), {"Access-Control-Allow-Headers: *",
                           "Access-Control-Allow-Methods: GET, POST, OPTIONS",
                           "Access-Control-Allow-Origin: *"});
  std::sort(more.begin(), more.end());
  return more;
}

// A fake llama.cpp: the chat path is answered by `chat`, every other path (the start-up probe)
// with 404, so the gateway starts without a local record.
FakeHandler llama(std::function<void(const FakeRequest&, FakeConnection&)> chat) {
  return [chat = std::move(chat)](const FakeRequest& r, FakeConnection& c) {
    if (r.target != "/v1/chat/completions") {
      c.Send(HttpResponse(404, "404 page not found\n", "text/plain; charset=utf-8"));
      return;
    }
    chat(r, c);
  };
}

std::vector<FakeRequest> chatRequests(const FakeServer& fake) {
  auto all = fake.requests();
  std::erase_if(all, [](const FakeRequest& r) { return r.target != "/v1/chat/completions"; });
  return all;
}

std::string chunk(std::string_view bytes) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

// The ROUTE line with its elapsed time made comparable.
std::string maskElapsed(std::string out) {
  auto open = out.find(" (");
  auto close = out.find(")\n", open);
  if (open == std::string::npos || close == std::string::npos) return out;
  auto elapsed = out.substr(open + 2, close - open - 2);
  if (elapsed.find_first_not_of("0123456789.hms") != std::string::npos) return out;
  return out.replace(open + 2, close - open - 2, "<elapsed>");
}

TEST(ChatE2E, StreamedEventsPassOneByOne) {
  const std::string fixture = Fixture("llama-chat-stream.sse");
  std::vector<std::string> events;
  for (std::size_t at = 0; at < fixture.size();) {
    auto end = fixture.find("\n\n", at);
    end = end == std::string::npos ? fixture.size() : end + 2;
    events.push_back(fixture.substr(at, end - at));
    at = end;
  }
  ASSERT_GE(events.size(), 3u);

  // The fake sends the next event only after the test has seen the previous one leave the
  // gateway: a gateway that held events back would stall here until the deadline.
  std::counting_semaphore<64> seen(0);
  FakeServer upstream(llama([&](const FakeRequest&, FakeConnection& c) {
    c.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    for (const auto& e : events) {
      c.Send(chunk(e));
      if (!seen.try_acquire_for(10s)) break;
    }
    c.Send("0\r\n\r\n");
  }));
  Gateway gateway(upstream.url());
  RawClient client(gateway.port());
  ASSERT_TRUE(client.connected());

  ASSERT_TRUE(client.Send(chatRequest(R"({"model":"kest/coder","stream":true,"messages":[]})")));
  for (const auto& e : events) {
    ASSERT_TRUE(client.Received(e)) << "event held back: " << e;
    seen.release();
  }
  auto wire = client.ReadAnswer();
  EXPECT_EQ(wire.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(wire.headers, withCORS({
                              "Cache-Control: no-cache",
                              "Connection: keep-alive",
                              "Content-Type: text/event-stream; charset=utf-8",
                              "Transfer-Encoding: chunked",
                              "X-Accel-Buffering: no",
                              "X-Kestrelhub-Model: kest/coder",
                              "X-Kestrelhub-Provider: llama.cpp",
                              "X-Kestrelhub-Tier: local-0-rub",
                          }));
  EXPECT_TRUE(wire.complete);
  EXPECT_EQ(wire.body, fixture);

  EXPECT_EQ(maskElapsed(gateway.Stop()),
            "[ROUTE 0₽] local/llama.cpp -> kest/coder (<elapsed>)\n" + std::string(kStopLine));
}

TEST(ChatE2E, BigBodiesEndCleanlyAndKeepTheConnection) {
  std::string big(10000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  FakeServer upstream(llama([&](const FakeRequest&, FakeConnection& conn) {
    conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10000\r\n\r\n" +
              big);
  }));
  Gateway gateway(upstream.url());
  RawClient client(gateway.port());
  ASSERT_TRUE(client.connected());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.Send(chatRequest("{}")));
    auto wire = client.ReadAnswer();
    EXPECT_EQ(wire.statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(wire.complete);
    EXPECT_EQ(wire.body, big);
    EXPECT_GE(wire.chunks.size(), 3u);
    for (const auto& piece : wire.chunks) EXPECT_LE(piece.size(), 4096u);
  }
  EXPECT_EQ(chatRequests(upstream).size(), 2u);
  auto out = gateway.Stop();
  const std::string route = "[ROUTE 0₽] local/llama.cpp -> kest/coder (<elapsed>)\n";
  auto second = out.find("[ROUTE", 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_EQ(maskElapsed(out.substr(0, second)), route);
  EXPECT_EQ(maskElapsed(out.substr(second)), route + std::string(kStopLine));
}

TEST(ChatE2E, CutOffUpstreamGivesTheClientACutOffAnswer) {
  // An upstream that crashes mid-answer: the client must see an incomplete transfer, as it would
  // talking to the upstream directly, never a truncated answer that ends like a whole one.
  const std::string sent = "data: {\"a\":1}\n\ndata: {\"a\":2}\n\n";
  struct Case {
    std::string_view name;
    std::string head;
    std::string body;
    bool reset;
  };
  const Case cases[] = {
      {"fewer bytes than Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20000\r\n\r\n", sent,
       false},
      {"stream closed before its last chunk",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk(sent), false},
      {"stream reset", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk(sent), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection goes only once the client has what came before: a reset may throw away
    // bytes the gateway has not read yet.
    std::binary_semaphore relayed(0);
    FakeServer upstream(llama([&](const FakeRequest&, FakeConnection& conn) {
      conn.Send(c.head + c.body);
      relayed.try_acquire_for(5s);
      c.reset ? conn.Reset() : conn.Close();
    }));
    Gateway gateway(upstream.url());
    RawClient client(gateway.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(chatRequest(R"({"stream":true})")));
    EXPECT_TRUE(client.Received("data: {\"a\":2}\n\n"));
    relayed.release();
    bool closed = false;
    auto wire = ParseHttpAnswer(client.ReadToClose(&closed), closed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(wire.statusLine, "HTTP/1.1 200 OK");
    EXPECT_FALSE(wire.complete);
    EXPECT_EQ(wire.body, sent);
    EXPECT_EQ(maskElapsed(gateway.Stop()),
              "[ROUTE 0₽] local/llama.cpp -> kest/coder (<elapsed>)\n" + std::string(kStopLine));
  }
}

// The cloud is reached through a proxy where nothing listens, so it fails at once and no request
// leaves the machine.
std::vector<std::string> failingCloud() {
  const std::string proxy = ClosedURL();
  return {"OPENROUTER_API_KEY=sk-or-e2e", "HTTPS_PROXY=" + proxy, "https_proxy=" + proxy};
}

TEST(ChatE2E, LocalRefusalReachesTheClientAfterAFailedFallback) {
  const std::string refusal =
      R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})";
  FakeServer upstream(llama([&](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(503, refusal, "application/json; charset=utf-8"));
  }));
  Gateway gateway(upstream.url(), failingCloud());
  RawClient client(gateway.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(chatRequest(R"({"model":"kest/reasoning","kest":{"trace":true}})")));
  auto wire = client.ReadAnswer();
  EXPECT_EQ(wire.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(wire.headers, withCORS({
                              "Content-Type: application/json; charset=utf-8",
                              "Transfer-Encoding: chunked",
                              "X-Kestrelhub-Model: kest/reasoning",
                              "X-Kestrelhub-Provider: llama.cpp",
                              "X-Kestrelhub-Tier: local-0-rub",
                          }));
  EXPECT_TRUE(wire.complete);
  EXPECT_EQ(wire.body, refusal);

  auto got = chatRequests(upstream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"model":"kest/reasoning"})");
  EXPECT_EQ(gateway.Stop(), "[FALLBACK ☁️] Routing kest/reasoning to Cloud OpenRouter...\n" +
                                std::string(kStopLine));
}

TEST(ChatE2E, NoLocalAnswerAndAFailedFallbackGive502) {
  const std::string down = ClosedURL();
  Gateway gateway(down, failingCloud());
  RawClient client(gateway.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(chatRequest(R"({"model":"kest/reasoning"})")));
  const std::string body =
      R"({"error":{"message":"Local model unreachable at )" + down +
      R"( and cloud fallback failed. Run 'kest scan'.","type":"kestrelhub_cascade_error","code":"local_upstream_unavailable"}})";
  auto wire = client.ReadAnswer();
  EXPECT_EQ(wire.statusLine, "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(wire.headers, withCORS({
                              "Content-Length: " + std::to_string(body.size()),
                              "Content-Type: application/json",
                          }));
  EXPECT_EQ(wire.body, body);
  EXPECT_EQ(gateway.Stop(), "[FALLBACK ☁️] Routing kest/reasoning to Cloud OpenRouter...\n" +
                                std::string(kStopLine));
}

TEST(ChatE2E, ClientHangingUpFreesTheWaitingUpstream) {
  // The local model "thinks" forever; only the client leaving may end the wait.
  std::promise<void> arrived;
  std::promise<void> upstreamClosed;
  FakeServer upstream(llama([&](const FakeRequest&, FakeConnection& c) {
    arrived.set_value();
    if (c.WaitPeerClosed(10s)) upstreamClosed.set_value();
  }));
  Gateway gateway(upstream.url());
  RawClient client(gateway.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(chatRequest(R"({"model":"kest/coder"})")));
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(chatRequests(upstream).size(), 1u);

  client.Close();
  // Only the hang-up can end the upstream's wait, so its end is the event; the limit is a
  // backstop for a gateway that never lets go.
  ASSERT_EQ(upstreamClosed.get_future().wait_for(10s), std::future_status::ready)
      << "upstream still held";
  // No answer was accepted and no key is set: nothing to print.
  EXPECT_EQ(gateway.Stop(), kStopLine);
}

TEST(ChatE2E, OpenAIJavaScriptSDK) {
  const auto dir = std::filesystem::path(KEST_SDK_DIR);
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(dir / "node_modules" / "openai")) {
    GTEST_SKIP() << "run: npm ci --prefix " << dir.string();
  }
  const std::string completion = Fixture("llama-chat.json");
  const std::string events = Fixture("llama-chat-stream.sse");
  FakeServer upstream(llama([&](const FakeRequest& r, FakeConnection& c) {
    bool stream = r.body.find("\"stream\":true") != std::string::npos;
    c.Send(HttpResponse(200, stream ? events : completion,
                        stream ? "text/event-stream" : "application/json"));
  }));
  Gateway gateway(upstream.url());

  auto sdkRun = RunProgram("node", {(dir / "chat.mjs").string()},
                           {"KEST_BASE_URL=" + gateway.url() + "/v1"}, std::chrono::seconds(60));
  const std::string out = sdkRun.out + sdkRun.err;
  EXPECT_EQ(sdkRun.code, 0) << out;

  EXPECT_EQ(out, R"({"plain":"def add(a, b):\n    return a + b","finish":"stop",)"
                 R"("streamed":["def"," add"],)"
                 R"("aliases":["kest/coder","kest/fast","kest/reasoning"]})"
                 "\n");
  auto got = chatRequests(upstream);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  gateway.Stop();
}

}  // namespace
}  // namespace kest::test
