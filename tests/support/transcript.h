// What a client made of an answer, in one comparable text: shared by the tests on Linux and by
// the Windows build's test driver, so that both clients are held to the same words.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "httpclient/httpclient.h"

namespace kest::test {

// A failure as the tests compare it: TIMEOUT when a time limit ended it (libcurl words that in
// several ways), else ERR.
inline std::string Failure(const Error& error) {
  std::string text = error.message;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool timedOut =
      text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos;
  return timedOut ? "TIMEOUT" : "ERR";
}

// Reads the whole body; "ERR: <text>" on failure.
inline boost::asio::awaitable<std::string> Fetch(httpclient::Request r) {
  auto resp = co_await httpclient::SendAsync(r);
  if (!resp) co_return "ERR: " + resp.error().message;
  auto body = co_await (*resp)->ReadAll(1 << 30);
  if (!body) co_return "ERR: " + body.error().message;
  co_return *body;
}

// What the reader of a transcript does on the way: hangs up (fires its cancel signal) before its
// read number `hangUpAfter` (none: -1), and waits `pause` before its second read.
struct ReadPlan {
  int hangUpAfter = -1;
  std::chrono::milliseconds pause{0};
};

// What a client made of an answer, read `piece` bytes at a time: "<status> <content type>|<body>|"
// and then END for a clean end, or the failure (Failure above); only the failure when no answer
// came. OVERSIZED when a read gave more than it was asked for.
inline boost::asio::awaitable<std::string> Transcript(httpclient::Request r, std::size_t piece,
                                                      ReadPlan plan = {}) {
  CancelSignal hangUp;
  auto resp = co_await httpclient::SendAsync(r, &hangUp);
  if (!resp) co_return Failure(resp.error());
  std::string out = std::to_string((*resp)->status()) + " " + (*resp)->contentType() + "|";
  std::vector<char> buffer(piece);
  for (int reads = 0;; reads++) {
    if (reads == plan.hangUpAfter) hangUp.Fire();
    if (reads == 1 && plan.pause.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, plan.pause);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto n = co_await (*resp)->Read(buffer.data(), piece);
    if (!n) co_return out + "|" + Failure(n.error());
    if (*n > piece) co_return out + "|OVERSIZED";
    if (*n == 0) co_return out + "|END";
    out.append(buffer.data(), *n);
  }
}

}  // namespace kest::test
