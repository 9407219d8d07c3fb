// `kest serve` against what a web page, a rebound name or a hostile client sends it: raw requests
// with their own Host and Origin, and a model name full of control characters, whose answer
// header and console line must hold none.
#include <gtest/gtest.h>

#include <boost/asio/ip/host_name.hpp>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.h"
#include "support/gateway.h"
#include "support/http.h"
#include "support/process.h"
#include "support/wait.h"

namespace kest::test {
namespace {

// Sends hand-written HTTP requests to a running gateway and checks the answers, and in the first
// test also the console text. raw() lets a test set Host and Origin itself, and HttpExchange
// carries the result to the gateway's port. Three tests start the gateway through Gateway; the
// last runs the process directly with its own --host and --api-key. Every test waits for the
// gateway to be ready before it sends anything, then stops it at the end.
constexpr std::string_view kStopLine = "\n🛑 KestrelHub Local Gateway остановлен.\n";
constexpr std::string_view kKey = "gw-key-91c4";

// A request with exactly the head lines given, and a close after its answer.
std::string raw(std::string_view requestLine, const std::vector<std::string>& lines,
                std::string_view body = {}) {
  // No Host is added here, so an empty list yields a request without one.
  std::string out = std::string(requestLine) + "\r\n";
  for (const std::string& line : lines) out += line + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "Connection: close\r\n\r\n" + std::string(body);
}

// The first control character of `text` other than a line's end, by offset; npos for none.
std::size_t controlIn(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for values below 0x20.
    const auto b = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // U+0080 to U+009F take two bytes in UTF-8, so U+009B is C2 9B. A 9B alone proves nothing: the
    // Cyrillic Л is D0 9B. A carriage return counts as a control character here; a newline does
    // not.
    if ((b < 0x20 && b != '\n') || b == 0x7F || (b == 0xC2 && next >= 0x80 && next <= 0x9F)) {
      return i;
    }
  }
  return std::string_view::npos;
}

TEST(ExposureE2E, AModelsControlCharactersReachNeitherHeaderNorConsole) {
  FakeServer llama([](const FakeRequest& r, FakeConnection& c) {
    if (r.target != "/v1/chat/completions") {
      c.Send(HttpResponse(404, "404 page not found\n", "text/plain; charset=utf-8"));
      return;
    }
    c.Send(HttpResponse(200, R"({"id":"local"})", "application/json"));
  });
  Gateway gateway(llama.url());
  ASSERT_TRUE(gateway.ready());
  // ESC (clearing the screen), NUL, DEL, a forged line after CR LF, CSI (U+009B).
  const std::string body =
      R"({"model":"\u001b[2J\u0000x\u007f\r\n[FALLBACK ☁️] forged\u009b end","messages":[]})";
  // The body is a raw literal, so its escapes travel as plain text and turn into control
  // characters once the JSON is decoded.
  auto a = HttpExchange(gateway.port(),
                        raw("POST /v1/chat/completions HTTP/1.1",
                            {"Host: 127.0.0.1", "Content-Type: application/json"}, body));
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.body, R"({"id":"local"})");
  // Each control character becomes one space: DEL, CR and LF leave three before the bracket. The
  // space from the leading ESC is missing here, as HTTP does not count blanks around a field
  // value, but the console line below keeps it after the arrow.
  EXPECT_EQ(a.header("X-Kestrelhub-Model"), "[2J x   [FALLBACK ☁️] forged  end");

  const std::string out = gateway.Stop();
  const std::string prefix =
      "[ROUTE 0₽] local/llama.cpp ->  [2J x   [FALLBACK ☁️] forged  end (";
  EXPECT_TRUE(out.starts_with(prefix)) << out;
  // One line, then the stop.
  const auto end = out.find(")\n", prefix.size());
  ASSERT_NE(end, std::string::npos) << out;
  // Skips the closing bracket and newline. An exact match on the remainder means that a forged
  // extra line would fail the test.
  EXPECT_EQ(out.substr(end + 2), kStopLine);
  const std::string all = gateway.process().Out();
  EXPECT_EQ(controlIn(all), std::string::npos) << all;
}

TEST(ExposureE2E, OnLoopbackOnlyNamesThatNoRebindingPageSendsAreServed) {
  Gateway gateway(ClosedURL());
  ASSERT_TRUE(gateway.ready());
  const std::string port = std::to_string(gateway.port());
  const std::string machine = boost::asio::ip::host_name();
  struct Case {
    std::string request;
    int status;
  };
  // HTTP/1.0 does not require a Host, so its absence is accepted there. The pre-flight has both a
  // foreign Host and a foreign Origin, and the Host message it expects shows which check comes
  // first.
  const Case cases[] = {
      {raw("GET /health HTTP/1.1", {"Host: localhost:" + port}), 200},
      {raw("GET /health HTTP/1.1", {"Host: [::1]:" + port}), 200},
      {raw("GET /health HTTP/1.1", {"Host: " + machine + ":" + port}), 200},
      {raw("GET /health HTTP/1.0", {}), 200},
      {raw("GET /health HTTP/1.1", {"Host: evil.example:" + port}), 403},
      {raw("GET /v1/models HTTP/1.1", {"Host: rebind.attacker.example"}), 403},
      {raw("OPTIONS /metrics HTTP/1.1", {"Host: evil.example", "Origin: http://evil.example",
                                         "Access-Control-Request-Method: GET"}),
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto a = HttpExchange(gateway.port(), c.request);
    EXPECT_EQ(a.status(), c.status);
    if (c.status != 403) continue;
    // Comparing the whole list also catches an added header, such as one granting cross-origin
    // access. The body is 40 bytes, with no newline at its end.
    EXPECT_EQ(a.headers, (std::vector<std::string>{"Connection: close", "Content-Length: 40",
                                                   "Content-Type: application/json"}));
    EXPECT_EQ(a.body, R"({"error":{"message":"Host not allowed"}})");
  }
  gateway.Stop();
}

TEST(ExposureE2E, AForeignOriginReadsNoRoute) {
  Gateway gateway(ClosedURL());
  ASSERT_TRUE(gateway.ready());
  for (std::string_view line : {"GET /health HTTP/1.1", "GET /v1/models HTTP/1.1",
                                "GET /metrics HTTP/1.1", "OPTIONS /v1/models HTTP/1.1"}) {
    SCOPED_TRACE(line);
    // The Host is an accepted one, so the refusal can come only from the Origin.
    auto a = HttpExchange(gateway.port(),
                          raw(line, {"Host: 127.0.0.1", "Origin: https://evil.example"}));
    EXPECT_EQ(a.status(), 403);
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "{\"error\":{\"message\":\"Origin not allowed\"}}\n");
  }
  gateway.Stop();
}

TEST(ExposureE2E, BeyondLoopbackAnyHostIsServed) {
  const int port = FreePort();
  const std::string closed = ClosedURL();
  KestProcess serve({"serve", "--host", "0.0.0.0", "--port", std::to_string(port), "--api-key",
                     std::string(kKey), "--llama-url", closed, "--ollama-url", closed,
                     "--lmstudio-url", closed, "--vllm-url", closed});
  // The announcement can appear before the port is open, so both are awaited.
  ASSERT_TRUE(serve.WaitForOutput(Gateway::kAnnouncementEnd, kPatience)) << serve.Err();
  ASSERT_TRUE(WaitListening(port, kPatience));
  auto open = HttpExchange(port, raw("GET /health HTTP/1.1", {"Host: gateway.example.com"}));
  EXPECT_EQ(open.status(), 200);
  // Unlike the health check, metrics need the key once one is set.
  auto keyed =
      HttpExchange(port, raw("GET /metrics HTTP/1.1",
                             {"Host: gateway.example.com", "x-api-key: " + std::string(kKey)}));
  EXPECT_EQ(keyed.status(), 200);
  // The Origin rule holds wherever the gateway listens.
  auto page = HttpExchange(port, raw("GET /health HTTP/1.1",
                                     {"Host: gateway.example.com", "Origin: https://x.example"}));
  EXPECT_EQ(page.status(), 403);
  serve.Signal(SIGINT);
  EXPECT_EQ(serve.Wait().code, 0);
}

}  // namespace
}  // namespace kest::test
