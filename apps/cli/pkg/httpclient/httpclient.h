// HTTP client over libcurl: one process-wide pool of connections, proxies from the environment
// (never for loopback), gzip, at most 10 redirects, a time limit per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kest::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Covers connecting, redirects, the response head and reading the body. Zero or less: none.
  std::chrono::milliseconds timeout{0};
  // Limits only the connection phase (TCP, proxy tunnel, TLS), not the answer. Zero: libcurl's
  // own default.
  std::chrono::milliseconds connectTimeout{0};
  // When not -1: a connected socket whose peer hanging up aborts the request at once, also
  // while the response head is still awaited (the gateway passes its client's socket).
  int cancelFd = -1;
};

// An answered request whose body has not been read yet. Destroying it closes the body,
// read or not.
class Response {
 public:
  virtual ~Response() = default;
  virtual long status() const = 0;
  // The final response's Content-Type header; empty when it sent none.
  virtual const std::string& contentType() const = 0;
  // Reads the next piece of the body into `buffer`, at most `size` bytes. Returns the number of
  // bytes (0 only at the end of the body), or an error when the transfer failed, ran out of
  // time or was cancelled.
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  // Reads the rest of the body.
  Result<std::string> ReadAll();
  // Reads the rest of the body, or fails once it holds more than `limit` bytes.
  Result<std::string> ReadAll(std::size_t limit);
};

// Sends the request and returns once the head of the final response has arrived.
Result<std::unique_ptr<Response>> Send(const Request& request);

}  // namespace kest::httpclient
