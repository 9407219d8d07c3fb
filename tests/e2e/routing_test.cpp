// Routing by model against real llama-servers (each told apart by the alias it answers under)
// and a fake Ollama: a request reaches the server that serves its model and no other, several
// servers of one model share the load, a dead one is passed over, and a llama-server in router
// mode serves each model of its folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "real_llama.h"
#include "support/fake_server.h"
#include "support/gateway.h"
#include "support/http.h"
#include "support/llama_server.h"
#include "support/process.h"
#include "support/wait.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTiny = "tiny-random-llama.gguf";
const std::string kChat = "/v1/chat/completions";

class RoutingReal : public RealLlamaTest {};

std::string chatBody(std::string_view model, int maxTokens) {
  return R"({"model":")" + std::string(model) +
         R"(","messages":[{"role":"user","content":"hi"}],"max_tokens":)" +
         std::to_string(maxTokens) + "}";
}

// chatBody's request as the gateway sends it upstream: the same members, keys sorted.
std::string forwardedBody(std::string_view model, int maxTokens) {
  return R"({"max_tokens":)" + std::to_string(maxTokens) +
         R"(,"messages":[{"content":"hi","role":"user"}],"model":")" + std::string(model) + R"("})";
}

// Loading a model on demand or waiting behind busy slots may take long on a loaded machine.
HttpAnswer chat(int port, std::string_view body) {
  return HttpExchange(port, HttpRequestText("POST", kChat, body), 60s);
}

// The "model" of an answer: llama-server names the alias it was started with, whatever the
// request asked for, so this tells which server answered.
std::string answeredBy(const std::string& body) {
  static const std::regex model(R"re("model":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(body, m, model) ? m[1].str() : "";
}

int count(std::string_view text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    n++;
  }
  return n;
}

// Chat requests a llama-server took on, as its log tells: one slot launch each.
int served(const LlamaServer& server) { return count(server.Log(), "launch_slot_"); }

int busySlots(const LlamaServer& server) {
  auto slots = server.Get("/slots");
  if (slots.status() != 200) return -1;
  return count(slots.body, "\"is_processing\":true");
}

// "local/<provider> -> <model>" of every ROUTE line, in order.
std::vector<std::string> routes(const std::string& console) {
  static const std::regex line(R"(\[ROUTE 0₽\] (local/\S+ -> \S+) \([0-9.hmsµ]+\)\n)");
  std::vector<std::string> out;
  for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// Sends every body at once, each on a connection of its own; the answers in the same order.
std::vector<HttpAnswer> chatAll(int port, const std::vector<std::string>& bodies) {
  std::vector<std::future<HttpAnswer>> pending;
  for (const auto& body : bodies) {
    pending.push_back(std::async(std::launch::async, [port, body] { return chat(port, body); }));
  }
  std::vector<HttpAnswer> answers;
  for (auto& p : pending) answers.push_back(p.get());
  return answers;
}

// A folder of its own, removed with everything in it at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kest-models-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// --- A fake Ollama --------------------------------------------------------------------------

const std::string kOllamaAnswer =
    R"({"id":"chatcmpl-ollama","object":"chat.completion","created":1,"model":"qwen2.5-coder:7b",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"from ollama"},)"
    R"("finish_reason":"stop"}]})";

void ollama(const FakeRequest& r, FakeConnection& c) {
  if (r.method == "GET" && r.target == "/api/tags") {
    c.Send(HttpResponse(200, Fixture("ollama-tags.json"), "application/json; charset=utf-8"));
  } else if (r.method == "GET" && r.target == "/api/ps") {
    c.Send(HttpResponse(200, Fixture("ollama-ps.json"), "application/json; charset=utf-8"));
  } else if (r.method == "POST" && r.target == kChat) {
    c.Send(HttpResponse(200, kOllamaAnswer, "application/json"));
  } else {
    c.Send(HttpResponse(404, "404 page not found", "text/plain"));
  }
}

std::vector<FakeRequest> chatsSeen(const FakeServer& server) {
  std::vector<FakeRequest> out;
  for (auto& r : server.requests()) {
    if (r.target == kChat) out.push_back(r);
  }
  return out;
}

// --- The tests ------------------------------------------------------------------------------

TEST_F(RoutingReal, EachModelReachesTheServerThatServesIt) {
  LlamaServer alpha(dir(), {"-m", kTiny, "--alias", "alpha", "--threads", "1", "-c", "2048"});
  ASSERT_TRUE(alpha.ready()) << alpha.Log();
  // llama-server lists its model as LM Studio does, so at that address it counts as LM Studio.
  LlamaServer beta(dir(), {"-m", kTiny, "--alias", "beta", "--threads", "1", "-c", "2048"});
  ASSERT_TRUE(beta.ready()) << beta.Log();
  FakeServer fakeOllama(ollama);
  Gateway gateway(alpha.url(), {},
                  {"--lmstudio-url", beta.url(), "--ollama-url", fakeOllama.url()});
  ASSERT_TRUE(gateway.ready());

  struct Case {
    std::string model, provider;
    std::string answeredBy;  // the alias of the llama-server, or "ollama"
    std::string forwardedModel;
  };
  const std::vector<Case> cases = {
      {"alpha", "llama.cpp", "alpha", "alpha"},
      {"beta", "lmstudio", "beta", "beta"},
      {"local/lmstudio", "lmstudio", "beta", "beta"},
      {"qwen2.5-coder:7b", "ollama", "ollama", "qwen2.5-coder:7b"},
      // Listed but not loaded: Ollama loads a model when it is asked for.
      {"llama3.2:3b", "ollama", "ollama", "llama3.2:3b"},
      // Its first model is also the one loaded.
      {"local/ollama", "ollama", "ollama", "qwen2.5-coder:7b"},
      // Aliases and names no server has take the llama.cpp path, never the others.
      {"kest/coder", "llama.cpp", "alpha", "kest/coder"},
      {"no-such-model", "llama.cpp", "alpha", "no-such-model"},
  };
  std::map<std::string, int> want;  // requests each server must have taken
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string body = chatBody(c.model, 4);
    auto answer = chat(gateway.port(), body);
    EXPECT_EQ(answer.status(), 200) << answer.body;
    EXPECT_EQ(answer.header("X-Kestrelhub-Provider"), c.provider);
    EXPECT_EQ(answer.header("X-Kestrelhub-Tier"), "local-0-rub");
    want[c.answeredBy]++;
    if (c.answeredBy == "ollama") {
      EXPECT_EQ(answer.body, kOllamaAnswer);
      // The request goes on as it came, only "local/ollama" replaced by a model of Ollama.
      auto seen = chatsSeen(fakeOllama);
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(want["ollama"]));
      EXPECT_EQ(seen.back().body, forwardedBody(c.forwardedModel, 4));
    } else {
      EXPECT_EQ(answeredBy(answer.body), c.answeredBy) << answer.body;
    }
  }
  EXPECT_EQ(served(alpha), want["alpha"]) << alpha.Log();
  EXPECT_EQ(served(beta), want["beta"]) << beta.Log();
  EXPECT_EQ(chatsSeen(fakeOllama).size(), static_cast<std::size_t>(want["ollama"]));

  // One ROUTE line per answer, naming the provider that gave it.
  auto lines = routes(gateway.Stop());
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].model);
    EXPECT_TRUE(lines[i].starts_with("local/" + cases[i].provider + " -> ")) << lines[i];
    if (!cases[i].model.starts_with("local/")) {
      EXPECT_EQ(lines[i], "local/" + cases[i].provider + " -> " + cases[i].model);
    }
  }
}

TEST_F(RoutingReal, TwoServersOfOneModelShareTheLoadAndTheSurvivorTakesOver) {
  // Room for four long replies at once on each.
  LlamaServer one(dir(), {"-m", kTiny, "--alias", "one", "--threads", "1", "-c", "8192"});
  ASSERT_TRUE(one.ready()) << one.Log();
  LlamaServer two(dir(), {"-m", kTiny, "--alias", "two", "--threads", "1", "-c", "8192"});
  ASSERT_TRUE(two.ready()) << two.Log();
  Gateway gateway(one.url(), {}, {"--llama-url", two.url()});
  ASSERT_TRUE(gateway.ready());

  {
    SCOPED_TRACE("32 at once");
    auto answers = chatAll(gateway.port(), std::vector<std::string>(32, chatBody("kest/coder", 8)));
    std::map<std::string, int> by;
    for (const auto& a : answers) {
      EXPECT_EQ(a.status(), 200) << a.body;
      by[answeredBy(a.body)]++;
    }
    EXPECT_EQ(by["one"] + by["two"], 32);
    EXPECT_GE(by["one"], 8);
    EXPECT_GE(by["two"], 8);
  }

  // Without a cloud key any request lost on the way would come back as 502.
  {
    SCOPED_TRACE("one server killed while it generates");
    const int oneBefore = served(one);
    auto inFlight = std::async(std::launch::async, [&] {
      return chatAll(gateway.port(), std::vector<std::string>(8, chatBody("kest/coder", 1000)));
    });
    ASSERT_TRUE(WaitUntil([&] { return busySlots(two) > 0; }, 20s)) << two.Log();
    two.Kill();
    auto after = chatAll(gateway.port(), std::vector<std::string>(8, chatBody("kest/coder", 8)));
    ASSERT_TRUE(Ready(inFlight, 120s));
    auto answers = inFlight.get();
    answers.insert(answers.end(), after.begin(), after.end());
    for (const auto& a : answers) {
      EXPECT_EQ(a.status(), 200) << a.body;
      EXPECT_EQ(answeredBy(a.body), "one");
    }
    EXPECT_EQ(served(one) - oneBefore, 16);
  }
}

TEST_F(RoutingReal, RouterModeServesEachModelOfItsFolder) {
  TempDir models;
  ASSERT_FALSE(models.path.empty());
  const std::vector<std::string> names = {"tiny-random-llama", "tiny-random-llama-slow"};
  for (const auto& name : names) {
    fs::create_symlink(fs::absolute(dir() + "/" + name + ".gguf"),
                       models.path + "/" + name + ".gguf");
  }
  // The router hands its other flags to the server it starts for each model.
  LlamaServer router(dir(), {"--models-dir", models.path, "--threads", "1", "-c", "2048"});
  ASSERT_TRUE(router.ready()) << router.Log();
  Gateway gateway(router.url());
  ASSERT_TRUE(gateway.ready());

  auto health = HttpExchange(gateway.port(), HttpRequestText("GET", "/health"));
  ASSERT_EQ(health.status(), 200);
  for (const auto& name : names) {
    EXPECT_EQ(count(health.body, R"("name":")" + name + R"(")"), 1) << health.body;
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto answer = chat(gateway.port(), chatBody(name, 4));
    EXPECT_EQ(answer.status(), 200) << answer.body << router.Log();
    EXPECT_EQ(answer.header("X-Kestrelhub-Provider"), "llama.cpp");
    EXPECT_EQ(answeredBy(answer.body), name) << answer.body;
  }
}

}  // namespace
}  // namespace kest::test
