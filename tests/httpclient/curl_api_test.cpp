// libcurl as loaded at run time: typed setters, and a machine where the library is missing.
#include "httpclient/curl_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "httpclient/httpclient.h"
#include "support/process.h"

namespace kest::httpclient {
namespace {

namespace asio = boost::asio;

TEST(CurlApi, SettersRefuseAnOptionOfAnotherKind) {
  ASSERT_TRUE(Load().ok());
  CURL* easy = curl::api().easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl::setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{5}), CURLE_OK);
  EXPECT_EQ(curl::setopt(easy, CURLOPT_TIMEOUT_MS, 5), CURLE_OK);
  EXPECT_EQ(curl::setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, "5"), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl::setopt(easy, CURLOPT_URL, 5), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl::setopt(easy, CURLOPT_WRITEDATA, &curl::api), CURLE_BAD_FUNCTION_ARGUMENT);
  long code = -1;
  EXPECT_EQ(curl::getinfo(easy, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);
  char* text = nullptr;
  EXPECT_EQ(curl::getinfo(easy, CURLINFO_RESPONSE_CODE, &text), CURLE_BAD_FUNCTION_ARGUMENT);
  curl::api().easy_cleanup(easy);
}

constexpr const char* kChildVariable = "KEST_TEST_WITHOUT_LIBCURL";

// Runs again in a child process whose search path finds an unloadable libcurl.so.4 first, as a
// machine without the library would; the child checks what a request that needs libcurl says,
// and that one to a loopback address goes without it.
TEST(CurlApi, WithoutTheLibraryARequestThatNeedsItSaysWhatToInstall) {
  if (!std::getenv(kChildVariable)) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kest-no-libcurl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "libcurl.so.4").close();
    auto run =
        test::RunProgram(std::filesystem::read_symlink("/proc/self/exe"),
                         {"--gtest_filter=CurlApi.WithoutTheLibrary*"},
                         {"LD_LIBRARY_PATH=" + dir.string(), std::string(kChildVariable) + "=1"});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
    return;
  }

  const std::string want =
      "libcurl could not be loaded (libcurl.so.4); install the Debian package libcurl4";
  Status loaded = Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, want);

  const std::string closed = std::to_string(test::ClosedPort());
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:" + closed + "/", want},
      {"http://localhost:" + closed + "/", want},
      // The direct path's own failure: nothing listens there.
      {"http://127.0.0.1:" + closed + "/",
       "Failed to connect to 127.0.0.1 port " + closed + ": Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request request;
    request.url = c.url;
    std::string got;
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto sent = co_await SendAsync(request);
          got = sent ? "sent" : sent.error().message;
        },
        asio::detached);
    ioc.run();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kest::httpclient
