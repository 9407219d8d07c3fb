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
  std::string dir;
  std::string path;
  ~BinaryCopy() {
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
    if (!::mkdtemp(tmpl)) return binary;
    copy.dir = tmpl;
    std::string target = copy.dir + "/llama-server";
    std::error_code ec;
    fs::copy_file(binary, target, ec);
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
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_APPEND, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStrings{binary};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name))
      envStrings.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string LlamaServerMissing(const std::string& dir) {
  std::error_code ec;
  bool present = fs::is_regular_file(dir + "/llama-server", ec);
  for (const char* model : kModels) present = present && fs::is_regular_file(dir + "/" + model, ec);
  if (present) return {};
  return "llama-server not found at " + dir +
         ": the tests against the real llama.cpp server are skipped";
}

int HttpAnswer::status() const {
  auto sp = statusLine.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(statusLine.c_str() + sp + 1);
}

std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& line : headers) {
    auto colon = line.find(':');
    if (colon != std::string::npos && equalFold(std::string_view(line).substr(0, colon), name)) {
      auto value = line.substr(colon + 1);
      return value.substr(std::min(value.find_first_not_of(' '), value.size()));
    }
  }
  return {};
}

HttpAnswer ParseHttpAnswer(std::string_view raw, bool closed) {
  HttpAnswer a;
  a.closed = closed;
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return a;
  auto head = raw.substr(0, headEnd + 2);
  auto eol = head.find("\r\n");
  a.statusLine = std::string(head.substr(0, eol));
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string line(head.substr(0, eol));
    head.remove_prefix(eol + 2);
    if (!line.starts_with("Date: ")) a.headers.push_back(std::move(line));
  }
  std::sort(a.headers.begin(), a.headers.end());

  auto body = raw.substr(headEnd + 4);
  a.chunked = equalFold(a.header("Transfer-Encoding"), "chunked");
  if (a.chunked) {
    for (;;) {
      eol = body.find("\r\n");
      if (eol == std::string_view::npos) break;
      auto size = std::strtoul(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
      body.remove_prefix(eol + 2);
      if (size == 0) {
        a.complete = body.starts_with("\r\n");
        break;
      }
      if (body.size() < size + 2) {
        a.body.append(body.substr(0, std::min<std::size_t>(size, body.size())));
        break;
      }
      a.body.append(body.substr(0, size));
      body.remove_prefix(size + 2);
    }
  } else if (auto length = a.header("Content-Length"); !length.empty()) {
    auto want = std::strtoul(length.c_str(), nullptr, 10);
    a.body = std::string(body.substr(0, want));
    a.complete = a.body.size() == want;
  } else {
    a.body = std::string(body);
    a.complete = closed;
  }
  return a;
}

std::string HttpRequestText(std::string_view method, std::string_view target, std::string_view body,
                            const std::vector<std::string>& headers) {
  std::string out = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (!body.empty() || method == "POST") {
    out +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + std::string(body);
}

HttpAnswer HttpExchange(int port, std::string_view request, std::chrono::milliseconds limit) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  std::string raw;
  bool closed = false;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    auto deadline = Clock::now() + limit;
    while (!closed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[16384];
      auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        raw.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closed = true;
      }
    }
  }
  ::close(fd);
  return ParseHttpAnswer(raw, closed);
}

LlamaServer::LlamaServer(const std::string& dir, const std::vector<std::string>& args) {
  char tmpl[] = "/tmp/kest-llama-log-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("cannot create a log file");
  ::close(fd);
  logPath_ = tmpl;
  const std::string binary = runnableBinary(dir);
  // The free port may be taken by someone else before llama-server binds it: then again.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    if (start(dir, binary, args)) break;
    if (Log().find("couldn't bind") == std::string::npos) break;
  }
}

LlamaServer::~LlamaServer() {
  Stop();
  if (!logPath_.empty()) ::unlink(logPath_.c_str());
}

bool LlamaServer::start(const std::string& dir, const std::string& binary,
                        const std::vector<std::string>& args) {
  port_ = FreePort();
  std::vector<std::string> all = {"--host", "127.0.0.1", "--port", std::to_string(port_)};
  all.insert(all.end(), args.begin(), args.end());
  pid_ = spawnIn(dir, binary, all, logPath_);
  if (pid_ < 0) return false;
  const std::string health = HttpRequestText("GET", "/health");
  auto deadline = Clock::now() + kLoadLimit;
  while (Clock::now() < deadline) {
    int status = 0;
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
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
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
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace kest::test
