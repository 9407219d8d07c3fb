// kest.exe, the Windows build, run under Wine beside the Linux build: the same command line must
// give the same bytes and the same exit code, and the gateway must serve on loopback, relay the
// real llama-server, and take its cloud step through WinHTTP.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/real_llama.h"
#include "support/fake_server.h"
#include "support/gateway.h"
#include "support/http.h"
#include "support/llama_server.h"
#include "support/process.h"
#include "windows/wine.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;

class KestExe : public UnderWine {
 protected:
  // `serve` on `port` in front of `llama`, the other local servers it would look for at a closed
  // address, as the Linux build's Gateway runs it.
  static std::unique_ptr<KestProcess> serveExe(int port, const std::string& llama,
                                               std::vector<std::string> env = {}) {
    const std::string closed = ClosedURL();
    auto gateway =
        startExe({"serve", "--port", std::to_string(port), "--llama-url", llama, "--ollama-url",
                  closed, "--lmstudio-url", closed, "--vllm-url", closed},
                 std::move(env));
    EXPECT_TRUE(gateway->WaitForOutput(Gateway::kAnnouncementEnd, 60s) && WaitListening(port, 60s))
        << gateway->Out() << gateway->Err();
    return gateway;
  }
};

const std::string kStopLine = "\n🛑 KestrelHub Local Gateway остановлен.\n";

void expectSameRun(const test::Run& onLinux, const test::Run& windows) {
  EXPECT_EQ(windows.out, onLinux.out);
  EXPECT_EQ(windows.err, onLinux.err);
  EXPECT_EQ(windows.code, onLinux.code);
}

void expectSameAnswer(const HttpAnswer& windows, const HttpAnswer& onLinux) {
  EXPECT_EQ(windows.statusLine, onLinux.statusLine);
  EXPECT_EQ(windows.headers, onLinux.headers);
  EXPECT_EQ(MaskVolatile(windows.body), MaskVolatile(onLinux.body));
  EXPECT_EQ(windows.chunked, onLinux.chunked);
  EXPECT_TRUE(windows.complete);
}

std::string chat(bool stream) {
  return HttpRequestText(
      "POST", "/v1/chat/completions",
      R"({"model":"kest/coder","messages":[{"role":"user","content":"hello world"}],)"
      R"("max_tokens":8,"temperature":0,"cache_prompt":false,"stream":)" +
          std::string(stream ? "true" : "false") + "}");
}

// The texts without a network: Russian, emoji and colour codes byte for byte, no "\r" added,
// usage errors on standard error with exit code 1.
TEST_F(KestExe, TextsAreTheLinuxBuildsBytes) {
  const std::vector<std::vector<std::string>> cases = {
      {"version"},      {"help"},
      {"--bogus"},      {"serve", "--port", "x"},
      {"setup", "all"}, {"completion", "powershell"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    expectSameRun(RunKest(args), runExe(args));
  }
}

// The direct path to loopback works without any client library: a scan where nothing answers
// gives the Linux build's checklist.
TEST_F(KestExe, ScanOfClosedPorts) {
  const std::string closed = ClosedURL();
  const std::vector<std::string> args = {"scan",         "--llama-url", closed,
                                         "--ollama-url", closed,        "--lmstudio-url",
                                         closed,         "--vllm-url",  closed};
  expectSameRun(RunKest(args), runExe(args));
}

TEST_F(KestExe, ScanOfTheRealLlamaServer) {
  const std::string dir = LlamaServerDir();
  if (auto why = LlamaServerMissing(dir); !why.empty()) GTEST_SKIP() << why;
  LlamaServer llama(dir, {"-m", "tiny-random-llama.gguf"});
  ASSERT_TRUE(llama.ready()) << llama.Log();
  const std::string closed = ClosedURL();
  const std::vector<std::string> args = {"scan",         "--llama-url", llama.url(),
                                         "--ollama-url", closed,        "--lmstudio-url",
                                         closed,         "--vllm-url",  closed};
  test::Run onLinux = RunKest(args);
  EXPECT_NE(onLinux.out.find("tiny-random-llama"), std::string::npos) << onLinux.out;
  expectSameRun(onLinux, runExe(args));
}

// The gateway serves on loopback, its health answer is the Linux build's, and Ctrl+C (Wine turns
// SIGINT into the console's control event) stops it with its stop line and exit code 0.
TEST_F(KestExe, ServeAnswersHealthAndStopsOnCtrlC) {
  const int port = FreePort();
  auto gateway = serveExe(port, ClosedURL());
  HttpAnswer windows = HttpExchange(port, HttpRequestText("GET", "/health"));

  Gateway onLinux(ClosedURL());
  HttpAnswer expected = HttpExchange(onLinux.port(), HttpRequestText("GET", "/health"));

  EXPECT_EQ(windows.statusLine, expected.statusLine);
  EXPECT_EQ(windows.headers, expected.headers);
  EXPECT_EQ(windows.body, expected.body);
  EXPECT_TRUE(windows.complete);

  gateway->Signal(SIGINT);
  test::Run stopped = gateway->Wait(30s);
  EXPECT_TRUE(stopped.out.ends_with(kStopLine)) << stopped.out;
  EXPECT_EQ(stopped.err, "");
  EXPECT_EQ(stopped.code, 0);
}

// A chat, streamed and not, relayed from the real llama-server as the Linux build relays it.
TEST_F(KestExe, ServeRelaysTheRealLlamaServer) {
  const std::string dir = LlamaServerDir();
  if (auto why = LlamaServerMissing(dir); !why.empty()) GTEST_SKIP() << why;
  LlamaServer llama(dir, {"-m", "tiny-random-llama.gguf"});
  ASSERT_TRUE(llama.ready()) << llama.Log();
  const int port = FreePort();
  auto gateway = serveExe(port, llama.url());
  Gateway onLinux(llama.url());
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "plain");
    HttpAnswer windows = HttpExchange(port, chat(stream));
    HttpAnswer expected = HttpExchange(onLinux.port(), chat(stream));
    ASSERT_EQ(expected.status(), 200) << expected.body;
    expectSameAnswer(windows, expected);
  }
}

// A client that hangs up mid-stream ends the local model's transfer at once: the upstream sees
// its connection close.
TEST_F(KestExe, ServeClientHangUpEndsTheLocalUpstream) {
  Gate upstreamClosed;
  FakeServer llama(StreamsUntilClosed(upstreamClosed));
  const int port = FreePort();
  auto gateway = serveExe(port, llama.url());
  ExpectHangUpClosesTheUpstream(port, chat(true), upstreamClosed);
}

// The shipped binary's cloud step goes to OpenRouter over HTTPS through WinHTTP, with the proxy
// of the environment: a proxy that refuses the tunnel gets the CONNECT, and the client gets the
// Linux build's cascade error.
TEST_F(KestExe, ServeCloudStepTakesTheProxyOfTheEnvironment) {
  // A proxy that reads a request's head, never a body (Wine's CONNECT announces one it never
  // sends), and refuses.
  std::mutex mu;
  std::vector<std::string> heads;
  FakeServer proxy(
      [&](const FakeRequest& r, FakeConnection& c) {
        std::lock_guard lock(mu);
        heads.push_back(r.method + " " + r.target);
        c.Send(HttpResponse(403, "no tunnels here"));
        c.Close();
      },
      FakeServer::HeadOnly);
  const std::vector<std::string> env = {"OPENROUTER_API_KEY=sk-or-test",
                                        "HTTPS_PROXY=" + proxy.url()};
  const std::string llama = ClosedURL();  // named in the error body
  const int port = FreePort();
  auto gateway = serveExe(port, llama, env);
  HttpAnswer windows = HttpExchange(port, chat(false));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heads, std::vector<std::string>{"CONNECT openrouter.ai:443"});
  }

  Gateway onLinux(llama, env);
  HttpAnswer expected = HttpExchange(onLinux.port(), chat(false));
  EXPECT_EQ(expected.status(), 502) << expected.body;
  EXPECT_EQ(windows.statusLine, expected.statusLine);
  EXPECT_EQ(windows.headers, expected.headers);
  EXPECT_EQ(windows.body, expected.body);
}

}  // namespace
}  // namespace kest::test
