// The HTTP server's session fed arbitrary bytes as one client's connection, from memory: no
// crash, no hang, and what it writes is a sequence of well-formed HTTP/1.1 answers, one for each
// request that its handler served and at most one of the server's own. Each input comes twice:
// whole, and in small pieces. At start-up, one request through a real server on a socket shows
// that the session is the one a client meets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/co_spawn.hpp>
// clang-format on

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpserver/httpserver.h"
#include "httpserver/session.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using kest::httpserver::Request;
using kest::httpserver::ResponseWriter;

// Limits small enough that inputs of a few kilobytes run into each of them, and into each one's
// edge; time limits short, so that no input waits long even if the session waited for bytes
// that a memory stream never brings.
kest::httpserver::Limits smallLimits() {
  kest::httpserver::Limits limits;
  limits.maxBody = 4096;
  limits.maxHead = 2048;
  limits.maxFields = 16;
  limits.headTimeout = std::chrono::milliseconds(500);
  limits.bodyTimeout = std::chrono::milliseconds(500);
  return limits;
}

// Whether each request the handler served was a HEAD, whose answer has no body to parse.
std::vector<bool> servedHeads;

kest::httpserver::Task<> handle(ResponseWriter& w, Request& r) {
  servedHeads.push_back(r.method == "HEAD");
  if (r.path == "/body") {
    auto body = co_await r.readBody();
    w.Write(body.ok() ? *body : "unreadable");
    co_return;
  }
  w.SetHeader("Content-Type", "text/plain");
  w.Write("ok");
  co_await w.Flush();
  w.Write(r.path);
}

[[noreturn]] void fault(const char* why) {
  std::fprintf(stderr, "httpserver_fuzz: %s\n", why);
  std::abort();
}

// `out` parses as HTTP/1.1 answers: any number of 100 Continue, then one for each request
// served, in order, and at most one more (the server's own 400, 431 or 501 before it closes).
void checkAnswers(std::string_view out) {
  std::size_t answers = 0;
  while (!out.empty()) {
    if (!out.starts_with("HTTP/1.1 ")) fault("an answer that is not HTTP/1.1");
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    if (answers < servedHeads.size() && servedHeads[answers]) parser.skip(true);
    boost::beast::error_code ec;
    std::size_t used = parser.put(asio::buffer(out.data(), out.size()), ec);
    if (ec == http::error::need_more && parser.need_eof()) {
      used = out.size();  // a body that ends with the connection
      ec = {};
    } else if (ec) {
      fault("a malformed or incomplete answer");
    }
    if (!parser.is_done() && !parser.need_eof()) fault("an incomplete answer");
    out.remove_prefix(used);
    if (parser.get().result_int() != 100) ++answers;
  }
  if (answers < servedHeads.size() || answers > servedHeads.size() + 1) {
    fault("answers that do not match the requests served");
  }
}

// Runs one connection over `input`, read in pieces of at most `piece` bytes, to its end.
void serve(std::string_view input, std::size_t piece) {
  static asio::io_context loop(1);
  static const kest::httpserver::Handler handler = handle;
  static const kest::httpserver::Limits limits = smallLimits();
  std::string out;
  servedHeads.clear();
  bool done = false;
  loop.restart();
  asio::co_spawn(
      loop,
      kest::httpserver::ServeConnection(
          kest::httpserver::MemoryStream(loop.get_executor(), input, out, piece), handler, limits),
      [&](std::exception_ptr failed) {
        if (failed) fault("the session threw");
        done = true;
      });
  loop.run_for(std::chrono::seconds(5));
  if (!done) fault("the session did not end");
  checkAnswers(out);
}

// Start-up check through a real socket.

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A signal may interrupt the call; the connection then completes on its own.
    pollfd p{fd, POLLOUT, 0};
    if (errno != EINTR || ::poll(&p, 1, 5000) != 1) fault("no connection to the server");
  }
  return fd;
}

// Reads until the peer closes or `limit` passes; returns what arrived.
std::string drain(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

void checkRealServer() {
  kest::httpserver::Server server("127.0.0.1:0", handle, 1, smallLimits());
  std::thread serving([&] { (void)server.ListenAndServe(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.port() == 0) {
    if (std::chrono::steady_clock::now() > deadline) fault("the server did not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int fd = connectTo(server.port());
  std::string_view probe = "GET /alive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(probe.size())) {
    fault("the probe could not be sent");
  }
  std::string answer = drain(fd, std::chrono::seconds(5));
  ::close(fd);
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n") ||
      !answer.ends_with("\r\n6\r\n/alive\r\n0\r\n\r\n")) {
    fault("the real server's answer is not the session's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  checkRealServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  serve(input, input.size() + 1);
  // Split points of the fuzzer's choosing: the input's size picks the piece, from 1 to 16 bytes
  // for a short input and about an eighth of a long one, whose thousands of reads would
  // otherwise cost more than all the rest.
  serve(input, std::max<std::size_t>(1 + size % 16, size / 8));
  return 0;
}
