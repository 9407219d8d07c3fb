// `kest serve` as a user runs it: the announcement, the answers on the wire, the stop signals,
// a port that is taken, and the shutdown with idle and with busy connections.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.h"
#include "support/gateway.h"
#include "support/http.h"
#include "support/process.h"
#include "support/wait.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;

const std::string kLine1 = "\n🚀 KestrelHub Local Gateway инициализация (Go Core)...\n";
const std::string kKeyOn =
    "  ☁️  Облачный Fallback активен (OpenRouter API Key настроен)\n";
const std::string kKeyOff =
    "  ℹ️  Облачный Fallback отключен (OPENROUTER_API_KEY не задан)\n";
const std::string kStop = "\n🛑 KestrelHub Local Gateway остановлен.\n";
const std::string kLastLine(Gateway::kAnnouncementEnd);

std::string announcementAt(const std::string& address, const std::string& line3,
                           const std::string& line4) {
  return kLine1 + "\n📡 Шлюз запускается на http://" + address + "\n" + line3 + line4 +
         "\n💡 Подключение в IDE (Cursor / VS Code / Zed):\n" + "   Base URL: http://" + address +
         "/v1\n" + kLastLine;
}

std::string announcement(int port, const std::string& line3, const std::string& line4) {
  return announcementAt("127.0.0.1:" + std::to_string(port), line3, line4);
}

std::string llamaMissing(const std::string& url) {
  return "  ⚪ llama.cpp не обнаружена на " + url +
         ". При запросах будет проверяться доступность.\n";
}

// The start-up detection also asks the machine's default Ollama, LM Studio and vLLM ports;
// exact /health and /v1/models bodies are only known when nothing answers there.
bool defaultPortsQuiet() {
  for (int port : {11434, 1234, 8000}) {
    if (Accepts(port)) return false;
  }
  return true;
}

// One request on a connection of its own, and its answer as it came.
HttpAnswer fetch(int port, std::string_view method, std::string_view target) {
  RawClient client(port);
  client.Send(std::string(method) + " " + std::string(target) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return client.ReadAnswer(method == "HEAD");
}

void expectCORS(const HttpAnswer& a) {
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "*");
}

// A llama.cpp server with one model, two slots of which one is busy, and a context of 4096.
FakeHandler fakeLlama(std::string modelName) {
  return [modelName](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/health") {
      c.Send(HttpResponse(200, Fixture("llama-health-ok.json"), "application/json"));
    } else if (r.target == "/v1/models") {
      c.Send(HttpResponse(200, "{\"object\":\"list\",\"data\":[{\"id\":\"" + modelName + "\"}]}",
                          "application/json"));
    } else if (r.target == "/props") {
      c.Send(HttpResponse(200, "{\"default_generation_settings\":{\"n_ctx\":4096}}",
                          "application/json"));
    } else if (r.target == "/slots") {
      c.Send(HttpResponse(200,
                          "[{\"id\":0,\"state\":1,\"is_processing\":true},"
                          "{\"id\":1,\"state\":0,\"is_processing\":false}]",
                          "application/json"));
    } else {
      c.Send(HttpResponse(404, "not found", "text/plain"));
    }
  };
}

TEST(ServeE2E, AnnouncesWhatItFoundAndStopsOnEitherSignal) {
  FakeServer llama(fakeLlama("a<b>&c"));
  const std::string found =
      "  🟢 Локальный бэкенд: llama.cpp @ " + llama.url() + " (a<b>&c)\n";
  const std::string closed = ClosedURL();
  FakeServer vllm([](const FakeRequest& r, FakeConnection& c) {
    c.Send(r.target == "/v1/models" ? HttpResponse(200, Fixture("vllm-models.json"))
                                    : HttpResponse(404, "{}"));
  });
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after serve --port P
    std::vector<std::string> env;
    std::string line3, line4;
    int signal;
  };
  const Case cases[] = {
      {"llama found, key set",
       {"--llama-url", llama.url()},
       {"OPENROUTER_API_KEY=sk-1"},
       found,
       kKeyOn,
       SIGINT},
      {"url with its trailing slash as given, empty key is off",
       {"--llama-url", closed + "/"},
       {"OPENROUTER_API_KEY="},
       llamaMissing(closed + "/"),
       kKeyOff,
       SIGTERM},
      {"environment url when the flag is empty",
       {},
       {"LLAMA_BASE_URL=" + closed},
       llamaMissing(closed),
       kKeyOff,
       SIGINT},
      {"every server found, llama.cpp first, then each llama.cpp address where none answered",
       {"--llama-url", closed, "--vllm-url", vllm.url(), "--llama-url", llama.url(), "--ollama-url",
        closed, "--lmstudio-url", closed},
       {},
       found + "  🟢 Локальный бэкенд: vllm @ " + vllm.url() +
           " (Qwen/Qwen2.5-Coder-7B-Instruct)\n" + llamaMissing(closed),
       kKeyOff,
       SIGINT},
      {"flag wins over the environment, named as the record's cleaned url",
       {"--llama-url", llama.url() + "//"},
       {"LLAMA_BASE_URL=" + closed},
       found,
       kKeyOff,
       SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    std::vector<std::string> args = {"serve", "--port", std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KestProcess kest(args, c.env);
    ASSERT_TRUE(kest.WaitForOutput(kLastLine, kPatience) && WaitListening(port, kPatience))
        << kest.Out() << kest.Err();
    EXPECT_EQ(kest.Out(), announcement(port, c.line3, c.line4));
    kest.Signal(c.signal);
    test::Run run = kest.Wait(kPatience);
    EXPECT_EQ(run.out, announcement(port, c.line3, c.line4) + kStop);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.code, 0);
  }
}

TEST(ServeE2E, ReportsTheStartupListEscaped) {
  if (!defaultPortsQuiet()) GTEST_SKIP() << "a server answers on a default port of this machine";
  auto llama = std::make_unique<FakeServer>(fakeLlama("a<b>&c"));
  const std::string llamaURL = llama->url();
  Gateway gw(llamaURL);
  ASSERT_TRUE(gw.ready());
  const std::string base = gw.url();

  EXPECT_EQ(
      Curl({base + "/health"}),
      "{\"detectedModels\":[{\"provider\":\"llama.cpp\",\"name\":\"a\\u003cb\\u003e\\u0026c\","
      "\"baseUrl\":\"" +
          llamaURL +
          "\",\"status\":\"online\",\"slotsAvailable\":1,\"slotsTotal\":2,"
          "\"contextLength\":4096}],\"mode\":\"edge-hybrid\",\"service\":\"kestrelhub-"
          "local-gateway-go\",\"status\":\"ok\"}\n");

  std::string models = Curl({base + "/v1/models"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(models, m, std::regex("\"created\":([0-9]+)"))) << models;
  const std::string t = m[1];
  EXPECT_EQ(models,
            "{\"object\":\"list\",\"data\":["
            "{\"id\":\"a\\u003cb\\u003e\\u0026c\",\"object\":\"model\",\"created\":" +
                t +
                ",\"owned_by\":\"local-llama.cpp\"},"
                "{\"id\":\"local/llama.cpp\",\"object\":\"model\",\"created\":" +
                t +
                ",\"owned_by\":\"kestrelhub-local\"},"
                "{\"id\":\"kest/coder\",\"object\":\"model\",\"created\":1710000000,\"owned_by\":"
                "\"kestrelhub\"},"
                "{\"id\":\"kest/fast\",\"object\":\"model\",\"created\":1710000000,\"owned_by\":"
                "\"kestrelhub\"},"
                "{\"id\":\"kest/reasoning\",\"object\":\"model\",\"created\":1710000000,"
                "\"owned_by\":\"kestrelhub\"}]}\n");

  // What was found at start-up stays, even once the server is gone.
  const std::string before = Curl({base + "/health"});
  llama.reset();
  EXPECT_EQ(Curl({base + "/health"}), before);
}

TEST(ServeE2E, AnswersOnTheWire) {
  Gateway gw(ClosedURL());
  ASSERT_TRUE(gw.ready());
  const std::string html = "text/html; charset=utf-8";
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view location, contentType, body;
  };
  const Case cases[] = {
      {"OPTIONS", "/nothing", 204, "", "", ""},
      {"OPTIONS", "//health", 204, "", "", ""},
      {"GET", "/v1//models", 301, "/v1/models", html,
       "<a href=\"/v1/models\">Moved Permanently</a>.\n\n"},
      {"GET", "/./health?x=1", 301, "/health?x=1", html,
       "<a href=\"/health?x=1\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/v1//models", 301, "/v1/models", html, ""},
      {"POST", "//health", 301, "/health", "", ""},
      {"GET", "/health/", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/index.html", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"PUT", "/?x=1", 200, "", "application/json",
       "{\"service\":\"kestrelhub-local-gateway-go\",\"status\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    HttpAnswer a = fetch(gw.port(), c.method, c.target);
    EXPECT_EQ(a.status(), c.status);
    expectCORS(a);
    EXPECT_EQ(a.header("Location"), c.location);
    EXPECT_EQ(a.header("Content-Type"), c.contentType);
    EXPECT_EQ(a.has("Content-Type"), !c.contentType.empty());
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(ServeE2E, PortInUseEndsAfterTheAnnouncement) {
  TakenPort taken;
  const int port = taken.port();
  const std::string closed = ClosedURL();

  test::Run run = RunKest({"serve", "--port", std::to_string(port), "--llama-url", closed});
  EXPECT_EQ(run.out, announcement(port, llamaMissing(closed), kKeyOff));
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Server error: "
                          "[^\n]+\n")))
      << run.err;
  EXPECT_EQ(run.code, 1);
}

TEST(ServeE2E, MalformedAddressesFailTheListener) {
  const std::string closed = ClosedURL();
  struct Case {
    std::vector<std::string> flags;
    std::string address, error;
  };
  const Case cases[] = {
      {{"--port", "70000"}, "127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      // The key keeps the warning of a gateway open to others away.
      {{"--host", "1:2", "--port", "1", "--api-key", "k"},
       "1:2:1",
       "listen tcp: address 1:2:1: too many colons in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::vector<std::string> args = {"serve", "--llama-url", closed};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::Run run = RunKest(args);
    EXPECT_EQ(run.out, announcementAt(c.address, llamaMissing(closed), kKeyOff));
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Server error: " +
                            c.error + "\n")))
        << run.err;
    EXPECT_EQ(run.code, 1);
  }
}

// An IPv6 host without its brackets listens as it does with them, and the announcement names it
// in them, so that its URLs can be pasted.
TEST(ServeE2E, BareIPv6HostsListen) {
  const std::string closed = ClosedURL();
  for (std::string host : {"::1", "::"}) {
    SCOPED_TRACE(host);
    const int port = FreePort();
    KestProcess kest({"serve", "--host", host, "--port", std::to_string(port), "--llama-url",
                      closed, "--ollama-url", closed, "--lmstudio-url", closed, "--vllm-url",
                      closed});
    ASSERT_TRUE(kest.WaitForOutput(kLastLine, kPatience));
    const std::string address = "[" + host + "]:" + std::to_string(port);
    EXPECT_EQ(kest.Out(), announcementAt(address, llamaMissing(closed), kKeyOff));
    const std::string url = "http://[::1]:" + std::to_string(port) + "/";
    ASSERT_TRUE(WaitUntil([&] {
      return Curl({"-g", "-s", url}).find("ok") != std::string::npos;
    })) << kest.Err();
    kest.Signal(SIGINT);
    test::Run run = kest.Wait(kPatience);
    EXPECT_EQ(run.code, 0) << run.err;
    // Only the address of every interface takes the warning of a gateway open to others.
    EXPECT_EQ(run.err.empty(), host == "::1") << run.err;
  }
}

TEST(ServeE2E, IdleKeepAliveConnectionsDoNotDelayTheStop) {
  const std::string llamaURL = ClosedURL();
  Gateway gw(llamaURL);
  ASSERT_TRUE(gw.ready());
  RawClient client(gw.port());
  ASSERT_TRUE(client.connected());
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Send(request));
    ASSERT_EQ(client.ReadAnswer().status(), 200);
  }
  gw.process().Signal(SIGINT);
  gw.process().Signal(SIGINT);  // a second one changes nothing
  // A connection that held up the stop would run into the deadline, which ends with code 1 and
  // its message: the clean end shows the idle one was closed at once.
  test::Run run = gw.process().Wait(kPatience);
  EXPECT_EQ(run.out, announcement(gw.port(), llamaMissing(llamaURL), kKeyOff) + kStop);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.code, 0);
  bool closed = false;
  EXPECT_EQ(client.ReadToClose(&closed), "");
  EXPECT_TRUE(closed);  // the gateway closed it
}

TEST(ServeE2E, ABusyResponseMissesTheDeadline) {
  std::promise<void> chatArrived;
  FakeServer llama([&](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/v1/chat/completions") {
      chatArrived.set_value();
      c.WaitPeerClosed(30s);  // never answers
      return;
    }
    c.Send(HttpResponse(503, Fixture("llama-health-loading.json"), "application/json"));
  });
  Gateway gw(llama.url());
  ASSERT_TRUE(gw.ready());
  RawClient client(gw.port());
  ASSERT_TRUE(client.connected());
  const std::string body = "{\"model\":\"kest/coder\",\"messages\":[]}";
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_TRUE(client.Send(request));
  ASSERT_TRUE(Ready(chatArrived.get_future()));

  auto start = std::chrono::steady_clock::now();
  gw.process().Signal(SIGTERM);
  gw.process().Signal(SIGINT);  // neither ends the process early nor shortens the wait
  test::Run run = gw.process().Wait(kPatience);
  auto took = std::chrono::steady_clock::now() - start;
  // Time is the behaviour here: the stop waits 3 seconds for the busy answer, and no longer than
  // the upstream's silence. The lower bound is exact (the signal comes after `start`); the upper
  // one only tells the deadline from a wait for the upstream, so it is wide enough that a loaded
  // machine cannot break it.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(run.out, announcement(gw.port(), llamaMissing(llama.url()), kKeyOff) + kStop);
  EXPECT_EQ(run.err, "Ошибка запуска сервера: context deadline exceeded\n");
  EXPECT_EQ(run.code, 1);
}

TEST(ServeE2E, ASignalDuringDetectionEndsTheProcessTheDefaultWay) {
  std::promise<void> probed;
  std::once_flag once;
  FakeServer llama([&](const FakeRequest&, FakeConnection& c) {
    std::call_once(once, [&] { probed.set_value(); });
    c.WaitPeerClosed(10s);
  });
  const int port = FreePort();
  KestProcess kest({"serve", "--port", std::to_string(port), "--llama-url", llama.url()});
  ASSERT_TRUE(Ready(probed.get_future()));
  kest.Signal(SIGINT);
  test::Run run = kest.Wait(kPatience);
  EXPECT_EQ(run.out, kLine1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.code, 128 + SIGINT);
}

}  // namespace
}  // namespace kest::test

namespace kest::test {
namespace {

// The loop threads of a running process, which name themselves so.
int loopsOf(int pid) {
  int count = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "kest-loop";
  }
  return count;
}

// The loop threads of `kest serve` pinned to `cpus` with `flags`, once it listens and, since the
// loops start only then, once they number `expected` or a moment has passed.
int servingLoops(const std::string& cpus, std::vector<std::string> flags, int expected) {
  const std::string closed = ClosedURL();
  const int port = FreePort();
  std::vector<std::string> args = {
      "-c",          cpus,   KestBinary(),   "serve", "--port",         std::to_string(port),
      "--llama-url", closed, "--ollama-url", closed,  "--lmstudio-url", closed,
      "--vllm-url",  closed};
  args.insert(args.end(), flags.begin(), flags.end());
  KestProcess kest("taskset", args, {});
  EXPECT_TRUE(WaitListening(port)) << kest.Err();
  WaitUntil([&] { return loopsOf(kest.pid()) == expected; }, std::chrono::seconds(2));
  return loopsOf(kest.pid());
}

// A gateway held to two CPUs runs two loops, not one per CPU of the machine; --threads overrides.
TEST(ServeE2E, LoopsFollowTheCPUsTheProcessMayUse) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2 || !CPU_ISSET(0, &set) ||
      !CPU_ISSET(1, &set)) {
    GTEST_SKIP() << "needs CPUs 0 and 1";
  }
  if (std::system("taskset -c 0 true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset";
  EXPECT_EQ(servingLoops("0", {}, 1), 1);
  EXPECT_EQ(servingLoops("0,1", {}, 2), 2);
  EXPECT_EQ(servingLoops("0,1", {"--threads", "4"}, 4), 4);
  EXPECT_EQ(servingLoops("0,1", {"--threads", "1"}, 1), 1);
}

}  // namespace
}  // namespace kest::test

namespace kest::test {
namespace {

// Whether the process has libcurl mapped.
bool mapsLibcurl(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ostringstream text;
  text << maps.rdbuf();
  return text.str().find("libcurl") != std::string::npos;
}

// libcurl and the libraries it pulls in are most of an idle gateway's memory: it is opened by the
// first request that needs it (here the cloud step, through a proxy that refuses), never before.
TEST(ServeE2E, LibcurlIsOpenedByTheFirstRequestThatNeedsIt) {
  const std::string closed = ClosedURL();
  for (const bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "with a cloud key" : "without a cloud key");
    const int port = FreePort();
    std::vector<std::string> env = {"HTTPS_PROXY=" + closed};
    if (cloud) env.push_back("OPENROUTER_API_KEY=sk-test");
    KestProcess kest({"serve", "--port", std::to_string(port), "--llama-url", closed,
                      "--ollama-url", closed, "--lmstudio-url", closed, "--vllm-url", closed},
                     env);
    ASSERT_TRUE(WaitListening(port)) << kest.Err();
    EXPECT_FALSE(mapsLibcurl(kest.pid()));
    auto answer = HttpExchange(
        port, HttpRequestText("POST", "/v1/chat/completions", R"({"model":"m","messages":[]})"));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(mapsLibcurl(kest.pid()), cloud);
  }
}

}  // namespace
}  // namespace kest::test
