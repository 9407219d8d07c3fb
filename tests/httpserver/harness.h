// Test helpers for the HTTP server: a server on a free loopback port run on a thread of its
// own, and a raw TCP client that sees the exact bytes on the wire.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "httpserver/httpserver.h"

namespace kest::test {

using namespace std::chrono_literals;

using httpserver::Task;

// A handler that never waits, as a coroutine the server can run; coroutine handlers pass as they
// are.
template <class F>
httpserver::Handler Handle(F f) {
  if constexpr (std::is_void_v<
                    std::invoke_result_t<F&, httpserver::ResponseWriter&, httpserver::Request&>>) {
    return [f = std::move(f)](httpserver::ResponseWriter& w,
                              httpserver::Request& r) mutable -> Task<> {
      f(w, r);
      co_return;
    };
  } else {
    return f;
  }
}

// Waits for `ready` without holding up the loop thread that runs the handler (the other
// connections of that thread go on).
Task<> WaitFor(std::shared_future<void> ready);

class TestServer {
 public:
  template <class F>
  explicit TestServer(F handler, std::string address = "127.0.0.1:0")
      : TestServer(Handle(std::move(handler)), std::move(address), 0) {}
  TestServer(httpserver::Handler handler, std::string address, int threads);
  ~TestServer();  // shuts down (active handlers get a few seconds) and waits for the listener
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  httpserver::Server& server() { return server_; }
  // Waits for ListenAndServe to return and gives its result.
  Status Served();

 private:
  httpserver::Server server_;
  std::thread thread_;
  std::unique_ptr<Status> result_;
};

class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(std::string_view bytes);
  // Reads until the bytes received hold `marker`; returns them (the rest stays for later).
  std::string ReadUntil(std::string_view marker, std::chrono::milliseconds limit = 5s);
  // One whole response: its head and the body that its framing promises (none when
  // `bodiless`, as for HEAD, 204 or 1xx).
  std::string ReadResponse(bool bodiless = false, std::chrono::milliseconds limit = 5s);
  // Everything until the server closes the connection; `closed` tells whether it did in time.
  std::string ReadToClose(bool* closed = nullptr, std::chrono::milliseconds limit = 5s);
  void Close();
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // false on close or timeout
  std::string take(size_t n);
  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

// Replaces the value of the Date header with "*" after checking its form; a missing or malformed
// Date fails the test.
std::string MaskDate(std::string response);

// Runs curl with the given arguments (already shell-quoted where needed); stdout as text.
std::string Curl(const std::string& args);

}  // namespace kest::test
