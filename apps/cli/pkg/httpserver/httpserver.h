// HTTP/1.1 server over plain TCP on an event loop: one loop thread per usable CPU, each
// connection a coroutine; limits on what a request may carry and on how long it may take to
// arrive (never on an answer), a cap on connections that sheds the quiet ones, responses that
// switch to chunked coding once flushed, and graceful shutdown with a deadline.
#pragma once

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/awaitable.hpp>
// clang-format on

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

namespace kest::httpserver {

// What handlers and the I/O they wait on return: a coroutine on the connection's loop thread.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// Why a request's body could not be read: the client broke off or sent a malformed body, the body
// is larger than the server takes, or it stopped arriving.
enum class BodyFault { None, Broken, TooLarge, Stalled };

// What one request may carry, and how long it may take to come. A head over either size limit is
// answered 431 by the server itself; a body over its limit fails readBody with TooLarge, so that
// the handler answers in its own shape. A head that has not come within headTimeout of the
// connection's start (or of the previous answer's end) closes the connection; a body that the
// handler reads and that brings no byte for bodyTimeout fails readBody with Stalled. Answers and
// the handler's own waits have no time limit.
struct Limits {
  std::size_t maxBody = std::size_t{32} << 20;  // bytes of a body
  std::size_t maxHead = std::size_t{64} << 10;  // bytes of the request line and the headers
  std::size_t maxFields = 100;                  // header fields
  std::chrono::milliseconds headTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  // Open client connections beyond which each new one closes the connection that has been quiet
  // longest: sent no whole request yet, or idle since its last answer; a connection with a
  // request in progress is never closed for it. 0: three quarters of the open-file soft limit,
  // leaving the rest for the upstream sockets and files that requests need (none where the
  // system has no limit).
  std::size_t maxConnections = 0;
};

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // target up to "?"
  std::string query;   // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  // Reads the whole body; answers "Expect: 100-continue" first, unless the Content-Length is
  // already over the limit. The bytes stay valid until the handler returns. Not called: the
  // server skips the body itself, or closes the connection when it is over the limit.
  std::function<Task<Result<std::string_view>>()> readBody;
  // Tells the server that the handler has taken what it needs from the body: its bytes are no
  // longer valid, the memory of a large one goes back at once, and readBody fails if called
  // again. Not called: the body stays until the handler returns.
  std::function<void()> dropBody;
  // Why readBody failed; None while it has not.
  BodyFault bodyFault = BodyFault::None;
  // Fires when the client hangs up while the handler still runs (watched from the moment the
  // body has been read); null when nobody watches.
  CancelSignal* hangUp = nullptr;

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
  // The status written so far; 0 before any.
  virtual int status() const = 0;
  // Adds body bytes to what goes out at the next flush or the end of the handler, writing status
  // 200 first when no status was written. False when the client can no longer be written to.
  virtual bool Write(std::string_view bytes) = 0;
  // Sends everything written so far and completes once the client's socket took it (so a slow
  // client slows the writer down); from then on the body goes out in chunked coding.
  virtual Task<> Flush() = 0;
  // Ends the piece written so far without sending it; once flushed, each piece goes out as a
  // chunk of its own, all in one write. For a relay whose next piece is already at hand.
  virtual void Cut() = 0;
  // Flush, and the end of the body in the same write: the last piece of a relay and the end of
  // its answer leave together. Later writes are refused.
  virtual Task<> End() = 0;
  // Ends the exchange without ending the body: what was written goes out, then the connection
  // closes with no last chunk, so the client sees an incomplete answer. For a relay whose
  // upstream was cut off: ending it cleanly would pass a truncated answer off as whole.
  virtual Task<> Abort() = 0;
};

using Handler = std::function<Task<>(ResponseWriter&, Request&)>;

// The plain-text error answer: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", writes the status, then the
// text and a line feed.
void PlainError(ResponseWriter& writer, std::string_view text, int status);

class Server {
 public:
  // `address` is "host:port", as in "127.0.0.1:8000", "[::1]:8000" or "::1:8000". `threads` loop
  // threads serve the connections; 0: one per CPU this process may use (base/cpus.h).
  Server(std::string address, Handler handler, int threads = 0, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Shutdown, running the loop threads (the calling one among them, each
  // named "kest-loop").
  // Returns Ok once Shutdown has ended serving, else the error (address in use, malformed
  // address...).
  Status ListenAndServe();

  // Stops accepting, closes idle connections at once, lets active requests finish and closes
  // each connection as it goes idle. Error "context deadline exceeded" when the deadline passes
  // first; the remaining connections are then left as they are.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Runs `task` on a loop thread once the server has had no connection for `after` (again after
  // each busy spell); set before ListenAndServe.
  void OnIdle(std::chrono::steady_clock::duration after, std::function<void()> task);

  // The bound port once listening (0 before); for tests that listen on port 0.
  int port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kest::httpserver
