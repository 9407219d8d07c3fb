// A fake upstream on raw sockets; requests are read with Beast's parser.
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#ifndef KEST_FIXTURES
// Relative to the working directory; a build may define another folder, and the environment
// variable of the same name overrides both in Fixture().
#define KEST_FIXTURES "tests/fixtures"
#endif

namespace kest::test {

namespace http = boost::beast::http;

namespace {

// Sizes are compared first because std::equal would otherwise read past a shorter `b`. The casts
// matter since tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Codes not listed get the filler "Status", so a 303 goes out as "HTTP/1.1 303 Status"; clients
// act on the number.
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads one request after the other off a connection; `buffer_` keeps bytes that arrived past
// the one read (pipelining).
class RequestReader {
 public:
  // The descriptor is borrowed: serve() closes it, not the reader.
  RequestReader(int fd, bool headOnly) : fd_(fd), headOnly_(headOnly) {}

  // False means the connection has no further usable request: the peer closed, receiving failed or
  // the bytes were not HTTP. `out` is replaced only on success.
  bool Next(FakeRequest& out) {
    http::request_parser<http::string_body> parser;
    // Eager parsing lets one put() go on from the head into the body.
    parser.eager(true);
    parser.header_limit(1 << 20);
    // Lifts Beast's default body limit, so large uploads are not refused.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto read = [&] { return parser.is_done() || (headOnly_ && parser.is_header_done()); };
    while (!read()) {
      boost::system::error_code ec;
      std::size_t used = buffer_.empty() ? 0 : parser.put(boost::asio::buffer(buffer_), ec);
      // Only what the parser consumed is dropped. If "GET / HT" arrives first, it consumes nothing
      // and reports need_more; the 8 bytes stay and are parsed again together with what fill()
      // appends.
      buffer_.erase(0, used);
      if (ec && ec != http::error::need_more) return false;
      // Receives only when the parser cannot go on with what is buffered. Receiving while usable
      // bytes remain could block forever on a client that is itself waiting for an answer.
      if (!read() && (buffer_.empty() || ec == http::error::need_more) && !fill()) {
        return false;
      }
    }
    const auto& message = parser.get();
    out = FakeRequest{};
    out.method = message.method_string().to_string();
    out.target = message.target().to_string();
    for (const auto& field : message) {
      out.headers.emplace_back(field.name_string().to_string(), field.value().to_string());
    }
    // In head-only mode the body may have been read in part, so it is left empty instead of
    // depending on how the bytes arrived.
    if (!headOnly_) out.body = message.body();
    return true;
  }

 private:
  // End of stream and a failed receive both give false. The server's shutdown() of the socket also
  // wakes a blocked recv here.
  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool headOnly_;
  std::string buffer_;
};

}  // namespace

// Shared by the server object, its acceptor and the connection threads. `mu` guards everything
// declared after it; the plain fields before it are set before the acceptor starts, and the two
// atomics need no lock. Handlers run outside the lock and may run at once on several connections.
struct FakeServer::State {
  FakeHandler handler;
  bool headOnly = false;
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::thread acceptor;

  mutable std::mutex mu;
  std::map<int, std::thread> workers;  // by connection number
  std::vector<int> finished;           // connections whose thread is done, to be joined
  int nextWorker = 0;
  std::set<int> openFds;
  std::vector<FakeRequest> requests;

  // Joins the threads of finished connections, so a long run does not pile them up.
  void reapFinished() {
    // Threads are moved out under the lock and joined after it, so other connections need not wait
    // for the joins.
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      for (int id : finished) {
        done.push_back(std::move(workers[id]));
        workers.erase(id);
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }

  void serve(int fd) {
    RequestReader reader(fd, headOnly);
    FakeConnection conn(fd);
    FakeRequest request;
    while (!stopping && reader.Next(request)) {
      {
        // Stored before the handler runs, so a test that has its answer finds the request in
        // requests().
        std::lock_guard lock(mu);
        requests.push_back(request);
      }
      handler(request, conn);
      // After Close() or Reset() the handler's copy of the descriptor is -1, while `fd` here still
      // holds the number to be closed below.
      if (conn.closed()) break;
    }
    {
      std::lock_guard lock(mu);
      // Removed before the close: once closed, the number may go to a new socket, and the
      // destructor must not shut that one down.
      openFds.erase(fd);
    }
    ::close(fd);
  }
};

// The first matching header wins when a name is repeated.
std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

bool FakeConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
    // peer into an error return; a SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void FakeConnection::Close() {
  if (fd_ < 0) return;
  // The descriptor itself is closed by the connection's thread, so its number cannot be reused
  // while the server may still shut it down.
  ::shutdown(fd_, SHUT_RDWR);
  fd_ = -1;
}

void FakeConnection::Reset() {
  if (fd_ < 0) return;
  // Linger on with zero seconds makes the last close of the socket drop unsent data and send an
  // RST in place of an orderly end.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // Replacing the socket under its number closes it (an RST thanks to the zero linger) while the
  // number stays taken until the connection's thread closes it.
  int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // If no placeholder could be opened, the peer sees an ordinary end of stream rather than a
  // reset.
  if (placeholder >= 0) {
    ::dup2(placeholder, fd_);
    ::close(placeholder);
  } else {
    ::shutdown(fd_, SHUT_RDWR);
  }
  fd_ = -1;
}

// Also true when the handler had already closed the connection or the socket failed. Bytes that
// arrive meanwhile are read and thrown away, so a request sent during the wait is lost.
bool FakeConnection::WaitPeerClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Short slices: a server shutting down interrupts the wait through shutdown(), and the slices
    // bound the wait even if that raced.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    if (r < 0 && errno != EINTR) return true;
    // A slice ran out or a signal came; the loop goes back to measure the time left against the
    // fixed deadline.
    if (r <= 0) continue;
    // Readable may mean data or the end of the stream. Data has to be drained, or poll() would
    // return at once each time and the end behind it would stay unseen.
    char scratch[4096];
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return true;
}

std::string HttpResponse(int status, std::string_view body, std::string_view contentType,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  // The length counts the body as sent, so a gzipped body is announced by its compressed size. An
  // empty body still gets "Content-Length: 0", which lets the connection stay open.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  for (const auto& [key, value] : extra) out += key + ": " + value + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string Gzip(std::string_view data, bool whole) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer in place of
  // its own.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflate() is called once, so the buffer must hold everything; the 32 extra bytes leave room
  // for the flush marker.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A full flush ends on a byte boundary with all input decodable but writes no final block or
  // trailer, which is what a cut-off stream looks like.
  int rc = deflate(&zs, whole ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // The good result differs by mode: finishing must reach Z_STREAM_END, while a flush leaves the
  // stream open with Z_OK. It is checked after deflateEnd so that the state is freed on failure
  // too.
  if (rc != (whole ? Z_STREAM_END : Z_OK)) throw std::runtime_error("deflate failed");
  return out;
}

std::string Fixture(std::string_view name) {
  const char* dir = std::getenv("KEST_FIXTURES");
  // An environment variable that is set but empty counts as unset.
  std::string path = std::string(dir && *dir ? dir : KEST_FIXTURES) + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

FakeServer::FakeServer(FakeHandler handler, Reads reads) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->headOnly = reads == HeadOnly;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname reads back below, so servers in
  // parallel tests do not collide.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  state_->listenFd = fd;
  state_->port = ntohs(addr.sin_port);

  // Listening is ready before the constructor returns, so tests need no readiness wait.
  state_->acceptor = std::thread([s = state_] {
    for (;;) {
      int c = ::accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Checked before errno, because the destructor's shutdown() makes accept fail on purpose.
        if (s->stopping) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (s->stopping) {
        ::close(c);
        return;
      }
      // Small sends leave at once instead of waiting for earlier ones to be acknowledged, so a
      // handler's pauses are what the client sees.
      int on = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      s->accepted++;
      // Has to come before the lock below, since it takes the same non-recursive mutex.
      s->reapFinished();
      // Held until the thread is in the map: a connection that ends at once must wait here before
      // it reports itself finished, so reapFinished() always finds its entry.
      std::lock_guard lock(s->mu);
      s->openFds.insert(c);
      int id = s->nextWorker++;
      s->workers.emplace(id, std::thread([s, c, id] {
                           s->serve(c);
                           std::lock_guard done(s->mu);
                           s->finished.push_back(id);
                         }));
    }
  });
}

// No handler runs once this returns, so handlers may use objects that outlive the server. A
// handler waiting on something other than its socket, such as a Gate, delays the return until it
// gives up.
FakeServer::~FakeServer() {
  state_->stopping = true;
  // shutdown() wakes a blocked accept(); closing comes after the acceptor has left it.
  ::shutdown(state_->listenFd, SHUT_RDWR);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  ::close(state_->listenFd);

  std::map<int, std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    // Wakes threads blocked in recv or WaitPeerClosed(), so a 10 s wait does not hold up the end
    // of a test.
    for (int fd : state_->openFds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(state_->workers);
  }
  // Joined without the lock, because each thread needs it to remove its descriptor and report
  // itself finished; holding it here would deadlock.
  for (auto& [id, t] : workers) t.join();
}

int FakeServer::port() const { return state_->port; }

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

int FakeServer::accepted() const { return state_->accepted; }

std::vector<FakeRequest> FakeServer::requests() const {
  // Returns a copy, since connection threads may still be adding requests.
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace kest::test
