// A tiny HTTP/1.1 server on a free loopback port that plays an upstream in tests. Its handler
// answers through the raw connection, so it can misbehave on purpose: pause, cut off, gzip,
// redirect, never answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kest::test {

struct FakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                                 // read by Content-Length or chunked coding
  std::string header(std::string_view name) const;  // case-insensitive; empty when absent
};

class FakeConnection {
 public:
  explicit FakeConnection(int fd) : fd_(fd) {}
  // Sends raw bytes; false when the peer is gone.
  bool Send(std::string_view bytes);
  // Closes the connection now (a cut-off when a body was promised).
  void Close();
  // Resets the connection (RST) now.
  void Reset();
  // Waits until the peer closes its side; true if it did within `limit`.
  bool WaitPeerClosed(std::chrono::milliseconds limit);
  bool closed() const { return fd_ < 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A one-shot latch for fake handlers that must wait for the test.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
};

using FakeHandler = std::function<void(const FakeRequest&, FakeConnection&)>;

// A complete response with Content-Length (and Content-Type when given).
std::string HttpResponse(int status, std::string_view body, std::string_view contentType = "",
                         const std::vector<std::pair<std::string, std::string>>& extra = {});
// The bytes of a gzip member holding `data`; when not `whole`, only its start, flushed so that
// any inflater gives all of `data` from it, as if the rest had been cut off.
std::string Gzip(std::string_view data, bool whole = true);
// Contents of a file in the shared fixtures folder, such as "llama-models.json".
std::string Fixture(std::string_view name);

class FakeServer {
 public:
  // What of a request is read before the handler runs: all of it, or its head alone (a body that
  // a client announces and never sends then keeps no handler waiting).
  enum Reads { Whole, HeadOnly };
  // Serves on 127.0.0.1 on a free port; each connection on a thread of its own, requests of a
  // connection one after the other (keep-alive) until the handler closes it or the peer does.
  explicit FakeServer(FakeHandler handler, Reads reads = Whole);
  ~FakeServer();  // stops accepting and closes every connection
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const;
  std::string url() const;                    // "http://127.0.0.1:<port>"
  int accepted() const;                       // connections accepted so far
  std::vector<FakeRequest> requests() const;  // every request received, in order

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kest::test
