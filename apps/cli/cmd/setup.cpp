// kest setup: prints settings for IDE assistants and the shell, pointing at the gateway.
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aliases/aliases.h"
#include "cmd/commands.h"
#include "json/json.h"
#include "text/text.h"

namespace kest::cmd {

namespace {

std::int64_t port;

// Clients insist on a key. The gateway checks only its own, once one is set (--api-key or
// KEST_API_KEY); the placeholder stands for it.
constexpr char kPlaceholderKey[] = "quay-house-pin";
// Under the snippets: the placeholder stands for the gateway's own key once it has one.
constexpr char kGatewayKeyLine[] =
    "💡 Если у шлюза задан ключ (--api-key или KEST_API_KEY), впишите его вместо "
    "quay-house-pin.\n";
constexpr std::int64_t kZedContextTokens = 128000;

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
json::Value zedModel(std::string_view name) {
  return json::Sorted({{"name", name}, {"max_tokens", kZedContextTokens}});
}

std::string zedSection(const std::string& url) {
  json::Value openai =
      json::Sorted({{"api_url", url},
                    {"available_models", json::Array{zedModel(aliases::kCoder.name),
                                                     zedModel(aliases::kReasoning.name)}}});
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
// snippet empties it.
std::string claudeSection(const std::string& origin) {
  json::Value env = json::Sorted({{"ANTHROPIC_BASE_URL", origin},
                                  {"ANTHROPIC_AUTH_TOKEN", kPlaceholderKey},
                                  {"ANTHROPIC_API_KEY", ""},
                                  {"ANTHROPIC_MODEL", aliases::kCoder.name},
                                  {"ANTHROPIC_SMALL_FAST_MODEL", aliases::kFast.name}});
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

// The top keys pick the provider, which the table then defines; codex wants the /v1 URL.
std::string codexSection(const std::string& url) {
  return std::string("📌 \033[1mCodex CLI:\033[0m\n") + "   В ~/.codex/config.toml:\n" +
         tomlLine("model", aliases::kCoder.name) + tomlLine("model_provider", "kest") + "\n" +
         "   [model_providers.kest]\n" + tomlLine("name", "KestrelHub Local") +
         tomlLine("base_url", url) + tomlLine("wire_api", "responses") + "\n";
}

int runSetup(const std::vector<std::string>& args) {
  const std::string target = args.empty() ? "all" : text::ToLower(args[0]);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string url = origin + "/v1";
  const std::string header =
      "\n⚙️  Настройка IDE и окружения для KestrelHub (" + url + ")\n\n";
  std::string out = header;
  auto wanted = [&](const char* section) { return target == section || target == "all"; };
  if (wanted("cursor")) out += cursorSection(url);
  if (wanted("vscode")) out += vscodeSection(url);
  if (wanted("zed")) out += zedSection(url);
  if (wanted("env")) out += envSection(url);
  if (wanted("claude")) out += claudeSection(origin);
  if (wanted("codex")) out += codexSection(url);
  if (out.size() > header.size()) out += kGatewayKeyLine;
  std::cout << out;
  return 0;
}

}  // namespace

void addSetupCommand(cli::Command& root) {
  auto command =
      std::make_unique<cli::Command>("setup [cursor|vscode|zed|env|claude|codex|all]",
                                     "Вывести готовые настройки для вашей IDE и терминала");
  command->maxArgs = 1;
  command->validArgs = {"cursor", "vscode", "zed", "env", "claude", "codex", "all"};
  command->IntFlag(&port, "port", "p", 8000, "Порт шлюза для генерации конфигов");
  command->action = runSetup;
  root.Add(std::move(command));
}

}  // namespace kest::cmd
