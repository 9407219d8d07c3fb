// The gateway as the end-to-end tests run it.
#include "support/gateway.h"

#include <gtest/gtest.h>

#include <csignal>
#include <utility>

#include "support/wait.h"

namespace kest::test {

namespace {

// The other local servers at a closed port unless `more` places them, so that nothing that
// listens on this machine's default ports takes part.
std::vector<std::string> serveArgs(int port, const std::string& llamaURL,
                                   std::vector<std::string> more) {
  const std::string closed = ClosedURL();
  std::vector<std::string> args = {
      "serve",        "--port", std::to_string(port), "--llama-url", llamaURL,
      "--ollama-url", closed,   "--lmstudio-url",     closed,        "--vllm-url",
      closed};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace

std::vector<std::string> RelayedHeaders(const std::string& contentType, bool stream) {
  std::vector<std::string> h = {
      "Access-Control-Allow-Headers: *", "Access-Control-Allow-Methods: GET, POST, OPTIONS",
      "Access-Control-Allow-Origin: *",  "Connection: close",
      "Content-Type: " + contentType,    "Transfer-Encoding: chunked",
      "X-Kestrelhub-Model: kest/coder",  "X-Kestrelhub-Provider: llama.cpp",
      "X-Kestrelhub-Tier: local-0-rub"};
  if (stream) {
    h.insert(h.begin() + 3, "Cache-Control: no-cache");
    // Streams ask a proxy in front not to buffer them.
    h.insert(h.end() - 3, "X-Accel-Buffering: no");
  }
  return h;
}

Gateway::Gateway(const std::string& llamaURL, std::vector<std::string> env,
                 std::vector<std::string> more)
    : port_(FreePort()), process_(serveArgs(port_, llamaURL, std::move(more)), std::move(env)) {
  ready_ = process_.WaitForOutput(kAnnouncementEnd, kPatience) && WaitListening(port_, kPatience);
  EXPECT_TRUE(ready_) << "the gateway did not announce itself and listen:\n"
                      << process_.Out() << process_.Err();
}

std::string Gateway::Announcement() {
  auto out = process_.Out();
  auto end = out.find(kAnnouncementEnd);
  return end == std::string::npos ? out : out.substr(0, end + kAnnouncementEnd.size());
}

std::string Gateway::Stop() {
  process_.Signal(SIGINT);
  auto run = process_.Wait();
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto start = run.out.find(kAnnouncementEnd);
  if (start == std::string::npos) return run.out;
  return run.out.substr(start + kAnnouncementEnd.size());
}

}  // namespace kest::test
