// Plain HTTP to a loopback address without libcurl: the gateway's path to the local model, taken
// for every chat request, so it must cost little more than the bytes it moves. Nothing on this
// path needs libcurl's reach: there is no name to resolve, no proxy (loopback never has one), no
// TLS. Each io_context keeps its own connections alive for reuse.
#pragma once

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/awaitable.hpp>
// clang-format on

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "httpclient/httpclient.h"

namespace kest::httpclient {

// Where a request goes by the direct path, with the parts of its first line and Host header.
struct DirectTarget {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host;    // as the Host header gives it: "127.0.0.1:8080", "[::1]:8080"
  std::string target;  // path and query: "/v1/chat/completions"
};

// The direct target of a request that needs nothing but plain HTTP: an http URL whose host is a
// loopback IP address (127.0.0.0/8 in four parts, ::1), with no credentials or fragment; GET or
// POST; no overall time limit; header lines without line breaks. Everything else goes to libcurl
// (null). Requests to one URL share one target.
std::shared_ptr<const DirectTarget> DirectTargetOf(const Request& request);

// Sends the request on `loop` (which exactly one thread runs) and returns once the head of the
// final response has arrived; interim 1xx answers are skipped. A kept-alive connection that turns
// out closed is replaced once, when not one byte of the answer came. A gzip or deflate body is
// undone. Returns a null response, not an error, when the answer is a redirect: libcurl, which
// follows redirects, then sends the request again.
boost::asio::awaitable<Result<std::unique_ptr<AsyncResponse>>> SendDirect(
    boost::asio::io_context& loop, const DirectTarget& to, const Request& request,
    CancelSignal* cancel);

}  // namespace kest::httpclient
