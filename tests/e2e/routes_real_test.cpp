// The routes besides chat (completions, embeddings, Responses, Anthropic Messages and its token
// count) through `kest serve` to llama.cpp's own llama-server: each answer, streamed or not, as
// llama.cpp gives it when asked directly, its refusals as it sent them, a crash mid-stream as a
// cut answer, and the official OpenAI and Anthropic SDKs as clients. The same SDK calls then
// reach a fake cloud when no local server answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "httpserver/httpserver.h"
#include "json/json.h"
#include "real_llama.h"
#include "server/gateway.h"
#include "support/fake_server.h"
#include "support/gateway.h"
#include "support/http.h"
#include "support/in_process_gateway.h"
#include "support/llama_server.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/wait.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;

const std::string kTiny = "tiny-random-llama.gguf";
const std::string kSlow = "tiny-random-llama-slow.gguf";
// Embeddings need the server started for them; the shipped models need mean pooling.
const std::vector<std::string> kTinyArgs = {"-m",           kTiny,       "--threads", "1",
                                            "--embeddings", "--pooling", "mean"};
const std::string kStopLine = "\n🛑 KestrelHub Local Gateway остановлен.\n";

// The official SDKs, installed by npm next to the scripts that drive them.
std::filesystem::path sdkDir() { return KEST_SDK_DIR; }

// Why the SDK scripts cannot run here, as one line for a skipped test; empty when they can.
std::string sdkMissing() {
  if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
  for (const char* package : {"openai", "@anthropic-ai/sdk"}) {
    if (!std::filesystem::exists(sdkDir() / "node_modules" / package)) {
      return "run: npm ci --prefix " + sdkDir().string();
    }
  }
  return {};
}

class RoutesReal : public RealLlamaTest {};

// --- Comparing answers ---------------------------------------------------------------------

// Adds up the prompt tokens that Messages splits by what llama.cpp's prompt cache held: the
// split depends on the calls before, the whole does not.
std::string joinCachedInput(const std::string& body) {
  static const std::regex split(R"re("cache_read_input_tokens":(\d+),"input_tokens":(\d+))re");
  std::string out;
  auto at = body.cbegin();
  for (std::sregex_iterator m(body.begin(), body.end(), split), end; m != end; ++m) {
    out.append(at, (*m)[0].first);
    out += R"("input_tokens":)" + std::to_string(std::stoi((*m)[1]) + std::stoi((*m)[2]));
    at = (*m)[0].second;
  }
  return out.append(at, body.cend());
}

// An answer with what differs between two calls of the same body made equal: ids, creation and
// completion times, timings and the prompt cache's share. The generated text, the events and
// their framing stay as they came (sampling is greedy).
std::string normalised(const std::string& body) {
  static const std::vector<std::pair<std::regex, std::string>> rules = {
      {std::regex(R"re("(created|created_at|completed_at)":\d+)re"), R"("$1":0)"},
      {std::regex(R"re("(id|item_id)":"(chatcmpl-|resp_|msg_)[A-Za-z0-9]+")re"), R"("$1":"$2")"},
      {std::regex(R"re("timings":\{[^}]*\})re"), R"("timings":{})"},
      {std::regex(R"re("cached_tokens":\d+)re"), R"("cached_tokens":0)"},
  };
  std::string out = joinCachedInput(body);
  for (const auto& [pattern, replacement] : rules) {
    out = std::regex_replace(out, pattern, replacement);
  }
  return out;
}

TEST(RoutesNormalised, MakesOnlyPerCallFieldsEqual) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {R"({"id":"chatcmpl-AB12","created":17,"timings":{"prompt_n":8,"prompt_ms":1.1}})",
       R"({"id":"chatcmpl-Zz9","created":99,"timings":{"prompt_n":1,"prompt_ms":0.4}})", true},
      {R"({"id":"resp_a1","created_at":1,"completed_at":2,"item_id":"msg_x"})",
       R"({"id":"resp_b2","created_at":3,"completed_at":4,"item_id":"msg_y"})", true},
      {R"({"usage":{"cache_read_input_tokens":50,"input_tokens":1}})",
       R"({"usage":{"cache_read_input_tokens":0,"input_tokens":51}})", true},
      {R"({"input_tokens_details":{"cached_tokens":50}})",
       R"({"input_tokens_details":{"cached_tokens":0}})", true},
      // The content and the counts that do not depend on the cache still count.
      {R"({"id":"msg_a","text":" V some"})", R"({"id":"msg_a","text":" V sone"})", false},
      {R"({"usage":{"cache_read_input_tokens":50,"input_tokens":1}})",
       R"({"usage":{"cache_read_input_tokens":50,"input_tokens":2}})", false},
      {R"({"input_tokens":21})", R"({"input_tokens":79})", false},
      {"event: message_start\ndata: {}\n\n", "data: {}\n\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(normalised(c.a) == normalised(c.b), c.same);
  }
}

// The console output with every ROUTE line's elapsed time made comparable.
std::string maskElapsed(const std::string& out) {
  static const std::regex elapsed(R"(\] local/llama\.cpp -> (\S+) \([0-9.hmsµ]+\)\n)");
  return std::regex_replace(out, elapsed, "] local/llama.cpp -> $1 (<elapsed>)\n");
}

std::string routeLines(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "[ROUTE 0₽] local/llama.cpp -> kest/coder (<elapsed>)\n";
  return lines;
}

// Claude Code's headers: the gateway passes the Anthropic ones and drops the key.
const std::vector<std::string> kClaudeHeaders = {
    "anthropic-version: 2023-06-01", "anthropic-beta: fine-grained-tool-streaming-2025-05-14",
    "x-api-key: quay-house-pin"};

struct Route {
  std::string target;
  std::string body;  // without its closing brace, so a stream member can follow
  bool streams;
};

const std::string kMessages = R"("messages":[{"role":"user","content":"hello"}])";
const std::vector<Route> kRoutes = {
    {"/v1/completions",
     R"({"model":"kest/coder","prompt":"def add(","max_tokens":6,"temperature":0,"seed":1,)"
     R"("cache_prompt":false)",
     true},
    {"/v1/embeddings", R"({"model":"kest/coder","input":"hello world")", false},
    {"/v1/responses",
     R"({"model":"kest/coder","input":"hello","max_output_tokens":4,"temperature":0,"seed":1)",
     true},
    {"/v1/messages",
     R"({"model":"kest/coder","max_tokens":4,"temperature":0,"seed":1,)" + kMessages, true},
    {"/v1/messages?beta=true",
     R"({"model":"kest/coder","max_tokens":4,"temperature":0,"seed":1,)" + kMessages, true},
    {"/v1/messages/count_tokens", R"({"model":"kest/coder",)" + kMessages, false},
    {"/v1/messages/count_tokens?beta=true", R"({"model":"kest/coder",)" + kMessages, false},
};

TEST_F(RoutesReal, EachRouteAnswersAsLlamaDoes) {
  LlamaServer server(LlamaServerDir(), kTinyArgs);
  ASSERT_TRUE(server.ready()) << server.Log();
  Gateway gateway(server.url());
  int answered = 0;
  for (const Route& route : kRoutes) {
    for (bool stream : {false, true}) {
      if (stream && !route.streams) continue;
      SCOPED_TRACE(route.target + (stream ? " streamed" : " plain"));
      const std::string body = route.body + (stream ? R"(,"stream":true})" : "}");
      const std::string request = HttpRequestText("POST", route.target, body, kClaudeHeaders);
      // Asked twice: the test relies on llama.cpp giving the same answer to the same body.
      auto direct = HttpExchange(server.port(), request);
      ASSERT_EQ(direct.status(), 200) << direct.body;
      auto again = HttpExchange(server.port(), request);
      ASSERT_EQ(normalised(again.body), normalised(direct.body)) << "llama.cpp is not repeatable";

      auto via = HttpExchange(gateway.port(), request);
      answered++;
      EXPECT_EQ(via.statusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(
          via.headers,
          RelayedHeaders(stream ? "text/event-stream; charset=utf-8" : "application/json", stream));
      EXPECT_TRUE(via.complete);
      EXPECT_EQ(normalised(via.body), normalised(direct.body));
      // Responses and Messages name each event; those lines must come through as they are.
      if (stream && route.target.find("/v1/completions") == std::string::npos) {
        EXPECT_NE(via.body.find("\n\nevent: "), std::string::npos) << via.body;
      }
    }
  }
  EXPECT_EQ(maskElapsed(gateway.Stop()), routeLines(answered) + kStopLine);
}

TEST_F(RoutesReal, LlamaRefusalsReachTheClientAsSent) {
  LlamaServer server(LlamaServerDir(), kTinyArgs);
  ASSERT_TRUE(server.ready()) << server.Log();
  Gateway gateway(server.url());
  struct Case {
    std::string target, body;
    int status;
  };
  const Case cases[] = {
      {"/v1/completions", R"({"model":"kest/coder","prompt":"x","max_tokens":"ten"})", 400},
      // llama.cpp answers a wrong input type with a 500; it is still its answer to relay.
      {"/v1/embeddings", R"({"model":"kest/coder","input":5})", 500},
      {"/v1/responses", R"({"model":"kest/coder","input":"x","max_output_tokens":"ten"})", 400},
      {"/v1/messages?beta=true",
       R"({"model":"kest/coder","max_tokens":"ten","stream":true,)" + kMessages + "}", 400},
      {"/v1/messages/count_tokens",
       R"({"model":"kest/coder","messages":[{"role":"user","content":5}]})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string request = HttpRequestText("POST", c.target, c.body, kClaudeHeaders);
    auto direct = HttpExchange(server.port(), request);
    ASSERT_EQ(direct.status(), c.status) << direct.body;
    auto via = HttpExchange(gateway.port(), request);
    EXPECT_EQ(via.statusLine, direct.statusLine);
    EXPECT_EQ(via.headers, RelayedHeaders(direct.header("Content-Type"), false));
    EXPECT_EQ(via.body, direct.body);
    EXPECT_TRUE(via.complete);
  }
  // Refusals print no ROUTE line.
  EXPECT_EQ(maskElapsed(gateway.Stop()), kStopLine);
}

TEST_F(RoutesReal, LlamaKilledMidMessagesStreamGivesACutAnswer) {
  LlamaServer server(LlamaServerDir(), {"-m", kSlow, "--threads", "1", "-np", "1"});
  ASSERT_TRUE(server.ready()) << server.Log();
  Gateway gateway(server.url());
  RawClient client(gateway.port());
  ASSERT_TRUE(client.connected());
  const std::string body =
      R"({"model":"kest/coder","max_tokens":6000,"stream":true,)" + kMessages + "}";
  ASSERT_TRUE(client.Send(HttpRequestText("POST", "/v1/messages?beta=true", body, kClaudeHeaders)));
  constexpr std::string_view kDelta = "event: content_block_delta\n";
  std::string received;
  for (int i = 0; i < 3; ++i) received += client.ReadUntil(kDelta, 10s);

  server.Kill();
  bool closed = false;
  received += client.ReadToClose(&closed, 10s);
  ASSERT_TRUE(closed) << "the gateway kept the connection open";
  auto cut = ParseHttpAnswer(received, closed);
  EXPECT_EQ(cut.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(cut.header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_TRUE(cut.chunked);
  EXPECT_FALSE(cut.complete) << "the answer ended as if whole";
  EXPECT_TRUE(cut.body.starts_with("event: message_start\n")) << cut.body;
  EXPECT_EQ(cut.body.find("message_stop"), std::string::npos) << cut.body;
  EXPECT_EQ(maskElapsed(gateway.Stop()), routeLines(1) + kStopLine);
}

// --- The SDKs ------------------------------------------------------------------------------

// What the scripts print when every call got a well-formed answer of its kind. The same for
// llama.cpp and for the fake cloud below, whose answers have llama.cpp's shapes.
const std::string kOpenAISays =
    R"({"response":{"status":"completed","text":true,"outputTokens":4},)"
    R"("streamed":{"events":["response.created","response.in_progress",)"
    R"("response.output_item.added","response.content_part.added","response.output_text.delta",)"
    R"("response.output_text.done","response.content_part.done","response.output_item.done",)"
    R"("response.completed"],"text":true},)"
    R"("completion":{"finish":"length","text":true,"completionTokens":4},)"
    R"("embedding":{"vectors":1,"dimensions":64,"numbers":true}})"
    "\n";
const std::string kAnthropicSays =
    R"({"plain":{"stop":"max_tokens","blocks":["text"],"text":true,"outputTokens":4},)"
    R"("streamed":{"events":["message_start","content_block_start","content_block_delta",)"
    R"("content_block_stop","message_delta","message_stop"],"text":true},"counted":true})"
    "\n";

// Runs a script of the SDK folder against `baseURL`; what it printed and wrote as errors.
std::string runScript(const std::string& script, const std::string& baseURL) {
  auto run = RunProgram("node", {(sdkDir() / script).string()}, {"KEST_BASE_URL=" + baseURL},
                        std::chrono::seconds(60));
  EXPECT_EQ(run.code, 0) << script << ": " << run.out << run.err;
  return run.out + run.err;
}

TEST_F(RoutesReal, OpenAIAndAnthropicSDKs) {
  if (auto why = sdkMissing(); !why.empty()) GTEST_SKIP() << why;
  LlamaServer server(LlamaServerDir(), kTinyArgs);
  ASSERT_TRUE(server.ready()) << server.Log();
  Gateway gateway(server.url());
  EXPECT_EQ(runScript("routes.mjs", gateway.url() + "/v1"), kOpenAISays);
  EXPECT_EQ(runScript("anthropic.mjs", gateway.url()), kAnthropicSays);
  EXPECT_EQ(maskElapsed(gateway.Stop()), routeLines(7) + kStopLine);
}

// --- The cloud step ------------------------------------------------------------------------

std::string sse(std::initializer_list<std::pair<std::string_view, std::string_view>> events) {
  std::string out;
  for (const auto& [name, data] : events) {
    out += "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
  }
  return out;
}

// OpenRouter's answers, in the shapes llama.cpp gives, by path and whether a stream was asked.
void answerAsCloud(const FakeRequest& r, FakeConnection& c) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  const bool stream = r.body.find(R"("stream":true)") != std::string::npos;
  const std::string usage4 = R"("usage":{"input_tokens":9,"output_tokens":4,"total_tokens":13})";
  const std::string message =
      R"({"type":"message","id":"msg_1","status":"completed","role":"assistant","content":)"
      R"([{"type":"output_text","annotations":[],"text":"Hi there"}]})";
  std::string body, type = "application/json";
  if (path == "/api/v1/responses" && !stream) {
    body = R"({"id":"resp_1","object":"response","created_at":1,"status":"completed",)"
           R"("output":[)" +
           message + "]," + usage4 + "}";
  } else if (path == "/api/v1/responses") {
    type = "text/event-stream";
    const std::string completed = R"({"type":"response.completed","response":{"id":"resp_1",)"
                                  R"("status":"completed","output":[)" +
                                  message + "]," + usage4 + "}}";
    body = sse({
        {"response.created", R"({"type":"response.created","response":{"id":"resp_1"}})"},
        {"response.in_progress", R"({"type":"response.in_progress","response":{"id":"resp_1"}})"},
        {"response.output_item.added",
         R"({"type":"response.output_item.added","item":{"type":"message","id":"msg_1"}})"},
        {"response.content_part.added",
         R"({"type":"response.content_part.added","part":{"type":"output_text","text":""}})"},
        {"response.output_text.delta", R"({"type":"response.output_text.delta","delta":"Hi"})"},
        {"response.output_text.delta", R"({"type":"response.output_text.delta","delta":" there"})"},
        {"response.output_text.done", R"({"type":"response.output_text.done","text":"Hi there"})"},
        {"response.content_part.done",
         R"({"type":"response.content_part.done","part":{"type":"output_text","text":"Hi there"}})"},
        {"response.output_item.done",
         R"({"type":"response.output_item.done","item":)" + message + "}"},
        {"response.completed", completed},
    });
  } else if (path == "/api/v1/completions") {
    body = R"({"id":"cmpl-1","object":"text_completion","created":1,"choices":[{"text":" a, b",)"
           R"("index":0,"finish_reason":"length"}],)"
           R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})";
  } else if (path == "/api/v1/embeddings") {
    // 64 zeros as float32, base64: what the SDK asks for unless told otherwise.
    body = R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":")" +
           std::string(340, 'A') + R"(AA=="}],"usage":{"prompt_tokens":2,"total_tokens":2}})";
  } else if (path == "/api/v1/messages" && !stream) {
    body = R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text",)"
           R"("text":"Hi there"}],"stop_reason":"max_tokens","stop_sequence":null,)"
           R"("usage":{"input_tokens":9,"output_tokens":4}})";
  } else if (path == "/api/v1/messages") {
    type = "text/event-stream";
    body = sse({
        {"message_start",
         R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":)"
         R"("assistant","content":[],"stop_reason":null,"usage":{"input_tokens":9,)"
         R"("output_tokens":0}}})"},
        {"content_block_start",
         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
        {"content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
        {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":)"
                          R"({"output_tokens":4}})"},
        {"message_stop", R"({"type":"message_stop"})"},
    });
  } else if (path == "/api/v1/messages/count_tokens") {
    body = R"({"input_tokens":9})";
  } else {
    c.Send(HttpResponse(404, R"({"error":"no such path"})", type));
    return;
  }
  c.Send(HttpResponse(200, body, type));
}

// The body the cloud should get for one the SDK sent: as the gateway writes JSON (members
// sorted), with the alias mapped to its cloud model.
std::string cloudBody(const std::string& sdkBody) {
  auto parsed = json::ParseBody(sdkBody);
  if (!parsed || !parsed->isObject()) return "not a JSON object: " + sdkBody;
  auto& members = std::get<json::Object>(parsed->data);
  EXPECT_EQ((*parsed)["model"].asString(), "kest/coder") << sdkBody;
  json::Set(members, "model", "anthropic/claude-3.7-sonnet");
  return json::Write(*parsed);
}

// Runs both scripts against `base`, the gateway or the cloud itself.
void runBothScripts(const std::string& base, const std::string& anthropicPrefix) {
  EXPECT_EQ(runScript("routes.mjs", base + anthropicPrefix + "/v1"), kOpenAISays);
  EXPECT_EQ(runScript("anthropic.mjs", base + anthropicPrefix), kAnthropicSays);
}

TEST(CloudRoutes, SDKCallsReachTheCloudsMatchingPath) {
  if (auto why = sdkMissing(); !why.empty()) GTEST_SKIP() << why;
  // What the SDKs send when they talk to the cloud themselves: the gateway passes it on as it
  // came, but for the model and the key.
  FakeServer bySDK(answerAsCloud);
  runBothScripts(bySDK.url(), "/api");

  FakeServer cloud(answerAsCloud);
  std::mutex consoleMu;
  std::string console;
  server::ServeOptions options;
  // No local server answers: every call goes on to the cloud.
  options.Servers = ServersAt({ClosedURL()}, ClosedURL());
  options.CloudAPIKey = "sk-or-e2e";
  options.Console = [&](std::string_view line) {
    std::lock_guard lock(consoleMu);
    console += line;
  };
  {
    InProcessGateway gateway(options, {cloud.url() + "/api", "https://kestrelhub.test"});
    runBothScripts(gateway.url(), "");
  }

  const std::string targets[] = {
      "/api/v1/responses",
      "/api/v1/responses",
      "/api/v1/completions",
      "/api/v1/embeddings",
      "/api/v1/messages",
      "/api/v1/messages?beta=true",
      "/api/v1/messages/count_tokens",
  };
  const auto sent = bySDK.requests();
  const auto got = cloud.requests();
  ASSERT_EQ(sent.size(), std::size(targets));
  ASSERT_EQ(got.size(), std::size(targets));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    const FakeRequest& r = got[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, targets[i]);
    EXPECT_EQ(sent[i].target, targets[i]);
    EXPECT_EQ(r.body, cloudBody(sent[i].body));
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-or-e2e");
    EXPECT_EQ(r.header("x-api-key"), "");
    EXPECT_EQ(r.header("HTTP-Referer"), "https://kestrelhub.test");
    const bool anthropic = targets[i].starts_with("/api/v1/messages");
    for (const char* name : {"anthropic-version", "anthropic-beta"}) {
      EXPECT_EQ(r.header(name), anthropic ? sent[i].header(name) : "") << name;
    }
  }
  // The SDKs did send their own key, and the Anthropic headers the gateway must pass on.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer quay-house-pin");
  EXPECT_EQ(sent[4].header("Authorization"), "Bearer quay-house-pin");
  EXPECT_NE(sent[4].header("anthropic-version"), "");
  EXPECT_NE(sent[5].header("anthropic-beta").find("fine-grained-tool-streaming-2025-05-14"),
            std::string::npos);
  EXPECT_EQ(sent[6].header("x-api-key"), "quay-house-pin");

  std::string fallbacks;
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    fallbacks += "[FALLBACK ☁️] Routing kest/coder to Cloud OpenRouter...\n";
  }
  std::lock_guard lock(consoleMu);
  EXPECT_EQ(console, fallbacks);
}

}  // namespace
}  // namespace kest::test
