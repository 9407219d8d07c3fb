// The HTTP server: the listener, the loop threads, one coroutine per connection and graceful
// shutdown.
#include "httpserver/httpserver.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "base/limits.h"
#include "base/system.h"
#include "http/body_parser.h"
#include "http/socket.h"
#include "http/stream.h"
#include "http/url.h"
#include "httpserver/response.h"
#include "httpserver/session.h"
#include "text/text.h"

namespace kest::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr char kLoopThreadName[] = "kest-loop";
// When a connection is closed on a request that was not read to its end, the rest is read and
// dropped for a moment first: closing with unread bytes would reset the connection and could
// destroy the answer before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 4 << 20;
// A request body is read in steps of at most this much when its length is unknown or a lie
// would cost a large allocation up front.
constexpr size_t kBodyStep = 1 << 20;
// A connection keeps a body buffer up to this size from request to request even when its handler
// is done with the body; a larger one goes back to the allocator at once (see Request::dropBody).
constexpr size_t kKeptBody = 64 * 1024;
// How long the listener waits for a connection chosen to close to give its descriptor back.
constexpr auto kShedPause = std::chrono::milliseconds(1);

using asio::use_awaitable;
// Beast's request parser, writing the request line and the header lines straight into the
// connection's Request, whose strings keep their capacity from request to request; Beast's
// fields container would allocate a node for every header line. It counts the fields that decide
// whether the request is served at all.
class Parser final : public kest::http::BodyParser<true> {
 public:
  // Beast takes its head limit in 32 bits.
  Parser(Request& request, const Limits& limits)
      : BodyParser(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHead, 0xFFFFFFFF))),
        request_(request),
        maxFields_(limits.maxFields) {}

  http::verb method() const { return method_; }
  int version() const { return version_; }
  int hosts() const { return hosts_; }
  bool transferEncoded() const { return transferEncoded_; }
  // A Transfer-Encoding names something besides "chunked", the one coding this server undoes.
  bool otherCoding() const { return otherCoding_; }

 private:
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target,
                       int version, boost::system::error_code&) override {
    method_ = method;
    version_ = version;
    request_.method.assign(methodText.data(), methodText.size());
    request_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (fields_ == maxFields_) {
      ec = http::error::header_limit;
      return;
    }
    hosts_ += field == http::field::host;
    if (field == http::field::transfer_encoding) {
      transferEncoded_ = true;
      otherCoding_ |= !text::EqualFold(text::TrimBlanks({value.data(), value.size()}), "chunked");
    }
    auto& headers = request_.headers;
    if (fields_ == headers.size()) headers.emplace_back();
    headers[fields_].first.assign(name.data(), name.size());
    headers[fields_].second.assign(value.data(), value.size());
    ++fields_;
  }
  void on_header_impl(boost::system::error_code&) override { request_.headers.resize(fields_); }

  Request& request_;
  std::size_t maxFields_;
  std::size_t fields_ = 0;
  int hosts_ = 0;
  bool transferEncoded_ = false;
  bool otherCoding_ = false;
  http::verb method_ = http::verb::unknown;
  int version_ = 0;
};

auto withError(boost::system::error_code& ec) { return asio::redirect_error(use_awaitable, ec); }

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = text::ToLower(text[0]);
  return text;
}

// A request line or head that could not be parsed, as opposed to a client that went away.
bool isMalformed(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
    return false;
  }
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

struct ListenAddress {
  std::string host;
  unsigned short port = 0;
};

// Whether `host` is an IPv6 address written without brackets, as in "::1".
bool bareIPv6(std::string_view host) {
  if (host.find(':') == std::string_view::npos || host.find_first_of("[]") != host.npos) {
    return false;
  }
  boost::system::error_code ec;
  asio::ip::make_address_v6(std::string(host), ec);
  return !ec;
}

// A listen address, "host:port": the port follows the last colon and must be there; what stands
// before it is a host alone, an IPv6 one in brackets or bare.
Result<ListenAddress> parseAddress(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return kest::Error{"listen tcp: address " + std::string(address) + ": " + std::string(why)};
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view hostText = address.substr(0, colon);
  auto host = kest::http::ParseHostPort(hostText);
  if (bareIPv6(hostText)) host = kest::http::HostPort{hostText, std::nullopt, false};
  std::string_view port = address.substr(colon + 1);
  // A port found before the last colon means the host had a colon of its own.
  if (address.starts_with('[')) {
    if (!host || host->port) return fail("missing ']' in address");
  } else if (!host || host->port) {
    return fail("too many colons in address");
  } else if (host->host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return kest::Error{"listen tcp: address " + std::string(port) + ": invalid port"};
  }
  return ListenAddress{std::string(host->host), static_cast<unsigned short>(value)};
}

Result<tcp::endpoint> resolve(asio::io_context& ioc, const ListenAddress& address) {
  if (address.host.empty()) return tcp::endpoint(tcp::v4(), address.port);
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(address.host, ec);
  if (!ec) return tcp::endpoint(literal, address.port);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(address.host, "", tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    std::string why =
        (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || !ec)
            ? std::string("no such host")
            : lowerFirst(ec.message());
    return kest::Error{"listen tcp: lookup " + address.host + ": " + why};
  }
  // Like most servers, a name that stands for both families is served on its IPv4 address.
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
  }
  chosen.port(address.port);
  return chosen;
}

}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::EqualFold(key, name)) return value;
  }
  return {};
}

void PlainError(ResponseWriter& writer, std::string_view text, int status) {
  writer.DeleteHeader("Content-Length");
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.SetHeader("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  std::string body(text);
  body += '\n';
  writer.Write(body);
}

namespace {

// Blank lines between requests are allowed and ignored. Whether bytes of a request follow.
bool skipBlankLines(beast::flat_buffer& buffer) {
  while (buffer.size() > 0) {
    char first = *static_cast<const char*>(buffer.data().data());
    if (first != '\r' && first != '\n') return true;
    buffer.consume(1);
  }
  return false;
}

// Reads a request head of at most `limit` bytes into `parser`, never showing the parser more of
// the buffer than the head may still take: wanting more with all of that in view means the head
// is over the limit. (The parser's own limit counts from where each piece starts.) The socket's
// error when it fails first.
template <class Stream>
Task<boost::system::error_code> readHead(Stream& socket, beast::flat_buffer& buffer, Parser& parser,
                                         std::size_t limit) {
  std::size_t taken = 0;
  while (!parser.is_header_done()) {
    if (buffer.size() > 0) {
      const std::size_t left = limit - taken;
      const std::size_t room = std::min(buffer.size(), left);
      boost::system::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(asio::buffer(buffer.data().data(), room), ec);
      } catch (const std::exception&) {
        co_return http::error::bad_field;  // no memory to store a field
      }
      buffer.consume(used);
      taken += used;
      if (!ec && used > 0) continue;
      if (ec && ec != http::error::need_more) co_return ec;
      if (room == left) co_return http::error::header_limit;
    }
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_read_some(buffer.prepare(kReadChunk), withError(ec));
    if (ec) co_return ec;
    buffer.commit(n);
  }
  // A whole head; of a version this server speaks?
  if (parser.version() < 10 || parser.version() > 19) co_return http::error::bad_version;
  co_return boost::system::error_code{};
}

// A head this server will not serve, though it parsed: the status and text of its plain answer,
// or status 0. What follows such a head cannot be told apart from its body, so its connection
// ends with the answer.
struct HeadFault {
  int status = 0;
  std::string_view text;
};

HeadFault headFault(const Parser& parser) {
  constexpr HeadFault kBad{400, "400 Bad Request"};
  if (parser.transferEncoded()) {
    // Both framings at once is how requests are smuggled past a proxy that reads the other one.
    if (parser.content_length()) return kBad;
    // A coding other than chunked, beneath or on top of it, is one this server cannot undo, and
    // without a final chunked the body has no end that it knows.
    if (parser.otherCoding() || !parser.chunked()) return {501, "501 Not Implemented"};
  }
  if (parser.hosts() > 1 || (parser.version() >= 11 && parser.hosts() == 0)) return kBad;
  return {};
}

// The request's path and query, from its target: an absolute target, as proxies send it, has
// its path after the authority.
void splitTarget(Request& request) {
  std::string_view target = request.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        text::EqualFold(target.substr(0, scheme.size()), scheme)) {
      size_t slash = target.find_first_of("/?", scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  size_t question = target.find('?');
  request.path.assign(target.substr(0, question));
  if (request.path.empty()) request.path = "/";
  request.query.assign(question == std::string_view::npos ? std::string_view()
                                                          : target.substr(question + 1));
}

using Clock = std::chrono::steady_clock;

// What `Connection::quietSince` holds besides a time: a request is in progress, or the server
// has chosen the connection to close for a new one.
constexpr std::int64_t kBusy = -1;
constexpr std::int64_t kShed = -2;

// A client's connection: its stream (session.h), the time limit on what it sends and what the
// server's registry knows of it.
template <class Stream>
struct BasicConnection : std::enable_shared_from_this<BasicConnection<Stream>> {
  BasicConnection(Stream s, Clock::time_point opened)
      : socket(std::move(s)),
        fd(socket.native_handle()),
        timer(socket.get_executor()),
        quietSince(opened.time_since_epoch().count()) {}
  Stream socket;
  kest::http::NativeSocket fd;
  // Waiting for the next request, so that a shutdown may close it. Set before `closing` is
  // checked, while Shutdown sets `closing` before it reads this: one of them sees the other.
  std::atomic<bool> idle = true;

  // The time limit on what the client sends, kept by one timer that is set rarely: moving the
  // deadline later costs a store, and the timer, when it fires early, waits again for the rest.
  // Past the deadline it ends reading on the connection for good. Used on the loop thread.
  asio::steady_timer timer;
  // No limit while this is max.
  Clock::time_point deadline = Clock::time_point::max();
  // The timer waits, until its expiry; `round` tells a stale wake from the current one.
  bool waiting = false;
  unsigned round = 0;
  // The deadline passed: the read that failed did so for it.
  bool expired = false;

  // Since when (a count of Clock) the connection has had no request in progress, or kBusy, or
  // kShed. Read by the accepting thread under the server's lock; only a connection quiet at that
  // moment can become kShed, and one whose request begins after that sees it and ends.
  std::atomic<std::int64_t> quietSince;

  // Limits what the client sends from now until `when`.
  void limit(Clock::time_point when) {
    deadline = when;
    if (waiting && timer.expiry() <= when) return;
    waiting = true;
    timer.expires_at(when);  // a wait for a later time ends as stale
    timer.async_wait([self = this->shared_from_this(),
                      round = ++round](boost::system::error_code ec) { self->woken(ec, round); });
  }
  // No limit until the next one; the pending wait, if any, finds nothing to do.
  void unlimit() { deadline = Clock::time_point::max(); }
  void stopTimer() {
    ++round;
    timer.cancel();
  }
  void woken(boost::system::error_code ec, unsigned wokenRound) {
    if (wokenRound != round) return;
    waiting = false;
    if (ec || deadline == Clock::time_point::max()) return;
    if (Clock::now() < deadline) {
      limit(deadline);
      return;
    }
    // Shut for reading, not only cancelled: a read that had just completed would otherwise be
    // followed by one that nothing ends.
    expired = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_receive, ignored);
    socket.cancel(ignored);
  }

  // Marks the start of a request; false when the connection was chosen to close meanwhile.
  bool begin() {
    std::int64_t since = quietSince.load(std::memory_order_relaxed);
    return since != kShed && quietSince.compare_exchange_strong(since, kBusy);
  }
  void quiet(Clock::time_point now) { quietSince.store(now.time_since_epoch().count()); }
};

using Connection = BasicConnection<tcp::socket>;

// A failed read of a request as the session sees it: an error of the socket (closed, reset)
// means the client went away mid-message, anything else that the request was malformed.
boost::system::error_code readError(boost::system::error_code ec) {
  if (ec && ec.category() != http::make_error_code(http::error::need_more).category()) {
    return http::error::partial_message;
  }
  return ec;
}

// Watches the client's socket while a handler runs, and fires the request's signal when the
// client hangs up. Bytes to read are no hang-up: they are the client's next request, and the
// watch ends there. One per connection, started anew for each request.
template <class Stream>
class HangUpWatch {
 public:
  explicit HangUpWatch(Stream& socket) : socket_(socket), state_(std::make_shared<State>()) {}
  ~HangUpWatch() { Stop(); }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  // Watches until Stop; `signal` must live until then.
  void Start(CancelSignal& signal) {
    if (state_->active) return;
    state_->active = true;
    ++state_->round;
    signal_ = &signal;
    arm();
  }
  void Stop() {
    if (!state_->active) return;
    state_->active = false;
    boost::system::error_code ignored;
    socket_.cancel(ignored);  // nothing else waits on the socket between exchanges
  }

 private:
  // Shared with the pending peek, which may outlive the watch. The round tells a peek that
  // completed for an earlier request, its handler not run yet, from the current one's.
  struct State {
    bool active = false;
    unsigned round = 0;
  };

  void arm() {
    // A peek rather than a wait for readiness: Asio re-registers a socket with epoll for every
    // wait, where a peek costs at most one receive that finds nothing.
    socket_.async_receive(
        asio::buffer(&probe_, 1), tcp::socket::message_peek,
        [this, state = state_, round = state_->round](const boost::system::error_code& ec,
                                                      std::size_t n) {
          if (!state->active || state->round != round || ec == asio::error::operation_aborted) {
            return;
          }
          state->active = false;
          if (ec || n == 0) signal_->Fire();
        });
  }

  Stream& socket_;
  CancelSignal* signal_ = nullptr;
  char probe_ = 0;  // a cancelled peek never writes here, so the watch may go first
  std::shared_ptr<State> state_;
};

// A request body's buffer. Its bytes are never zero-filled: each is written by a read before
// anything reads it, and for a body of hundreds of KB the fill would cost what the read does.
struct BodyBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t room = 0;
};

// Gives `body` room for `size` bytes, keeping its first `have`; exactly that room when it must
// grow: a string would at least double, and near the limit that is up to twice the limit
// allocated while the old buffer is still held.
void growTo(BodyBuffer& body, std::size_t have, std::size_t size) {
  if (size <= body.room) return;
  auto bigger = std::make_unique_for_overwrite<char[]>(size);
  if (have > 0) std::memcpy(bigger.get(), body.bytes.get(), have);
  body.bytes = std::move(bigger);
  body.room = size;
}

// The body of the request being handled, read when the handler asks for it, up to the limit.
template <class Stream>
struct BodyReader {
  BasicConnection<Stream>& conn;
  Stream& socket;
  beast::flat_buffer& buffer;
  Parser& parser;
  WireWriter<Stream>& writer;
  // The connection's buffer, reused from request to request; the body is its first `size` bytes.
  BodyBuffer& body;
  HangUpWatch<Stream>& watch;  // started once the body has been read,
  CancelSignal& hangUp;        // to fire this
  BodyFault& fault;            // the request's
  std::size_t limit;
  std::chrono::milliseconds timeout;  // for each byte of the body
  bool expectContinue = false;
  bool continueSent = false;
  bool failed = false;
  bool read = false;
  bool dropped = false;
  std::size_t size = 0;  // bytes of the body read

  bool pending() const { return !failed && !parser.is_done(); }

  // The Content-Length says more than the limit allows.
  bool announcedTooLarge() const {
    auto length = parser.content_length();
    return length && *length > limit;
  }

  kest::Error fail(BodyFault why) {
    failed = true;
    if (fault == BodyFault::None) fault = why;
    switch (fault) {
      case BodyFault::TooLarge:
        return kest::Error{"request body too large"};
      case BodyFault::Stalled:
        return kest::Error{"request body timed out"};
      default:
        return kest::Error{"request body could not be read"};
    }
  }

  // Reads up to `size` body bytes into `data`; how many came, or failure.
  Task<bool> readInto(char* data, std::size_t size, std::size_t& got) {
    parser.room(data, size);
    std::size_t consumed = 0;
    auto full = [&] { return parser.room() == 0; };
    boost::system::error_code ec;
    // kest::http::Read's loop, which takes only a socket.
    while ((ec = kest::http::Parse(buffer, parser, consumed, full)) == http::error::need_more) {
      std::size_t n = co_await socket.async_read_some(buffer.prepare(kReadChunk), withError(ec));
      if (ec) break;
      buffer.commit(n);
    }
    got = size - parser.room();
    parser.room(nullptr, 0);
    ec = readError(ec);
    if (ec) fail(BodyFault::Broken);
    co_return !ec;
  }

  // The whole body, read into the connection's buffer sized from Content-Length, so a usual body
  // is read with no copy; a body of unknown length grows as it comes. The hang-up watch starts
  // once it has come, since only then is the client's side quiet, so that a readable socket
  // means a hang-up.
  Task<Result<std::string_view>> readAll() {
    if (dropped) co_return kest::Error{"request body already dropped"};
    if (read) {
      watch.Start(hangUp);
      co_return std::string_view(body.bytes.get(), size);
    }
    // Refused before "100 Continue" could invite the client to send it.
    if (!failed && announcedTooLarge()) co_return fail(BodyFault::TooLarge);
    if (failed || (mustSendContinue() && !co_await sendContinue())) {
      co_return fail(BodyFault::Broken);
    }
    size = 0;
    try {
      while (!parser.is_done()) {
        const std::size_t have = size;
        std::size_t step = nextStep();
        // A body that has reached the limit and goes on is too large. The one byte that tells it
        // goes to `past`: growing the buffer for it would copy the whole body into a new one.
        char past = 0;
        char* room = &past;
        if (have < limit) {
          growTo(body, have, have + step);
          room = body.bytes.get() + have;
        }
        // Read here rather than through readInto: that coroutine level more cost every proxied
        // request 1.4 allocations and 700 instructions (24.5 and 38,500 against 23.1 and 37,800).
        parser.room(room, step);
        std::size_t consumed = 0;
        auto full = [&] { return parser.room() == 0; };
        boost::system::error_code ec;
        // kest::http::Read's loop, with the time limit set before each wait for bytes: a body
        // that came with its head costs no look at the clock.
        while ((ec = kest::http::Parse(buffer, parser, consumed, full)) == http::error::need_more) {
          conn.limit(Clock::now() + timeout);
          if (buffer.size() == 0 && !parser.chunked()) {
            // What is left of a body of known length is read straight into its room, which the
            // parser is then shown where it lies, rather than read into the connection's buffer
            // and copied out of it: one pass over the bytes, and a read for as many as have come.
            char* next = parser.next();
            std::size_t n =
                co_await socket.async_read_some(asio::buffer(next, parser.room()), withError(ec));
            if (ec) break;
            parser.put(asio::buffer(next, n), ec);
            if (ec) break;
            continue;
          }
          std::size_t n =
              co_await socket.async_read_some(buffer.prepare(kReadChunk), withError(ec));
          if (ec) break;
          buffer.commit(n);
        }
        conn.unlimit();
        const std::size_t got = step - parser.room();
        size = have + got;
        parser.room(nullptr, 0);
        if (readError(ec)) co_return fail(conn.expired ? BodyFault::Stalled : BodyFault::Broken);
        if (have + got > limit) co_return fail(BodyFault::TooLarge);
      }
    } catch (const std::bad_alloc&) {
      conn.unlimit();
      co_return fail(BodyFault::TooLarge);
    }
    read = true;
    watch.Start(hangUp);
    co_return std::string_view(body.bytes.get(), size);
  }

  // The handler is done with the body. A large buffer is given back rather than held while the
  // handler goes on, so that a request waiting for its upstream holds its body once (as the
  // handler took it), not twice; the next large body costs an allocation then.
  void drop() {
    dropped = true;
    if (body.room > kKeptBody) body = BodyBuffer{};
  }

  bool mustSendContinue() const {
    return expectContinue && !continueSent && !parser.is_done() && !writer.headSent();
  }

  Task<bool> sendContinue() {
    continueSent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()),
                               withError(ec));
    failed = failed || ec;
    co_return !ec;
  }

  // How much room the body gets next: all that its Content-Length still announces, but never
  // more than it has already (or kBodyStep), so that a lie costs no large allocation up front,
  // and never more than one byte past the limit, which is enough to tell a body too large.
  std::size_t nextStep() {
    std::size_t have = size;
    std::uint64_t step = std::max(kBodyStep, have);
    if (auto length = parser.content_length()) {
      step = std::min<std::uint64_t>(*length - std::min<std::uint64_t>(*length, have), step);
    }
    if (step == 0) step = kReadChunk;
    std::uint64_t left = limit - std::min(limit, have);
    if (left < step) step = left + 1;
    return static_cast<std::size_t>(step);
  }

  // Reads and drops the rest of the body, so the next request on the connection can be read;
  // false when that failed, or when the rest runs past the limit and is not worth reading.
  Task<bool> skipRest() {
    char scratch[16 * 1024];
    std::size_t skipped = 0;
    while (!parser.is_done()) {
      if (skipped > limit) co_return false;
      std::size_t got = 0;
      if (!co_await readInto(scratch, sizeof scratch, got)) co_return false;
      skipped += got;
    }
    co_return true;
  }
};

template <class Stream>
Task<> answerPlain(Stream& socket, int status, std::string_view text) {
  AnswerBuffers buffers;
  WireWriter<Stream> writer(socket, buffers, false, 11, false, [] { return true; });
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(status);
  writer.Write(text);
  co_await writer.finish(true);
}

// Closing with unread input would reset the connection and could destroy the answer before the
// client reads it, so the rest is read and dropped for a moment first.
template <class Stream>
Task<> lingerClose(Stream& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer limit(socket.get_executor());
  limit.expires_after(kLingerTime);
  auto stop = std::make_shared<bool>(false);
  limit.async_wait([&socket, stop](const boost::system::error_code& e) {
    if (!e && !*stop) socket.cancel();
  });
  char scratch[16 * 1024];
  std::size_t total = 0;
  while (total < kLingerBytes) {
    std::size_t n = co_await socket.async_read_some(asio::buffer(scratch), withError(ec));
    if (ec) break;
    total += n;
  }
  *stop = true;
  limit.cancel();
}

}  // namespace

struct Server::State {
  std::string address;
  Handler handler;
  Limits limits;
  // One loop per thread: a connection and the upstream transfers it starts stay on the thread
  // its loop runs on, so their state needs no locks.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::atomic<int> port{0};

  std::mutex mu;
  std::condition_variable changed;    // a connection left the registry
  std::atomic<bool> closing = false;  // set under mu
  std::optional<kest::http::NativeSocket> listenFd;
  std::set<Connection*> connections;
  std::size_t shed = 0;        // connections chosen to close that have not closed yet
  Status acceptResult = Ok{};  // guarded by mu

  // Declared after the loops, so it is destroyed before them.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> idleTimer;  // on the first loop
  std::chrono::steady_clock::duration idleAfter{};
  std::function<void()> onIdle;

  bool isClosing() const { return closing; }
  void stopLoops() {
    for (auto& loop : loops) loop->stop();
  }
  Task<> accept();
  // Runs one connection to its end, then closes and unregisters it.
  Task<> serve(std::shared_ptr<Connection> conn);
  // The exchanges of a connection (converse below); true when it ends with unread input, to be
  // closed gently.
  Task<bool> converse(Connection& conn);
  // Chooses the connection quiet longest and wakes it to close; false when every one is busy.
  // Under mu.
  bool shedQuietest();
  void armIdle();
};

Task<> Server::State::accept() {
  std::size_t next = 0;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    asio::io_context& loop = *loops[next++ % loops.size()];
    boost::system::error_code ec;
    tcp::socket socket(co_await acceptor->async_accept(loop, withError(ec)));
    if (ec) {
      if (isClosing()) co_return;
      int code = ec.value();
      // Out of descriptors: a quiet connection makes room, and the new client is taken as soon
      // as it has closed.
      if (code == EMFILE || code == ENFILE) {
        bool making = false;
        {
          std::lock_guard lock(mu);
          making = shed > 0 || shedQuietest();
        }
        if (making) {
          asio::steady_timer pause(acceptor->get_executor(), kShedPause);
          co_await pause.async_wait(withError(ec));
          continue;
        }
      }
      // Running out of descriptors or memory passes; wait a little and accept again.
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM ||
          code == ECONNABORTED || code == EINTR || code == EPROTO) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        asio::steady_timer pause(acceptor->get_executor(), backoff);
        co_await pause.async_wait(withError(ec));
        continue;
      }
      {
        std::lock_guard lock(mu);
        acceptResult = kest::Error{"accept: " + lowerFirst(ec.message())};
      }
      stopLoops();
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    // Flushed pieces of a stream must leave at once, not wait for the previous one's ACK.
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket), Clock::now());
    {
      std::lock_guard lock(mu);
      if (closing) continue;  // the connection closes as `conn` goes
      // Room for the new client: the quietest connections go first.
      while (connections.size() - shed >= limits.maxConnections) {
        if (!shedQuietest()) break;
      }
      connections.insert(conn.get());
    }
    asio::co_spawn(loop, serve(std::move(conn)), asio::detached);
  }
}

bool Server::State::shedQuietest() {
  Connection* quietest = nullptr;
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  for (Connection* conn : connections) {
    std::int64_t since = conn->quietSince.load();
    if (since >= 0 && since < oldest) {
      oldest = since;
      quietest = conn;
    }
  }
  // A connection whose request began meanwhile is busy now, and stays.
  if (!quietest || !quietest->quietSince.compare_exchange_strong(oldest, kShed)) return false;
  ++shed;
  kest::http::WakeSocket(quietest->fd);
  return true;
}

Task<> Server::State::serve(std::shared_ptr<Connection> conn) {
  bool linger = true;
  try {
    linger = co_await converse(*conn);
  } catch (...) {
    // Out of memory between requests, at worst: the connection ends, the process goes on.
  }
  conn->stopTimer();
  if (linger) co_await lingerClose(conn->socket);
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  bool last;
  {
    // Closed under the lock: Shutdown must never act on this descriptor number once a new
    // connection may have been given it.
    std::lock_guard lock(mu);
    conn->socket.close(ignored);
    connections.erase(conn.get());
    if (conn->quietSince.load() == kShed) --shed;
    last = connections.empty();
  }
  changed.notify_all();
  if (last && onIdle) asio::post(*loops.front(), [this] { armIdle(); });
}

void Server::State::armIdle() {
  if (!idleTimer) idleTimer.emplace(*loops.front());
  idleTimer->expires_after(idleAfter);
  idleTimer->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    bool idle;
    {
      std::lock_guard lock(mu);
      idle = connections.empty();
    }
    if (idle) onIdle();
  });
}

namespace {

// The exchanges of a connection, until it ends; true when it ends with unread input, to be closed
// gently. `closing`: the server is shutting down.
template <class Stream>
Task<bool> converse(BasicConnection<Stream>& conn, const Handler& handler, const Limits& limits,
                    const std::atomic<bool>& closing) {
  Stream& socket = conn.socket;
  beast::flat_buffer buffer;
  // Buffers of the connection, kept from request to request.
  BodyBuffer requestBody;
  AnswerBuffers answer;
  // Filled anew for each exchange, its strings keeping their capacity.
  Request request;
  HangUpWatch<Stream> watch(socket);
  // The next head must come within the limit of the connection's start, then of each answer's end.
  conn.limit(Clock::now() + limits.headTimeout);
  for (;;) {
    if (!skipBlankLines(buffer)) {
      // Waiting for the first byte of the next request: the connection is idle, and a shutdown
      // may close it under our feet.
      conn.idle = true;
      if (closing) co_return false;
      boost::system::error_code ec;
      std::size_t n = co_await socket.async_read_some(buffer.prepare(kReadChunk), withError(ec));
      conn.idle = false;
      if (ec || n == 0) co_return false;
      buffer.commit(n);
      continue;
    }

    Parser parser(request, limits);
    auto ec = readError(co_await readHead(socket, buffer, parser, limits.maxHead));
    conn.unlimit();
    if (!ec && !conn.begin()) co_return false;  // closed for a new client meanwhile
    if (ec) {
      if (!isMalformed(ec)) co_return false;
      if (ec == http::error::header_limit) {
        co_await answerPlain(socket, 431, "431 Request Header Fields Too Large");
      } else {
        co_await answerPlain(socket, 400, "400 Bad Request");
      }
      co_return true;
    }
    if (HeadFault fault = headFault(parser); fault.status != 0) {
      co_await answerPlain(socket, fault.status, fault.text);
      co_return true;
    }
    splitTarget(request);

    const int version = parser.version() >= 11 ? 11 : 10;
    WireWriter<Stream> writer(socket, answer, parser.method() == http::verb::head, version,
                              parser.keep_alive(), [&closing] { return closing.load(); });
    CancelSignal hangUp;
    request.bodyFault = BodyFault::None;
    BodyReader<Stream> body{conn,
                            socket,
                            buffer,
                            parser,
                            writer,
                            requestBody,
                            watch,
                            hangUp,
                            request.bodyFault,
                            limits.maxBody,
                            limits.bodyTimeout};
    body.expectContinue =
        version >= 11 && text::EqualFold(request.header("Expect"), "100-continue");
    request.hangUp = &hangUp;
    request.readBody = [&body] { return body.readAll(); };
    request.dropBody = [&body] { body.drop(); };

    bool handlerFailed = false;
    try {
      co_await handler(writer, request);
    } catch (...) {
      // A failing handler costs its own exchange, never the process.
      handlerFailed = true;
    }
    watch.Stop();
    if (handlerFailed) {
      if (!writer.headSent()) co_await answerPlain(socket, 500, "500 Internal Server Error");
      co_return true;
    }
    // A client that waits for "100 Continue" which never came would wait for ever before it
    // sends the next request, and a body over the limit is not worth reading to drop it, so such
    // a connection ends with this answer.
    bool waiting = body.pending() && body.expectContinue && !body.continueSent;
    bool oversized = body.pending() && body.announcedTooLarge();
    co_await writer.finish(waiting || oversized || body.failed);
    if (!writer.keepAlive()) co_return body.pending() || body.failed;
    const Clock::time_point now = Clock::now();
    conn.limit(now + limits.headTimeout);
    conn.quiet(now);
    // A rest that could not be skipped is left unread: closed gently unless the read failed.
    if (body.pending() && !co_await body.skipRest()) co_return body.pending();
  }
}

}  // namespace

Task<bool> Server::State::converse(Connection& conn) {
  return kest::httpserver::converse(conn, handler, limits, closing);
}

Server::Server(std::string address, Handler handler, int threads, Limits limits)
    : state_(std::make_shared<State>()) {
  state_->address = std::move(address);
  state_->handler = std::move(handler);
  state_->limits = limits;
  if (limits.maxConnections == 0) {
    const std::size_t files = OpenFileLimit();
    state_->limits.maxConnections = files == 0 ? std::numeric_limits<std::size_t>::max()
                                               : std::max<std::size_t>(files / 4 * 3, 1);
  }
  if (threads <= 0) threads = UsableCPUs();
  for (int i = 0; i < threads; ++i) {
    state_->loops.push_back(std::make_unique<asio::io_context>(1));
  }
}

Server::~Server() { (void)Shutdown(std::chrono::steady_clock::now()); }

int Server::port() const { return state_->port.load(); }

void Server::OnIdle(std::chrono::steady_clock::duration after, std::function<void()> task) {
  state_->idleAfter = after;
  state_->onIdle = std::move(task);
}

Status Server::ListenAndServe() {
  std::shared_ptr<State> st = state_;
  if (st->isClosing()) return Ok{};
  auto address = parseAddress(st->address);
  if (!address) return address.error();
  asio::io_context& first = *st->loops.front();
  auto endpoint = resolve(first, *address);
  if (!endpoint) return endpoint.error();

  std::string where = endpointText(*endpoint);
  st->acceptor.emplace(first);
  tcp::acceptor& acceptor = *st->acceptor;
  boost::system::error_code ec;
  auto fail = [&](std::string_view step) {
    return kest::Error{"listen tcp " + where + ": " + std::string(step) + ": " +
                       lowerFirst(ec.message())};
  };
  if (acceptor.open(endpoint->protocol(), ec)) return fail("socket");
  // Lets a restarted server take its port back while old connections linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(*endpoint, ec)) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  st->port = acceptor.local_endpoint(ec).port();
  where = endpointText(acceptor.local_endpoint(ec));

  {
    std::lock_guard lock(st->mu);
    if (st->closing) return Ok{};
    st->listenFd = acceptor.native_handle();
  }

  asio::co_spawn(first, st->accept(), asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& loop : st->loops) busy.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> threads;
  // Named, so that top -H and ps -L tell the loops from the other threads.
  for (std::size_t i = 1; i < st->loops.size(); ++i) {
    threads.emplace_back([loop = st->loops[i].get()] {
      NameThisThread(kLoopThreadName);
      loop->run();
    });
  }
  NameThisThread(kLoopThreadName);
  first.run();
  for (auto& t : threads) t.join();

  std::lock_guard lock(st->mu);
  st->listenFd.reset();
  if (!st->acceptResult) {
    return kest::Error{"listen tcp " + where + ": " + st->acceptResult.error().message};
  }
  return Ok{};
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<State> st = state_;
  std::unique_lock lock(st->mu);
  st->closing = true;
  // Shutting the sockets down (rather than closing them) wakes the coroutines waiting on them
  // and leaves closing the descriptors to their owners.
  if (st->listenFd) kest::http::WakeSocket(*st->listenFd);
  for (Connection* conn : st->connections) {
    if (conn->idle) kest::http::WakeSocket(conn->fd);
  }
  bool drained = st->changed.wait_until(lock, deadline, [&] { return st->connections.empty(); });
  // Serving ends here, also when requests overran the deadline: they are left as they are.
  st->stopLoops();
  if (!drained) return kest::Error{"context deadline exceeded"};
  return Ok{};
}

Task<boost::system::error_code> writeRest(MemoryStream& stream,
                                          const std::vector<asio::const_buffer>& buffers,
                                          std::size_t sent) {
  beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers);
  rest.consume(sent);
  boost::system::error_code ec;
  co_await asio::async_write(stream, rest, withError(ec));
  co_return ec;
}

Task<> ServeConnection(MemoryStream stream, const Handler& handler, const Limits& limits) {
  // As Server::State::serve runs a client's connection, without the registry.
  auto conn = std::make_shared<BasicConnection<MemoryStream>>(std::move(stream), Clock::now());
  const std::atomic<bool> closing = false;
  bool linger = true;
  try {
    linger = co_await converse(*conn, handler, limits, closing);
  } catch (...) {
  }
  conn->stopTimer();
  if (linger) co_await lingerClose(conn->socket);
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace kest::httpserver
