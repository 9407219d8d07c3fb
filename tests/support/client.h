// The HTTP client in tests: coroutines run on a loop of their own, requests to a FakeServer by
// either of the client's two paths, and what came back in one comparable text.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/httpclient.h"
#include "support/transcript.h"

namespace kest::test {

// Runs `task(ioc)` as a coroutine on a fresh io_context on this thread until it and everything it
// started have finished.
template <class Task>
void RunLoop(Task task) {
  boost::asio::io_context ioc;
  bool finished = false;
  std::exception_ptr thrown;
  boost::asio::co_spawn(
      ioc, [&] { return task(ioc); },
      [&](std::exception_ptr e) {
        thrown = e;
        finished = true;
      });
  ioc.run();
  ASSERT_TRUE(finished);
  if (thrown) std::rethrow_exception(thrown);
}

// The client's two paths. A FakeServer's URL (plain http to 127.0.0.1) takes the direct path;
// the same server named localhost, a name to resolve, takes libcurl.
enum class ClientPath { Direct, Libcurl };

inline std::string_view NameOf(ClientPath path) {
  return path == ClientPath::Direct ? "Direct" : "Libcurl";
}

// `url` as the request must name it to take `path`; URLs of other hosts stay as they are.
inline std::string Via(ClientPath path, std::string url) {
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (path == ClientPath::Libcurl && url.starts_with(kLoopback)) {
    url.replace(0, kLoopback.size(), "http://localhost:");
  }
  return url;
}

inline httpclient::Request Get(std::string url,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  httpclient::Request r;
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

}  // namespace kest::test
