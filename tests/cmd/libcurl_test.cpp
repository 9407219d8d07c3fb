// The commands on a machine without libcurl: the ones that send requests say what to install,
// the others do not need it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

  test::Run kest(const std::vector<std::string>& args) {
    return test::RunKest(args, {"LD_LIBRARY_PATH=" + dir_.string()});
  }

 private:
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("kest-cmd-no-libcurl-" + std::to_string(::getpid()));
};

TEST_F(WithoutLibcurl, CommandsThatSendRequestsSayWhatToInstallAndFail) {
  const std::string port = std::to_string(test::FreePort());
  const std::vector<std::vector<std::string>> commands = {
      {"scan", "--llama-url", test::ClosedURL(), "--ollama-url", test::ClosedURL(),
       "--lmstudio-url", test::ClosedURL(), "--vllm-url", test::ClosedURL()},
      {"serve", "--port", port, "--llama-url", test::ClosedURL()},
      {"connect", "--upstream", test::ClosedURL()},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    test::Run run = kest(args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "libcurl could not be loaded (libcurl.so.4); install the Debian package libcurl4\n");
  }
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
