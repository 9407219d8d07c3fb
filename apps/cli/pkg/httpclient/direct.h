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
#include "httpclient/redirect.h"

namespace kest::httpclient {

// Where a request goes by the direct path, with the parts of its first line and Host header.
struct DirectTarget {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host;    // as the Host header gives it: "127.0.0.1:8080", "[::1]:8080"
  std::string target;  // path and query: "/v1/chat/completions"
};

// The direct target of a request that needs nothing but plain HTTP: GET without a body or POST,
// header lines without line breaks and none that the direct path writes itself, to a URL with a
// direct route (`request.direct`, or PrepareDirect of its URL when that is null). Everything
// else goes to libcurl (null).
std::shared_ptr<const DirectTarget> DirectTargetOf(const Request& request);

// Sends the request on `loop` (which exactly one thread runs) and returns once the head of the
// final response has arrived; interim 1xx answers are skipped. `request.timeout` (when above
// zero) covers connecting, the head and reading the body: when it runs out the connection
// closes, and the pending or next step fails. A kept-alive connection that turns
// out closed is replaced once, when not one byte of the answer came. A gzip or deflate body is
// undone. A redirect fills `redirect` and gives a null response, not an error: the caller follows
// it.
boost::asio::awaitable<Result<std::unique_ptr<AsyncResponse>>> SendDirect(
    boost::asio::io_context& loop, const DirectTarget& to, const Request& request,
    CancelSignal* cancel, Redirect& redirect);

}  // namespace kest::httpclient
