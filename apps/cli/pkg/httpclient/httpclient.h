// HTTP client for coroutines on an event loop: proxies from the environment (never for
// loopback), gzip, at most 10 redirects, a time limit per request, a pool of connections per
// loop. Plain HTTP to a loopback address goes by a direct path of its own; everything else goes
// through libcurl (WinHTTP on Windows), which is loaded only then. A redirect that the direct
// path meets is followed as libcurl would follow it (redirect.h): a hop that the direct path can
// take stays on it, and only a hop beyond it loads libcurl, which follows any later one.
#pragma once

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/awaitable.hpp>
// clang-format on

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/parts.h"
#include "base/result.h"

namespace kest {
class CancelSignal;
}

namespace kest::httpclient {

// Opens libcurl (winhttp.dll on Windows), which is loaded at the first request that needs it
// rather than linked. Fails, naming the library (on Linux its Debian package too), when it cannot
// be opened; a request that needs it then fails with the same error.
Status Load();

// Where a request goes by the direct path (defined in httpclient/direct.h).
struct DirectTarget;

// The direct route of `url` (plain http to a loopback IP address, no credentials or fragment),
// or null when a request to it needs libcurl. Pure; a caller that sends many requests to one URL
// works it out once and puts it in Request::direct.
std::shared_ptr<const DirectTarget> PrepareDirect(std::string_view url);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Not copied by SendAsync: the bytes must stay alive until its response is destroyed.
  Parts body;
  // Covers connecting, redirects, the response head and reading the body. Zero or less: none.
  std::chrono::milliseconds timeout{0};
  // Limits only the connection phase (TCP, proxy tunnel, TLS), not the answer. Zero: libcurl's
  // own default.
  std::chrono::milliseconds connectTimeout{0};
  // PrepareDirect(url), worked out once by the caller; null: SendAsync works it out per request.
  std::shared_ptr<const DirectTarget> direct;
};

// An answered request on the event loop. Destroying it ends the transfer, read or not: an
// unfinished transfer's connection is closed, never handed back to the pool half-read.
class AsyncResponse {
 public:
  virtual ~AsyncResponse() = default;
  virtual long status() const = 0;
  // The final response's Content-Type header; empty when it sent none.
  virtual const std::string& contentType() const = 0;
  // The next piece of the body, at most `size` bytes: 0 only at the clean end; an error when the
  // transfer failed, was cut off (closed or reset before its last chunk, fewer bytes than its
  // Content-Length), ran out of time or was cancelled, after the bytes that did come. While
  // nobody reads, the transfer is paused: the upstream is never read faster than the caller
  // consumes, and at most one piece is held.
  virtual boost::asio::awaitable<Result<std::size_t>> Read(char* buffer, std::size_t size) = 0;
  // Whether the whole body has come and been read, so that the next Read gives 0 at once. False
  // when that is not known yet.
  virtual bool finished() const = 0;
  // Whether the next Read can give body bytes already received, without waiting. May parse what
  // has been received so far.
  virtual bool ready() = 0;
  // The rest of the body, or an error once it holds more than `limit` bytes.
  boost::asio::awaitable<Result<std::string>> ReadAll(std::size_t limit);
};

// Sends the request from a coroutine running on an io_context that exactly one thread runs, and
// returns once the head of the final response has arrived (interim answers and followed
// redirects skipped) or the transfer has failed. Each io_context has its own pool of connections
// and transfers, used without locks. A GET without a body or a POST, to a URL with a direct route
// and with header lines of its own (no line breaks, none of Host, User-Agent, Accept-Encoding,
// Content-Length, Transfer-Encoding), takes the direct path; every other request takes libcurl
// (WinHTTP on Windows), and so does a redirect's hop that the direct path cannot take.
// `request.body` must stay alive until the response is destroyed. The transfer takes the slot of
// `cancel`, if given: when it fires, the transfer ends at once (its connection closed), a pending
// SendAsync or Read fails, and so do later Reads. Responses must be destroyed before their
// io_context.
boost::asio::awaitable<Result<std::unique_ptr<AsyncResponse>>> SendAsync(
    const Request& request, CancelSignal* cancel = nullptr);

}  // namespace kest::httpclient
