// What the gateway adds to each server-sent event on its way from llama.cpp to the client.
//
//   kest_bench_sse_delay path/to/kest [events]
//
// Plays llama.cpp itself on a free loopback port, starts `kest serve` in front of it and opens
// one streamed chat completion. Then, one event at a time, it stamps the clock, sends the event
// upstream and waits until the client side has it. The same ping-pong over a single loopback
// connection gives the cost of the hop a client talking to llama.cpp directly would pay; the
// difference is the gateway's share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUp = 100;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sse_delay: %s\n", what.c_str());
  std::exit(1);
}

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("cannot listen on loopback");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

int freePort() {
  int port = 0;
  close(listenLoopback(port));
  return port;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) fail("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads into `buffer` until it holds `marker`; drops what came before the marker's end.
void readUntil(int fd, std::string& buffer, std::string_view marker) {
  char piece[16384];
  for (;;) {
    auto at = buffer.find(marker);
    if (at != std::string::npos) {
      buffer.erase(0, at + marker.size());
      return;
    }
    auto n = recv(fd, piece, sizeof piece, 0);
    if (n <= 0) fail("connection closed while waiting for " + std::string(marker));
    buffer.append(piece, static_cast<std::size_t>(n));
  }
}

// Serves the gateway's start-up probes with 404 and hands over the connection of the first chat
// request, unanswered.
int acceptChat(int listener) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail("accept failed");
    noDelay(fd);
    std::string head;
    char piece[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = recv(fd, piece, sizeof piece, 0);
      if (n <= 0) break;
      head.append(piece, static_cast<std::size_t>(n));
    }
    if (head.starts_with("POST /v1/chat/completions ")) return fd;
    sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close(fd);
  }
}

std::string event(int i) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token " + std::to_string(i) +
         "\"}}],\"object\":\"chat.completion.chunk\",\"id\":\"chatcmpl-bench\"}\n\n";
}

std::string chunk(std::string_view bytes) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

// Sends each event upstream and times its arrival on `downstream`, in microseconds.
std::vector<double> pingPong(int upstream, int downstream, int events, bool chunked) {
  std::vector<double> delays;
  std::string received;
  for (int i = 0; i < kWarmUp + events; ++i) {
    auto e = event(i);
    auto start = Clock::now();
    sendAll(upstream, chunked ? chunk(e) : e);
    readUntil(downstream, received, e);
    auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= kWarmUp) delays.push_back(us);
  }
  std::sort(delays.begin(), delays.end());
  return delays;
}

double at(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

void report(const char* name, const std::vector<double>& d) {
  std::printf("%-22s p50 %7.1f us  p90 %7.1f us  p99 %7.1f us  max %8.1f us\n", name, at(d, 0.5),
              at(d, 0.9), at(d, 0.99), d.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: kest_bench_sse_delay path/to/kest [events]");
  const int events = argc > 2 ? std::atoi(argv[2]) : 5000;
  signal(SIGPIPE, SIG_IGN);

  // The direct hop: one loopback connection, the same events, the same ping-pong.
  int directPort = 0;
  int directListener = listenLoopback(directPort);
  int directClient = connectLoopback(directPort);
  int directServer = accept4(directListener, nullptr, nullptr, SOCK_CLOEXEC);
  noDelay(directServer);
  auto direct = pingPong(directServer, directClient, events, false);
  close(directClient);
  close(directServer);
  close(directListener);

  int llamaPort = 0;
  int llama = listenLoopback(llamaPort);
  auto chat = std::async(std::launch::async, [&] { return acceptChat(llama); });

  const int gatewayPort = freePort();
  std::string port = std::to_string(gatewayPort);
  std::string llamaURL = "http://127.0.0.1:" + std::to_string(llamaPort);
  std::vector<char*> args = {
      argv[1],     const_cast<char*>("serve"),       const_cast<char*>("--port"),
      port.data(), const_cast<char*>("--llama-url"), llamaURL.data(),
      nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t gateway = 0;
  if (posix_spawn(&gateway, argv[1], &actions, nullptr, args.data(), environ) != 0) {
    fail("cannot start " + std::string(argv[1]));
  }

  int client = -1;
  for (auto deadline = Clock::now() + std::chrono::seconds(15); client < 0;) {
    if (Clock::now() > deadline) fail("the gateway never listened");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client = connectLoopback(gatewayPort);
  }
  const std::string body = R"({"model":"kest/coder","stream":true,"messages":[]})";
  sendAll(client,
          "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  int upstream = chat.get();
  sendAll(
      upstream,
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  auto through = pingPong(upstream, client, events, true);
  sendAll(upstream, "0\r\n\r\n");
  close(upstream);
  close(client);
  kill(gateway, SIGINT);
  waitpid(gateway, nullptr, 0);
  close(llama);

  std::printf("%d events of %zu bytes after %d to warm up\n", events, event(0).size(), kWarmUp);
  report("direct loopback hop", direct);
  report("through the gateway", through);
  std::vector<double> added;
  for (double q : {0.5, 0.9, 0.99}) added.push_back(at(through, q) - at(direct, q));
  std::printf("%-22s p50 %7.1f us  p90 %7.1f us  p99 %7.1f us\n", "added by the gateway", added[0],
              added[1], added[2]);
}
