// kest setup: prints settings for IDE assistants and the shell, pointing at the gateway, sized
// for the local model that the gateway's default path reaches first.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aliases/aliases.h"
#include "cmd/commands.h"
#include "detector/detector.h"
#include "json/json.h"
#include "server/routing.h"
#include "text/text.h"

namespace kest::cmd {

namespace {

std::int64_t port;
detector::Addresses servers;  // the URLs given for each kind; none: its defaults

// The context window of the local model, where its server reports one: what the snippets size
// an assistant's history and answers by.
using Window = std::optional<std::int64_t>;

// Clients insist on a key. The gateway checks only its own, once one is set (--api-key or
// KEST_API_KEY); the placeholder stands for it.
constexpr char kPlaceholderKey[] = "quay-house-pin";
// Under the snippets: the placeholder stands for the gateway's own key once it has one.
constexpr char kGatewayKeyLine[] =
    "💡 Если у шлюза задан ключ (--api-key или KEST_API_KEY), впишите его вместо "
    "quay-house-pin.\n";
constexpr std::int64_t kZedContextTokens = 128000;
// Claude Code's own limit of an answer; a small window gets a quarter of itself.
constexpr std::int64_t kClaudeOutputTokens = 32000;
// Codex compacts its history at this share of the window, leaving room for the next answer.
constexpr std::int64_t kCodexCompactPercent = 85;
// Copilot's Custom Endpoint without a known window: a common model's input and answer limits.
constexpr std::int64_t kCopilotInputTokens = 128000;
constexpr std::int64_t kCopilotOutputTokens = 16000;

// The longest answer Claude Code (and opencode, told the same) may ask for: its own default,
// or a quarter of a smaller window, so the history keeps the rest.
std::int64_t claudeOutputTokens(std::int64_t window) {
  return std::min(kClaudeOutputTokens, window / 4);
}

// The window of the model that kest/coder reaches first, as the gateway's default path takes
// it: the first of its servers that was found, and there the model it is told (a llama.cpp
// server's own; another kind's first model online, else its first).
Window coderWindow(const detector::Models& found) {
  const server::TableSettings settings{{}, servers[detector::Kind::LlamaCpp], {}};
  auto table =
      std::make_shared<const server::RoutingTable>(server::routingTable(settings, found, nullptr));
  for (const server::Step& step : server::planFor(table, aliases::kCoder.name, {}).steps) {
    const server::LocalServer& s = table->servers[step.server];
    for (const detector::DetectedLocalModel& m : found) {
      if (m.Provider == s.provider && m.BaseURL == s.base && m.Name == s.firstModel) {
        return m.ContextLength;
      }
    }
  }
  return std::nullopt;
}

// The snippet stands indented by three blanks under its heading, followed by an empty line.
std::string jsonSnippet(const json::Value& value) {
  return "   " + json::WriteIndented(value, "   ") + "\n\n";
}

std::string cursorSection(const std::string& url) {
  return std::string("📌 \033[1mCursor IDE:\033[0m\n") +
         "   Settings -> Models -> OpenAI API Key:\n" + "   1. Base URL: \033[32m" + url +
         "\033[0m\n" + "   2. API Key:  \033[32m" + kPlaceholderKey + "\033[0m (любой текст)\n" +
         "   3. Model:    \033[36m" + std::string(aliases::kCoder.name) +
         "\033[0m или имя локальной модели\n\n";
}

std::string vscodeSection(const std::string& url) {
  json::Value model = json::Sorted({{"title", "KestrelHub Local"},
                                    {"provider", "openai"},
                                    {"model", aliases::kCoder.name},
                                    {"apiBase", url},
                                    {"apiKey", kPlaceholderKey}});
  json::Value config = json::Sorted({{"models", json::Array{model}}});
  return std::string("📌 \033[1mVS Code (Continue / Cline / Roo Code):\033[0m\n") +
         "   В ~/.continue/config.json:\n" + jsonSnippet(config);
}

// Zed reads each model as an object with its name and context size, not as a bare name.
json::Value zedModel(std::string_view name, Window window) {
  return json::Sorted({{"name", name}, {"max_tokens", window.value_or(kZedContextTokens)}});
}

std::string zedSection(const std::string& url, Window window) {
  json::Value openai =
      json::Sorted({{"api_url", url},
                    {"available_models", json::Array{zedModel(aliases::kCoder.name, window),
                                                     zedModel(aliases::kReasoning.name, window)}}});
  json::Value settings = json::Sorted({{"language_models", json::Sorted({{"openai", openai}})}});
  return std::string("📌 \033[1mZed Editor:\033[0m\n") + "   В ~/.config/zed/settings.json:\n" +
         jsonSnippet(settings);
}

std::string envSection(const std::string& url) {
  return std::string("📌 \033[1mПеременные окружения терминала (bash/zsh):\033[0m\n") +
         "   export OPENAI_BASE_URL=\"" + url + "\"\n" + "   export OPENAI_API_KEY=\"" +
         kPlaceholderKey + "\"\n\n";
}

// Claude Code speaks the Anthropic API, whose paths carry their own /v1, so it gets the bare
// origin of the gateway. It prefers ANTHROPIC_API_KEY over the token when that is set, so the
// snippet empties it. It names its models by tier, older releases by the small fast one. Left
// to itself it puts a line that changes with every request at the top of its system prompt,
// which defeats the local server's prompt cache; and it takes a model it does not know for one
// of a million tokens, so a smaller window is told, or it never compacts its history.
std::string claudeSection(const std::string& origin, Window window) {
  json::Object vars = {{"ANTHROPIC_BASE_URL", origin},
                       {"ANTHROPIC_AUTH_TOKEN", kPlaceholderKey},
                       {"ANTHROPIC_API_KEY", ""},
                       {"ANTHROPIC_MODEL", aliases::kCoder.name},
                       {"ANTHROPIC_DEFAULT_SONNET_MODEL", aliases::kCoder.name},
                       {"ANTHROPIC_DEFAULT_OPUS_MODEL", aliases::kReasoning.name},
                       {"ANTHROPIC_DEFAULT_HAIKU_MODEL", aliases::kFast.name},
                       {"ANTHROPIC_SMALL_FAST_MODEL", aliases::kFast.name},
                       {"CLAUDE_CODE_ATTRIBUTION_HEADER", "0"}};
  if (window) {
    vars.emplace_back("CLAUDE_CODE_MAX_CONTEXT_TOKENS", std::to_string(*window));
    vars.emplace_back("CLAUDE_CODE_MAX_OUTPUT_TOKENS", std::to_string(claudeOutputTokens(*window)));
  }
  json::Value env = json::Sorted(std::move(vars));
  json::Value settings = json::Sorted({{"env", env}});
  return std::string("📌 \033[1mClaude Code:\033[0m\n") + "   В ~/.claude/settings.json:\n" +
         jsonSnippet(settings);
}

// A TOML basic string. The port text goes into the URL verbatim, so quotes and backslashes are
// escaped even though a number never holds them.
std::string tomlString(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One `key = "value"` line, indented like the JSON snippets.
std::string tomlLine(std::string_view key, std::string_view value) {
  return "   " + std::string(key) + " = " + tomlString(value) + "\n";
}

// One `key = number` line.
std::string tomlLine(std::string_view key, std::int64_t value) {
  return "   " + std::string(key) + " = " + std::to_string(value) + "\n";
}

// The top keys pick the provider, which the table then defines; codex wants the /v1 URL. A model
// it does not know it takes for one of 272k tokens, so a smaller window is told, with the point at
// which it compacts its history. With a gateway key where setup runs, Codex is told to send the
// variable's value; the key itself is never printed.
std::string codexSection(const std::string& url, Window window, bool keyed) {
  std::string out = std::string("📌 \033[1mCodex CLI:\033[0m\n") + "   В ~/.codex/config.toml:\n" +
                    tomlLine("model", aliases::kCoder.name) + tomlLine("model_provider", "kest");
  if (window) {
    out += tomlLine("model_context_window", *window);
    out += tomlLine("model_auto_compact_token_limit", *window * kCodexCompactPercent / 100);
  }
  out += "\n   [model_providers.kest]\n" + tomlLine("name", "KestrelHub Local") +
         tomlLine("base_url", url) + tomlLine("wire_api", "responses");
  if (keyed) out += tomlLine("env_key", "KEST_API_KEY");
  return out + "\n";
}

// VS Code's own assistant takes any endpoint through its Custom Endpoint provider; each model
// names the full URL of its route. Copilot sizes what it sends by the input limit, so the answer's
// share is taken off the window.
std::string copilotSection(const std::string& url, Window window) {
  const std::int64_t output =
      window ? std::min(kCopilotOutputTokens, *window / 4) : kCopilotOutputTokens;
  const std::int64_t input = window ? *window - output : kCopilotInputTokens;
  json::Value model = json::Sorted({{"id", aliases::kCoder.name},
                                    {"name", aliases::kCoder.name},
                                    {"url", url + "/chat/completions"},
                                    {"toolCalling", true},
                                    {"vision", false},
                                    {"maxInputTokens", input},
                                    {"maxOutputTokens", output}});
  json::Value provider = json::Sorted({{"name", "KestrelHub Local"},
                                       {"vendor", "customendpoint"},
                                       {"apiType", "chat-completions"},
                                       {"apiKey", kPlaceholderKey},
                                       {"models", json::Array{model}}});
  return std::string("📌 \033[1mVS Code (Copilot Chat, Custom Endpoint):\033[0m\n") +
         "   В ~/.config/Code/User/chatLanguageModels.json:\n" + jsonSnippet(json::Array{provider});
}

// opencode reaches an OpenAI-compatible server through the AI SDK's package for it; a model
// without limits it never compacts for, so a known window is told with the answer's share.
json::Value opencodeModel(std::string_view name, Window window) {
  json::Object model = {{"name", name}};
  if (window) {
    model.emplace_back(
        "limit", json::Sorted({{"context", *window}, {"output", claudeOutputTokens(*window)}}));
  }
  return json::Sorted(std::move(model));
}

std::string opencodeSection(const std::string& url, Window window) {
  const std::string coder(aliases::kCoder.name), fast(aliases::kFast.name);
  json::Value provider =
      json::Sorted({{"npm", "@ai-sdk/openai-compatible"},
                    {"name", "KestrelHub Local"},
                    {"options", json::Sorted({{"baseURL", url}, {"apiKey", kPlaceholderKey}})},
                    {"models", json::Sorted({{coder, opencodeModel(coder, window)},
                                             {fast, opencodeModel(fast, window)}})}});
  json::Value config = json::Sorted({{"$schema", "https://opencode.ai/config.json"},
                                     {"provider", json::Sorted({{"kest", provider}})},
                                     {"model", "kest/" + coder},
                                     {"small_model", "kest/" + fast}});
  return std::string("📌 \033[1mopencode:\033[0m\n") + "   В ~/.config/opencode/opencode.json:\n" +
         jsonSnippet(config);
}

int runSetup(const std::vector<std::string>& args) {
  const std::string target = args.empty() ? "all" : text::ToLower(args[0]);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string url = origin + "/v1";
  const std::string header =
      "\n⚙️  Настройка IDE и окружения для KestrelHub (" + url + ")\n\n";
  // Nothing is said while the servers are asked, as nothing is of what they answered.
  const Window window = coderWindow(detector::DetectAll(servers, std::chrono::milliseconds(0)));
  const bool keyed = !text::Env("KEST_API_KEY").empty();
  std::string out = header;
  auto wanted = [&](const char* section) { return target == section || target == "all"; };
  if (wanted("cursor")) out += cursorSection(url);
  if (wanted("vscode")) out += vscodeSection(url);
  if (wanted("zed")) out += zedSection(url, window);
  if (wanted("env")) out += envSection(url);
  if (wanted("claude")) out += claudeSection(origin, window);
  if (wanted("codex")) out += codexSection(url, window, keyed);
  if (wanted("copilot")) out += copilotSection(url, window);
  if (wanted("opencode")) out += opencodeSection(url, window);
  if (out.size() > header.size()) out += kGatewayKeyLine;
  std::cout << out;
  return 0;
}

}  // namespace

void addSetupCommand(cli::Command& root) {
  auto command = std::make_unique<cli::Command>(
      "setup [cursor|vscode|zed|env|claude|codex|copilot|opencode|all]",
      "Вывести готовые настройки для вашей IDE и терминала");
  command->maxArgs = 1;
  command->validArgs = {"cursor", "vscode",  "zed",      "env", "claude",
                        "codex",  "copilot", "opencode", "all"};
  command->IntFlag(&port, "port", "p", 8000, "Порт шлюза для генерации конфигов");
  addServerURLFlags(*command, servers);
  command->action = needsHTTP(runSetup, [] { return detector::AskedURLs(servers); });
  root.Add(std::move(command));
}

}  // namespace kest::cmd
