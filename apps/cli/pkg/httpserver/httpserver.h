// HTTP/1.1 server over plain TCP: a thread per connection, keep-alive without time limits,
// responses that switch to chunked coding once flushed, and graceful shutdown with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kest::httpserver {

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // target up to "?"
  std::string query;   // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  // Reads the whole body; answers "Expect: 100-continue" first. Not called: the server skips
  // or refuses the body itself.
  std::function<Result<std::string>()> readBody;
  // The connection's socket, for noticing that the client has gone away; -1 when there is none.
  int socket = -1;

  // The first value of a header, the name compared without regard to case; empty when absent.
  std::string_view header(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces every earlier value. Names go out in canonical capitalisation (X-Kestrelhub-Tier);
  // CR and LF in a value become spaces and blanks at either end are dropped.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void DeleteHeader(std::string_view name) = 0;
  // Sends the status with the headers set so far; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was written. False when the
  // client can no longer be written to.
  virtual bool Write(std::string_view bytes) = 0;
  // Sends everything written so far; from then on the body goes out in chunked coding.
  virtual void Flush() = 0;
  // Ends the exchange without ending the body: what was written goes out, then the connection
  // closes with no last chunk, so the client sees an incomplete answer. For a relay whose
  // upstream was cut off: ending it cleanly would pass a truncated answer off as whole.
  virtual void Abort() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error answer: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", writes the status, then the
// text and a line feed.
void Error(ResponseWriter& writer, std::string_view text, int status);

class Server {
 public:
  // `address` is "host:port", as in "127.0.0.1:8000" or "[::1]:8000".
  Server(std::string address, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves, each connection on a thread of its own, until Shutdown. Returns Ok when
  // serving ended because of Shutdown, else the error (address in use, malformed address...).
  Status ListenAndServe();

  // Stops accepting, closes idle connections at once, lets active requests finish and closes
  // each connection as it goes idle. Error "context deadline exceeded" when the deadline passes
  // first; the remaining connections are then left as they are.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port once listening (0 before); for tests that listen on port 0.
  int port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kest::httpserver
