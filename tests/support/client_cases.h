// What kest's HTTP client is held to on every path it has (the direct path, libcurl, WinHTTP):
// fake upstreams that answer, redirect and fail in the ways that matter, and what a client must
// make of each.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace kest::test {

// A path of a fake upstream and the transcript (support/transcript.h) its answer must give, in
// pieces of any size.
struct ClientCase {
  std::string path, want;
};

// Answers slower than the time limits that tests set: /silent gives nothing, /late-body a head
// and then nothing, each until the client goes (10 s at most); /slow answers "slow" after 400 ms.
// An answer that comes at all where a limit should fire means the limit did not.
FakeHandler SlowAnswers();

// Answers of every framing, redirects, and bodies cut off, by path.
class AnswerServer {
 public:
  AnswerServer();
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;

  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }
  const std::vector<ClientCase>& cases() const { return cases_; }

 private:
  std::string json_, large_;
  FakeServer other_, server_;
  std::vector<ClientCase> cases_;
};

// A redirect of every kind, and every request that it brought to the servers.
class RedirectServers {
 public:
  // The redirect to the other server names it as `spell` gives its URL.
  explicit RedirectServers(std::function<std::string(const std::string&)> spell);
  RedirectServers(const RedirectServers&) = delete;
  RedirectServers& operator=(const RedirectServers&) = delete;

  std::string url() const { return server_.url(); }
  // The requests that reached a server since the last call, one line each: who, method, target,
  // body and credentials.
  std::vector<std::string> Take();

  // A request of `method` to `path`, with credentials (and a body "{}" for a POST): every
  // request that must reach a server, in order. Each must end with the answer "landed".
  struct Case {
    std::string method, path;
    std::vector<std::string> want;
  };
  static const std::vector<Case>& Cases();

 private:
  void record(const std::string& who, const FakeRequest& r);
  std::mutex mu_;
  std::vector<std::string> seen_;
  FakeServer other_, server_;
  std::function<std::string(const std::string&)> spell_;
};

}  // namespace kest::test
