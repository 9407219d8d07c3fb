// Running the real kest binary in end-to-end tests.
#pragma once

#include <spawn.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kest::test {

// Starts `binary` (looked up in PATH when it names no folder) with `args`, in an environment of
// PATH and HOME plus `env` entries "NAME=value", with every signal at its default and the standard
// streams as `actions` set them. The pid, or -1.
int Spawn(const std::string& binary, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const posix_spawn_file_actions_t& actions);

// Sets an environment variable of this process for one scope.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

// Path of the built kest binary.
std::string KestBinary();

// A port that was free a moment ago on 127.0.0.1 (never one of the real default ports).
int FreePort();

// A loopback port that refuses connections for the life of the test process: its socket stays
// bound and never listens, so no other test (running in parallel) can be given the port.
int ClosedPort();
// "http://127.0.0.1:<ClosedPort()>", the address of a server that is not there.
std::string ClosedURL();

// A loopback port held by a socket that listens and never accepts, for the life of this object:
// a port in use.
class TakenPort {
 public:
  TakenPort();
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A socket connected to 127.0.0.1:`port`, or -1 when nothing accepts there.
int ConnectLoopback(int port);
// Whether 127.0.0.1:`port` accepts a connection now; the probe is closed at once.
bool Accepts(int port);
// Waits until 127.0.0.1:`port` accepts a connection; false when it has not within `limit`. The
// gateway announces itself before it binds, so a test talks to it only after this.
bool WaitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(15));

struct Run {
  std::string out;
  std::string err;
  int code = -1;  // exit code; 128 + n when killed by signal n
};

// Runs kest with `args` in a clean environment (PATH and HOME only, no proxies) plus `env`
// entries "NAME=value", standard input empty, and waits for it (killed after `limit`).
Run RunKest(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs any program the same way (for shells and for kest under another name).
Run RunProgram(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {},
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs curl with `args` the same way, silent but for errors, with no configuration file and a
// cap on the whole transfer; what it wrote to standard output, then to standard error (so a
// failure shows in the text a test compares).
std::string Curl(const std::vector<std::string>& args);

// A kest process that keeps running (serve, connect) while the test talks to it.
class KestProcess {
 public:
  KestProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  KestProcess(const std::string& path, const std::vector<std::string>& args,
              const std::vector<std::string>& env);
  ~KestProcess();  // kills the process if it still runs
  KestProcess(const KestProcess&) = delete;
  KestProcess& operator=(const KestProcess&) = delete;

  int pid() const { return pid_; }
  // Waits until standard output holds `text`; false after `limit`.
  bool WaitForOutput(std::string_view text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Signal(int signal);
  // Waits for the exit and returns what the process wrote and its exit code.
  Run Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string Out();  // standard output so far
  std::string Err();  // standard error so far

 private:
  void Pump(int timeoutMs);
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace kest::test
