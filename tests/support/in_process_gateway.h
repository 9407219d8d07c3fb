// The gateway served in this process, so that its cloud can be a fake: the binary's cloud is
// OpenRouter over HTTPS, which no test can stand in for. For tests that link the server module.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "httpserver/httpserver.h"
#include "server/gateway.h"
#include "support/wait.h"

namespace kest::test {

class InProcessGateway {
 public:
  InProcessGateway(server::ServeOptions options, server::CloudEndpoint cloud)
      : server_("127.0.0.1:0",
                server::newGateway(server::prepareGateway({}, std::move(options), cloud)), 1) {
    thread_ = std::thread([this] { EXPECT_TRUE(server_.ListenAndServe()); });
    EXPECT_TRUE(WaitUntil([this] { return server_.port() != 0; }));
  }
  ~InProcessGateway() {
    EXPECT_TRUE(server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3)));
    thread_.join();
  }
  InProcessGateway(const InProcessGateway&) = delete;
  InProcessGateway& operator=(const InProcessGateway&) = delete;
  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  httpserver::Server server_;
  std::thread thread_;
};

}  // namespace kest::test
