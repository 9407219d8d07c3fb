// The direct path: the request head written here, answers read with Beast's parser, connections
// kept alive per loop, gzip undone with zlib.
#include "httpclient/direct.h"

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "config/config.h"
#include "http/body_parser.h"
#include "http/stream.h"
#include "http/url.h"
#include "httpclient/cancel_link.h"
#include "httpclient/inflater.h"
#include "text/text.h"

namespace kest::httpclient {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Idle connections one loop keeps; the oldest goes when another comes back.
constexpr std::size_t kIdlePerLoop = 64;
constexpr std::size_t kReadSize = 16 * 1024;
// As much head as libcurl would take before giving up on an answer.
constexpr std::uint32_t kHeadLimit = 1 << 20;

// Beast's response parser, keeping only what the direct path reads from a head: the status, the
// first Content-Type, whether the body is compressed and the first Location. Beast's fields
// container would allocate a node for every header line of every answer.
class AnswerParser final : public kest::http::BodyParser<false> {
 public:
  using BodyParser::BodyParser;
  unsigned status() const { return status_; }
  std::string& contentType() { return contentType_; }
  bool compressed() const { return compressed_; }
  bool hasLocation() const { return hasLocation_; }
  std::string& location() { return location_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    std::string_view v(value.data(), value.size());
    switch (name) {
      case http::field::content_type:
        if (!typeSeen_) contentType_.assign(v);
        typeSeen_ = true;
        break;
      case http::field::content_encoding:
        if (!encodingSeen_) {
          compressed_ = text::EqualFold(v, "gzip") || text::EqualFold(v, "x-gzip") ||
                        text::EqualFold(v, "deflate");
        }
        encodingSeen_ = true;
        break;
      case http::field::location:
        if (!hasLocation_) location_.assign(v);
        hasLocation_ = true;
        break;
      default:
        break;
    }
  }
  void on_header_impl(error_code&) override {}

  unsigned status_ = 0;
  std::string contentType_;
  bool typeSeen_ = false;
  bool encodingSeen_ = false;
  bool compressed_ = false;
  bool hasLocation_ = false;
  std::string location_;
};

auto withError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

struct Connection {
  explicit Connection(asio::io_context& loop) : socket(loop) {}
  tcp::socket socket;
  tcp::endpoint peer;
  beast::flat_buffer buffer;  // read from the socket, not parsed yet
  std::string head;           // the head of the request being sent
  bool reused = false;
};

// The kept-alive connections of one io_context, the most recently used last. Asio makes one per
// io_context on first use and destroys it with the io_context.
class Pool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Pool(asio::io_context& loop) : service(loop) {}
  void shutdown() override { idle_.clear(); }

  std::unique_ptr<Connection> Take(const tcp::endpoint& peer) {
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->peer != peer) continue;
      auto conn = std::move(*it);
      idle_.erase(std::next(it).base());
      conn->reused = true;
      return conn;
    }
    return nullptr;
  }
  void Give(std::unique_ptr<Connection> conn) {
    if (idle_.size() >= kIdlePerLoop) idle_.erase(idle_.begin());
    idle_.push_back(std::move(conn));
  }

 private:
  std::vector<std::unique_ptr<Connection>> idle_;
};

// A compressed body's inflater with the buffer its raw pieces are read into.
struct Compressed {
  Inflater inflater;
  std::array<char, kReadSize> input;
};

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

class DirectResponse final : public AsyncResponse {
 public:
  explicit DirectResponse(asio::io_context& loop)
      : loop_(loop), pool_(asio::use_service<Pool>(loop)) {}
  DirectResponse(const DirectResponse&) = delete;
  DirectResponse& operator=(const DirectResponse&) = delete;

  // Sends the request and reads the head of the final answer; the response, which `self` owns,
  // or null for a redirect, which fills `redirect`. Owning itself spares SendDirect a coroutine
  // of its own: with one, every proxied request cost an allocation and 420 instructions more
  // (24.1 and 37,760 against 23.1 and 37,340).
  asio::awaitable<Result<std::unique_ptr<AsyncResponse>>> Exchange(
      std::unique_ptr<DirectResponse> self, const DirectTarget& to, const Request& request,
      CancelSignal* cancel, Redirect& redirect);

  long status() const override { return parser_ ? parser_->status() : 0; }
  const std::string& contentType() const override { return contentType_; }
  // Not a coroutine of its own, so a plain body costs no extra frame.
  asio::awaitable<Result<std::size_t>> Read(char* buffer, std::size_t size) override {
    return compressed_ ? readInflated(buffer, size) : readBody(buffer, size);
  }
  bool finished() const override {
    return parser_ && parser_->is_done() && (!compressed_ || compressed_->inflater.ended());
  }
  bool ready() override;

  // The client went away: the connection closes, and whatever waits on it fails.
  void Cancel() {
    cancelled_ = true;
    closeConnection();
  }

 private:
  // The time limit ran out: as Cancel, with the error a time limit gives. Bytes already received
  // are still handed out.
  void timeOut() {
    timedOut_ = true;
    closeConnection();
  }
  void closeConnection() {
    if (!conn_) return;
    error_code ignored;
    conn_->socket.close(ignored);
  }
  // Starts the request's overall time limit, if it has one.
  void armDeadline(std::chrono::milliseconds limit);
  // Once the connection is gone, a pending limit would only keep the loop from running out of
  // work.
  void stopDeadline() {
    if (deadline_) deadline_->cancel();
  }
  bool stopped() const { return cancelled_ || timedOut_; }
  asio::awaitable<Status> connect(const DirectTarget& to, std::chrono::milliseconds limit);
  // The request head, as libcurl writes it, into the connection's buffer for it.
  void composeHead(const DirectTarget& to, const Request& request);
  // Parses what comes until the head of an answer is complete. `stale` is set when the
  // connection closed before one byte of the answer came.
  asio::awaitable<Status> readHead(bool& stale);
  // Reads up to `size` bytes of the body, its compression undone: 0 at the end of the body.
  asio::awaitable<Result<std::size_t>> readInflated(char* buffer, std::size_t size);
  // Reads up to `size` body bytes as they came, before any decoding: 0 at the end of the body.
  asio::awaitable<Result<std::size_t>> readBody(char* buffer, std::size_t size);
  // The body has been read: the connection goes back to the pool when it can carry another
  // request, else it closes. The time limit no longer applies.
  void release();
  // What made a step fail: the cancellation or the time limit when either closed the
  // connection, else `what`.
  Error failure(std::string what) const {
    if (cancelled_) return cancelledError();
    if (timedOut_) return Error{timedOutText("Operation", limit_)};
    return Error{std::move(what)};
  }
  static std::string timedOutText(std::string_view what, std::chrono::milliseconds after) {
    return std::string(what) + " timed out after " + std::to_string(after.count()) +
           " milliseconds";
  }

  asio::io_context& loop_;
  Pool& pool_;
  std::unique_ptr<Connection> conn_;
  std::optional<AnswerParser> parser_;
  std::unique_ptr<Compressed> compressed_;  // only for a compressed body
  std::string contentType_;
  // Only for a request with a time limit: the gateway's requests have none.
  std::optional<asio::steady_timer> deadline_;
  std::chrono::milliseconds limit_{0};
  Link<DirectResponse> link_{this};
  bool cancelled_ = false;
  bool timedOut_ = false;
};

void DirectResponse::armDeadline(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return;
  limit_ = limit;
  deadline_.emplace(loop_, limit);
  deadline_->async_wait([to = link_.handle()](const error_code& ec) {
    if (!ec && *to) (*to)->timeOut();
  });
}

asio::awaitable<Status> DirectResponse::connect(const DirectTarget& to,
                                                std::chrono::milliseconds limit) {
  conn_ = std::make_unique<Connection>(loop_);
  conn_->peer = to.endpoint;
  // A full accept queue can hold a connect for seconds; the limit closes the socket then.
  std::optional<asio::steady_timer> timer;
  auto expired = std::make_shared<bool>(false);
  if (limit.count() > 0) {
    timer.emplace(loop_, limit);
    timer->async_wait([this, expired](const error_code& ec) {
      if (ec || *expired) return;
      *expired = true;
      if (conn_) conn_->socket.close();
    });
  }
  error_code ec;
  co_await conn_->socket.async_connect(to.endpoint, withError(ec));
  bool timedOut = *expired;
  *expired = true;  // a wait completing after this must not close the socket now in use
  if (cancelled_) co_return cancelledError();
  if (timedOut_) co_return Error{timedOutText("Connection", limit_)};
  if (timedOut) co_return Error{timedOutText("Connection", limit)};
  if (ec) {
    co_return Error{"Failed to connect to " + to.endpoint.address().to_string() + " port " +
                    std::to_string(to.endpoint.port()) + ": " + ec.message()};
  }
  error_code ignored;
  // A request goes out as one write; there is nothing to gain from waiting for more.
  conn_->socket.set_option(tcp::no_delay(true), ignored);
  co_return Ok{};
}

void DirectResponse::composeHead(const DirectTarget& to, const Request& request) {
  // The same header lines, in the same order, as libcurl sends for a request: Host, User-Agent,
  // Accept-Encoding, the caller's headers, Content-Length.
  std::string& head = conn_->head;
  head.clear();
  head += request.method;
  head += ' ';
  head += to.target;
  head += " HTTP/1.1\r\nHost: ";
  head += to.host;
  head += "\r\nUser-Agent: kest/";
  head += config::kVersion;
  head += "\r\nAccept-Encoding: gzip\r\n";
  for (const auto& [name, value] : request.headers) {
    head += name;
    head += value.empty() ? ":" : ": ";
    head += value;
    head += "\r\n";
  }
  if (request.method == "POST") {
    char digits[24];
    head += "Content-Length: ";
    head.append(digits, std::to_chars(digits, digits + sizeof digits, request.body.size()).ptr);
    head += "\r\n";
  }
  head += "\r\n";
}

asio::awaitable<Status> DirectResponse::readHead(bool& stale) {
  std::size_t taken = 0;
  for (;;) {
    parser_.emplace(kHeadLimit);
    auto headDone = [this] { return parser_->is_header_done(); };
    // The reads awaited here rather than through http::Read: that coroutine level more cost
    // every proxied request an allocation (24.1 per request against 23.1).
    auto ec = kest::http::Parse(conn_->buffer, *parser_, taken, headDone);
    while (ec == http::error::need_more) {
      std::size_t n =
          co_await conn_->socket.async_read_some(conn_->buffer.prepare(kReadSize), withError(ec));
      if (ec) break;
      conn_->buffer.commit(n);
      ec = kest::http::Parse(conn_->buffer, *parser_, taken, headDone);
    }
    if (ec && ec.category() == http::make_error_code(http::error::need_more).category()) {
      co_return failure("Invalid answer head: " + ec.message());
    }
    if (ec) {
      const bool any = taken > 0 || conn_->buffer.size() > 0;
      stale = !any && !stopped();
      co_return failure(any ? kCutOff : "Empty reply from server");
    }
    unsigned status = parser_->status();
    // Interim answers (100 Continue, 103 Early Hints) come before the real one.
    if (status >= 200 || status == 101) {
      // From here on each put parses all it can: a chunk's size line alone is no reason to wait
      // for the socket.
      parser_->eager(true);
      co_return Ok{};
    }
  }
}

asio::awaitable<Result<std::unique_ptr<AsyncResponse>>> DirectResponse::Exchange(
    std::unique_ptr<DirectResponse> self, const DirectTarget& to, const Request& request,
    CancelSignal* cancel, Redirect& redirect) {
  if (cancel && !connectCancel(*cancel, link_)) co_return cancelledError();
  armDeadline(request.timeout);
  for (;;) {
    conn_ = pool_.Take(to.endpoint);
    if (!conn_) {
      if (auto st = co_await connect(to, request.connectTimeout); !st) co_return st.error();
    }
    // A kept-alive connection may have been closed by the server while it sat in the pool;
    // when not one byte of the answer came, the request goes again on a new one.
    const bool reused = conn_->reused;
    bool stale = false;
    composeHead(to, request);
    std::array<asio::const_buffer, 1 + Parts::kMax> buffers{asio::buffer(conn_->head)};
    std::size_t k = 1;
    for (std::string_view part : request.body) buffers[k++] = asio::buffer(part);
    error_code ec;
    std::size_t now = kest::http::WriteNow(conn_->socket, buffers, ec);
    if (!ec && now < asio::buffer_size(buffers)) {
      ec = co_await kest::http::WriteRest(conn_->socket, buffers, now);
    }
    const bool sent = !ec;
    Status head = sent ? Status(Ok{}) : Status(failure("Send failure: " + ec.message()));
    if (sent) head = co_await readHead(stale);
    if (head) break;
    conn_.reset();
    if (stopped() || !reused || (sent && !stale)) co_return head.error();
  }

  if (isRedirect(parser_->status()) && parser_->hasLocation()) {
    conn_.reset();
    redirect.status = parser_->status();
    redirect.location = std::move(parser_->location());
    co_return std::unique_ptr<AsyncResponse>();
  }
  contentType_ = std::move(parser_->contentType());
  if (parser_->compressed()) compressed_ = std::make_unique<Compressed>();
  if (parser_->is_done()) release();
  co_return std::unique_ptr<AsyncResponse>(std::move(self));
}

asio::awaitable<Result<std::size_t>> DirectResponse::readBody(char* out, std::size_t size) {
  if (cancelled_) co_return cancelledError();
  if (parser_->is_done()) co_return std::size_t{0};
  if (!conn_) co_return failure(kCutOff);
  parser_->room(out, size);
  std::size_t taken = 0;
  auto some = [&] { return parser_->room() < size; };
  // What has come already is parsed without a wait, and without a coroutine level more.
  auto ec = kest::http::Parse(conn_->buffer, *parser_, taken, some);
  if (ec == http::error::need_more) {
    ec = co_await kest::http::Read(conn_->socket, conn_->buffer, *parser_, taken, some, kReadSize);
  }
  if (ec == asio::error::eof && !stopped() && conn_->buffer.size() == 0) {
    // A body that runs to the close of the connection ends here; any other is cut off.
    error_code cut;
    parser_->put_eof(cut);
    if (!cut) ec = {};
  }
  Status outcome = Ok{};
  if (ec && ec.category() == http::make_error_code(http::error::need_more).category()) {
    outcome = failure("Invalid answer body: " + ec.message());
  } else if (ec) {
    outcome = stopped() ? failure("") : Error{kCutOff};
  }
  std::size_t got = size - parser_->room();
  parser_->room(nullptr, 0);
  if (parser_->is_done()) release();
  if (!outcome) {
    conn_.reset();
    stopDeadline();
    if (got == 0) co_return outcome.error();
  }
  // Bytes that came before an error go out first; the next read reports it.
  co_return got;
}

bool DirectResponse::ready() {
  // A compressed body may need more input before it gives anything.
  if (cancelled_ || !conn_ || compressed_ || parser_->is_done()) return false;
  auto& buffer = conn_->buffer;
  if (buffer.size() == 0) return false;
  // Parsed up to the next body byte, for which the parser has no room yet: chunk sizes and line
  // ends alone would make a Read wait.
  parser_->room(nullptr, 0);
  error_code ec;
  buffer.consume(parser_->put(buffer.data(), ec));
  return ec == http::error::need_buffer;
}

void DirectResponse::release() {
  stopDeadline();
  if (!conn_) return;
  if (parser_->keep_alive() && conn_->buffer.size() == 0) {
    conn_->reused = false;
    pool_.Give(std::move(conn_));
  }
  conn_.reset();
}

asio::awaitable<Result<std::size_t>> DirectResponse::readInflated(char* buffer, std::size_t size) {
  for (;;) {
    Inflater& inflater = compressed_->inflater;
    if (inflater.hasMore()) {
      auto n = inflater.Inflate(buffer, size);
      if (!n || *n > 0) co_return n;
      if (inflater.ended()) continue;
    }
    auto n = co_await readBody(compressed_->input.data(), compressed_->input.size());
    if (!n) co_return n.error();
    if (*n == 0) {
      if (!inflater.ended()) co_return Error{kCutOff};
      co_return std::size_t{0};
    }
    inflater.Feed(compressed_->input.data(), *n);
  }
}

// The target of a plain http URL to a loopback IP address; none for any other URL.
std::optional<DirectTarget> directTargetOfURL(std::string_view url) {
  auto parts = kest::http::SplitURL(url);
  if (!parts || !text::EqualFold(parts->scheme, "http")) return std::nullopt;
  std::string_view rest = parts->rest;
  for (char c : rest) {
    // libcurl would encode or refuse these; the direct path sends the target only as given.
    if (c == '#' || static_cast<unsigned char>(c) <= 0x20 ||
        static_cast<unsigned char>(c) >= 0x7f) {
      return std::nullopt;
    }
  }
  // Credentials and an empty port are left to libcurl.
  auto authority = kest::http::ParseAuthority(parts->authority);
  if (!authority || authority->userinfo || (authority->port && authority->port->empty())) {
    return std::nullopt;
  }
  std::string_view host = authority->host;
  if (host.find('%') != std::string_view::npos) return std::nullopt;  // a scope, not loopback

  unsigned number = 80;
  if (authority->port) {
    std::string_view port = *authority->port;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || p != port.data() + port.size() || number == 0 || number > 65535) {
      return std::nullopt;
    }
  }
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (address.is_v4() ? !text::IsLoopbackHost(host) : !address.is_loopback()) return std::nullopt;

  DirectTarget to;
  to.endpoint = tcp::endpoint(address, static_cast<unsigned short>(number));
  // libcurl's Host header: the host as written, with the port unless it is HTTP's own.
  to.host = address.is_v6() ? "[" + std::string(host) + "]" : std::string(host);
  if (number != 80) to.host += ":" + std::to_string(number);
  to.target = rest.empty()            ? "/"
              : rest.starts_with('?') ? "/" + std::string(rest)
                                      : std::string(rest);
  return to;
}

}  // namespace

std::shared_ptr<const DirectTarget> DirectTargetOf(const Request& request) {
  if (request.method != "GET" && request.method != "POST") return nullptr;
  if (request.method == "GET" && !request.body.empty()) return nullptr;
  for (const auto& [name, value] : request.headers) {
    if (hasLineBreak(name) || hasLineBreak(value)) return nullptr;
    for (std::string_view own :
         {"Host", "User-Agent", "Accept-Encoding", "Content-Length", "Transfer-Encoding"}) {
      if (text::EqualFold(name, own)) return nullptr;
    }
  }
  return request.direct ? request.direct : PrepareDirect(request.url);
}

std::shared_ptr<const DirectTarget> PrepareDirect(std::string_view url) {
  auto target = directTargetOfURL(url);
  return target ? std::make_shared<const DirectTarget>(std::move(*target)) : nullptr;
}

asio::awaitable<Result<std::unique_ptr<AsyncResponse>>> SendDirect(asio::io_context& loop,
                                                                   const DirectTarget& to,
                                                                   const Request& request,
                                                                   CancelSignal* cancel,
                                                                   Redirect& redirect) {
  auto response = std::make_unique<DirectResponse>(loop);
  DirectResponse& exchange = *response;
  return exchange.Exchange(std::move(response), to, request, cancel, redirect);
}

}  // namespace kest::httpclient
