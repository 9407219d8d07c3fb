/*
 * Runs llama-server as a child process for tests and talks to it over loopback HTTP. The
 * constructors make a log file, settle on a runnable binary and a port, and hand over to start(),
 * which spawns the child and polls /health until it answers 200, the child ends or the time runs
 * out. The shared state is pid_: positive while a child is still to be reaped, -1 afterwards,
 * which is why Stop() and Kill() may be repeated. Both output streams of the child go to the log
 * file, whose text also decides whether a failed start is tried on another port.
 */
#include "support/llama_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace kest::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kLoadLimit = 60s;
constexpr auto kStopLimit = 3s;
const char* const kModels[] = {"tiny-random-llama.gguf", "tiny-random-llama-slow.gguf"};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A private executable copy of the binary, removed when the test process ends.
struct BinaryCopy {
  std::mutex mu;
  // Set as soon as the folder exists, so the folder goes away even when the copying fails. `path`
  // is set only once the copy is executable, so a non-empty `path` means a usable copy.
  std::string dir;
  std::string path;
  ~BinaryCopy() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// The binary to run. A copy of the folder may have lost its x bit (shared folders are copied
// around); then a private executable copy is made, once per test process.
std::string runnableBinary(const std::string& dir) {
  const std::string binary = dir + "/llama-server";
  if (::access(binary.c_str(), X_OK) == 0) return binary;
  static BinaryCopy copy;
  std::lock_guard lock(copy.mu);
  if (copy.path.empty()) {
    char tmpl[] = "/tmp/kest-llama-server-XXXXXX";
    // Each failure here falls back to the original path, so it shows as a server that does not
    // start.
    if (!::mkdtemp(tmpl)) return binary;
    copy.dir = tmpl;
    std::string target = copy.dir + "/llama-server";
    std::error_code ec;
    fs::copy_file(binary, target, ec);
    // copy_file carries the permissions over too, so the missing x bit has to be added to the
    // copy.
    if (ec || ::chmod(target.c_str(), 0755) != 0) return binary;
    copy.path = target;
  }
  return copy.path;
}

// Starts `binary` in `dir` with standard input from /dev/null and both output streams appended
// to `logPath`, in an environment of PATH and HOME only: llama-server reads LLAMA_* variables
// (LLAMA_API_KEY among them), and the test's own environment must not change what it does.
int spawnIn(const std::string& dir, const std::string& binary, const std::vector<std::string>& args,
            const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they were added: the child is in `dir` before it starts, so
  // models named by file name alone are found there.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // There is no O_CREAT, so the log must exist already; O_APPEND keeps the output of an earlier
  // attempt.
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_APPEND, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  int pid = Spawn(binary, args, {}, actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

std::string MaskVolatile(const std::string& body) {
  // Compiled once and applied in order; for example "created":1700000000 becomes "created":0. The
  // timings pattern stops at the first closing brace, so it fits an object with no nested one.
  static const std::vector<std::pair<std::regex, std::string>> rules = {
      {std::regex(R"("created":\d+)"), R"("created":0)"},
      {std::regex(R"("id":"chatcmpl-[A-Za-z0-9]+")"), R"("id":"chatcmpl-")"},
      {std::regex(R"("timings":\{[^}]*\})"), R"("timings":{})"},
      {std::regex(R"("cached_tokens":\d+)"), R"("cached_tokens":0)"},
  };
  std::string out = body;
  for (const auto& [pattern, replacement] : rules) {
    out = std::regex_replace(out, pattern, replacement);
  }
  return out;
}

std::string LlamaServerMissing(const std::string& dir) {
  std::error_code ec;
  bool present = fs::is_regular_file(dir + "/llama-server", ec);
  for (const char* model : kModels) present = present && fs::is_regular_file(dir + "/" + model, ec);
  if (present) return {};
  return "llama-server not found at " + dir +
         ": the tests against the real llama.cpp server are skipped";
}

LlamaServer::LlamaServer(const std::string& dir, const std::vector<std::string>& args)
    : LlamaServer(dir, args, 0) {}

LlamaServer::LlamaServer(const std::string& dir, const std::vector<std::string>& args, int port) {
  char tmpl[] = "/tmp/kest-llama-log-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("cannot create a log file");
  ::close(fd);
  logPath_ = tmpl;
  const std::string binary = runnableBinary(dir);
  if (port != 0) {
    port_ = port;
    start(dir, binary, args);
    return;
  }
  // The free port may be taken by someone else before llama-server binds it: then again.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    port_ = FreePort();
    if (start(dir, binary, args)) break;
    // Another port helps only against a lost race for this one; other failures would just repeat.
    if (Log().find("couldn't bind") == std::string::npos) break;
  }
}

LlamaServer::~LlamaServer() {
  Stop();
  if (!logPath_.empty()) ::unlink(logPath_.c_str());
}

bool LlamaServer::start(const std::string& dir, const std::string& binary,
                        const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--host", "127.0.0.1", "--port", std::to_string(port_)};
  all.insert(all.end(), args.begin(), args.end());
  pid_ = spawnIn(dir, binary, all, logPath_);
  if (pid_ < 0) return false;
  const std::string health = HttpRequestText("GET", "/health");
  auto deadline = Clock::now() + kLoadLimit;
  while (Clock::now() < deadline) {
    int status = 0;
    // This call has reaped the child, so pid_ is cleared at once: a later Kill() must not signal a
    // reused pid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // 503 while the model loads, refused before it listens.
    if (HttpExchange(port_, health, 1s).status() == 200) {
      ready_ = true;
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  Kill();
  return false;
}

std::string LlamaServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LlamaServer::Log() const { return readFile(logPath_); }

HttpAnswer LlamaServer::Get(std::string_view target, std::string_view key) const {
  std::vector<std::string> headers;
  if (!key.empty()) headers.push_back("Authorization: Bearer " + std::string(key));
  return HttpExchange(port_, HttpRequestText("GET", target, {}, headers));
}

void LlamaServer::reap(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended.
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
    // pid_ stays positive here, and that tells Stop() that SIGKILL is still needed.
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(5ms);
  }
}

void LlamaServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  reap(kStopLimit);
  Kill();
}

void LlamaServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait needs no time limit.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace kest::test
