// Wine, and the two programs of the Windows build that the tests run under it: kest.exe, and the
// driver of kest.exe's libraries (driver/main.cpp). A test skips with one line where Wine or a
// program is missing.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.h"
#include "support/http.h"
#include "support/process.h"

namespace kest::test {

class UnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wine() = findWine();
    std::string& why = missing();
    if (wine().empty()) {
      why = "Wine is not installed (apt-get install wine64)";
    } else if (!std::filesystem::exists(KEST_WINDOWS_EXE)) {
      why = std::string(KEST_WINDOWS_EXE) + " is not built (scripts/dev windows)";
    } else if (!std::filesystem::exists(KEST_WINDOWS_DRIVER)) {
      why = std::string(KEST_WINDOWS_DRIVER) + " is not built (scripts/dev test)";
    } else {
      startServer();
      // The first run makes Wine's prefix and says so on standard error; no test compares it.
      RunProgram(wine(), {KEST_WINDOWS_EXE, "version"}, env(), std::chrono::seconds(180));
    }
  }

  void SetUp() override {
    if (!missing().empty()) GTEST_SKIP() << missing();
  }

  // A prefix of the build's own, so the tests never touch the user's ~/.wine, and none of
  // Wine's own diagnostics on standard error.
  static std::vector<std::string> env(std::vector<std::string> more = {}) {
    more.push_back("WINEPREFIX=" KEST_WINE_PREFIX);
    more.push_back("WINEDEBUG=-all");
    // Wine's loader, run without Debian's wrapper, must be told where it is.
    more.push_back("WINELOADER=" + wine());
    return more;
  }

  static test::Run runExe(const std::vector<std::string>& args,
                          std::vector<std::string> more = {}) {
    return RunProgram(wine(), withProgram(KEST_WINDOWS_EXE, args), env(std::move(more)),
                      std::chrono::seconds(60));
  }
  static test::Run runDriver(const std::vector<std::string>& args,
                             std::vector<std::string> more = {}) {
    return RunProgram(wine(), withProgram(KEST_WINDOWS_DRIVER, args), env(std::move(more)),
                      std::chrono::seconds(120));
  }
  static std::unique_ptr<KestProcess> startExe(const std::vector<std::string>& args,
                                               std::vector<std::string> more = {}) {
    return std::make_unique<KestProcess>(wine(), withProgram(KEST_WINDOWS_EXE, args),
                                         env(std::move(more)));
  }
  static std::unique_ptr<KestProcess> startDriver(const std::vector<std::string>& args,
                                                  std::vector<std::string> more = {}) {
    return std::make_unique<KestProcess>(wine(), withProgram(KEST_WINDOWS_DRIVER, args),
                                         env(std::move(more)));
  }

 private:
  static std::string& wine() {
    static std::string path;
    return path;
  }
  static std::string& missing() {
    static std::string why;
    return why;
  }

  // Wine's 64-bit loader: Debian's wine64 package puts it outside PATH, the wine package adds a
  // wrapper that only picks it.
  static std::string findWine() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
      std::string_view dir = rest.substr(0, rest.find(':'));
      rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
      std::string candidate = std::string(dir) + "/wine64";
      if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    const std::string packaged = "/usr/lib/wine/wine64";
    return ::access(packaged.c_str(), X_OK) == 0 ? packaged : "";
  }

  // Wine starts its server from the first program that needs one, and the server keeps that
  // program's standard output and error open: every later run would wait for their end. So the
  // server is started first, on /dev/null, to stay 10 s after its last program (a later test
  // process finds it running, or starts its own).
  static void startServer() {
    const std::string server = wine().substr(0, wine().rfind('/') + 1) + "wineserver";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    int pid = Spawn(::access(server.c_str(), X_OK) == 0 ? server : "wineserver", {"-p10"}, env(),
                    actions);
    posix_spawn_file_actions_destroy(&actions);
    // It goes to the background at once; a server already running makes it end at once too.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }

  static std::vector<std::string> withProgram(const char* program,
                                              const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

// An upstream that streams a model's tokens, an event every 100 ms, until its client closes the
// connection, and then opens `closed`; anything but a POST (a probe) gets a 404.
inline FakeHandler StreamsUntilClosed(Gate& closed) {
  return [&closed](const FakeRequest& r, FakeConnection& c) {
    if (r.method != "POST") {
      c.Send(HttpResponse(404, "not here"));
      return;
    }
    c.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked"
        "\r\n\r\n");
    for (int token = 0; token < 300; token++) {
      if (!c.Send("f\r\ndata: {\"a\":1}\n\n\r\n") ||
          c.WaitPeerClosed(std::chrono::milliseconds(100))) {
        closed.Open();
        return;
      }
    }
  };
}

// Sends a streamed `chat` to the gateway on `port`, hangs up after the first event, and waits for
// the upstream of StreamsUntilClosed to see its connection closed.
inline void ExpectHangUpClosesTheUpstream(int port, const std::string& chat, Gate& closed) {
  RawClient client(port);
  ASSERT_TRUE(client.Send(chat));
  ASSERT_TRUE(client.Received("data: {\"a\":1}", std::chrono::seconds(30)));
  client.Close();
  closed.Wait();
  EXPECT_TRUE(closed.open);
}

}  // namespace kest::test
