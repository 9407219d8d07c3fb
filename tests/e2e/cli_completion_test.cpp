// Completion scripts complete for real: each shell sources the script kest prints and asks it
// for candidates, which the script gets by calling kest back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace kest::test {
namespace {

namespace fs = std::filesystem;

// A directory with `kest` linked to the built binary, for scripts that call kest by name.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kest-completion-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::remove(dir_ / "kest");
    fs::create_symlink(KestBinary(), dir_ / "kest");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + dir_.string() + ":" + (path ? path : "/usr/bin:/bin"),
            "HOME=" + dir_.string()};
  }

  std::string script(const std::string& shell, bool descriptions = true) {
    std::vector<std::string> args = {"completion", shell};
    if (!descriptions) args.push_back("--no-descriptions");
    test::Run run = RunKest(args);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.code, 0);
    std::string file = (dir_ / ("script." + shell)).string();
    std::ofstream(file) << run.out;
    return file;
  }

  fs::path dir_;
};

TEST_F(CompletionTest, BashCompletesCommandsFlagsAndSetupTargets) {
  std::string file = script("bash");
  struct Case {
    std::string words;  // COMP_WORDS; the last one is under the cursor
    std::string want;   // COMPREPLY, one per line
  };
  const std::vector<Case> cases = {
      {"kest se", "serve\nsetup\n"},
      {"kest ''", "completion\nconnect\nhelp\nscan\nserve\nsetup\nversion\n"},
      {"kest serve --",
       "--api-key\n--help\n--host\n--llama-url\n--lmstudio-url\n--max-body-mb\n--model\n"
       "--ollama-url\n--port\n--threads\n--vllm-url\n"},
      {"kest proxy --l", "--llama-url\n--lmstudio-url\n"},
      {"kest --port 9000 serve --h", "--help\n--host\n"},
      {"kest setup ''", "cursor\nvscode\nzed\nenv\nclaude\ncodex\ncopilot\nopencode\nall\n"},
      {"kest setup c", "cursor\nclaude\ncodex\ncopilot\n"},
      {"kest setup -p 9000 z", "zed\n"},
      {"kest setup zed ''", ""},     // setup takes one target only
      {"kest serve --port ''", ""},  // a flag's value has no candidates
      {"kest completion f", "fish\n"},
      {"kest nosuch ''", ""},
      // help takes a path of commands, completed one level at a time
      {"kest help ''", "completion\nconnect\nhelp\nscan\nserve\nsetup\nversion\n"},
      {"kest help se", "serve\nsetup\n"},
      {"kest help completion ''", "bash\nfish\npowershell\nzsh\n"},
      {"kest help setup ''", ""},  // a topic, not setup's targets
      {"kest help nosuch ''", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    std::string program = "source " + file + "\nCOMP_WORDS=(" + c.words +
                          ")\nCOMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n__kest_complete\n"
                          "printf '%s\\n' \"${COMPREPLY[@]}\" | sed '/^$/d'\n";
    test::Run run = RunProgram("bash", {"--norc", "--noprofile", "-c", program}, env());
    EXPECT_EQ(run.out, c.want);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.code, 0);
  }
}

TEST_F(CompletionTest, FishCompletesWithDescriptions) {
  std::string file = script("fish");
  test::Run run = RunProgram(
      "fish", {"--no-config", "-c", "source " + file + "; complete -C 'kest se'"}, env());
  EXPECT_EQ(run.out,
            "serve\tЗапустить локальный OpenAI-совместимый шлюз с каскадом\n"
            "setup\tВывести готовые настройки для вашей IDE и терминала\n");
  EXPECT_EQ(run.code, 0);

  file = script("fish", false);
  run = RunProgram("fish", {"--no-config", "-c", "source " + file + "; complete -C 'kest setup '"},
                   env());
  EXPECT_EQ(run.out, "all\nclaude\ncodex\ncopilot\ncursor\nenv\nopencode\nvscode\nzed\n");
  EXPECT_EQ(run.code, 0);
}

TEST_F(CompletionTest, ZshAndFishScriptsParse) {
  for (const char* shell : {"zsh", "fish"}) {
    SCOPED_TRACE(shell);
    for (bool descriptions : {true, false}) {
      test::Run run = RunProgram(shell, {"-n", script(shell, descriptions)}, env());
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.code, 0);
    }
  }
}

TEST_F(CompletionTest, EveryShellGetsAScriptThatCallsKestBack) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    test::Run run = RunKest({"completion", shell});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("kest __complete"), std::string::npos);
  }
}

// The hidden command is reachable by name but listed nowhere.
TEST_F(CompletionTest, TheCallbackCommandAnswersAndStaysHidden) {
  test::Run run = RunKest({"__complete", "serve", "--p"});
  EXPECT_EQ(run.out, "--port\tПорт шлюза\n");
  EXPECT_EQ(run.code, 0);
  run = RunKest({"__completeNoDesc", "serve", "-"});
  EXPECT_EQ(run.out,
            "--api-key\n--help\n-h\n--host\n--llama-url\n--lmstudio-url\n--max-body-mb\n--model\n"
            "--ollama-url\n--port\n-p\n--threads\n--vllm-url\n");
}

}  // namespace
}  // namespace kest::test
