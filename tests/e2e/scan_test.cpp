// The report of `kest scan` against fake servers, whole and byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "detector/backend.h"
#include "support/http.h"
#include "support/llama_server.h"
#include "support/process.h"

namespace kest::test {
namespace {

// The expected text is compared byte for byte, so the leading newline and the blank line after the
// title count too. BannerComesBeforeDetection also waits for exactly this string.
const std::string kBanner = "\n🔍 KestrelHub CLI: сканирование локального контура...\n\n";

// All that follows the banner when no model is found: neither the count line nor kFooter is
// expected with it.
const std::string kNothingFound =
    "\u26A0\uFE0F  Локальные модели не обнаружены.\n"
    "Проверьте, запущены ли:\n"
    "  • llama.cpp сервер:   llama-server -m <model.gguf> --port 8080\n"
    "  • Ollama:             ollama serve (порт 11434)\n"
    "  • LM Studio / vLLM:   (порты 1234 / 8000)\n\n"
    "💡 Если llama.cpp работает на другом порту, укажите: kest scan --llama-url "
    "http://127.0.0.1:YOUR_PORT\n\n";

// Ends a report that lists at least one model. The colour escapes are part of the compared bytes.
const std::string kFooter =
    "🚀 Чтобы запустить локальный шлюз с каскадом:\n"
    "   \033[36mkest serve --port 8000\033[0m\n\n";

// Runs `command` (scan or models) with every URL given: those not named go to closed ports.
Run scan(const std::string& llama = ClosedURL(), const std::string& ollama = ClosedURL(),
         const std::string& lmstudio = ClosedURL(), const std::string& vllm = ClosedURL(),
         const std::string& command = "scan") {
  // All four addresses are passed explicitly, so a model server that happens to run at a default
  // address on the test machine cannot add models to the report.
  return RunKest({command, "--llama-url", llama, "--ollama-url", ollama, "--lmstudio-url", lmstudio,
                  "--vllm-url", vllm});
}

// The number counts models, not servers: the single Ollama server below gives found(3).
std::string found(int n) {
  return "✨ Найдено моделей: " + std::to_string(n) +
         " (стоимость генерации: 0 ₽)\n\n";
}

// Callers pass `provider` already padded with spaces to ten characters, as in "vllm      ",
// because the report lines up its brackets. `extra` holds whole lines, each with its own newline,
// and lands before the blank line that ends the block.
std::string block(const std::string& icon, const std::string& provider, const std::string& name,
                  const std::string& url, const std::string& status,
                  const std::string& extra = "") {
  return icon + " [" + provider + "] \033[1m" + name + "\033[0m\n" + "   └─ URL:    " + url + "\n" +
         "   └─ Статус: " + status + "\n" + extra + "\n";
}

// Both arguments are pasted in as raw JSON: `slots` is the entire /slots body, and an `nCtx` of
// "null" becomes a JSON null, not a string.
Routes llama(const std::string& slots, const std::string& nCtx) {
  return {{"/health", Ok(Fixture("llama-health-ok.json"))},
          {"/v1/models", Ok(Fixture("llama-models.json"))},
          {"/props", Ok(R"({"default_generation_settings":{"n_ctx":)" + nCtx + "}}")},
          {"/slots", Ok(slots)}};
}

// Has to agree with the model in the llama-models.json fixture, which llama() serves; changing one
// means changing the other.
const std::string kLlamaName = "qwen2.5-coder-7b-instruct-q4_k_m.gguf";

// Adds the banner itself, so callers pass only what comes after it. An empty stderr and exit code
// 0 are required even when nothing was found.
void expectReport(const Run& run, const std::string& body) {
  EXPECT_EQ(run.out, kBanner + body);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.code, 0);
}

TEST(Scan, NothingFound) { expectReport(scan(), kNothingFound); }

TEST(Scan, AServerAnsweringOtherThan200IsNotFound) {
  // Unlike a closed port, this server accepts the connection and answers, so it is the 503 status
  // that must keep it out of the report.
  Backend loading(
      {{"/health", Route{.status = 503, .body = Fixture("llama-health-loading.json")}}});
  expectReport(scan(loading.url()), kNothingFound);
}

TEST(Scan, LlamaSlotsAndContext) {
  struct Case {
    std::string name, slots, nCtx, icon, status, extra;
  };
  // The context is divided by 1024 and rounded to the nearest whole number, halves going to the
  // even one: 1536 is 1.5 and shows 2k, 2560 is 2.5 and also shows 2k, 512 is 0.5 and shows 0k. A
  // context of 0 or null drops the line. BUSY needs at least one slot and none free; an empty slot
  // list stays ONLINE and has no slot line.
  const std::vector<Case> cases = {
      {"free slots", Fixture("llama-slots-current.json"), "32768", "🟢", "ONLINE",
       "   └─ Слоты:  2/4 свободных\n   └─ Контекст: 32k токенов\n"},
      {"every slot busy", R"([{"id":0,"is_processing":true},{"id":1,"is_processing":true}])",
       "1536", "🟡", "BUSY", "   └─ Слоты:  0/2 свободных\n   └─ Контекст: 2k токенов\n"},
      {"legacy slots busy", R"([{"id":0,"state":1}])", "2560", "🟡", "BUSY",
       "   └─ Слоты:  0/1 свободных\n   └─ Контекст: 2k токенов\n"},
      {"no slots, small context", "[]", "512", "🟢", "ONLINE", "   └─ Контекст: 0k токенов\n"},
      {"no context", R"([{"id":0,"state":0}])", "0", "🟢", "ONLINE",
       "   └─ Слоты:  1/1 свободных\n"},
      {"neither", "[]", "null", "🟢", "ONLINE", ""},
      {"rounding to nearest", "[]", "1000", "🟢", "ONLINE", "   └─ Контекст: 1k токенов\n"},
      {"large", "[]", "131072", "🟢", "ONLINE", "   └─ Контекст: 128k токенов\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend server(llama(c.slots, c.nCtx));
    // A trailing slash is dropped from the address shown.
    expectReport(scan(server.url() + "/"),
                 found(1) +
                     block(c.icon, "llama.cpp ", kLlamaName, server.url(), c.status, c.extra) +
                     kFooter);
  }
}

TEST(Scan, OllamaModelsOnlineAndOffline) {
  // /api/tags lists the installed models and /api/ps those in memory. Only a model present in both
  // is ONLINE with a context line; the others are still counted and shown as OFFLINE.
  Backend ollama(
      {{"/api/tags", Ok(Fixture("ollama-tags.json"))}, {"/api/ps", Ok(Fixture("ollama-ps.json"))}});
  expectReport(scan(ClosedURL(), ollama.url()),
               found(3) +
                   block("🟢", "ollama    ", "qwen2.5-coder:7b", ollama.url(), "ONLINE",
                         "   └─ Контекст: 4k токенов\n") +
                   block("⚪", "ollama    ", "llama3.2:3b", ollama.url(), "OFFLINE") +
                   block("⚪", "ollama    ", "nomic-embed-text:latest", ollama.url(), "OFFLINE") +
                   kFooter);
}

TEST(Scan, LMStudioAndVLLM) {
  // Every kind shows the context its server reports for a model, as llama.cpp's is shown.
  Backend lmstudio({{"/v1/models", Ok(Fixture("lmstudio-models.json"))},
                    {"/api/v0/models", Ok(Fixture("lmstudio-api-v0-models.json"))}});
  expectReport(scan(ClosedURL(), ClosedURL(), lmstudio.url()),
               found(2) +
                   block("🟢", "lmstudio  ", "qwen2.5-coder-14b-instruct", lmstudio.url(),
                         "ONLINE", "   └─ Контекст: 32k токенов\n") +
                   block("🟢", "lmstudio  ", "text-embedding-nomic-embed-text-v1.5",
                         lmstudio.url(), "ONLINE") +
                   kFooter);

  // /v1/models is the only route set up here, so the 32k context has to come from that answer,
  // with no second endpoint as for LM Studio.
  Backend vllm({{"/v1/models", Ok(Fixture("vllm-models.json"))}});
  expectReport(scan(ClosedURL(), ClosedURL(), ClosedURL(), vllm.url()),
               found(1) +
                   block("🟢", "vllm      ", "Qwen/Qwen2.5-Coder-7B-Instruct", vllm.url(),
                         "ONLINE", "   └─ Контекст: 32k токенов\n") +
                   kFooter);
}

TEST(Scan, DoesNotFindItsOwnGateway) {
  // A running gateway answers /v1/models like a vLLM or LM Studio server would.
  const int port = FreePort();
  std::string closed = ClosedURL();
  KestProcess gateway({"serve", "--port", std::to_string(port), "--llama-url", closed});
  ASSERT_TRUE(gateway.WaitForOutput("   API Key:  quay-house-pin\n\n")) << gateway.Out();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // The printed text alone does not prove that the port is open. Without this wait the scan could
  // meet a closed port and report nothing found, passing without ever having asked the gateway.
  ASSERT_TRUE(WaitListening(port)) << "the gateway never listened";
  // The same address is given as LM Studio and as vLLM, so both kinds of probe have to recognise
  // the gateway and leave it out.
  expectReport(scan(closed, closed, url, url), kNothingFound);
}

TEST(Scan, ModelsIsTheSameCommand) {
  Backend server(llama(Fixture("llama-slots-legacy.json"), "4096"));
  std::string closed = ClosedURL();
  // Both runs use the same server and the same closed address, so their outputs can be compared
  // whole.
  auto viaScan = scan(server.url(), closed, closed, closed, "scan");
  auto viaModels = scan(server.url(), closed, closed, closed, "models");
  EXPECT_EQ(viaModels.out, viaScan.out);
  EXPECT_EQ(viaModels.code, 0);
  expectReport(viaModels, found(1) +
                              block("🟢", "llama.cpp ", kLlamaName, server.url(), "ONLINE",
                                    "   └─ Слоты:  1/2 свободных\n   └─ Контекст: 4k токенов\n") +
                              kFooter);
}

TEST(Scan, BannerComesBeforeDetection) {
  // A silent llama.cpp server holds the scan for its time limit; the banner is out meanwhile.
  Backend silent({{"/health", Silent()}});
  std::string closed = ClosedURL();
  KestProcess p({"scan", "--llama-url", silent.url(), "--ollama-url", closed, "--lmstudio-url",
                 closed, "--vllm-url", closed});
  ASSERT_TRUE(p.WaitForOutput(kBanner));
  // Had the banner waited in a buffer, it would come out together with the rest.
  EXPECT_EQ(p.Out(), kBanner);
  // The scan goes on until it gives up on the silent server, which then counts as not found and
  // not as an error: stderr stays empty and the exit code is 0.
  auto run = p.Wait();
  expectReport(run, kNothingFound);
}

TEST(Scan, EveryLlamaURLGiven) {
  // Both servers report the same model name, yet each must get a block of its own. Their different
  // slots and contexts show that the details stay with the right address.
  Backend a(llama("[]", "null")), b(llama(R"([{"id":0,"state":0}])", "4096"));
  const std::string closed = ClosedURL();
  // The two --llama-url flags stand apart on purpose: a repeated flag adds an address and does not
  // replace the earlier one, wherever it comes.
  auto run = RunKest({"scan", "--llama-url", a.url(), "--ollama-url", closed, "--lmstudio-url",
                      closed, "--vllm-url", closed, "--llama-url", b.url() + "/"});
  const std::string first = block("🟢", "llama.cpp ", kLlamaName, a.url(), "ONLINE");
  const std::string second = block("🟢", "llama.cpp ", kLlamaName, b.url(), "ONLINE",
                                   "   └─ Слоты:  1/1 свободных\n   └─ Контекст: 4k токенов\n");
  // The two probes end in either order.
  const std::string aFirst = kBanner + found(2) + first + second + kFooter;
  const std::string bFirst = kBanner + found(2) + second + first + kFooter;
  // expectReport takes a single expected body, so the comparison against two orders and the checks
  // on stderr and exit code are written out here.
  EXPECT_TRUE(run.out == aFirst || run.out == bFirst) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.code, 0);
}

std::string llamaServerDir() {
  const char* env = std::getenv("KEST_LLAMA_SERVER_DIR");
  // An environment variable that is set but empty counts as unset. The fallback is a macro of the
  // same name, fixed when the test is built.
  return env && *env ? env : KEST_LLAMA_SERVER_DIR;
}

// A folder of links to the two models that llama-server's router mode serves, gone afterwards.
class ModelsDir {
 public:
  explicit ModelsDir(const std::string& from) {
    char tmpl[] = "/tmp/kest-models-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    for (const char* model : {"tiny-random-llama.gguf", "tiny-random-llama-slow.gguf"}) {
      // The link target must be absolute, since a relative one would be resolved from the
      // temporary folder and not from the working directory.
      std::filesystem::create_symlink(std::filesystem::absolute(from + "/" + model),
                                      path_ + "/" + model);
    }
  }
  // remove_all deletes the links themselves and does not follow them, so the real model files
  // stay.
  ~ModelsDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Scan, RealRouterListsEveryModel) {
  const std::string dir = llamaServerDir();
  if (auto why = LlamaServerMissing(dir); !why.empty()) GTEST_SKIP() << why;
  // Declared before the router so that it is destroyed after it: the folder exists for as long as
  // the server may read from it.
  ModelsDir models(dir);
  LlamaServer router(dir, {"--models-dir", models.path()});
  ASSERT_TRUE(router.ready()) << router.Log();

  const std::string closed = ClosedURL();
  // Run twice with identical arguments, before and after a model is loaded, so any difference
  // comes from the router's state.
  auto scanRouter = [&] {
    return RunKest({"scan", "--llama-url", router.url(), "--ollama-url", closed, "--lmstudio-url",
                    closed, "--vllm-url", closed});
  };
  // Nothing loaded yet: both known, neither able to answer.
  expectReport(scanRouter(),
               found(2) + block("⚪", "llama.cpp ", "tiny-random-llama", router.url(), "OFFLINE") +
                   block("⚪", "llama.cpp ", "tiny-random-llama-slow", router.url(), "OFFLINE") +
                   kFooter);

  // A request naming a model makes the router load it.
  const std::string chat = R"({"model":"tiny-random-llama","max_tokens":1,)"
                           R"("messages":[{"role":"user","content":"hi"}]})";
  // The reply arrives only once the model has been loaded, hence the long limit. A 200 therefore
  // also means that the next scan can expect this model to be ONLINE.
  HttpAnswer answer =
      HttpExchange(router.port(), HttpRequestText("POST", "/v1/chat/completions", chat),
                   std::chrono::seconds(60));
  ASSERT_EQ(answer.status(), 200) << router.Log();
  // Only the model that was asked for changes: it gains ONLINE and a context line, while the other
  // stays OFFLINE. No slot line is expected for a router's model.
  expectReport(scanRouter(),
               found(2) +
                   block("🟢", "llama.cpp ", "tiny-random-llama", router.url(), "ONLINE",
                         "   └─ Контекст: 4k токенов\n") +
                   block("⚪", "llama.cpp ", "tiny-random-llama-slow", router.url(), "OFFLINE") +
                   kFooter);
}

}  // namespace
}  // namespace kest::test
