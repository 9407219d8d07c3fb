// Local servers before the cloud, through the real binary: a request that names no model a server
// has goes to the llama.cpp servers, then to every other local server found (Ollama, LM Studio,
// vLLM), each told its own first model; names mapped with --model or KEST_MODELS go where their
// target would; a server started after the gateway takes requests within seconds; every address
// given for a kind is probed and routed to; and the chat route keeps its query string to itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "real_llama.h"
#include "server/gateway.h"
#include "support/client.h"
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
using Clock = std::chrono::steady_clock;

const std::string kChat = "/v1/chat/completions";
const std::string kTiny = "tiny-random-llama.gguf";
const std::string kStopLine = "\n🛑 KestrelHub Local Gateway остановлен.\n";

// --- Requests and what came of them --------------------------------------------------------

// A chat request whose "model" is `model`, a JSON value as written; no "model" at all when empty.
std::string chatBody(std::string_view model) {
  std::string body = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4)";
  if (!model.empty()) body += R"(,"model":)" + std::string(model);
  return body + "}";
}

std::string jsonString(std::string_view text) { return "\"" + std::string(text) + "\""; }

HttpAnswer post(int port, std::string_view target, std::string_view body) {
  return HttpExchange(port, HttpRequestText("POST", target, body), 30s);
}

HttpAnswer chat(int port, std::string_view model) {
  return post(port, kChat, chatBody(jsonString(model)));
}

// The "model" of a JSON body; the body itself, marked, when it names none.
std::string modelOf(const std::string& body) {
  auto parsed = json::ParseBody(body);
  if (!parsed || !parsed->isObject() || !(*parsed)["model"].isString()) {
    return "<no model in " + body + ">";
  }
  return std::string((*parsed)["model"].asString());
}

// The console with each ROUTE line's elapsed time left out.
std::string masked(const std::string& console) {
  static const std::regex elapsed(R"((\[ROUTE 0₽\] \S+ -> \S+) \([0-9.hmsµ]+\)\n)");
  return std::regex_replace(console, elapsed, "$1\n");
}

std::string routeLine(std::string_view provider, std::string_view shown) {
  return "[ROUTE 0₽] local/" + std::string(provider) + " -> " + std::string(shown) + "\n";
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// --- Fake local servers --------------------------------------------------------------------

using Probes = std::map<std::string, std::string>;

// A local server of any kind: a GET is answered from `probes` by its target (404 when absent), a
// POST on any path with 200 and {"by":"<name>"}, so that the answer tells which server gave it;
// once `hold` is open, when one is given.
FakeHandler localServer(std::string name, Probes probes, Gate* hold = nullptr) {
  return [name = std::move(name), probes = std::move(probes), hold](const FakeRequest& r,
                                                                    FakeConnection& c) {
    if (r.method == "POST") {
      if (hold) hold->Wait();
      c.Send(HttpResponse(200, R"({"by":")" + name + R"("})", "application/json"));
      return;
    }
    auto it = probes.find(r.target);
    c.Send(it == probes.end() ? HttpResponse(404, "404 page not found\n", "text/plain")
                              : HttpResponse(200, it->second, "application/json"));
  };
}

std::string answeredBy(const HttpAnswer& answer) {
  static const std::regex by(R"re(^\{"by":"([^"]*)"\}$)re");
  std::smatch m;
  return std::regex_search(answer.body, m, by) ? m[1].str() : "<" + answer.body + ">";
}

Probes llamaProbes(const std::string& model) {
  return {{"/health", Fixture("llama-health-ok.json")},
          {"/v1/models", R"({"object":"list","data":[{"id":")" + model + R"("}]})"}};
}

// vLLM's own list with its one model renamed.
Probes vllmProbes(std::string_view model) {
  return {{"/v1/models",
           replaced(Fixture("vllm-models.json"), "Qwen/Qwen2.5-Coder-7B-Instruct", model)}};
}

Probes lmstudioProbes() { return {{"/v1/models", Fixture("lmstudio-models.json")}}; }

// Ollama's own lists, with the model it runs being the second it lists: "local/ollama" and the
// default path must name that one, not the first.
Probes ollamaProbes() {
  return {{"/api/tags", Fixture("ollama-tags.json")},
          {"/api/ps", replaced(Fixture("ollama-ps.json"), "qwen2.5-coder:7b", "llama3.2:3b")}};
}

std::vector<FakeRequest> posts(const FakeServer& server) {
  auto all = server.requests();
  std::erase_if(all, [](const FakeRequest& r) { return r.method != "POST"; });
  return all;
}

// The cloud as the binary reaches it, OpenRouter over HTTPS, through a proxy of the test's that
// records each tunnel asked for and refuses it: no request leaves the machine, and a request that
// reached the cloud step shows here.
class CloudProxy {
 public:
  std::vector<std::string> env() const {
    return {"OPENROUTER_API_KEY=sk-or-e2e", "HTTPS_PROXY=" + proxy_.url(),
            "https_proxy=" + proxy_.url()};
  }
  // Each request it got, as "METHOD target": a CONNECT to host:port per tunnel asked for.
  std::vector<std::string> tunnels() const {
    std::vector<std::string> out;
    for (const auto& r : proxy_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  FakeServer proxy_{[](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(502, "no tunnel\n", "text/plain"));
    c.Close();
  }};
};

const std::string kCloudTunnel = std::string("CONNECT ") + config::kOpenRouterHost + ":443";

// --- The real llama-server as another kind --------------------------------------------------

class LocalFirstReal : public RealLlamaTest {};

TEST_F(LocalFirstReal, DefaultPathReachesALlamaServerListedAsAnotherKind) {
  LlamaServer server(dir(), {"-m", kTiny, "--threads", "1", "-c", "2048"});
  ASSERT_TRUE(server.ready()) << server.Log();
  struct Request {
    std::string model;  // as JSON; empty: none
    std::string shown;  // in the headers and the ROUTE line
  };
  // Aliases, no model, an empty or non-string one, and a name that no server has: all take the
  // default path, where llama.cpp is down.
  const std::vector<Request> requests = {
      {R"("kest/coder")", "kest/coder"},
      {R"("kest/fast")", "kest/fast"},
      {R"("kest/reasoning")", "kest/reasoning"},
      {"", "kest/coder"},
      {R"("")", "kest/coder"},
      {"7", "kest/coder"},
      {R"("no-such-model")", "no-such-model"},
  };
  for (const std::string kind : {"lmstudio", "vllm"}) {
    SCOPED_TRACE(kind);
    CloudProxy cloud;
    Gateway gateway(ClosedURL(), cloud.env(), {"--" + kind + "-url", server.url()});
    ASSERT_TRUE(gateway.ready());
    std::string routes;
    for (const Request& r : requests) {
      SCOPED_TRACE(r.model);
      auto answer = post(gateway.port(), kChat, chatBody(r.model));
      EXPECT_EQ(answer.status(), 200) << answer.body;
      EXPECT_TRUE(answer.complete);
      EXPECT_EQ(answer.header("X-Kestrelhub-Provider"), kind);
      EXPECT_EQ(answer.header("X-Kestrelhub-Model"), r.shown);
      EXPECT_NE(answer.body.find(R"("object":"chat.completion")"), std::string::npos)
          << answer.body;
      routes += routeLine(kind, r.shown);
    }
    EXPECT_EQ(masked(gateway.Stop()), routes + kStopLine);
    EXPECT_EQ(cloud.tunnels(), std::vector<std::string>{});
  }
}

TEST_F(LocalFirstReal, ServerStartedAfterTheGatewayTakesRequestsWithinSeconds) {
  const int port = FreePort();
  const std::string lateURL = "http://127.0.0.1:" + std::to_string(port);
  // No cloud key: until the server is found, a request gets the gateway's 502.
  Gateway gateway(ClosedURL(), {}, {"--lmstudio-url", lateURL});
  ASSERT_TRUE(gateway.ready());
  const std::string startupHealth =
      HttpExchange(gateway.port(), HttpRequestText("GET", "/health")).body;
  ASSERT_EQ(startupHealth.find(lateURL), std::string::npos) << startupHealth;

  struct Sent {
    HttpAnswer answer;
    Clock::time_point at;  // when the answer was in
  };
  std::vector<Sent> sent;
  // Started on a thread of its own, which ends once its /health answers 200: then is the moment
  // that the server answers its probes.
  std::optional<LlamaServer> late;
  std::future<Clock::time_point> healthy;
  std::optional<std::size_t> firstServed;
  const auto start = Clock::now();
  for (auto next = start; Clock::now() < start + 40s; next += 500ms) {
    std::this_thread::sleep_until(next);
    if (!healthy.valid() && Clock::now() - start >= 2s) {
      healthy = std::async(std::launch::async, [&] {
        late.emplace(dir(), std::vector<std::string>{"-m", kTiny, "--threads", "1", "-c", "2048"},
                     port);
        return Clock::now();
      });
    }
    sent.push_back({chat(gateway.port(), "kest/coder"), Clock::now()});
    if (!firstServed && sent.back().answer.status() == 200) firstServed = sent.size() - 1;
    // Two more after the first one served, which must all go there too.
    if (firstServed && sent.size() == *firstServed + 3) break;
  }
  ASSERT_TRUE(healthy.valid());
  ASSERT_TRUE(Ready(healthy, 60s));
  const auto healthyAt = healthy.get();
  ASSERT_TRUE(late->ready()) << late->Log();
  ASSERT_TRUE(firstServed.has_value()) << "no request reached the server started later";
  EXPECT_GE(*firstServed, 2u) << "requests before the server started were answered";

  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const HttpAnswer& a = sent[i].answer;
    EXPECT_TRUE(a.complete) << a.statusLine << a.body;
    if (i < *firstServed) {
      EXPECT_EQ(a.status(), 502) << a.body;
      EXPECT_NE(a.body.find("kestrelhub_cascade_error"), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.status(), 200) << a.body;
      EXPECT_EQ(a.header("X-Kestrelhub-Provider"), "lmstudio");
      EXPECT_EQ(a.header("X-Kestrelhub-Model"), "kest/coder");
    }
  }
  // A detection runs at most every 5 s, started by a request; with one every half second the
  // server is found within the interval and a request's pause after it.
  const auto found = sent[*firstServed].at - healthyAt;
  EXPECT_LE(found, 6500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(found).count()
                           << " ms after the server answered /health";

  // The start-up list is what /health reports, whatever was found since.
  EXPECT_EQ(HttpExchange(gateway.port(), HttpRequestText("GET", "/health")).body, startupHealth);
  std::string routes;
  for (std::size_t i = *firstServed; i < sent.size(); ++i) {
    routes += routeLine("lmstudio", "kest/coder");
  }
  EXPECT_EQ(masked(gateway.Stop()), routes + kStopLine);
}

// --- The default path over fake servers ------------------------------------------------------

TEST(LocalFirst, DefaultPathTellsEachKindOfServerItsFirstOnlineModel) {
  struct Case {
    std::string kind;
    Probes probes;
    std::string firstOnline;
  };
  const Case cases[] = {
      {"ollama", ollamaProbes(), "llama3.2:3b"},
      {"lmstudio", lmstudioProbes(), "qwen2.5-coder-14b-instruct"},
      {"vllm", vllmProbes("small"), "small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    FakeServer server(localServer(c.kind, c.probes));
    Gateway gateway(ClosedURL(), {}, {"--" + c.kind + "-url", server.url()});
    ASSERT_TRUE(gateway.ready());
    struct Request {
      std::string model, shown;
    };
    const Request requests[] = {
        {R"("kest/coder")", "kest/coder"},
        {"", "kest/coder"},
        {R"("no-such-model")", "no-such-model"},
        {jsonString("local/" + c.kind), "local/" + c.kind},
    };
    std::string routes;
    for (const Request& r : requests) {
      SCOPED_TRACE(r.model);
      auto answer = post(gateway.port(), kChat, chatBody(r.model));
      EXPECT_EQ(answer.status(), 200) << answer.body;
      EXPECT_EQ(answeredBy(answer), c.kind);
      EXPECT_EQ(answer.header("X-Kestrelhub-Provider"), c.kind);
      EXPECT_EQ(answer.header("X-Kestrelhub-Model"), r.shown);
      auto got = posts(server);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().target, kChat);
      EXPECT_EQ(modelOf(got.back().body), c.firstOnline);
      routes += routeLine(c.kind, r.shown);
    }
    EXPECT_EQ(posts(server).size(), std::size(requests));
    EXPECT_EQ(masked(gateway.Stop()), routes + kStopLine);
  }
}

TEST(LocalFirst, DefaultPathTakesTheLeastBusyOfTheOtherServers) {
  Gate hold;
  FakeServer lmstudio(localServer("lmstudio", lmstudioProbes(), &hold));
  FakeServer vllm(localServer("vllm", vllmProbes("small"), &hold));
  Gateway gateway(ClosedURL(), {}, {"--lmstudio-url", lmstudio.url(), "--vllm-url", vllm.url()});
  ASSERT_TRUE(gateway.ready());
  auto arrived = [&] { return posts(lmstudio).size() + posts(vllm).size(); };
  auto send = [&] {
    return std::async(std::launch::async, [&] { return chat(gateway.port(), "kest/coder"); });
  };

  // The first goes to either and is held there; the second must then go to the other.
  auto first = send();
  ASSERT_TRUE(WaitUntil([&] { return arrived() == 1; }));
  auto second = send();
  ASSERT_TRUE(WaitUntil([&] { return arrived() == 2; }));
  hold.Open();
  ASSERT_TRUE(Ready(first) && Ready(second));
  const HttpAnswer answers[] = {first.get(), second.get()};
  for (const HttpAnswer& a : answers) {
    EXPECT_EQ(a.status(), 200) << a.body;
    EXPECT_EQ(a.header("X-Kestrelhub-Provider"), answeredBy(a));
  }
  EXPECT_NE(answeredBy(answers[0]), answeredBy(answers[1]));
  ASSERT_EQ(posts(lmstudio).size(), 1u);
  ASSERT_EQ(posts(vllm).size(), 1u);
  EXPECT_EQ(modelOf(posts(lmstudio)[0].body), "qwen2.5-coder-14b-instruct");
  EXPECT_EQ(modelOf(posts(vllm)[0].body), "small");
}

// --- Mapped names ---------------------------------------------------------------------------

TEST(LocalFirst, MappedNameGoesWhereItsTargetWouldWithTheTargetAsModel) {
  FakeServer llama(localServer("llama.cpp", llamaProbes("coder-7b")));
  FakeServer vllm(localServer("vllm", vllmProbes("small")));
  // For kest/fast the flag wins over KEST_MODELS; the variable adds the names the flags lack.
  Gateway gateway(llama.url(), {"KEST_MODELS= kest/fast=coder-7b ,, mine=small"},
                  {"--vllm-url", vllm.url(), "--model", "kest/fast=small", "--model",
                   "kest/reasoning = local/vllm", "--model", "lost=ghost"});
  ASSERT_TRUE(gateway.ready());
  struct Case {
    std::string name, provider;
    std::string model;  // in the body that server got
  };
  const Case cases[] = {
      {"kest/fast", "vllm", "small"},
      // Not mapped: the default path, where llama.cpp answers with the body as it came.
      {"kest/coder", "llama.cpp", "kest/coder"},
      // A provider: its first model.
      {"kest/reasoning", "vllm", "small"},
      {"mine", "vllm", "small"},
      // A target that no server has takes the default path, as that name would.
      {"lost", "llama.cpp", "ghost"},
      {"small", "vllm", "small"},
      {"coder-7b", "llama.cpp", "coder-7b"},
  };
  std::string routes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = posts(llama).size() + posts(vllm).size();
    auto answer = chat(gateway.port(), c.name);
    EXPECT_EQ(answer.status(), 200) << answer.body;
    EXPECT_EQ(answeredBy(answer), c.provider);
    EXPECT_EQ(answer.header("X-Kestrelhub-Provider"), c.provider);
    EXPECT_EQ(answer.header("X-Kestrelhub-Model"), c.name);
    EXPECT_EQ(posts(llama).size() + posts(vllm).size(), before + 1);
    auto got = posts(c.provider == "vllm" ? vllm : llama);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(modelOf(got.back().body), c.model);
    routes += routeLine(c.provider, c.name);
  }
  EXPECT_EQ(masked(gateway.Stop()), routes + kStopLine);
}

TEST(LocalFirst, CloudTargetGoesStraightToTheCloud) {
  FakeServer llama(localServer("llama.cpp", llamaProbes("coder-7b")));
  CloudProxy cloud;
  Gateway gateway(llama.url(), cloud.env(), {"--model", "x=cloud"});
  ASSERT_TRUE(gateway.ready());

  // The proxy refuses the tunnel, so the cloud step fails and no local step follows it.
  auto toCloud = chat(gateway.port(), "x");
  EXPECT_EQ(toCloud.status(), 502) << toCloud.body;
  EXPECT_TRUE(posts(llama).empty());
  EXPECT_EQ(cloud.tunnels(), std::vector<std::string>{kCloudTunnel});

  // Another name is answered where it would be, and the cloud is not asked.
  auto local = chat(gateway.port(), "y");
  EXPECT_EQ(local.status(), 200) << local.body;
  EXPECT_EQ(local.header("X-Kestrelhub-Provider"), "llama.cpp");
  EXPECT_EQ(cloud.tunnels().size(), 1u);
  EXPECT_EQ(masked(gateway.Stop()), "[FALLBACK ☁️] Routing x to Cloud OpenRouter...\n" +
                                        routeLine("llama.cpp", "y") + kStopLine);
}

// The body the cloud gets can only be seen with the gateway served in this process: the binary's
// cloud is OpenRouter over HTTPS.
TEST(LocalFirst, CloudStepGetsTheCloudModelOfTheNameSent) {
  FakeServer cloud([](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(200, R"({"by":"cloud"})", "application/json"));
  });
  // A local llama.cpp that refuses: every request that tries it goes on to the cloud.
  const std::string refusal = R"({"error":{"code":503,"message":"Loading model"}})";
  FakeServer llama([&](const FakeRequest& r, FakeConnection& c) {
    c.Send(r.method == "POST" ? HttpResponse(503, refusal, "application/json")
                              : HttpResponse(404, "404 page not found\n", "text/plain"));
  });
  std::mutex consoleMu;
  std::string console;
  server::ServeOptions options;
  options.Servers = ServersAt({llama.url()}, ClosedURL());
  options.CloudAPIKey = "sk-or-e2e";
  options.Models = {
      {"x", "cloud"}, {"kest/fast", "cloud"}, {"kest/reasoning", "ghost"}, {"mine", "ghost"}};
  options.Console = [&](std::string_view line) {
    std::lock_guard lock(consoleMu);
    console += line;
  };
  InProcessGateway gateway(options, {cloud.url() + "/api", "https://kestrelhub.test"});

  struct Case {
    std::string name;
    std::string localModel;  // what llama.cpp was told; empty: it was not asked
    std::string cloudModel;
  };
  const Case cases[] = {
      {"x", "", "x"},
      {"kest/fast", "", "meta-llama/llama-3.3-70b-instruct"},
      {"kest/reasoning", "ghost", "deepseek/deepseek-r1"},
      {"mine", "ghost", "mine"},
      {"kest/coder", "kest/coder", "anthropic/claude-3.7-sonnet"},
  };
  std::string fallbacks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t localBefore = posts(llama).size();
    auto answer = chat(gateway.port(), c.name);
    EXPECT_EQ(answer.status(), 200) << answer.body;
    EXPECT_EQ(answeredBy(answer), "cloud");
    EXPECT_EQ(answer.header("X-Kestrelhub-Provider"), "openrouter");
    auto atCloud = posts(cloud);
    ASSERT_FALSE(atCloud.empty());
    EXPECT_EQ(atCloud.back().target, "/api/v1/chat/completions");
    EXPECT_EQ(modelOf(atCloud.back().body), c.cloudModel);
    auto atLocal = posts(llama);
    ASSERT_EQ(atLocal.size(), localBefore + (c.localModel.empty() ? 0 : 1));
    if (!c.localModel.empty()) {
      EXPECT_EQ(modelOf(atLocal.back().body), c.localModel);
    }
    fallbacks += "[FALLBACK ☁️] Routing " + c.name + " to Cloud OpenRouter...\n";
  }
  EXPECT_EQ(posts(cloud).size(), std::size(cases));
  std::lock_guard lock(consoleMu);
  EXPECT_EQ(console, fallbacks);
}

// A body's long members go upstream from where the gateway wrote them: to a local server by the
// direct path, to the cloud through libcurl, byte for byte what the writer gives the body's tree.
TEST(LocalFirst, LongMembersGoUpstreamAsTheWriterWritesThem) {
  FakeServer cloud([](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(200, R"({"by":"cloud"})", "application/json"));
  });
  FakeServer llama([](const FakeRequest& r, FakeConnection& c) {
    c.Send(r.method == "POST" ? HttpResponse(503, R"({"error":{"message":"Loading model"}})")
                              : HttpResponse(404, "404 page not found\n", "text/plain"));
  });
  server::ServeOptions options;
  options.Servers = ServersAt({llama.url()}, ClosedURL());
  options.CloudAPIKey = "sk-or-e2e";
  InProcessGateway gateway(options, {test::Via(test::ClientPath::Libcurl, cloud.url()) + "/api",
                                     "https://kestrelhub.test"});

  // Long members with what the writer writes otherwise (spaces, < > &, keys out of order, a
  // number not in its written form), short ones and scalars between them.
  std::string messages = "[", tools = "[";
  for (int i = 0; i < 60; ++i) {
    messages += std::string(i ? ", " : "") +
                R"({"role": "user", "content": "if (a < b && c > d) )" + std::to_string(i) +
                R"( \u00e9t\u00e9"})";
    tools += std::string(i ? "," : "") + R"({"type":"function","function":{"name":"t)" +
             std::to_string(i) + R"(","parameters":{"type":"object","required":[],"min":1.50}}})";
  }
  const std::string body = R"({"tools": )" + tools + R"(], "model": "kest/coder", "stop": ["<"],)" +
                           R"( "messages": )" + messages + R"(], "temperature": 2E-1})";
  ASSERT_GT(messages.size(), 4u << 10);
  ASSERT_GT(tools.size(), 4u << 10);
  auto expected = [&](const std::string& model) {
    json::Value tree = *json::ParseBody(body);
    json::Set(std::get<json::Object>(tree.data), "model", model);
    return json::Write(tree);
  };

  auto answer = post(gateway.port(), kChat, body);
  EXPECT_EQ(answer.status(), 200) << answer.body;
  EXPECT_EQ(answeredBy(answer), "cloud");
  auto atLocal = posts(llama);
  auto atCloud = posts(cloud);
  ASSERT_EQ(atLocal.size(), 1u);
  ASSERT_EQ(atCloud.size(), 1u);
  EXPECT_EQ(atLocal[0].body, expected("kest/coder"));
  EXPECT_EQ(atLocal[0].header("Content-Length"), std::to_string(atLocal[0].body.size()));
  EXPECT_EQ(atCloud[0].body, expected("anthropic/claude-3.7-sonnet"));
}

// --- The announcement and usage errors of mappings ------------------------------------------

const std::string kServeLine1 = "\n🚀 KestrelHub Local Gateway инициализация (Go Core)...\n";
const std::string kKeyOn =
    "  ☁️  Облачный Fallback активен (OpenRouter API Key настроен)\n";
const std::string kKeyOff =
    "  ℹ️  Облачный Fallback отключен (OPENROUTER_API_KEY не задан)\n";

std::string announcement(int port, const std::string& servers, const std::string& cloud) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  return kServeLine1 + "\n📡 Шлюз запускается на http://" + address + "\n" + servers + cloud +
         "\n💡 Подключение в IDE (Cursor / VS Code / Zed):\n" + "   Base URL: http://" + address +
         "/v1\n" + std::string(Gateway::kAnnouncementEnd);
}

TEST(LocalFirst, AnnouncementTellsWhereEachMappedNameGoes) {
  FakeServer llama(localServer("llama.cpp", llamaProbes("coder-7b")));
  // Two models, one of them llama.cpp's too.
  FakeServer vllm(localServer(
      "vllm", {{"/v1/models", R"({"object":"list","data":[{"id":"small"},{"id":"coder-7b"}]})"}}));
  const std::string closed = ClosedURL();
  const std::string llamaFound =
      "  🟢 Локальный бэкенд: llama.cpp @ " + llama.url() + " (coder-7b)\n";
  const std::string vllmFound =
      "  🟢 Локальный бэкенд: vllm @ " + vllm.url() + " (small)\n";
  const std::string llamaMissing = "  ⚪ llama.cpp не обнаружена на " + closed +
                                   ". При запросах будет проверяться доступность.\n";
  // Names in byte order: upper case first. The split is at the first "=".
  auto mappings = [&](const std::string& coderAt) {
    return "  🔀 Модель Zed → облако OpenRouter\n"
           "  🔀 Модель a → b=c: сервер не обнаружен. При запросах будет проверяться "
           "доступность.\n"
           "  🔀 Модель alpha → облако OpenRouter\n"
           "  🔀 Модель kest/fast → coder-7b (" +
           coderAt +
           ")\n"
           "  🔀 Модель m → local/vllm (vllm @ " +
           vllm.url() +
           ")\n"
           "  🔀 Модель zeta → small (vllm @ " +
           vllm.url() + ")\n";
  };
  const std::vector<std::string> flags = {
      "--model", "zeta=small",   "--model", "kest/fast=coder-7b",
      "--model", "m=local/vllm", "--model", "Zed=cloud"};
  const std::string fromEnv = "KEST_MODELS= alpha=cloud , ,a=b=c,,";
  struct Case {
    std::string name, llamaURL;
    std::vector<std::string> env;
    std::string servers;  // the lines of the servers found and not found
    // Where kest/fast's target is served: a model's servers are named in the order the detection
    // found them, and it asks them all at once.
    std::vector<std::string> coderAt;
    std::string cloud;
  };
  const std::string llamaAt = "llama.cpp @ " + llama.url(), vllmAt = "vllm @ " + vllm.url();
  const Case cases[] = {
      {"llama.cpp found",
       llama.url(),
       {fromEnv},
       llamaFound + vllmFound,
       {llamaAt + ", " + vllmAt, vllmAt + ", " + llamaAt},
       kKeyOff},
      // The proxy is never asked: nothing is sent without a request.
      {"llama.cpp missing, cloud key set",
       closed,
       {fromEnv, "OPENROUTER_API_KEY=sk-or-e2e", "HTTPS_PROXY=" + closed, "https_proxy=" + closed},
       vllmFound + llamaMissing,
       {vllmAt},
       kKeyOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    std::vector<std::string> args = {"serve",       "--port",         std::to_string(port),
                                     "--llama-url", c.llamaURL,       "--ollama-url",
                                     closed,        "--lmstudio-url", closed,
                                     "--vllm-url",  vllm.url()};
    args.insert(args.end(), flags.begin(), flags.end());
    KestProcess kest(args, c.env);
    ASSERT_TRUE(kest.WaitForOutput(Gateway::kAnnouncementEnd, kPatience) &&
                WaitListening(port, kPatience))
        << kest.Out() << kest.Err();
    const std::string said = kest.Out();
    bool matched = false;
    for (const std::string& at : c.coderAt) {
      matched = matched || said == announcement(port, c.servers + mappings(at), c.cloud);
    }
    EXPECT_TRUE(matched) << said << "is not\n"
                         << announcement(port, c.servers + mappings(c.coderAt[0]), c.cloud);
    kest.Signal(SIGINT);
    auto run = kest.Wait(kPatience);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
  }
}

TEST(LocalFirst, MalformedMappingIsAUsageError) {
  auto help = RunKest({"serve", "--help"});
  ASSERT_EQ(help.code, 0) << help.err;
  const auto usageAt = help.out.find("Usage:");
  ASSERT_NE(usageAt, std::string::npos) << help.out;
  const std::string usage = help.out.substr(usageAt);

  struct Case {
    std::string flag;  // the value of --model; empty: none given
    std::string env;   // KEST_MODELS; empty: unset
    std::string error;
  };
  const std::string noEq = R"(no "=" between NAME and TARGET)";
  const std::string noName = R"(empty NAME before "=")";
  const std::string noTarget = R"(empty TARGET after "=")";
  auto flagError = [](const std::string& value, const std::string& reason) {
    return "Error: invalid argument \"" + value + "\" for \"--model\" flag: " + reason + "\n";
  };
  auto envError = [](const std::string& entry, const std::string& reason) {
    return "Error: invalid KEST_MODELS entry \"" + entry + "\": " + reason + "\n";
  };
  const Case cases[] = {
      {"kest/fast", "", flagError("kest/fast", noEq)},
      {"=x", "", flagError("=x", noName)},
      {" =x", "", flagError(" =x", noName)},
      {"=", "", flagError("=", noName)},
      {"x=", "", flagError("x=", noTarget)},
      {"x= ", "", flagError("x= ", noTarget)},
      // Empty entries are skipped; the entry is named as trimmed.
      {"", "a=b,, c ", envError("c", noEq)},
      {"", " =x ", envError("=x", noName)},
      {"", "a=b, x= ", envError("x=", noTarget)},
      // A good flag does not save a bad variable.
      {"kest/fast=small", "kest/fast", envError("kest/fast", noEq)},
  };
  const std::string closed = ClosedURL();
  for (const Case& c : cases) {
    SCOPED_TRACE("flag \"" + c.flag + "\", KEST_MODELS \"" + c.env + "\"");
    // A free port and closed servers, should it start after all.
    std::vector<std::string> args = {
        "serve",        "--port", std::to_string(FreePort()), "--llama-url", closed,
        "--ollama-url", closed,   "--lmstudio-url",           closed,        "--vllm-url",
        closed};
    if (!c.flag.empty()) args.insert(args.end(), {"--model", c.flag});
    std::vector<std::string> env;
    if (!c.env.empty()) env.push_back("KEST_MODELS=" + c.env);
    auto run = RunKest(args, env, 10s);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error + usage + "\n" + c.error);
  }
}

// --- Many servers of a kind -----------------------------------------------------------------

const Probes kSecondOllama = {{"/api/tags", R"({"models":[{"name":"solo:1b","model":"solo:1b"}]})"},
                              {"/api/ps", R"({"models":[]})"}};

std::string scanBlock(const std::string& icon, const std::string& name, const std::string& url,
                      const std::string& status, const std::string& more = "") {
  return icon + " [ollama    ] \033[1m" + name + "\033[0m\n" + "   └─ URL:    " + url + "\n" +
         "   └─ Статус: " + status + "\n" + more + "\n";
}

TEST(LocalFirst, EveryOllamaGivenIsScannedAndRoutedTo) {
  FakeServer first(localServer("first", ollamaProbes()));
  FakeServer second(localServer("second", kSecondOllama));
  const std::string closed = ClosedURL();

  auto run = RunKest({"scan", "--llama-url", closed, "--ollama-url", first.url(), "--ollama-url",
                      second.url(), "--lmstudio-url", closed, "--vllm-url", closed});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string firstBlocks =
      scanBlock("⚪", "qwen2.5-coder:7b", first.url(), "OFFLINE") +
      scanBlock("🟢", "llama3.2:3b", first.url(), "ONLINE", "   └─ Контекст: 4k токенов\n") +
      scanBlock("⚪", "nomic-embed-text:latest", first.url(), "OFFLINE");
  const std::string secondBlocks = scanBlock("⚪", "solo:1b", second.url(), "OFFLINE");
  const std::string head =
      "\n🔍 KestrelHub CLI: сканирование локального контура...\n\n"
      "✨ Найдено моделей: 4 (стоимость генерации: 0 ₽)\n\n";
  const std::string foot =
      "🚀 Чтобы запустить локальный шлюз с каскадом:\n   \033[36mkest serve --port 8000\033[0m\n\n";
  // The servers are asked at once; the report lists them as their answers came.
  EXPECT_TRUE(run.out == head + firstBlocks + secondBlocks + foot ||
              run.out == head + secondBlocks + firstBlocks + foot)
      << run.out;

  Gateway gateway(closed, {}, {"--ollama-url", first.url(), "--ollama-url", second.url()});
  ASSERT_TRUE(gateway.ready());
  // Each named by the first model it lists, running or not.
  const std::string said = gateway.Announcement();
  for (const auto& [url, model] :
       {std::pair{first.url(), "qwen2.5-coder:7b"}, {second.url(), "solo:1b"}}) {
    EXPECT_NE(
        said.find("  🟢 Локальный бэкенд: ollama @ " + url + " (" + model + ")\n"),
        std::string::npos)
        << said;
  }
  struct Case {
    std::string model, by;
  };
  const Case cases[] = {
      {"llama3.2:3b", "first"}, {"qwen2.5-coder:7b", "first"}, {"solo:1b", "second"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto answer = chat(gateway.port(), c.model);
    EXPECT_EQ(answer.status(), 200) << answer.body;
    EXPECT_EQ(answeredBy(answer), c.by);
    EXPECT_EQ(answer.header("X-Kestrelhub-Provider"), "ollama");
  }
  EXPECT_EQ(posts(first).size(), 2u);
  EXPECT_EQ(posts(second).size(), 1u);
}

// --- Query strings --------------------------------------------------------------------------

TEST(LocalFirst, ChatKeepsItsQueryStringTheOtherRoutesPassTheirsOn) {
  // Nothing to probe: llama.cpp as configured is still the first step.
  FakeServer llama(localServer("llama.cpp", {}));
  Gateway gateway(llama.url());
  ASSERT_TRUE(gateway.ready());
  const std::string messages = R"({"model":"kest/coder","max_tokens":4,"messages":[]})";
  struct Case {
    std::string target, body, upstream;
  };
  const Case cases[] = {
      {"/v1/chat/completions?x=1&y=2", chatBody(R"("kest/coder")"), kChat},
      {"/v1/completions?x=1", R"({"model":"kest/coder","prompt":"hi"})", "/v1/completions?x=1"},
      {"/v1/embeddings?x=1", R"({"model":"kest/coder","input":"hi"})", "/v1/embeddings?x=1"},
      {"/v1/responses?x=1", R"({"model":"kest/coder","input":"hi"})", "/v1/responses?x=1"},
      {"/v1/messages?beta=true", messages, "/v1/messages?beta=true"},
      {"/v1/messages/count_tokens?beta=true", messages, "/v1/messages/count_tokens?beta=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = post(gateway.port(), c.target, c.body);
    EXPECT_EQ(answer.status(), 200) << answer.body;
    auto got = posts(llama);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().target, c.upstream);
  }
  EXPECT_EQ(posts(llama).size(), std::size(cases));
}

}  // namespace
}  // namespace kest::test
