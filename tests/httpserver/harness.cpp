#include "harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <regex>

namespace kest::test {

Task<> WaitFor(std::shared_future<void> ready) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (ready.wait_for(0s) != std::future_status::ready) {
    tick.expires_after(1ms);
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

TestServer::TestServer(httpserver::Handler handler, std::string address, int threads)
    : server_(std::move(address), std::move(handler), threads) {
  thread_ = std::thread([this] { result_ = std::make_unique<Status>(server_.ListenAndServe()); });
  // The server reports its port once bound; the listener may also fail before that.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server_.port() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

TestServer::~TestServer() {
  (void)server_.Shutdown(std::chrono::steady_clock::now() + 5s);
  if (thread_.joinable()) thread_.join();
}

Status TestServer::Served() {
  if (thread_.joinable()) thread_.join();
  return result_ ? *result_ : Status(Error{"not run"});
}

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed";
  }
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawClient::take(size_t n) {
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::string RawClient::ReadUntil(std::string_view marker, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t at;
  while ((at = pending_.find(marker)) == std::string::npos) {
    if (!fill(deadline)) {
      ADD_FAILURE() << "no " << testing::PrintToString(std::string(marker)) << " in "
                    << testing::PrintToString(pending_);
      return take(pending_.size());
    }
  }
  return take(at + marker.size());
}

std::string RawClient::ReadResponse(bool bodiless, std::chrono::milliseconds limit) {
  std::string head = ReadUntil("\r\n\r\n", limit);
  if (bodiless) return head;
  std::smatch m;
  if (std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)\r\n"))) {
    size_t length = std::stoul(m[1]);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending_.size() < length && fill(deadline)) {
    }
    return head + take(length);
  }
  if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    std::string body;
    for (;;) {
      std::string size = ReadUntil("\r\n", limit);
      size_t n = std::stoul(size, nullptr, 16);
      body += size;
      if (n == 0) return head + body + ReadUntil("\r\n", limit);
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (pending_.size() < n + 2 && fill(deadline)) {
      }
      body += take(n + 2);
    }
  }
  return head;
}

std::string RawClient::ReadToClose(bool* closed, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fill(deadline)) {
  }
  if (closed) *closed = eof_;
  return take(pending_.size());
}

std::string MaskDate(std::string response) {
  static const std::regex date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  std::string masked = std::regex_replace(response, date, "\r\nDate: *\r\n");
  if (masked == response) ADD_FAILURE() << "no valid Date header in " << response;
  return masked;
}

std::string Curl(const std::string& args) {
  std::string command = "curl -sS " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

}  // namespace kest::test
