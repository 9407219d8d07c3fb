// The coding assistants themselves, from npm, run as their users run them: each is given only
// the file that `kest setup` printed for it and talks through `kest serve` to the real
// llama-server. That server answers every request "hi" with a normal end of turn (a grammar), so
// a turn can end as it would on a real model.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/real_llama.h"
#include "support/llama_server.h"
#include "support/process.h"
#include "support/snippet.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kAssistants = KEST_ASSISTANTS_DIR;

// A folder for one assistant's home and work, gone afterwards.
class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/kest-home-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    fs::create_directories(path_ / "work");
  }
  ~Home() { fs::remove_all(path_); }
  // Writes `text` to `relative` under the home, folders and all.
  void Write(const std::string& relative, const std::string& text) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << text;
  }
  std::string env() const { return "HOME=" + path_.string(); }
  std::string work() const { return (path_ / "work").string(); }

 private:
  fs::path path_;
};

class Assistants : public RealLlamaTest {
 protected:
  void SetUp() override {
    RealLlamaTest::SetUp();
    if (IsSkipped()) return;
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    for (const char* tool : {"claude", "codex", "opencode"}) {
      if (!fs::exists(kAssistants / "node_modules" / ".bin" / tool)) {
        GTEST_SKIP() << "run: npm ci --prefix " << kAssistants.string();
      }
    }
    // Claude Code's first request alone is about 12k tokens; the slow model's slots hold 16k.
    server_ = std::make_unique<LlamaServer>(
        dir(), std::vector<std::string>{"-m", "tiny-random-llama-slow.gguf", "-c", "32768", "-np",
                                        "1", "--grammar", "root ::= \"hi\""});
    ASSERT_TRUE(server_->ready()) << server_->Log();
  }

  // The other kinds at a closed address: nothing of this machine's takes part.
  std::vector<std::string> servers() const {
    const std::string closed = ClosedURL();
    return {"--llama-url",    server_->url(), "--ollama-url", closed,
            "--lmstudio-url", closed,         "--vllm-url",   closed};
  }

  // `kest serve` on a free port, once it listens.
  std::unique_ptr<KestProcess> serve(int port, const std::vector<std::string>& env = {}) const {
    std::vector<std::string> args = {"serve", "--port", std::to_string(port)};
    for (const auto& s : servers()) args.push_back(s);
    auto gateway = std::make_unique<KestProcess>(args, env);
    EXPECT_TRUE(WaitListening(port)) << gateway->Out() << gateway->Err();
    return gateway;
  }

  // The file that `kest setup target` prints under the heading naming `file`.
  std::string printed(const std::string& target, int port, const std::string& file,
                      const std::vector<std::string>& env = {}) const {
    std::vector<std::string> args = {"setup", target, "--port", std::to_string(port)};
    for (const auto& s : servers()) args.push_back(s);
    test::Run run = RunKest(args, env);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string snippet = Snippet(run.out, file);
    EXPECT_NE(snippet, "") << run.out;
    return snippet;
  }

  // An assistant's command in `home`'s work folder, its home there too.
  static test::Run run(const Home& home, const std::string& tool, std::vector<std::string> args,
                       std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", home.work(),
                               (kAssistants / "node_modules" / ".bin" / tool).string()});
    env.push_back(home.env());
    return RunProgram("/bin/sh", args, env, 180s);
  }

  // One `codex exec` turn, `env` given to the gateway, to setup and to Codex alike.
  void codexTurn(const std::vector<std::string>& env) const {
    const int port = FreePort();
    auto gateway = serve(port, env);
    Home home;
    home.Write(".codex/config.toml", printed("codex", port, "~/.codex/config.toml", env));

    test::Run turn = run(home, "codex", {"exec", "--skip-git-repo-check", "say hi"}, env);
    EXPECT_EQ(turn.code, 0) << turn.out << turn.err;
    EXPECT_EQ(turn.out, "hi\n") << turn.err;
    EXPECT_NE(gateway->Out().find("[ROUTE 0₽] local/llama.cpp -> kest/coder"), std::string::npos)
        << gateway->Out();
  }

  std::unique_ptr<LlamaServer> server_;
};

// Told the window, Claude Code no longer takes the model for one of a million tokens, and a
// second turn continues the first.
TEST_F(Assistants, ClaudeCodeRunsTwoTurnsWithTheSettingsPrinted) {
  const int port = FreePort();
  auto gateway = serve(port);
  Home home;
  home.Write(".claude/settings.json", printed("claude", port, "~/.claude/settings.json"));

  for (const auto& args : {std::vector<std::string>{"-p", "say hi"},
                           std::vector<std::string>{"-p", "--continue", "again"}}) {
    test::Run turn = run(home, "claude", args);
    EXPECT_EQ(turn.code, 0) << turn.out << turn.err;
    EXPECT_EQ(turn.out, "hi\n") << turn.err;
    EXPECT_EQ(turn.err.find("assumes a context window"), std::string::npos) << turn.err;
  }
  EXPECT_NE(gateway->Out().find("[ROUTE 0₽] local/llama.cpp -> kest/coder"), std::string::npos)
      << gateway->Out();
}

// Codex reads only config.toml; with a gateway key where setup runs, the block names the variable
// that holds it, and Codex sends its value.
TEST_F(Assistants, CodexExecRunsATurnWithTheSettingsPrinted) { codexTurn({}); }

TEST_F(Assistants, CodexExecRunsATurnWithAGatewayKeyOnBothSides) {
  codexTurn({"KEST_API_KEY=codex-test-key"});
}

// opencode reads the file as printed, lists the provider's models, and runs a turn on it.
TEST_F(Assistants, OpencodeLoadsTheFileAndRunsATurn) {
  const int port = FreePort();
  auto gateway = serve(port);
  Home home;
  home.Write(".config/opencode/opencode.json",
             printed("opencode", port, "~/.config/opencode/opencode.json"));

  test::Run models = run(home, "opencode", {"models", "kest"});
  EXPECT_EQ(models.code, 0) << models.out << models.err;
  EXPECT_EQ(models.out, "kest/kest/coder\nkest/kest/fast\n") << models.err;

  test::Run turn = run(home, "opencode", {"run", "say hi"});
  EXPECT_EQ(turn.code, 0) << turn.out << turn.err;
  EXPECT_NE(turn.out.find("hi"), std::string::npos) << turn.out << turn.err;
  EXPECT_NE(gateway->Out().find("[ROUTE 0₽] local/llama.cpp -> kest/coder"), std::string::npos)
      << gateway->Out();
}

}  // namespace
}  // namespace kest::test
