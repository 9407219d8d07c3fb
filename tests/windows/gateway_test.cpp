// The gateway of the Windows build with its cloud step through WinHTTP to a fake cloud, served by
// the driver of kest.exe's libraries (kest.exe's own cloud is OpenRouter over HTTPS). What the
// client gets, and what the cloud is sent, must be what the Linux build gives and sends.
#include "support/gateway.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "support/fake_server.h"
#include "support/http.h"
#include "support/in_process_gateway.h"
#include "support/process.h"
#include "windows/wine.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "sk-or-test";

// The API base of a fake cloud, by name, so that a request to it takes WinHTTP on Windows and
// libcurl on Linux.
std::string cloudBase(const FakeServer& cloud) {
  return "http://localhost:" + std::to_string(cloud.port()) + "/api";
}

class WindowsGateway : public UnderWine {
 protected:
  // The driver's gateway on `port`, its cloud step going to `cloud` with the key kKey.
  static std::unique_ptr<KestProcess> startGateway(int port, const FakeServer& cloud) {
    auto gateway = startDriver({"gateway", std::to_string(port), cloudBase(cloud), ClosedURL()},
                               {"OPENROUTER_API_KEY=" + kKey});
    EXPECT_TRUE(gateway->WaitForOutput(Gateway::kAnnouncementEnd, 60s) && WaitListening(port, 60s))
        << gateway->Out() << gateway->Err();
    return gateway;
  }
};

std::string chat(bool stream) {
  return HttpRequestText(
      "POST", "/v1/chat/completions",
      R"({"model":"kest/coder","messages":[{"role":"user","content":"hi"}],"stream":)" +
          std::string(stream ? "true" : "false") + "}");
}

// OpenRouter's answers: an event stream in three pieces, or one JSON body.
void answerAsCloud(const FakeRequest& r, FakeConnection& c) {
  if (r.body.find(R"("stream":true)") == std::string::npos) {
    c.Send(HttpResponse(200, R"({"id":"gen-1","choices":[{"message":{"content":"Hi"}}]})",
                        "application/json"));
    return;
  }
  c.Send(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (std::string event : {R"(data: {"choices":[{"delta":{"content":"H"}}]})",
                            R"(data: {"choices":[{"delta":{"content":"i"}}]})", "data: [DONE]"}) {
    event += "\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    c.Send(size + event + "\r\n");
  }
  c.Send("0\r\n\r\n");
}

// What reached the cloud, the parts that the two builds must agree on.
std::string seenByCloud(const FakeRequest& r) {
  std::string out = r.method + " " + r.target + " " + r.body;
  for (const char* name : {"Authorization", "HTTP-Referer", "X-Title", "Content-Type"}) {
    out += std::string("\n") + name + ": " + r.header(name);
  }
  return out;
}

TEST_F(WindowsGateway, CloudStepOverWinHTTP) {
  FakeServer cloud(answerAsCloud);
  const int port = FreePort();
  auto gateway = startGateway(port, cloud);

  server::ServeOptions options;
  options.Servers[detector::Kind::LlamaCpp] = {ClosedURL()};
  options.CloudAPIKey = kKey;
  InProcessGateway onLinux(options, {cloudBase(cloud), config::kHubWebURL});

  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "plain");
    const std::size_t before = cloud.requests().size();
    HttpAnswer windows = HttpExchange(port, chat(stream));
    HttpAnswer expected = HttpExchange(onLinux.port(), chat(stream));
    ASSERT_EQ(expected.status(), 200) << expected.body;
    EXPECT_EQ(windows.statusLine, expected.statusLine);
    EXPECT_EQ(windows.headers, expected.headers);
    EXPECT_EQ(windows.body, expected.body);
    EXPECT_TRUE(windows.complete);
    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seenByCloud(seen[before]), seenByCloud(seen[before + 1]));
    EXPECT_EQ(seen[before].header("Authorization"), "Bearer " + kKey);
  }
}

// A client that hangs up mid-stream ends the cloud's transfer: the cloud, which goes on sending
// tokens, finds its connection closed (under Wine at its next token, see client_test.cpp).
TEST_F(WindowsGateway, ClientHangUpEndsTheCloudUpstream) {
  Gate upstreamClosed;
  FakeServer cloud(StreamsUntilClosed(upstreamClosed));
  const int port = FreePort();
  auto gateway = startGateway(port, cloud);
  ExpectHangUpClosesTheUpstream(port, chat(true), upstreamClosed);
}

}  // namespace
}  // namespace kest::test
