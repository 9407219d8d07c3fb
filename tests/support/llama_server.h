// llama.cpp's own llama-server, started for a test on a free loopback port, and a raw HTTP/1.1
// exchange to talk to it (or to the gateway) and see the answer exactly as it came.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http.h"

namespace kest::test {

// The parts of a chat answer that differ between two runs of the same request: ids, creation
// times, timings and how much of the prompt was cached. The rest, text included, is the same for
// the same request when sampling is greedy and the prompt cache is off.
std::string MaskVolatile(const std::string& body);

// Why llama-server cannot be run from `dir`, as one line for a skipped test; empty when it can.
std::string LlamaServerMissing(const std::string& dir);

class LlamaServer {
 public:
  // Starts `dir`/llama-server in `dir` (a model given by its file name is served under that
  // name) with --host 127.0.0.1 --port <free> and `args`, and waits for /health to answer 200:
  // a minute at most, since it loads its model first. ready() says whether it came up; when
  // not, Log() tells why.
  LlamaServer(const std::string& dir, const std::vector<std::string>& args);
  // The same at `port`, chosen beforehand (a gateway told of it before it runs): no second try.
  LlamaServer(const std::string& dir, const std::vector<std::string>& args, int port);
  ~LlamaServer();  // stops it if it still runs
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url() const;
  // What the server printed so far (its log).
  std::string Log() const;

  // GET `target` on a connection of its own, with a bearer token when `key` is not empty.
  HttpAnswer Get(std::string_view target, std::string_view key = {}) const;

  // SIGTERM and wait; SIGKILL when it has not ended within 3 seconds (it waits for running
  // streams far longer than that).
  void Stop();
  // SIGKILL at once: the server dies as in a crash.
  void Kill();

 private:
  bool start(const std::string& dir, const std::string& binary,
             const std::vector<std::string>& args);
  void reap(std::chrono::milliseconds limit);
  int pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::string logPath_;
};

}  // namespace kest::test
