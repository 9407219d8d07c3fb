// kest.exe, the Windows build, run under Wine beside the Linux build: the same command line must
// give the same bytes and the same exit code, and the gateway must serve on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/http.h"
#include "support/llama_server.h"
#include "support/process.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;

// Wine in PATH, or empty.
std::string findWine() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    std::string_view dir = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    std::string candidate = std::string(dir) + "/wine";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

class KestExe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wine_ = findWine();
    if (wine_.empty()) {
      missing_ = "wine is not in PATH (apt-get install wine64)";
    } else if (!std::filesystem::exists(KEST_WINDOWS_EXE)) {
      missing_ = std::string(KEST_WINDOWS_EXE) + " is not built (scripts/dev windows)";
    } else {
      // The first run makes Wine's prefix and says so on standard error; no test compares it.
      RunProgram(wine_, {KEST_WINDOWS_EXE, "version"}, env(), 180s);
    }
  }

  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_;
  }

  // A prefix of the build's own, so the tests never touch the user's ~/.wine, and none of
  // Wine's own diagnostics on standard error.
  static std::vector<std::string> env(std::vector<std::string> more = {}) {
    more.push_back("WINEPREFIX=" KEST_WINE_PREFIX);
    more.push_back("WINEDEBUG=-all");
    return more;
  }

  static test::Run runExe(const std::vector<std::string>& args) {
    std::vector<std::string> all{KEST_WINDOWS_EXE};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(wine_, all, env(), 60s);
  }

  // kest.exe serve on `port`, every local server it would look for at a closed port.
  static std::unique_ptr<KestProcess> serveExe(int port) {
    const std::string closed = ClosedURL();
    return std::make_unique<KestProcess>(
        wine_,
        std::vector<std::string>{KEST_WINDOWS_EXE, "serve", "--port", std::to_string(port),
                                 "--llama-url", closed, "--ollama-url", closed, "--lmstudio-url",
                                 closed, "--vllm-url", closed},
        env());
  }

  static inline std::string wine_;
  static inline std::string missing_;
};

void expectSameRun(const test::Run& onLinux, const test::Run& windows) {
  EXPECT_EQ(windows.out, onLinux.out);
  EXPECT_EQ(windows.err, onLinux.err);
  EXPECT_EQ(windows.code, onLinux.code);
}

// The texts without a network: Russian, emoji and colour codes byte for byte, no "\r" added,
// usage errors on standard error with exit code 1.
TEST_F(KestExe, TextsAreTheLinuxBuildsBytes) {
  const std::vector<std::vector<std::string>> cases = {
      {"version"},      {"help"},
      {"--bogus"},      {"serve", "--port", "x"},
      {"setup", "all"}, {"completion", "powershell"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    expectSameRun(RunKest(args), runExe(args));
  }
}

// The direct path to loopback works without any client library: a scan where nothing answers
// gives the Linux build's checklist.
TEST_F(KestExe, ScanOfClosedPorts) {
  const std::string closed = ClosedURL();
  const std::vector<std::string> args = {"scan",         "--llama-url", closed,
                                         "--ollama-url", closed,        "--lmstudio-url",
                                         closed,         "--vllm-url",  closed};
  expectSameRun(RunKest(args), runExe(args));
}

TEST_F(KestExe, ScanOfTheRealLlamaServer) {
  std::string dir = std::getenv("KEST_LLAMA_SERVER_DIR") ? std::getenv("KEST_LLAMA_SERVER_DIR")
                                                         : KEST_LLAMA_SERVER_DIR;
  if (auto why = LlamaServerMissing(dir); !why.empty()) GTEST_SKIP() << why;
  LlamaServer llama(dir, {"-m", "tiny-random-llama.gguf"});
  ASSERT_TRUE(llama.ready()) << llama.Log();
  const std::string closed = ClosedURL();
  const std::vector<std::string> args = {"scan",         "--llama-url", llama.url(),
                                         "--ollama-url", closed,        "--lmstudio-url",
                                         closed,         "--vllm-url",  closed};
  test::Run onLinux = RunKest(args);
  EXPECT_NE(onLinux.out.find("tiny-random-llama"), std::string::npos) << onLinux.out;
  expectSameRun(onLinux, runExe(args));
}

// The gateway serves on loopback, its health answer is the Linux build's, and Ctrl+C (Wine turns
// SIGINT into the console's control event) stops it with its stop line and exit code 0.
TEST_F(KestExe, ServeAnswersHealthAndStopsOnCtrlC) {
  const int port = FreePort();
  auto gateway = serveExe(port);
  ASSERT_TRUE(WaitListening(port, 60s)) << gateway->Out() << gateway->Err();
  HttpAnswer windows = HttpExchange(port, HttpRequestText("GET", "/health"));

  const int linuxPort = FreePort();
  const std::string closed = ClosedURL();
  KestProcess onLinux({"serve", "--port", std::to_string(linuxPort), "--llama-url", closed,
                       "--ollama-url", closed, "--lmstudio-url", closed, "--vllm-url", closed});
  ASSERT_TRUE(WaitListening(linuxPort));
  HttpAnswer expected = HttpExchange(linuxPort, HttpRequestText("GET", "/health"));

  EXPECT_EQ(windows.statusLine, expected.statusLine);
  EXPECT_EQ(windows.headers, expected.headers);
  EXPECT_EQ(windows.body, expected.body);
  EXPECT_TRUE(windows.complete);

  gateway->Signal(SIGINT);
  test::Run stopped = gateway->Wait(30s);
  EXPECT_TRUE(stopped.out.ends_with("\n🛑 KestrelHub Local Gateway остановлен.\n"))
      << stopped.out;
  EXPECT_EQ(stopped.err, "");
  EXPECT_EQ(stopped.code, 0);
}

}  // namespace
}  // namespace kest::test
