// The settings that `kest setup` prints, whole, for every target and port form, and sized for
// the local model that the gateway's default path reaches first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/process.h"

namespace kest::test {
namespace {

// The context window that the snippets are told; none where no server reports one.
using Window = std::optional<std::int64_t>;

const std::string kKeyLine =
    "💡 Если у шлюза задан ключ (--api-key или KEST_API_KEY), впишите его вместо "
    "quay-house-pin.\n";

std::string header(const std::string& url) {
  return "\n⚙️  Настройка IDE и окружения для KestrelHub (" + url +
         ")\n\n";
}

std::string cursor(const std::string& url) {
  return "📌 \033[1mCursor IDE:\033[0m\n"
         "   Settings -> Models -> OpenAI API Key:\n"
         "   1. Base URL: \033[32m" +
         url +
         "\033[0m\n"
         "   2. API Key:  \033[32mquay-house-pin\033[0m (любой текст)\n"
         "   3. Model:    \033[36mkest/coder\033[0m или имя локальной модели\n"
         "\n";
}

std::string vscode(const std::string& url) {
  return "📌 \033[1mVS Code (Continue / Cline / Roo Code):\033[0m\n"
         "   В ~/.continue/config.json:\n"
         "   {\n"
         "     \"models\": [\n"
         "       {\n"
         "         \"apiBase\": \"" +
         url +
         "\",\n"
         "         \"apiKey\": \"quay-house-pin\",\n"
         "         \"model\": \"kest/coder\",\n"
         "         \"provider\": \"openai\",\n"
         "         \"title\": \"KestrelHub Local\"\n"
         "       }\n"
         "     ]\n"
         "   }\n"
         "\n";
}

std::string zed(const std::string& url, Window window = {}) {
  const std::string tokens = std::to_string(window.value_or(128000));
  return "📌 \033[1mZed Editor:\033[0m\n"
         "   В ~/.config/zed/settings.json:\n"
         "   {\n"
         "     \"language_models\": {\n"
         "       \"openai\": {\n"
         "         \"api_url\": \"" +
         url +
         "\",\n"
         "         \"available_models\": [\n"
         "           {\n"
         "             \"max_tokens\": " +
         tokens +
         ",\n"
         "             \"name\": \"kest/coder\"\n"
         "           },\n"
         "           {\n"
         "             \"max_tokens\": " +
         tokens +
         ",\n"
         "             \"name\": \"kest/reasoning\"\n"
         "           }\n"
         "         ]\n"
         "       }\n"
         "     }\n"
         "   }\n"
         "\n";
}

std::string env(const std::string& url) {
  return "📌 \033[1mПеременные окружения терминала (bash/zsh):\033[0m\n"
         "   export OPENAI_BASE_URL=\"" +
         url +
         "\"\n"
         "   export OPENAI_API_KEY=\"quay-house-pin\"\n"
         "\n";
}

// Claude Code is given the gateway's origin: the Anthropic paths bring their own /v1.
std::string claude(const std::string& origin, Window window = {}) {
  std::string limits;
  if (window) {
    limits = ",\n       \"CLAUDE_CODE_MAX_CONTEXT_TOKENS\": \"" + std::to_string(*window) +
             "\",\n       \"CLAUDE_CODE_MAX_OUTPUT_TOKENS\": \"" +
             std::to_string(std::min<std::int64_t>(32000, *window / 4)) + "\"";
  }
  return "📌 \033[1mClaude Code:\033[0m\n"
         "   В ~/.claude/settings.json:\n"
         "   {\n"
         "     \"env\": {\n"
         "       \"ANTHROPIC_API_KEY\": \"\",\n"
         "       \"ANTHROPIC_AUTH_TOKEN\": \"quay-house-pin\",\n"
         "       \"ANTHROPIC_BASE_URL\": \"" +
         origin +
         "\",\n"
         "       \"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"kest/fast\",\n"
         "       \"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"kest/reasoning\",\n"
         "       \"ANTHROPIC_DEFAULT_SONNET_MODEL\": \"kest/coder\",\n"
         "       \"ANTHROPIC_MODEL\": \"kest/coder\",\n"
         "       \"ANTHROPIC_SMALL_FAST_MODEL\": \"kest/fast\",\n"
         "       \"CLAUDE_CODE_ATTRIBUTION_HEADER\": \"0\"" +
         limits +
         "\n"
         "     }\n"
         "   }\n"
         "\n";
}

std::string codex(const std::string& url, Window window = {}, bool keyed = false) {
  std::string limits;
  if (window) {
    limits = "   model_context_window = " + std::to_string(*window) +
             "\n   model_auto_compact_token_limit = " + std::to_string(*window * 85 / 100) + "\n";
  }
  return "📌 \033[1mCodex CLI:\033[0m\n"
         "   В ~/.codex/config.toml:\n"
         "   model = \"kest/coder\"\n"
         "   model_provider = \"kest\"\n" +
         limits +
         "\n"
         "   [model_providers.kest]\n"
         "   name = \"KestrelHub Local\"\n"
         "   base_url = \"" +
         url +
         "\"\n"
         "   wire_api = \"responses\"\n" +
         (keyed ? "   env_key = \"KEST_API_KEY\"\n" : "") + "\n";
}

// `args` with every local server placed at a closed address, right after the command word (where
// a "--" in the case cannot make them positional): nothing of this machine's takes part.
std::vector<std::string> withClosedServers(std::vector<std::string> args,
                                           std::vector<std::string> servers = {}) {
  const std::string closed = ClosedURL();
  std::vector<std::string> flags;
  for (const char* kind : {"--llama-url", "--ollama-url", "--lmstudio-url", "--vllm-url"}) {
    flags.insert(flags.end(), {kind, closed});
  }
  flags.insert(flags.end(), servers.begin(), servers.end());
  args.insert(args.begin() + 1, flags.begin(), flags.end());
  return args;
}

struct Case {
  std::vector<std::string> args;
  std::string out;
};

TEST(CliSetup, PrintsTheSectionsOfTheTarget) {
  const std::string origin = "http://127.0.0.1:8000";
  const std::string url = origin + "/v1";
  const std::string all = header(url) + cursor(url) + vscode(url) + zed(url) + env(url) +
                          claude(origin) + codex(url) + kKeyLine;
  const std::vector<Case> cases = {
      {{"setup"}, all},
      {{"setup", "all"}, all},
      {{"setup", "ALL"}, all},
      {{"setup", "cursor"}, header(url) + cursor(url) + kKeyLine},
      {{"setup", "Cursor"}, header(url) + cursor(url) + kKeyLine},
      {{"setup", "VSCode"}, header(url) + vscode(url) + kKeyLine},
      {{"setup", "zed"}, header(url) + zed(url) + kKeyLine},
      {{"setup", "env"}, header(url) + env(url) + kKeyLine},
      {{"setup", "claude"}, header(url) + claude(origin) + kKeyLine},
      {{"setup", "Claude"}, header(url) + claude(origin) + kKeyLine},
      {{"setup", "CODEX"}, header(url) + codex(url) + kKeyLine},
      // Unknown targets and an empty one leave the header alone; only a missing word means all.
      {{"setup", "foo"}, header(url)},
      {{"setup", ""}, header(url)},
      {{"setup", "--", "-p"}, header(url)},
      {{"setup", "zed", "-p", "9000"},
       header("http://127.0.0.1:9000/v1") + zed("http://127.0.0.1:9000/v1") + kKeyLine},
      {{"setup", "-p9000", "zed"},
       header("http://127.0.0.1:9000/v1") + zed("http://127.0.0.1:9000/v1") + kKeyLine},
      {{"setup", "--port=0x1F40", "env", "--port", "7"},
       header("http://127.0.0.1:7/v1") + env("http://127.0.0.1:7/v1") + kKeyLine},
      {{"setup", "env", "--port", "0"},
       header("http://127.0.0.1:0/v1") + env("http://127.0.0.1:0/v1") + kKeyLine},
      {{"setup", "env", "-p", "-42"},
       header("http://127.0.0.1:-42/v1") + env("http://127.0.0.1:-42/v1") + kKeyLine},
      {{"setup", "claude", "-p", "9000"},
       header("http://127.0.0.1:9000/v1") + claude("http://127.0.0.1:9000") + kKeyLine},
      {{"setup", "codex", "--port=-42"},
       header("http://127.0.0.1:-42/v1") + codex("http://127.0.0.1:-42/v1") + kKeyLine},
      {{"setup", "claude", "-p", "-42"},
       header("http://127.0.0.1:-42/v1") + claude("http://127.0.0.1:-42") + kKeyLine},
      {{"setup", "env", "-p=-9223372036854775808"},
       header("http://127.0.0.1:-9223372036854775808/v1") +
           env("http://127.0.0.1:-9223372036854775808/v1") + kKeyLine},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE("kest" + line);
    test::Run run = RunKest(withClosedServers(c.args));
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.code, 0);
  }
}

// A fake server of one kind: its probes answered from `probes` by target, 404 otherwise.
FakeHandler probesOf(std::vector<std::pair<std::string, std::string>> probes) {
  return [probes = std::move(probes)](const FakeRequest& r, FakeConnection& c) {
    for (const auto& [target, body] : probes) {
      if (r.target == target) {
        c.Send(HttpResponse(200, body, "application/json"));
        return;
      }
    }
    c.Send(HttpResponse(404, "404 page not found\n", "text/plain"));
  };
}

TEST(CliSetup, SnippetsTellTheWindowOfTheModelThatKestCoderReaches) {
  FakeServer llama(probesOf({{"/health", Fixture("llama-health-ok.json")},
                             {"/v1/models", Fixture("llama-models.json")},
                             {"/props", Fixture("llama-props.json")}}));
  FakeServer vllm(probesOf({{"/v1/models", Fixture("vllm-models.json")}}));
  FakeServer lmstudio(probesOf({{"/v1/models", Fixture("lmstudio-models.json")},
                                {"/api/v0/models", Fixture("lmstudio-api-v0-models.json")}}));
  FakeServer ollama(probesOf(
      {{"/api/tags", Fixture("ollama-tags.json")}, {"/api/ps", Fixture("ollama-ps.json")}}));
  const std::string origin = "http://127.0.0.1:8000";
  const std::string url = origin + "/v1";
  auto sized = [&](Window window, bool keyed = false) {
    return header(url) + cursor(url) + vscode(url) + zed(url, window) + env(url) +
           claude(origin, window) + codex(url, window, keyed) + kKeyLine;
  };
  struct Case {
    std::string name;
    std::vector<std::string> servers;
    std::vector<std::string> env;
    std::string out;
  };
  const Case cases[] = {
      {"llama.cpp: n_ctx of /props", {"--llama-url", llama.url()}, {}, sized(32768)},
      {"vLLM: max_model_len", {"--vllm-url", vllm.url()}, {}, sized(32768)},
      {"LM Studio: max_context_length of its loaded model",
       {"--lmstudio-url", lmstudio.url()},
       {},
       sized(32768)},
      {"Ollama: context_length of its running model",
       {"--ollama-url", ollama.url()},
       {},
       sized(4096)},
      // llama.cpp goes first on the default path, whatever else answers.
      {"llama.cpp before the others",
       {"--ollama-url", ollama.url(), "--llama-url", llama.url()},
       {},
       sized(32768)},
      {"nothing found", {}, {}, sized({})},
      // The key is named, never printed.
      {"a gateway key where setup runs",
       {"--vllm-url", vllm.url()},
       {"KEST_API_KEY=s3cret"},
       sized(32768, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Run run = RunKest(withClosedServers({"setup"}, c.servers), c.env);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.code, 0);
  }
}

}  // namespace
}  // namespace kest::test
