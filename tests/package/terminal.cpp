/*
 * Runs a program on a pseudo-terminal so that a test can type at it and read what it shows. The
 * constructor forks the program, and Type writes keys to the terminal. Output is collected only
 * while WaitFor runs: it calls pump, which appends to shown_. Mark moves the point in shown_ from
 * which Since, and so WaitFor, looks.
 */
#include "package/terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace kest::test {

namespace {

using Clock = std::chrono::steady_clock;

// The result points into `texts`, which must outlive it unchanged; exec needs the closing null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Terminal::Terminal(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = env;
  // Everything is prepared before the fork: the child only calls exec.
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envPointers = pointers(envp);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  pid_ = forkpty(&fd_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The program is looked up in this process's PATH, not the one in `env`.
    execvpe(argvPointers[0], argvPointers.data(), envPointers.data());
    // Skips the exit handlers and buffered output copied from the parent.
    _exit(127);
  }
}

Terminal::~Terminal() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    // Reaps the killed child, which would otherwise stay a zombie.
    waitpid(pid_, &status, 0);
  }
  if (fd_ >= 0) close(fd_);
}

void Terminal::Type(std::string_view keys) {
  while (!keys.empty()) {
    // A write may take only part of the keys, so the rest goes round again.
    ssize_t n = write(fd_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Terminal::pump(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buffer[4096];
  ssize_t n = read(fd_, buffer, sizeof buffer);
  if (n > 0) {
    shown_.append(buffer, static_cast<std::size_t>(n));
  } else if (!(n < 0 && errno == EINTR)) {
    closed_ = true;  // the program ended and the terminal hung up
  }
}

bool Terminal::WaitFor(std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // Searched before closed_ is tested, so text shown just before the program ended still counts.
    if (Since().find(text) != std::string::npos) return true;
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pump(static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

void Terminal::Mark() { mark_ = shown_.size(); }

std::string Terminal::Since() const {
  std::string out = shown_.substr(mark_);
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  return out;
}

}  // namespace kest::test
