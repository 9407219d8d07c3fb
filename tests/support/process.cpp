/*
 * Starts programs for the end-to-end tests, collects what they print and finds loopback ports for
 * them. Spawn() does the launching; spawnProgram() adds a pipe for each output stream, and
 * KestProcess owns the pid and the read ends. Output moves only when a method pumps the pipes into
 * out_ and err_, so WaitForOutput(), Wait(), Out() and Err() all go through Pump(). Wait() alone
 * records the exit, and the other methods look at exited_ before they signal the pid. The port
 * helpers stand apart and differ in what they leave behind: nothing, a bound socket or a listening
 * one.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/wait.h"

extern char** environ;

namespace kest::test {

namespace {

using Clock = std::chrono::steady_clock;

bool isRealDefaultPort(int port) {
  return port == 8000 || port == 8080 || port == 9931 || port == 11434 || port == 1234;
}

// An entry in `extra` replaces the inherited one instead of joining it: with "HOME=/tmp/x" given,
// the test's own HOME is not added, so the child sees one HOME.
std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (std::string name : {"PATH", "HOME"}) {
    bool given = false;
    // The "=" is part of the prefix, so an entry such as "PATHS=1" does not count as PATH.
    for (const auto& entry : extra) given = given || entry.rfind(name + "=", 0) == 0;
    const char* value = std::getenv(name.c_str());
    if (value && !given) env.push_back(name + "=" + value);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

int Spawn(const std::string& binary, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const posix_spawn_file_actions_t& actions) {
  // A test runner may have SIGINT/SIGTERM ignored or blocked; the child starts with defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // A blocked mask and ignored signals both survive exec, so both are reset, and each takes effect
  // only through its flag below.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStrings{binary};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argvStrings, which must not change or go away before the spawn call;
  // envp depends on envStrings in the same way.
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = cleanEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so zero is the only success.
  return rc == 0 ? pid : -1;
}

namespace {

// The caller owns both descriptors and has to reap the pid.
struct Spawned {
  int pid = -1;
  int outFd = -1;
  int errFd = -1;
};

// Starts the binary with stdin from /dev/null and both output streams on non-blocking pipes.
Spawned spawnProgram(const std::string& binary, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps other children, perhaps started at the same moment from another thread, from
  // inheriting a write end and so holding back end of file. The copies that dup2 makes below do
  // not carry the flag, so this child keeps its streams.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  int pid = Spawn(binary, args, env, actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the read ends would never reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + binary);
  }
  // Only the read ends become non-blocking, as pumpPipes() reads until nothing is left; the
  // child's writes still block as usual.
  fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  return {pid, outPipe[0], errPipe[0]};
}

// Takes a waitpid status: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what is available from both pipes, waiting at most `timeoutMs` for the first byte.
// A pipe at end of file is closed and set to -1.
void pumpPipes(int& outFd, int& errFd, std::string& out, std::string& err, int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
  if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
  if (n == 0) {
    // With both pipes closed there is nothing to poll, and without this sleep Wait() would spin
    // while the process lives on.
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return;
  }
  if (poll(fds, n, timeoutMs) <= 0) return;
  for (int i = 0; i < n; ++i) {
    // Any event counts, not just POLLIN: a pipe whose writers are gone may report only POLLHUP,
    // and the read below must then find the end of file.
    if (fds[i].revents == 0) continue;
    // A reference, so that setting it to -1 below reaches the caller's own descriptor.
    int& fd = fds[i].fd == outFd ? outFd : errFd;
    std::string& sink = fds[i].fd == outFd ? out : err;
    char buf[65536];
    for (;;) {
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) {
        close(fd);
        fd = -1;
      }
      // Reached at end of file or when the pipe is empty for now; in the second case the
      // descriptor stays open for the next call.
      break;
    }
  }
}

}  // namespace

std::string KestBinary() { return KEST_BINARY; }

// Below the range that Linux takes ports from for outgoing connections (32768 and up), so that no
// connection of a test running beside this one takes the port before the server it is meant for
// binds it; picked at random, so that tests in other processes seldom pick the same one.
int FreePort() {
  constexpr int kFirst = 20000;
  constexpr int kLast = 32767;
  static std::mutex mu;
  // One generator serves all threads, and drawing from it changes its state, hence the lock around
  // each draw.
  static std::mt19937 random(std::random_device{}());
  for (int tries = 0; tries < 1000; ++tries) {
    int port;
    {
      std::lock_guard lock(mu);
      port = std::uniform_int_distribution<int>(kFirst, kLast)(random);
    }
    if (isRealDefaultPort(port)) continue;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding without listening is enough to learn whether the port is free. The socket is closed
    // before the port is returned, so the port is not reserved and the caller's server can still
    // lose it.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  throw std::runtime_error("cannot bind a free port");
}

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still zero, so the kernel picks the port, and getsockname then writes the choice
  // back into `addr`.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a port");
  }
  // The descriptor is kept open on purpose until the process ends: that is what holds the port.
  return ntohs(addr.sin_port);
}

std::string ClosedURL() { return "http://127.0.0.1:" + std::to_string(ClosedPort()); }

// The caller owns the descriptor that comes back and must close it.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Accepts(int port) {
  // The kernel completes a connection as soon as the socket listens, so this can be true before
  // the server has called accept.
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool WaitListening(int port, std::chrono::milliseconds limit) {
  return WaitUntil([port] { return Accepts(port); }, limit);
}

TakenPort::TakenPort() {
  for (;;) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // The destructor does not run for a constructor that throws, so the socket is closed here.
      close(fd_);
      throw std::runtime_error("cannot take a port");
    }
    port_ = ntohs(addr.sin_port);
    if (!isRealDefaultPort(port_)) return;
    // Closed before the next round overwrites fd_.
    close(fd_);
  }
}

TakenPort::~TakenPort() { close(fd_); }

Run RunKest(const std::vector<std::string>& args, const std::vector<std::string>& env,
            std::chrono::milliseconds limit) {
  KestProcess process(args, env);
  return process.Wait(limit);
}

Run RunProgram(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  KestProcess process(path, args, env);
  return process.Wait(limit);
}

std::string Curl(const std::vector<std::string>& args) {
  // curl heeds -q only as the first argument, so the caller's arguments must come after these.
  std::vector<std::string> all = {"-q", "-sS", "--max-time", std::to_string(kPatience.count())};
  all.insert(all.end(), args.begin(), args.end());
  Run run = RunProgram("curl", all, {}, 2 * kPatience);
  return run.out + run.err;
}

KestProcess::KestProcess(const std::vector<std::string>& args, const std::vector<std::string>& env)
    : KestProcess(KestBinary(), args, env) {}

KestProcess::KestProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  Spawned s = spawnProgram(path, args, env);
  pid_ = s.pid;
  outFd_ = s.outFd;
  errFd_ = s.errFd;
}

KestProcess::~KestProcess() {
  // Once Wait() has reaped the process its pid may belong to another one, so only an unreaped
  // child is killed. The waitpid then keeps it from staying behind as a zombie.
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void KestProcess::Pump(int timeoutMs) { pumpPipes(outFd_, errFd_, out_, err_, timeoutMs); }

bool KestProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // Searches everything printed since the start, so text split over two reads is found, and text
    // seen earlier matches again at once.
    if (out_.find(text) != std::string::npos) return true;
    if (outFd_ < 0) return false;  // the process closed its output; nothing more will come
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most 50 ms, though a pump returns as soon as output arrives; with 30
    // ms left it waits 30.
    Pump(static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

void KestProcess::Signal(int signal) {
  // A process that has ended but was not yet reaped keeps its pid, so this cannot hit a stranger
  // before Wait() sets exited_.
  if (!exited_) kill(pid_, signal);
}

Run KestProcess::Wait(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  bool killed = false;
  while (!exited_) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      exited_ = true;
      code_ = exitCode(status);
      break;
    }
    // The kill is sent once and the loop goes on until waitpid reaps the child, so a process over
    // its limit normally reports code 137.
    if (!killed && Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      killed = true;
    }
    // Reading while waiting is needed: a child that fills a pipe blocks in its write and would
    // never exit.
    Pump(20);
  }
  // Whatever is still in the pipes; a grandchild holding them open must not hang the test.
  auto drainUntil = Clock::now() + std::chrono::seconds(2);
  while ((outFd_ >= 0 || errFd_ >= 0) && Clock::now() < drainUntil) Pump(20);
  // The output is copied and the code kept, so a second Wait() skips the loop above and returns
  // the same exit code.
  return Run{out_, err_, code_};
}

std::string KestProcess::Out() {
  // A pump of 0 ms takes what is already in the pipes without waiting, so output still on its way
  // may be missing.
  Pump(0);
  return out_;
}

std::string KestProcess::Err() {
  Pump(0);
  return err_;
}

}  // namespace kest::test
