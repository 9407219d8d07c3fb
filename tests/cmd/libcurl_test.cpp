// The commands on a machine without libcurl: those that send requests libcurl must carry say what
// to install; those that only ask loopback servers, and the others, do not need it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/http.h"
#include "support/process.h"

namespace kest {
namespace {

// A directory whose libcurl.so.4 cannot be loaded, searched before the system's.
class WithoutLibcurl : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "libcurl.so.4").close();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string env() const { return "LD_LIBRARY_PATH=" + dir_.string(); }
  test::Run kest(const std::vector<std::string>& args) { return test::RunKest(args, {env()}); }

 private:
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("kest-cmd-no-libcurl-" + std::to_string(::getpid()));
};

TEST_F(WithoutLibcurl, CommandsThatNeedItSayWhatToInstallAndFail) {
  const std::string closed = std::to_string(test::ClosedPort());
  const std::vector<std::vector<std::string>> commands = {
      // TLS, and a name to resolve: only libcurl reaches these. The other URLs are left to their
      // defaults, which are not probed at all.
      {"scan", "--llama-url", "https://127.0.0.1:" + closed},
      {"scan", "--llama-url", test::ClosedURL(), "--ollama-url", test::ClosedURL(),
       "--lmstudio-url", test::ClosedURL(), "--vllm-url", "http://localhost:" + closed},
      {"connect", "--upstream", "https://127.0.0.1:" + closed},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[2]);
    test::Run run = kest(args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "libcurl could not be loaded (libcurl.so.4); install the Debian package libcurl4\n");
  }
}

TEST_F(WithoutLibcurl, CommandsThatAskOnlyLoopbackRunAsWithIt) {
  const std::vector<std::vector<std::string>> commands = {
      {"scan", "--llama-url", test::ClosedURL(), "--ollama-url", test::ClosedURL(),
       "--lmstudio-url", test::ClosedURL(), "--vllm-url", test::ClosedURL()},
      {"connect", "--upstream", test::ClosedURL()},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    test::Run without = kest(args);
    test::Run with = test::RunKest(args);
    EXPECT_EQ(without.out, with.out);
    EXPECT_EQ(without.err, with.err);
    EXPECT_EQ(without.code, with.code);
    // Nothing found is no failure of scan; connect fails its check with its own message.
    EXPECT_EQ(without.code, args[0] == "scan" ? 0 : 1);
    EXPECT_EQ(without.err, "");
  }
}

// The gateway opens libcurl at the first request that needs it: it serves without, and the cloud
// step, which needs it, fails as an unreachable cloud would.
TEST_F(WithoutLibcurl, TheGatewayServesAndOnlyTheCloudStepFails) {
  const std::string closed = test::ClosedURL();
  const int port = test::FreePort();
  test::KestProcess gateway(
      {"serve", "--port", std::to_string(port), "--llama-url", closed, "--ollama-url", closed,
       "--lmstudio-url", closed, "--vllm-url", closed},
      {env(), "OPENROUTER_API_KEY=sk-test"});
  ASSERT_TRUE(test::WaitListening(port)) << gateway.Err();
  auto health = test::HttpExchange(port, test::HttpRequestText("GET", "/health", ""));
  EXPECT_EQ(health.statusLine, "HTTP/1.1 200 OK");
  auto chat = test::HttpExchange(port, test::HttpRequestText("POST", "/v1/chat/completions",
                                                             R"({"model":"m","messages":[]})"));
  EXPECT_EQ(chat.statusLine, "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(gateway.Err(), "");
}

TEST_F(WithoutLibcurl, CommandsWithoutRequestsRunAsUsual) {
  test::Run version = kest({"version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.err, "");
  test::Run setup = kest({"setup", "env"});
  EXPECT_EQ(setup.code, 0);
  EXPECT_EQ(setup.err, "");
}

}  // namespace
}  // namespace kest
