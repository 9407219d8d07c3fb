// kest against llama.cpp's own llama-server, serving tiny random-weight models: what the probes
// make of idle, busy, sleeping and key-protected servers, and what a client of the gateway sees
// of llama's answers, its errors, its crash and its own hang-up. The models' text is random, so
// answers are compared with what the server answers directly to the same request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "real_llama.h"
#include "support/fake_server.h"
#include "support/gateway.h"
#include "support/http.h"
#include "support/llama_server.h"
#include "support/process.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTiny = "tiny-random-llama.gguf";
const std::string kSlow = "tiny-random-llama-slow.gguf";
const std::string kChat = "/v1/chat/completions";

class LlamaReal : public RealLlamaTest {};

// --- What kest prints ----------------------------------------------------------------------

const std::string kScanBanner = "\n🔍 KestrelHub CLI: сканирование локального контура...\n\n";
const std::string kScanFooter =
    "🚀 Чтобы запустить локальный шлюз с каскадом:\n"
    "   \033[36mkest serve --port 8000\033[0m\n\n";

// The whole report of a scan that found the one llama.cpp server at `url`.
std::string scanReport(const std::string& url, const std::string& name, const std::string& icon,
                       const std::string& status, const std::string& extra) {
  return kScanBanner +
         "✨ Найдено моделей: 1 (стоимость генерации: 0 ₽)\n\n" +
         icon + " [llama.cpp ] \033[1m" + name + "\033[0m\n   └─ URL:    " + url +
         "\n   └─ Статус: " + status + "\n" + extra + "\n" + kScanFooter;
}

Run scan(const std::string& llama, const std::vector<std::string>& env = {},
         const std::string& others = ClosedURL()) {
  return RunKest({"scan", "--llama-url", llama, "--ollama-url", others, "--lmstudio-url", others,
                  "--vllm-url", others},
                 env);
}

// The whole output of `kest connect` without a token for the server at `url`.
std::string connectReport(const std::string& url, const std::string& name,
                          const std::string& slots) {
  return "\n🔗 KestrelHub Reverse Tunnel Agent (Go)\n   Upstream: " + url +
         "\n   Model:    local/llama\n   Gateway:  " + config::kHubBaseURL +
         "\n\n⏳ Проверка доступности локальной модели...\n"
         "🟢 Локальная модель активна: " +
         name + "\n" + slots + "\n\u26A0\uFE0F  KESTRELHUB_API_KEY не указан.\n" +
         "Для публикации модели в облачном шлюзе " + config::kHubDomain + " укажите токен:\n" +
         "   \033[36mkest connect --token " + config::kHubExampleToken + "\033[0m\n\n" +
         "\u2139\uFE0F  В локальном автономном режиме используйте: \033[36mkest serve\033[0m\n\n";
}

Run connect(const std::string& llama, const std::vector<std::string>& env = {}) {
  return RunKest({"connect", "--upstream", llama}, env);
}

void expectOutput(const Run& run, const std::string& want) {
  EXPECT_EQ(run.out, want);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.code, 0);
}

const std::string kStopLine = "\n🛑 KestrelHub Local Gateway остановлен.\n";

std::string routeLine(const std::string& model) {
  return "[ROUTE 0₽] local/llama.cpp -> " + model + " (<elapsed>)\n";
}

// The console output with every ROUTE line's elapsed time made comparable.
std::string maskElapsed(const std::string& out) {
  static const std::regex elapsed(R"(\] local/llama\.cpp -> (\S+) \([0-9.hmsµ]+\)\n)");
  return std::regex_replace(out, elapsed, "] local/llama.cpp -> $1 (<elapsed>)\n");
}

// The announcement of a gateway on `port` that found llama.cpp serving `model` at `llamaURL`.
std::string expectedAnnouncement(int port, const std::string& llamaURL, const std::string& model) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  return "\n🚀 KestrelHub Local Gateway инициализация (Go Core)...\n"
         "\n📡 Шлюз запускается на http://" +
         address + "\n  🟢 Локальный бэкенд: llama.cpp @ " + llamaURL + " (" +
         model +
         ")\n  ℹ️  Облачный Fallback отключен (OPENROUTER_API_KEY не "
         "задан)\n"
         "\n💡 Подключение в IDE (Cursor / VS Code / Zed):\n   Base URL: http://" +
         address + "/v1\n" + std::string(Gateway::kAnnouncementEnd);
}

// --- Talking to the servers ----------------------------------------------------------------

std::string post(std::string_view body, const std::vector<std::string>& headers = {}) {
  return HttpRequestText("POST", kChat, body, headers);
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int count(std::string_view text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    n++;
  }
  return n;
}

// Slots generating right now, as llama.cpp itself reports them; -1 when /slots did not answer.
int busySlots(const LlamaServer& server) {
  auto slots = server.Get("/slots");
  if (slots.status() != 200) return -1;
  return count(slots.body, "\"is_processing\":true");
}

// A chat that keeps a slot generating for many seconds (the slow model, one thread).
const std::string kLongStream =
    R"({"model":"kest/coder","messages":[{"role":"user","content":"tell a long story"}],)"
    R"("max_tokens":6000,"stream":true})";
// The first event that carries generated text (the one before only names the role).
constexpr std::string_view kContentEvent = R"("delta":{"content":")";

// --- The tests -----------------------------------------------------------------------------

TEST_F(LlamaReal, ScanAndConnectFollowTheSlots) {
  LlamaServer server(dir(), {"-m", kSlow, "--threads", "1", "-np", "2"});
  ASSERT_TRUE(server.ready()) << server.Log();
  struct Case {
    std::string name;
    int busy;
    std::string icon, status, slots;
  };
  const std::vector<Case> cases = {
      {"idle", 0, "🟢", "ONLINE", "2/2"},
      {"one slot generating", 1, "🟢", "ONLINE", "1/2"},
      {"every slot generating", 2, "🟡", "BUSY", "0/2"},
  };
  std::vector<std::unique_ptr<RawClient>> streams;  // closed before the server stops
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    while (static_cast<int>(streams.size()) < c.busy) {
      streams.push_back(std::make_unique<RawClient>(server.port()));
      ASSERT_TRUE(streams.back()->Send(post(kLongStream)));
      ASSERT_TRUE(streams.back()->Received(kContentEvent, 10s));
    }
    ASSERT_TRUE(waitFor([&] { return busySlots(server) == c.busy; }, 10s)) << busySlots(server);

    expectOutput(scan(server.url()), scanReport(server.url(), kSlow, c.icon, c.status,
                                                "   └─ Слоты:  " + c.slots +
                                                    " свободных\n   └─ Контекст: 8k токенов\n"));
    expectOutput(connect(server.url()),
                 connectReport(server.url(), kSlow, "   Слоты: " + c.slots + " свободных\n"));
  }
  streams.clear();
  EXPECT_TRUE(waitFor([&] { return busySlots(server) == 0; }, 10s));
}

TEST_F(LlamaReal, ASleepingServerIsNotWoken) {
  LlamaServer server(dir(), {"-m", kTiny, "--threads", "1", "--sleep-idle-seconds", "1"});
  ASSERT_TRUE(server.ready()) << server.Log();
  auto sleeping = [&] { return count(server.Get("/props").body, R"("is_sleeping":true)") == 1; };
  ASSERT_TRUE(waitFor(sleeping, 15s)) << server.Log();

  // Asleep, the server still tells its name and context; only its slots are not asked for.
  expectOutput(scan(server.url()),
               scanReport(server.url(), kTiny, "🟢", "ONLINE", "   └─ Контекст: 4k токенов\n"));
  expectOutput(connect(server.url()), connectReport(server.url(), kTiny, ""));
  {
    Gateway gateway(server.url());
    EXPECT_EQ(gateway.Announcement(), expectedAnnouncement(gateway.port(), server.url(), kTiny));
    EXPECT_EQ(maskElapsed(gateway.Stop()), kStopLine);
  }

  EXPECT_TRUE(sleeping());
  EXPECT_EQ(count(server.Log(), "exiting sleeping state"), 0) << server.Log();
}

TEST_F(LlamaReal, APIKey) {
  const std::string key = "sk-kest-e2e-7f3a";
  LlamaServer server(dir(), {"-m", kTiny, "--threads", "1", "--api-key", key});
  ASSERT_TRUE(server.ready()) << server.Log();
  // The other three probes ask this server, which must never see the key.
  FakeServer others([](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(404, "404 page not found\n", "text/plain"));
  });

  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string scanExtra, connectSlots;
  };
  const std::vector<Case> cases = {
      // /props and /slots answer 401: the name (from the open model list) is all there is.
      {"no key", {}, "", ""},
      {"empty key", {"LLAMA_API_KEY="}, "", ""},
      {"key",
       {"LLAMA_API_KEY=" + key},
       "   └─ Слоты:  4/4 свободных\n   └─ Контекст: 4k токенов\n",
       "   Слоты: 4/4 свободных\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectOutput(scan(server.url(), c.env, others.url()),
                 scanReport(server.url(), kTiny, "🟢", "ONLINE", c.scanExtra));
    expectOutput(connect(server.url(), c.env), connectReport(server.url(), kTiny, c.connectSlots));
  }
  ASSERT_FALSE(others.requests().empty());
  for (const auto& r : others.requests()) EXPECT_EQ(r.header("Authorization"), "") << r.target;

  const std::string body =
      R"({"model":"kest/coder","messages":[{"role":"user","content":"hi"}],"max_tokens":4})";
  {
    SCOPED_TRACE("chat without the key");
    auto direct = HttpExchange(server.port(), post(body));
    ASSERT_EQ(direct.status(), 401) << direct.body;
    Gateway gateway(server.url());
    EXPECT_EQ(gateway.Announcement(), expectedAnnouncement(gateway.port(), server.url(), kTiny));
    auto via = HttpExchange(gateway.port(), post(body));
    EXPECT_EQ(via.statusLine, direct.statusLine);
    EXPECT_EQ(via.headers, RelayedHeaders(direct.header("Content-Type"), false));
    EXPECT_EQ(via.body, direct.body);
    EXPECT_TRUE(via.complete);
    EXPECT_EQ(maskElapsed(gateway.Stop()), kStopLine);
  }
  {
    SCOPED_TRACE("chat with the key");
    Gateway gateway(server.url(), {"LLAMA_API_KEY=" + key});
    EXPECT_EQ(gateway.Announcement(), expectedAnnouncement(gateway.port(), server.url(), kTiny));
    auto via = HttpExchange(gateway.port(), post(body));
    EXPECT_EQ(via.statusLine, "HTTP/1.1 200 OK") << via.body;
    EXPECT_EQ(count(via.body, R"("finish_reason":"length")"), 1) << via.body;
    EXPECT_EQ(maskElapsed(gateway.Stop()), routeLine("kest/coder") + kStopLine);
  }
}

TEST_F(LlamaReal, ChatThroughTheGateway) {
  LlamaServer server(dir(), {"-m", kSlow, "--threads", "1", "-np", "2"});
  ASSERT_TRUE(server.ready()) << server.Log();
  Gateway gateway(server.url());
  EXPECT_EQ(gateway.Announcement(), expectedAnnouncement(gateway.port(), server.url(), kSlow));

  // The gateway's own model list is not taken for an LM Studio or vLLM server.
  expectOutput(scan(server.url(), {}, gateway.url()),
               scanReport(server.url(), kSlow, "🟢", "ONLINE",
                          "   └─ Слоты:  2/2 свободных\n   └─ Контекст: 8k токенов\n"));

  // The same answer as llama.cpp gives directly, streamed or not.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "plain");
    const std::string body =
        R"({"model":"kest/coder","messages":[{"role":"user","content":"hello world"}],)"
        R"("max_tokens":8,"temperature":0,"cache_prompt":false,"stream":)" +
        std::string(stream ? "true" : "false") + "}";
    auto direct = HttpExchange(server.port(), post(body));
    ASSERT_EQ(direct.status(), 200) << direct.body;
    auto via = HttpExchange(gateway.port(), post(body));
    EXPECT_EQ(via.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(
        via.headers,
        RelayedHeaders(stream ? "text/event-stream; charset=utf-8" : "application/json", stream));
    EXPECT_TRUE(via.complete);
    EXPECT_EQ(MaskVolatile(via.body), MaskVolatile(direct.body));
    EXPECT_EQ(count(via.body, R"("finish_reason":"length")"), 1) << via.body;
    if (stream) {
      EXPECT_TRUE(via.body.ends_with("\n\ndata: [DONE]\n\n")) << via.body;
    }
  }

  // llama.cpp's own refusals reach the client as it sent them.
  std::string tooLong = R"({"model":"kest/coder","messages":[{"role":"user","content":")";
  for (int i = 0; i < 12000; ++i) tooLong += "hello world ";
  tooLong += R"("}]})";
  struct Case {
    std::string name, body;
  };
  const std::vector<Case> refused = {
      {"no messages", R"({"model":"kest/coder"})"},
      {"a field of the wrong type",
       R"({"model":"kest/coder","messages":[{"role":"user","content":"hi"}],"max_tokens":"ten"})"},
      {"a prompt beyond the context", tooLong},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto direct = HttpExchange(server.port(), post(c.body));
    ASSERT_EQ(direct.status(), 400) << direct.body;
    auto via = HttpExchange(gateway.port(), post(c.body));
    EXPECT_EQ(via.statusLine, direct.statusLine);
    EXPECT_EQ(via.headers, RelayedHeaders(direct.header("Content-Type"), false));
    EXPECT_EQ(via.body, direct.body);
    EXPECT_TRUE(via.complete);
  }

  // A client hanging up mid-stream frees llama.cpp's slot long before the reply would have
  // ended (thousands of tokens at a few hundred a second).
  {
    RawClient client(gateway.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(post(kLongStream)));
    ASSERT_TRUE(client.Received(kContentEvent, 10s));
    ASSERT_EQ(busySlots(server), 1);
    auto hungUp = Clock::now();
    client.Close();
    ASSERT_TRUE(waitFor([&] { return busySlots(server) == 0; }, 5s)) << "the slot is still held";
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hungUp);
    RecordProperty("slot_freed_after_ms", static_cast<int>(delay.count()));
  }

  // A ROUTE line for each answer relayed with 200 (the dropped stream too), none for refusals.
  EXPECT_EQ(maskElapsed(gateway.Stop()), routeLine("kest/coder") + routeLine("kest/coder") +
                                             routeLine("kest/coder") + kStopLine);
}

TEST_F(LlamaReal, ServerKilledMidStreamGivesACutAnswer) {
  LlamaServer server(dir(), {"-m", kSlow, "--threads", "1", "-np", "1"});
  ASSERT_TRUE(server.ready()) << server.Log();
  Gateway gateway(server.url());
  RawClient client(gateway.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(post(kLongStream)));
  std::string received;
  for (int i = 0; i < 3; ++i) received += client.ReadUntil(kContentEvent, 10s);

  server.Kill();
  bool closed = false;
  received += client.ReadToClose(&closed, 10s);
  ASSERT_TRUE(closed) << "the gateway kept the connection open";
  auto cut = ParseHttpAnswer(received, closed);
  EXPECT_EQ(cut.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(cut.chunked);
  EXPECT_FALSE(cut.complete) << "the answer ended as if whole";
  EXPECT_GE(count(cut.body, kContentEvent), 3);
  EXPECT_EQ(count(cut.body, "[DONE]"), 0);

  // With the server gone, nothing answers: the gateway's own 502.
  auto after = HttpExchange(gateway.port(), post(kLongStream));
  EXPECT_EQ(after.statusLine, "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(after.body,
            R"({"error":{"message":"Local model unreachable at )" + server.url() +
                R"( and cloud fallback not configured. Run 'kest scan'.",)"
                R"("type":"kestrelhub_cascade_error","code":"local_upstream_unavailable"}})");
}

TEST_F(LlamaReal, OpenAIJavaScriptSDK) {
  const auto sdk = std::filesystem::path(KEST_SDK_DIR);
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(sdk / "node_modules" / "openai")) {
    GTEST_SKIP() << "run: npm ci --prefix " << sdk.string();
  }
  LlamaServer server(dir(), {"-m", kTiny, "--threads", "1"});
  ASSERT_TRUE(server.ready()) << server.Log();
  Gateway gateway(server.url());

  auto sdkRun = RunProgram("node", {(sdk / "llama.mjs").string()},
                           {"KEST_BASE_URL=" + gateway.url() + "/v1"}, std::chrono::seconds(60));
  const std::string out = sdkRun.out + sdkRun.err;
  EXPECT_EQ(sdkRun.code, 0) << out;

  // llama's 400 is the SDK's BadRequestError, asked once: a 502 would have been asked again.
  EXPECT_EQ(out,
            R"({"plain":{"finish":"length","text":true,"completionTokens":8},)"
            R"("streamed":{"finish":"length","deltas":true},)"
            R"("refused":{"error":"BadRequestError","status":400,"type":"invalid_request_error",)"
            R"("message":"Field 'max_tokens': [json.exception.type_error.302] type must be )"
            R"(number, but is string","requests":1}})"
            "\n");
}

}  // namespace
}  // namespace kest::test
