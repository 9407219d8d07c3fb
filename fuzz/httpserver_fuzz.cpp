// The HTTP server fed arbitrary bytes on a connection: no crash, no hang, and a well-formed
// request on another connection is still answered afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "httpserver/httpserver.h"

namespace {

using kest::httpserver::Request;
using kest::httpserver::ResponseWriter;

// Limits small enough that inputs of a few kilobytes run into each of them, and into each one's
// edge.
kest::httpserver::Limits smallLimits() {
  kest::httpserver::Limits limits;
  limits.maxBody = 4096;
  limits.maxHead = 2048;
  limits.maxFields = 16;
  return limits;
}

kest::httpserver::Server* server() {
  static kest::httpserver::Server* s = [] {
    auto* created = new kest::httpserver::Server(
        "127.0.0.1:0",
        [](ResponseWriter& w, Request& r) -> kest::httpserver::Task<> {
          if (r.path == "/body") {
            auto body = co_await r.readBody();
            w.Write(body.ok() ? *body : "unreadable");
            co_return;
          }
          w.SetHeader("Content-Type", "text/plain");
          w.Write("ok");
          co_await w.Flush();
          w.Write(r.path);
        },
        0, smallLimits());
    std::thread([created] { (void)created->ListenAndServe(); }).detach();
    // A listener that fails never reports a port: stop then instead of waiting forever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (created->port() == 0) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return created;
  }();
  return s;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // libFuzzer's timer signal may interrupt the call; the connection then completes on its own.
    pollfd p{fd, POLLOUT, 0};
    if (errno != EINTR || ::poll(&p, 1, 5000) != 1) std::abort();
  }
  return fd;
}

// Sends everything, resuming after libFuzzer's timer signal; false when the peer is gone.
bool sendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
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
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int port = server()->port();
  int fd = connectTo(port);
  (void)sendAll(fd, data, size);
  // Half-close: whatever the server makes of the bytes, it must finish and close.
  ::shutdown(fd, SHUT_WR);
  drain(fd, std::chrono::seconds(2));
  ::close(fd);

  int other = connectTo(port);
  std::string_view probe = "GET /alive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)sendAll(other, probe.data(), probe.size());
  std::string answer = drain(other, std::chrono::seconds(5));
  ::close(other);
  if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) std::abort();
  return 0;
}
