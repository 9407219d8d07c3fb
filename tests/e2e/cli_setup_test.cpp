// The settings that `kest setup` prints, whole, for every target and port form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace kest::test {
namespace {

// Builds the exact text of kest setup from one function per section, then runs the command for a
// table of targets and port forms. A known target gives the header, its section and this closing
// line; no target, or "all", gives every section in a fixed order; an unknown one gives the header
// alone. The sections take a URL ending in /v1, except claude, which takes the origin. Rows differ
// only in standard output, since each must leave standard error empty and exit with 0.
const std::string kKeyLine =
    "💡 Если у шлюза задан ключ (--api-key или KEST_API_KEY), впишите его вместо "
    "quay-house-pin.\n";

// Shows the /v1 address for every target, claude included. The header ends with an empty line of
// its own, which is also the end of the output for an unknown target.
std::string header(const std::string& url) {
  return "\n⚙️  Настройка IDE и окружения для KestrelHub (" + url +
         ")\n\n";
}

// Like the other sections, this one ends with an empty line, so sections can be joined in any
// number without separators. The terminal colour codes are part of the compared text.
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

// Keys stand in alphabetical order at each level. The comparison is of text, not of parsed JSON,
// so a change of order or indentation fails the test.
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

std::string zed(const std::string& url) {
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
         "             \"max_tokens\": 128000,\n"
         "             \"name\": \"kest/coder\"\n"
         "           },\n"
         "           {\n"
         "             \"max_tokens\": 128000,\n"
         "             \"name\": \"kest/reasoning\"\n"
         "           }\n"
         "         ]\n"
         "       }\n"
         "     }\n"
         "   }\n"
         "\n";
}

// Only the heading is styled; the export lines must come out as plain text, with no colour codes
// inside the quotes.
std::string env(const std::string& url) {
  return "📌 \033[1mПеременные окружения терминала (bash/zsh):\033[0m\n"
         "   export OPENAI_BASE_URL=\"" +
         url +
         "\"\n"
         "   export OPENAI_API_KEY=\"quay-house-pin\"\n"
         "\n";
}

// Claude Code is given the gateway's origin: the Anthropic paths bring their own /v1.
std::string claude(const std::string& origin) {
  return "📌 \033[1mClaude Code:\033[0m\n"
         "   В ~/.claude/settings.json:\n"
         "   {\n"
         "     \"env\": {\n"
         "       \"ANTHROPIC_API_KEY\": \"\",\n"
         "       \"ANTHROPIC_AUTH_TOKEN\": \"quay-house-pin\",\n"
         "       \"ANTHROPIC_BASE_URL\": \"" +
         origin +
         "\",\n"
         "       \"ANTHROPIC_MODEL\": \"kest/coder\",\n"
         "       \"ANTHROPIC_SMALL_FAST_MODEL\": \"kest/fast\"\n"
         "     }\n"
         "   }\n"
         "\n";
}

// The two model keys must come before the table heading, because in TOML a key after a heading
// belongs to that table. The provider's value has to match the last part of the heading, "kest".
std::string codex(const std::string& url) {
  return "📌 \033[1mCodex CLI:\033[0m\n"
         "   В ~/.codex/config.toml:\n"
         "   model = \"kest/coder\"\n"
         "   model_provider = \"kest\"\n"
         "\n"
         "   [model_providers.kest]\n"
         "   name = \"KestrelHub Local\"\n"
         "   base_url = \"" +
         url +
         "\"\n"
         "   wire_api = \"responses\"\n"
         "\n";
}

// Holds no error text or exit code, as these are the same for all rows.
struct Case {
  std::vector<std::string> args;
  std::string out;
};

// Targets match in any letter case, so "VSCode" and "CODEX" find their sections. An empty word
// counts as a given target and matches none.
TEST(CliSetup, PrintsTheSectionsOfTheTarget) {
  const std::string origin = "http://127.0.0.1:8000";
  const std::string url = origin + "/v1";
  // The order of the sections is part of the expectation, and the key line comes once at the end,
  // not after each section.
  const std::string all = header(url) + cursor(url) + vscode(url) + zed(url) + env(url) +
                          claude(origin) + codex(url) + kKeyLine;
  // The port is read as an integer and printed in decimal, with no range check: 0 and -42 go into
  // the URL as they are. A repeated flag is overridden by the later one, so "--port=0x1F40" (8000)
  // followed by "--port 7" gives 7. The word after -p is its value even when it begins with a
  // dash.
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
    test::Run run = RunKest(c.args);
    EXPECT_EQ(run.out, c.out);
    // Holds for unknown targets too: they are not treated as errors.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.code, 0);
  }
}

}  // namespace
}  // namespace kest::test
