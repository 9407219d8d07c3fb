// The settings that `kest setup` prints, whole, for every target and port form, and sized for
// the local model that the gateway's default path reaches first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "json/json.h"
#include "real_llama.h"
#include "support/fake_server.h"
#include "support/llama_server.h"
#include "support/process.h"
#include "support/snippet.h"

namespace kest::test {
namespace {

// The context window that the snippets are told; none where no server reports one.
using Window = std::optional<std::int64_t>;

// Closes the output whenever at least one section was printed. An unknown or empty target prints
// no section, and then this line is missing too.
const std::string kKeyLine =
    "💡 Если у шлюза задан ключ (--api-key или KEST_API_KEY), впишите его вместо "
    "quay-house-pin.\n";

// Takes the URL with its /v1. It is printed before the target is acted on, so for an unknown
// target it is the entire output.
std::string header(const std::string& url) {
  return "\n⚙️  Настройка IDE и окружения для KestrelHub (" + url +
         ")\n\n";
}

// The escapes are terminal colours: 1 is bold, 32 green, 36 cyan and 0 resets. They are expected
// in captured output as well. This section states no token limits, so it takes no window.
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

// Keys stand in alphabetical order, here and in the other JSON snippets, and every line is
// indented by three more spaces. The text is compared as a string, so equivalent JSON in another
// order would fail.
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

// Both models get the same figure. The field is written even when the window is unknown, unlike
// the limits of claude, codex and opencode, which are then left out.
std::string zed(const std::string& url, Window window = {}) {
  // A window of 4096 gives "4096"; no window gives "128000".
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

// The URL keeps its /v1 here, while claude below gets the bare origin.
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
  // Stays empty without a window, which leaves CLAUDE_CODE_ATTRIBUTION_HEADER as the last entry
  // with no comma after it. With one, the text must therefore begin with the comma that the
  // previous entry lacks.
  std::string limits;
  if (window) {
    // The answer may take a quarter of the window but at most 32000 tokens: 32768 gives 8192, 4096
    // gives 1024, and the cap takes over above 128000. The type is spelled out for std::min
    // because 32000 is an int and the window a 64-bit integer, which it would not accept together.
    // Both numbers are in quotes, as the values of an env object are strings.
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

// `keyed` stands for a run with KEST_API_KEY set; it adds a line that gives the variable's name,
// not its value.
std::string codex(const std::string& url, Window window = {}, bool keyed = false) {
  std::string limits;
  // These two lines go above [model_providers.kest]: in TOML a key below a table's heading belongs
  // to that table, so further down they would become settings of the provider.
  if (window) {
    // Compaction starts at 85 percent, rounded down: 32768 * 85 / 100 is 27852 and 4096 gives
    // 3481. The multiplication must come first, since 85 / 100 alone is 0 in integers.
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

// VS Code's Custom Endpoint: the answer's share comes off the window for the input limit.
std::string copilot(const std::string& url, Window window = {}) {
  // A quarter of the window, at most 16000, a cap reached at a window of 64000. Without a window
  // the cap itself is used.
  const std::int64_t output = window ? std::min<std::int64_t>(16000, *window / 4) : 16000;
  // With a window, input and output add up to exactly that window: 32768 splits into 24576 and
  // 8192, and 4096 into 3072 and 1024. Without one, 128000 is a fixed figure and nothing is taken
  // off it.
  const std::int64_t input = window ? *window - output : 128000;
  // The url field holds the full path of the chat endpoint, not the base address that the other
  // snippets give.
  return "📌 \033[1mVS Code (Copilot Chat, Custom Endpoint):\033[0m\n"
         "   В ~/.config/Code/User/chatLanguageModels.json:\n"
         "   [\n"
         "     {\n"
         "       \"apiKey\": \"quay-house-pin\",\n"
         "       \"apiType\": \"chat-completions\",\n"
         "       \"models\": [\n"
         "         {\n"
         "           \"id\": \"kest/coder\",\n"
         "           \"maxInputTokens\": " +
         std::to_string(input) +
         ",\n"
         "           \"maxOutputTokens\": " +
         std::to_string(output) +
         ",\n"
         "           \"name\": \"kest/coder\",\n"
         "           \"toolCalling\": true,\n"
         "           \"url\": \"" +
         url +
         "/chat/completions\",\n"
         "           \"vision\": false\n"
         "         }\n"
         "       ],\n"
         "       \"name\": \"KestrelHub Local\",\n"
         "       \"vendor\": \"customendpoint\"\n"
         "     }\n"
         "   ]\n"
         "\n";
}

// opencode's models carry their limits only where the window is known.
std::string opencode(const std::string& url, Window window = {}) {
  // Makes one entry of the "models" object with no comma after it, so the caller decides how
  // entries are joined. Both entries get the same limit.
  auto model = [&](const std::string& name) {
    std::string limit;
    if (window) {
      // "limit" sorts before "name", so this block comes first and ends in a comma; the name that
      // follows is written in either case.
      limit =
          "             \"limit\": {\n"
          "               \"context\": " +
          std::to_string(*window) +
          ",\n"
          "               \"output\": " +
          std::to_string(std::min<std::int64_t>(32000, *window / 4)) +
          "\n"
          "             },\n";
    }
    return "           \"" + name + "\": {\n" + limit + "             \"name\": \"" + name +
           "\"\n"
           "           }";
  };
  // The model is written kest/kest/coder because the first part is the provider's key and the
  // remainder, kest/coder, is the model's own name under it.
  return "📌 \033[1mopencode:\033[0m\n"
         "   В ~/.config/opencode/opencode.json:\n"
         "   {\n"
         "     \"$schema\": \"https://opencode.ai/config.json\",\n"
         "     \"model\": \"kest/kest/coder\",\n"
         "     \"provider\": {\n"
         "       \"kest\": {\n"
         "         \"models\": {\n" +
         model("kest/coder") + ",\n" + model("kest/fast") +
         "\n"
         "         },\n"
         "         \"name\": \"KestrelHub Local\",\n"
         "         \"npm\": \"@ai-sdk/openai-compatible\",\n"
         "         \"options\": {\n"
         "           \"apiKey\": \"quay-house-pin\",\n"
         "           \"baseURL\": \"" +
         url +
         "\"\n"
         "         }\n"
         "       }\n"
         "     },\n"
         "     \"small_model\": \"kest/kest/fast\"\n"
         "   }\n"
         "\n";
}

// `args` with every local server placed at a closed address, right after the command word (where
// a "--" in the case cannot make them positional): nothing of this machine's takes part.
std::vector<std::string> withClosedServers(std::vector<std::string> args,
                                           std::vector<std::string> servers = {}) {
  // One closed address stands for all four kinds, so a case that names no server finds no model
  // and gets the texts without a window.
  const std::string closed = ClosedURL();
  std::vector<std::string> flags;
  for (const char* kind : {"--llama-url", "--ollama-url", "--lmstudio-url", "--vllm-url"}) {
    flags.insert(flags.end(), {kind, closed});
  }
  // The case's own servers follow the closed ones because the last value of a repeated flag wins.
  // Put in front, they would be overridden and no server would be found.
  flags.insert(flags.end(), servers.begin(), servers.end());
  // `args` must hold at least the command word, or begin() + 1 would lie past the end. {"setup",
  // "--", "-p"} becomes setup, the server flags, then -- and -p.
  args.insert(args.begin() + 1, flags.begin(), flags.end());
  return args;
}

// What `kest setup` prints for all targets.
std::string everything(const std::string& origin, Window window = {}, bool keyed = false) {
  // Takes the origin without /v1, because claude needs it that way; the other sections get the URL
  // made here.
  const std::string url = origin + "/v1";
  // The order of the sections is part of the expectation. cursor, vscode and env print no limits
  // and so take no window.
  return header(url) + cursor(url) + vscode(url) + zed(url, window) + env(url) +
         claude(origin, window) + codex(url, window, keyed) + copilot(url, window) +
         opencode(url, window) + kKeyLine;
}

// Holds standard output only: in this table every run must end with exit code 0 and an empty
// standard error, even for an unknown target.
struct Case {
  std::vector<std::string> args;
  std::string out;
};

// No server answers in these runs, so the sections appear with their fixed figures or without
// limits, and the cases vary only the target and the port.
TEST(CliSetup, PrintsTheSectionsOfTheTarget) {
  const std::string origin = "http://127.0.0.1:8000";
  const std::string url = origin + "/v1";
  const std::string all = everything(origin);
  // Targets match in any letter case. The port may be hexadecimal, and of two ports the last
  // counts: --port=0x1F40 (8000) followed by --port 7 gives 7. `-p -42` takes the next word as its
  // value despite the dash, and the number goes into the URL as parsed, down to the smallest
  // 64-bit integer. After "--", -p is a target word, and an unknown one.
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
      {{"setup", "copilot"}, header(url) + copilot(url) + kKeyLine},
      {{"setup", "OpenCode"}, header(url) + opencode(url) + kKeyLine},
      {{"setup", "opencode", "-p", "9000"},
       header("http://127.0.0.1:9000/v1") + opencode("http://127.0.0.1:9000/v1") + kKeyLine},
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
    // Built from the case's own words, before the server flags are added, so the trace stays
    // short.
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
  // The table is moved into the handler, which therefore owns its strings and can answer long
  // after probesOf has returned. Targets are compared whole, so a probe with a query string would
  // need an entry of its own.
  return [probes = std::move(probes)](const FakeRequest& r, FakeConnection& c) {
    for (const auto& [target, body] : probes) {
      if (r.target == target) {
        c.Send(HttpResponse(200, body, "application/json"));
        return;
      }
    }
    // Reached only if no entry matched, as a match returns above. The vLLM server below, for one,
    // answers /api/v0/models this way.
    c.Send(HttpResponse(404, "404 page not found\n", "text/plain"));
  };
}

// Starts one fake server of each kind and, case by case, lets the program see only those whose
// address is passed. The window must then show up in all the sections that print limits, which is
// why the whole output is compared.
TEST(CliSetup, SnippetsTellTheWindowOfTheModelThatKestCoderReaches) {
  // The servers are declared before the table because the cases copy their addresses, and they
  // live until the test ends, so each run finds them answering.
  FakeServer llama(probesOf({{"/health", Fixture("llama-health-ok.json")},
                             {"/v1/models", Fixture("llama-models.json")},
                             {"/props", Fixture("llama-props.json")}}));
  FakeServer vllm(probesOf({{"/v1/models", Fixture("vllm-models.json")}}));
  FakeServer lmstudio(probesOf({{"/v1/models", Fixture("lmstudio-models.json")},
                                {"/api/v0/models", Fixture("lmstudio-api-v0-models.json")}}));
  FakeServer ollama(probesOf(
      {{"/api/tags", Fixture("ollama-tags.json")}, {"/api/ps", Fixture("ollama-ps.json")}}));
  // The complete output for the default port, with only the window and the key differing between
  // cases.
  auto sized = [](Window window, bool keyed = false) {
    return everything("http://127.0.0.1:8000", window, keyed);
  };
  // Hides the outer Case within this test: here the command is the same each time, and the servers
  // and the environment vary.
  struct Case {
    std::string name;
    std::vector<std::string> servers;
    // Extra environment for the run, each entry written NAME=value.
    std::vector<std::string> env;
    std::string out;
  };
  // Ollama's 4096 differs from the 32768 of the others, which gives the case with two servers its
  // force: Ollama's flag comes first on the command line, yet 32768 must be printed. For 4096 the
  // derived limits are 1024 for the answer, 3481 for compaction and 3072 for Copilot's input.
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

namespace kest::test {
namespace {

// Where `value` breaks `schema`, or empty: the keywords that Copilot Chat's schema of a Custom
// Endpoint group uses (type, enum, minLength, pattern, required, anyOf of required, properties,
// items), read strictly, so that a property the schema does not document is a fault too.
std::string schemaFault(const json::Value& value, const json::Value& schema,
                        const std::string& at) {
  // A schema without a type gives an empty string here, which lets a value of any type through to
  // the checks below.
  const std::string_view type = schema["type"].asString();
  // A parsed number is held either as its digits or as a double, so both alternatives have to be
  // asked about.
  const bool number = std::holds_alternative<json::Digits>(value.data) ||
                      std::holds_alternative<double>(value.data);
  const bool typed = type.empty() || (type == "string" && value.isString()) ||
                     (type == "boolean" && value.isBool()) ||
                     ((type == "number" || type == "integer") && number) ||
                     (type == "object" && value.isObject()) || (type == "array" && value.isArray());
  // The type is settled before anything else, and the first fault found ends the search. `at` is
  // the path walked so far, so a message reads like "group.models[0].url: not of type string".
  if (!typed) return at + ": not of type " + std::string(type);
  if (schema["enum"].isArray()) {
    bool listed = false;
    for (const auto& e : schema["enum"].asArray())
      listed = listed || e.asString() == value.asString();
    if (!listed) return at + ": not one of the enum";
  }
  // The size is counted in bytes. With a minLength of 1 an empty string is refused, as 1 > 0.
  if (schema["minLength"].asInt() > static_cast<std::int64_t>(value.asString().size())) {
    return at + ": shorter than minLength";
  }
  // regex_search accepts a match anywhere in the string, which is what JSON Schema means by
  // pattern; a schema that wants the whole string anchors it with ^ and $.
  if (schema["pattern"].isString() &&
      !std::regex_search(std::string(value.asString()),
                         std::regex(std::string(schema["pattern"].asString())))) {
    return at + ": does not match " + std::string(schema["pattern"].asString());
  }
  // A member that is present but null counts as missing, for required and for anyOf alike.
  auto has = [&](std::string_view key) { return !value[key].isNull(); };
  for (const auto& key : schema["required"].asArray()) {
    if (!has(key.asString())) return at + ": no " + std::string(key.asString());
  }
  // From each alternative only the list of required keys is read. `all` drops to false at the
  // first missing key, and one alternative with all its keys present is enough.
  if (schema["anyOf"].isArray()) {
    bool met = false;
    for (const auto& alternative : schema["anyOf"].asArray()) {
      bool all = true;
      for (const auto& key : alternative["required"].asArray()) all = all && has(key.asString());
      met = met || all;
    }
    if (!met) return at + ": none of anyOf";
  }
  // Walks the members that the value really has, not those the schema lists, and this is how an
  // undocumented one is noticed. Absent members were dealt with by required and anyOf above.
  if (value.isObject()) {
    for (const auto& [key, member] : value.asObject()) {
      const json::Value& property = schema["properties"][key];
      if (!property.isObject()) return at + "." + key + ": not a documented property";
      // A fault from deeper down is passed up unchanged, as its text already carries the full
      // path.
      if (auto fault = schemaFault(member, property, at + "." + key); !fault.empty()) return fault;
    }
  }
  // One schema, `items`, applies to each element; the index goes into the path so that the message
  // points at the element.
  if (value.isArray()) {
    for (std::size_t i = 0; i < value.asArray().size(); ++i) {
      auto fault =
          schemaFault(value.asArray()[i], schema["items"], at + "[" + std::to_string(i) + "]");
      if (!fault.empty()) return fault;
    }
  }
  return "";
}

// Adds nothing to its base but a name: TEST_F takes the suite's name from the fixture class, and
// dir() comes from RealLlamaTest.
class CliSetupReal : public RealLlamaTest {};

// The window that a real llama-server reports for its slots.
TEST_F(CliSetupReal, SizesEverySnippetForTheServersWindow) {
  // A context of 8192 tokens with a single slot (-np 1) gives that slot the whole of it, so the
  // window to expect equals the -c value. With more slots the context could be shared out among
  // them.
  LlamaServer server(dir(), {"-m", "tiny-random-llama-slow.gguf", "-c", "8192", "-np", "1"});
  // Stops the test here if the server didn't start, with its log in the message; going on would
  // only show a long difference caused by the missing window.
  ASSERT_TRUE(server.ready()) << server.Log();
  test::Run run =
      RunKest(withClosedServers({"setup", "-p", "9000"}, {"--llama-url", server.url()}));
  // From 8192 follow 2048 for the answer, 6963 for compaction, and 6144 for Copilot's input.
  EXPECT_EQ(run.out, everything("http://127.0.0.1:9000", 8192));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.code, 0);
}

// Copilot Chat's file holds a list of provider groups; each names itself and its vendor, the
// rest is the group's configuration as the vendor's schema (declared in the package of Copilot
// Chat, copied to the fixture) describes it.
TEST(CliSetup, TheCopilotEntryMeetsTheSchemaOfTheCustomEndpointProvider) {
  auto schema = json::ParseValue(Fixture("copilot-customendpoint-schema.json"));
  // Must be an ASSERT, because *schema is read further down.
  ASSERT_TRUE(schema);
  FakeServer vllm(probesOf({{"/v1/models", Fixture("vllm-models.json")}}));
  // Two passes, one for each way the limits are made: with no server the fixed 128000 and 16000,
  // with vLLM the 24576 and 8192 split from its window of 32768.
  for (const auto& servers : {std::vector<std::string>{}, {"--vllm-url", vllm.url()}}) {
    test::Run run = RunKest(withClosedServers({"setup", "copilot"}, servers));
    // Reads the snippet back out of the printed text and parses it, so this test would also notice
    // text that is not valid JSON.
    auto file = json::ParseValue(Snippet(run.out, "~/.config/Code/User/chatLanguageModels.json"));
    ASSERT_TRUE(file) << run.out;
    ASSERT_TRUE(file->isArray());
    // The lines below index element 0, so the size is asserted before that.
    ASSERT_EQ(file->asArray().size(), 1u);
    json::Object group = file->asArray()[0].asObject();
    EXPECT_EQ((*file).asArray()[0]["vendor"].asString(), "customendpoint");
    EXPECT_EQ((*file).asArray()[0]["name"].asString(), "KestrelHub Local");
    // Both keys are checked above and then taken out of this copy: the schema describes only the
    // rest of the group, and schemaFault would report them as undocumented properties.
    json::Erase(group, "vendor");
    json::Erase(group, "name");
    EXPECT_EQ(schemaFault(json::Value(group), *schema, "group"), "");
  }
}

}  // namespace
}  // namespace kest::test
