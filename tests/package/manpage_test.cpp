// The manual page: written from the command tree, read by roff as meant, and in agreement with
// what --help prints.
#include "manpage/manpage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace kest::test {
namespace {

namespace fs = std::filesystem;

const fs::path kManPage = fs::path(KEST_BUILD_DIR) / "apps/cli/kest.1";

TEST(ManPage, EscapesWhatRoffWouldMisread) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"--llama-url", "\\-\\-llama\\-url"},  // a plain "-" may be set as a hyphen
      {"C:\\dir", "C:\\edir"},
      {"`x'", "\\(gax\\(aq"},  // set as curly quotes otherwise
      {"Порт шлюза", "Порт шлюза"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(manpage::Escape(c.in), c.want);
  }
}

// A small tree with what the page must handle: a dot after a line break, an alias, a
// quote in a default, defaults that help leaves out (empty text, 0, off), a command that only
// groups others, and a hidden one.
struct Tree {
  Tree() {
    root->longHelp = "App does things.\n.dotfiles are left alone.\n\nSecond paragraph.";
    auto run = std::make_unique<cli::Command>("run [target]", "Run it");
    run->aliases = {"go"};
    run->TextFlag(&text, "text", "t", "say \"hi\"", "Text - to print");
    run->TextFlag(&empty, "empty", "", "", "Empty by default");
    run->IntFlag(&count, "count", "", 0, "Count");
    run->IntFlag(&port, "port", "p", 8000, "Port");
    run->SwitchFlag(&loud, "loud", "", "Loud");
    run->action = [](const std::vector<std::string>&) { return 0; };
    root->Add(std::move(run));
    auto group = std::make_unique<cli::Command>("group", "Groups others");
    auto leaf = std::make_unique<cli::Command>("leaf", "A leaf");
    leaf->action = [](const std::vector<std::string>&) { return 0; };
    group->Add(std::move(leaf));
    root->Add(std::move(group));
    auto secret = std::make_unique<cli::Command>("secret", "Hidden");
    secret->hidden = true;
    secret->action = [](const std::vector<std::string>&) { return 0; };
    root->Add(std::move(secret));
  }
  std::unique_ptr<cli::Command> root = std::make_unique<cli::Command>("app", "App — short");
  std::string text, empty;
  std::int64_t count = 0, port = 0;
  bool loud = false;
};

manpage::Page fixturePage() {
  return {"2024-05-01",
          "app 1.0",
          "User Commands",
          {{"NOTES", {"Run `app run -t x` once.", "A lone ` stays."}, {{"APP_KEY", "A `key`."}}}}};
}

TEST(ManPage, WritesEveryListedCommandWithItsFlagsAndDefaults) {
  Tree tree;
  EXPECT_EQ(manpage::Render(*tree.root, fixturePage()),
            ".\\\" -*- coding: UTF-8 -*-\n"
            ".\\\" Written from the command tree at build time: change the commands, not this "
            "file.\n"
            ".TH \"APP\" 1 \"2024-05-01\" \"app 1.0\" \"User Commands\"\n"
            ".SH \"ИМЯ\"\n"
            "app \\- App — short\n"
            ".SH \"СИНТАКСИС\"\n"
            "\\fBapp\\fR [command]\n"
            ".br\n"
            "\\fBapp group leaf\\fR [flags]\n"
            ".br\n"
            "\\fBapp run\\fR [target] [flags]\n"
            ".SH \"ОПИСАНИЕ\"\n"
            "App does things. .dotfiles are left alone.\n"
            ".PP\n"
            "Second paragraph.\n"
            ".TP\n"
            "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"
            "help for app\n"
            ".SH \"КОМАНДЫ\"\n"
            ".SS \"app group [command]\"\n"
            "Groups others\n"
            ".TP\n"
            "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"
            "help for group\n"
            ".SS \"app group leaf [flags]\"\n"
            "A leaf\n"
            ".TP\n"
            "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"
            "help for leaf\n"
            ".SS \"app run [target] [flags]\"\n"
            "Run it\n"
            ".PP\n"
            "Псевдонимы: \\fBrun\\fR, \\fBgo\\fR.\n"
            ".TP\n"
            "\\fB\\-\\-count\\fR \\fIint\\fR\n"
            "Count\n"
            ".TP\n"
            "\\fB\\-\\-empty\\fR \\fIstring\\fR\n"
            "Empty by default\n"
            ".TP\n"
            "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"
            "help for run\n"
            ".TP\n"
            "\\fB\\-\\-loud\\fR\n"
            "Loud\n"
            ".TP\n"
            "\\fB\\-p\\fR, \\fB\\-\\-port\\fR \\fIint\\fR\n"
            "Port (по умолчанию 8000)\n"
            ".TP\n"
            "\\fB\\-t\\fR, \\fB\\-\\-text\\fR \\fIstring\\fR\n"
            "Text \\- to print (по умолчанию \"say \\e\"hi\\e\"\")\n"
            ".SH \"NOTES\"\n"
            "Run \\fBapp run \\-t x\\fR once.\n"
            ".PP\n"
            "A lone \\(ga stays.\n"
            ".TP\n"
            "\\fBAPP_KEY\\fR\n"
            "A \\fBkey\\fR.\n");
  // The help switches were defined for the page only.
  for (const auto& command : tree.root->Commands()) {
    SCOPED_TRACE(command->Name());
    EXPECT_EQ(command->FindFlag("help"), nullptr);
  }
}

// Long texts are broken at blanks, and a piece that then begins a line with a dot, which roff
// would take for a request, is guarded.
TEST(ManPage, LongTextsAreBrokenAtBlanksAndGuarded) {
  Tree tree;
  tree.root->longHelp = std::string(78, 'a') + " .dot and more";
  std::string page = manpage::Render(*tree.root, fixturePage());
  EXPECT_NE(page.find("\n" + std::string(78, 'a') + "\n\\&.dot and more\n"), std::string::npos)
      << page;
}

std::string writeTemporary(const std::string& text) {
  std::string path =
      (fs::temp_directory_path() / ("kest-manpage-" + std::to_string(::getpid()) + ".1")).string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// groff as man runs it (preconv for the UTF-8 text, the terminal device, every warning on) and
// mandoc's linter. mandoc's style notes are left out: it counts a Cyrillic letter as its
// eight-byte escape and so finds every Russian line too long.
TEST(ManPage, RoffReadsBothPagesWithoutAWarning) {
  Tree tree;
  const std::string fixture = writeTemporary(manpage::Render(*tree.root, fixturePage()));
  for (const std::string& page : {kManPage.string(), fixture}) {
    SCOPED_TRACE(page);
    test::Run groff = RunProgram("groff", {"-k", "-ww", "-z", "-man", "-Tutf8", page});
    EXPECT_EQ(groff.err, "");
    EXPECT_EQ(groff.code, 0);
    test::Run mandoc = RunProgram("mandoc", {"-T", "lint", "-W", "warning", page});
    EXPECT_EQ(mandoc.out + mandoc.err, "");
    EXPECT_EQ(mandoc.code, 0);
  }
  fs::remove(fixture);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trim(const std::string& s) {
  std::size_t begin = s.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(' ') - begin + 1);
}

// The lines of the section `title` ("Usage:", "Flags:", ...) of a help text.
std::vector<std::string> helpSection(const std::string& help, const std::string& title) {
  std::vector<std::string> lines = linesOf(help), out;
  auto at = std::find(lines.begin(), lines.end(), title);
  for (auto it = at == lines.end() ? at : at + 1; it != lines.end() && !it->empty(); ++it) {
    out.push_back(*it);
  }
  return out;
}

// Each command that help lists, each of its usage lines, aliases and flags as help shows them,
// is on the page that man shows (set wide, so that no text is broken).
TEST(ManPage, ShowsWhatHelpShows) {
  test::Run man = RunProgram("man", {"-l", kManPage.string()},
                             {"LC_ALL=C.UTF-8", "MANWIDTH=1000", "MANPAGER=cat", "PAGER=cat"});
  ASSERT_EQ(man.err, "");
  ASSERT_EQ(man.code, 0);
  std::set<std::string> shown;
  for (const std::string& line : linesOf(man.out)) shown.insert(trim(line));

  std::vector<std::vector<std::string>> paths = {{}};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::vector<std::string> args = paths[i];
    args.push_back("--help");
    test::Run help = RunKest(args);
    ASSERT_EQ(help.code, 0);
    SCOPED_TRACE(help.out);
    // The text at the top: its first paragraph, as one line.
    std::string top;
    for (const std::string& line : linesOf(help.out)) {
      if (line.empty()) break;
      top += (top.empty() ? "" : " ") + line;
    }
    EXPECT_TRUE(shown.count(top)) << top;
    for (const std::string& usage : helpSection(help.out, "Usage:")) {
      EXPECT_TRUE(shown.count(trim(usage))) << usage;
    }
    for (const std::string& aliases : helpSection(help.out, "Aliases:")) {
      EXPECT_TRUE(shown.count("Псевдонимы: " + trim(aliases) + ".")) << aliases;
    }
    for (const std::string& flag : helpSection(help.out, "Flags:")) {
      std::size_t gap = flag.find("   ", flag.find_first_not_of(' '));
      std::string head = trim(flag.substr(0, gap));
      std::string text = trim(flag.substr(gap));
      if (std::size_t d = text.rfind(" (default "); d != std::string::npos) {
        text = text.substr(0, d) + " (по умолчанию " + text.substr(d + 10);
      }
      EXPECT_TRUE(shown.count(head)) << head;
      EXPECT_TRUE(shown.count(text)) << text;
    }
    for (const std::string& command : helpSection(help.out, "Available Commands:")) {
      std::vector<std::string> child = paths[i];
      child.push_back(trim(command).substr(0, trim(command).find(' ')));
      paths.push_back(child);
    }
  }
  EXPECT_EQ(paths.size(), 12u);  // the root, its seven commands and the four shells
}

}  // namespace
}  // namespace kest::test
