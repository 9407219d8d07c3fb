// Test helpers for the HTTP server: a server on a free loopback port run on a thread of its
// own; the raw client that sees the exact bytes on the wire is support/http.h's, curl is
// support/process.h's.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "httpserver/httpserver.h"
#include "support/http.h"
#include "support/process.h"
#include "support/wait.h"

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
  template <class F>
  TestServer(F handler, httpserver::Limits limits)
      : TestServer(Handle(std::move(handler)), "127.0.0.1:0", 0, limits) {}
  TestServer(httpserver::Handler handler, std::string address, int threads,
             httpserver::Limits limits = {});
  // Shuts down (active handlers get a few seconds) and waits for the listener, unless Served has
  // already returned.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  httpserver::Server& server() { return server_; }
  // Waits for ListenAndServe to return and gives its result.
  Status Served();

 private:
  httpserver::Server server_;
  std::shared_future<Status> served_;
  std::thread thread_;
};

// Replaces the value of the Date header with "*" after checking its form; a missing or malformed
// Date fails the test.
std::string MaskDate(std::string response);

}  // namespace kest::test
