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
