#include "httpserver/httpserver.h"

#include <poll.h>
#include <sys/socket.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "httpserver/response.h"

namespace kest::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Larger request heads than this are refused; common servers draw the line at about 1 MB.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr size_t kReadChunk = 64 * 1024;
// When a connection is closed on a request that was not read to its end, the rest is read and
// dropped for a moment first: closing with unread bytes would reset the connection and could
// destroy the answer before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 4 << 20;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char buf[16 * 1024];
  size_t total = 0;
  while (total < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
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

struct listenAddress {
  std::string host;
  unsigned short port = 0;
};

Result<listenAddress> parseAddress(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return kest::Error{"listen tcp: address " + std::string(address) + ": " + std::string(why)};
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return kest::Error{"listen tcp: address " + std::string(port) + ": invalid port"};
  }
  return listenAddress{std::string(host), static_cast<unsigned short>(value)};
}

Result<tcp::endpoint> resolve(asio::io_context& ioc, const listenAddress& address) {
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
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

void Error(ResponseWriter& writer, std::string_view text, int status) {
  writer.DeleteHeader("Content-Length");
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.SetHeader("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  std::string body(text);
  body += '\n';
  writer.Write(body);
}

struct connection {
  explicit connection(tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}
  tcp::socket socket;
  int fd;
  bool idle = true;  // guarded by the registry's mutex
};

struct Server::State {
  std::string address;
  Handler handler;
  // Owns nothing but the sockets' service; every operation on it is synchronous.
  asio::io_context ioc;
  std::atomic<int> port{0};

  std::mutex mu;
  std::condition_variable changed;  // a connection left the registry
  bool closing = false;
  int listenFd = -1;
  std::set<connection*> connections;

  bool isClosing() {
    std::lock_guard lock(mu);
    return closing;
  }
  // Runs one connection to its end on the calling thread, then closes and unregisters it.
  void serve(std::shared_ptr<connection> conn);
  // The exchanges of a connection; true when it ends with unread input, to be closed gently.
  bool converse(connection& conn);
};

namespace {

// The body of the request being handled, read when the handler asks for it.
struct bodyReader {
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  http::request_parser<http::buffer_body>& parser;
  wireWriter& writer;
  bool expectContinue = false;
  bool continueSent = false;
  bool failed = false;
  std::optional<std::string> body = std::nullopt;

  bool pending() const { return !failed && !parser.is_done(); }

  // Reads the rest of the body, handing each piece to `sink`.
  template <class Sink>
  bool readAll(Sink&& sink) {
    std::vector<char> piece(kReadChunk);
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      boost::system::error_code ec;
      try {
        http::read(socket, buffer, parser, ec);
      } catch (const std::exception&) {
        ec = http::error::bad_chunk;  // an oversized trailer field
      }
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed = true;
        return false;
      }
      sink(std::string_view(piece.data(), piece.size() - parser.get().body().size));
    }
    return true;
  }

  Result<std::string> read() {
    if (body) return *body;
    if (failed) return kest::Error{"request body could not be read"};
    if (expectContinue && !continueSent && !parser.is_done() && !writer.headSent()) {
      continueSent = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) {
        failed = true;
        return kest::Error{"request body could not be read: " + ec.message()};
      }
    }
    std::string out;
    try {
      if (auto length = parser.content_length()) {
        out.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 64 << 20)));
      }
      if (!readAll([&](std::string_view piece) { out.append(piece); })) {
        return kest::Error{"request body could not be read"};
      }
    } catch (const std::bad_alloc&) {
      failed = true;
      return kest::Error{"request body too large for memory"};
    }
    body = std::move(out);
    return *body;
  }
};

void answerPlain(tcp::socket& socket, int status, std::string_view text) {
  wireWriter writer(socket, false, 11, false, [] { return true; });
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(status);
  writer.Write(text);
  writer.finish(true);
}

}  // namespace

void Server::State::serve(std::shared_ptr<connection> conn) {
  bool linger = true;
  try {
    linger = converse(*conn);
  } catch (...) {
    // Out of memory between requests, at worst: the connection ends, the process goes on.
  }
  if (linger) lingerClose(conn->fd);
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  bool last;
  {
    // Closed under the lock: Shutdown must never act on this descriptor number once a new
    // connection may have been given it.
    std::lock_guard lock(mu);
    conn->socket.close(ignored);
    connections.erase(conn.get());
    last = connections.empty();
  }
  changed.notify_all();
  // A burst of connections leaves free memory in the allocator's per-thread arenas; once the
  // last connection is gone, give it back so an idle gateway stays small.
#if defined(__GLIBC__)
  if (last) malloc_trim(0);
#else
  (void)last;
#endif
}

bool Server::State::converse(connection& conn) {
  tcp::socket& socket = conn.socket;
  beast::flat_buffer buffer;
  bool linger = false;
  for (;;) {
    // Blank lines between requests are allowed and ignored.
    while (buffer.size() > 0) {
      char first = *static_cast<const char*>(buffer.data().data());
      if (first != '\r' && first != '\n') break;
      buffer.consume(1);
    }
    if (buffer.size() == 0) {
      // Waiting for the first byte of the next request: the connection is idle, and a shutdown
      // may close it under our feet.
      {
        std::lock_guard lock(mu);
        if (closing) break;
        conn.idle = true;
      }
      boost::system::error_code ec;
      size_t n = socket.read_some(buffer.prepare(kReadChunk), ec);
      {
        std::lock_guard lock(mu);
        conn.idle = false;
      }
      if (ec || n == 0) break;
      buffer.commit(n);
      continue;
    }

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // No limit on the body; an empty optional would be the natural way to say so, but this
    // Beast version compares it wrongly against a Content-Length and refuses every body.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    try {
      // Fed by hand rather than with read_header: the parser's own limit only counts the bytes
      // of one piece, not the whole head.
      std::size_t headBytes = 0;
      for (;;) {
        if (buffer.size() > 0) {
          std::size_t used = parser.put(buffer.data(), ec);
          buffer.consume(used);
          headBytes += used;
          if (!ec && headBytes > kHeaderLimit) ec = http::error::header_limit;
          if (ec != http::error::need_more) break;
          ec = {};
          if (used > 0 && buffer.size() > 0) continue;
        }
        if (headBytes + buffer.size() > kHeaderLimit) {
          ec = http::error::header_limit;
          break;
        }
        std::size_t n = socket.read_some(buffer.prepare(kReadChunk), ec);
        if (ec) {
          ec = http::error::partial_message;  // the client went away mid-head
          break;
        }
        buffer.commit(n);
      }
    } catch (const std::exception&) {
      // Beast throws for a single header field beyond its 64 KB.
      ec = http::error::header_limit;
    }
    if (ec) {
      if (isMalformed(ec)) {
        answerPlain(socket, 400, "400 Bad Request");
        linger = true;
      }
      break;
    }
    const auto& message = parser.get();
    if (message.version() < 10 || message.version() > 19) {
      answerPlain(socket, 400, "400 Bad Request");
      linger = true;
      break;
    }

    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    std::string_view target = request.target;
    for (std::string_view scheme : {"http://", "https://"}) {
      // An absolute target, as proxies send it: the path starts after the authority.
      if (target.size() >= scheme.size() &&
          equalsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
        size_t slash = target.find_first_of("/?", scheme.size());
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        break;
      }
    }
    size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (request.path.empty()) request.path = "/";
    if (question != std::string_view::npos)
      request.query = std::string(target.substr(question + 1));
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.socket = conn.fd;

    const int version = message.version() >= 11 ? 11 : 10;
    wireWriter writer(socket, message.method() == http::verb::head, version, message.keep_alive(),
                      [this] { return isClosing(); });
    bodyReader body{socket, buffer, parser, writer};
    body.expectContinue =
        version >= 11 && equalsIgnoreCase(request.header("Expect"), "100-continue");
    request.readBody = [&body] { return body.read(); };

    try {
      handler(writer, request);
    } catch (...) {
      // A failing handler costs its own exchange, never the process.
      if (!writer.headSent()) answerPlain(socket, 500, "500 Internal Server Error");
      linger = true;
      break;
    }
    // A client that waits for "100 Continue" which never came would wait for ever before it
    // sends the next request, so such a connection ends with this answer.
    bool waiting = body.pending() && body.expectContinue && !body.continueSent;
    writer.finish(waiting || body.failed);
    if (!writer.keepAlive()) {
      linger = body.pending() || body.failed;
      break;
    }
    if (body.pending() && !body.readAll([](std::string_view) {})) break;
  }
  return linger;
}

Server::Server(std::string address, Handler handler) : state_(std::make_shared<State>()) {
  state_->address = std::move(address);
  state_->handler = std::move(handler);
}

Server::~Server() { (void)Shutdown(std::chrono::steady_clock::now()); }

int Server::port() const { return state_->port.load(); }

Status Server::ListenAndServe() {
  std::shared_ptr<State> st = state_;
  if (st->isClosing()) return Ok{};
  auto address = parseAddress(st->address);
  if (!address) return address.error();
  auto endpoint = resolve(st->ioc, *address);
  if (!endpoint) return endpoint.error();

  std::string where = endpointText(*endpoint);
  tcp::acceptor acceptor(st->ioc);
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
  auto stopListening = [&] {
    std::lock_guard lock(st->mu);
    st->listenFd = -1;
  };

  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(st->ioc);
    acceptor.accept(socket, ec);
    if (ec) {
      if (st->isClosing()) {
        stopListening();
        return Ok{};
      }
      // Running out of descriptors or memory passes; wait a little and accept again.
      int code = ec.value();
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM ||
          code == ECONNABORTED || code == EINTR || code == EPROTO) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      stopListening();
      return fail("accept");
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    // Flushed pieces of a stream must leave at once, not wait for the previous one's ACK.
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<connection>(std::move(socket));
    std::unique_lock lock(st->mu);
    if (st->closing) continue;  // the connection closes as `conn` goes
    st->connections.insert(conn.get());
    try {
      // The connection goes before the state: its socket needs the state's io_context.
      std::thread([st, conn]() mutable { st->serve(std::move(conn)); }).detach();
    } catch (const std::system_error&) {
      st->connections.erase(conn.get());
    }
  }
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<State> st = state_;
  std::unique_lock lock(st->mu);
  st->closing = true;
  // Shutting the sockets down (rather than closing them) wakes the threads blocked on them and
  // leaves closing the descriptors to their owners.
  if (st->listenFd >= 0) ::shutdown(st->listenFd, SHUT_RDWR);
  for (connection* conn : st->connections) {
    if (conn->idle) ::shutdown(conn->fd, SHUT_RDWR);
  }
  if (!st->changed.wait_until(lock, deadline, [&] { return st->connections.empty(); })) {
    return kest::Error{"context deadline exceeded"};
  }
  return Ok{};
}

}  // namespace kest::httpserver
