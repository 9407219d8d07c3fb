// What a web page, a rebound name or a hostile client can make the gateway show or print: the Host
// rule on loopback, the Origin rule on every route, and a model name's control characters on
// their way into a header and a console line.
#include <gtest/gtest.h>

#include <boost/asio/ip/host_name.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recording_writer.h"
#include "server/admission.h"
#include "server/gateway.h"
#include "server/refusal.h"
#include "support/fake_server.h"
#include "support/http.h"
#include "support/in_process_gateway.h"
#include "support/process.h"
#include "support/servers.h"

namespace kest::test {
namespace {

// Sent as x-api-key only by the loopback Host test; the Origin and machine-name tests build their
// gateway without a key.
constexpr std::string_view kKey = "kest-gw-3e81";
// Compared as the whole body, so the refusal must end without a newline, unlike the plain-text
// Origin refusal further down.
constexpr std::string_view kHostRefusal = R"({"error":{"message":"Host not allowed"}})";

// A request of `method` to `target`, with `headers`, that records whether its body was read.
struct Probe {
  httpserver::Request r;
  // Shared with the readBody closure, so the flag stays valid and common to both sides when the
  // Probe is moved or copied.
  std::shared_ptr<bool> bodyRead = std::make_shared<bool>(false);
};

Probe probe(std::string method, std::string target,
            std::vector<std::pair<std::string, std::string>> headers) {
  Probe p{MakeRequest(std::move(method), std::move(target))};
  p.r.headers = std::move(headers);
  // The coroutine reaches `read` through the closure, so the request holding readBody must outlive
  // the task. The view it returns points at a string literal and stays valid afterwards.
  p.r.readBody = [read = p.bodyRead]() -> httpserver::Task<Result<std::string_view>> {
    *read = true;
    co_return std::string_view(R"({"model":"kest/coder"})");
  };
  return p;
}

// The handler holds references to the writer and the request, so it is run to its end before
// Finish and before the writer is handed back.
RecordingWriter run(const httpserver::Handler& handler, httpserver::Request& r) {
  RecordingWriter w;
  RunToEnd(handler(w, r));
  w.Finish();
  return w;
}

// A gateway listening on `host` whose local server is nowhere; `key` set when given.
httpserver::Handler gatewayOn(std::string host, std::string_view key = {}) {
  server::ServeOptions o;
  o.Host = std::move(host);
  o.Port = 8000;
  // With closed addresses behind the gateway, the statuses these tests expect have to come from
  // the gateway itself.
  o.Servers = ServersAt({ClosedURL()}, ClosedURL());
  o.APIKey = std::string(key);
  o.Console = [](std::string_view) {};
  return server::newGateway(server::prepareGateway({}, std::move(o), {}));
}

// Compares the full header list, not just one entry: a refusal that also carried
// Access-Control-Allow-Origin would fail here.
void expectHostRefusal(const RecordingWriter& w) {
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.sentHeaders(), (RecordingWriter::Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(w.body(), kHostRefusal);
}

TEST(Exposure, HostsThatARebindingPageCannotSendPass) {
  struct Case {
    std::string_view host;
    bool allowed;
  };
  // Accepted are full IP literals (IPv6 only in brackets), localhost, names under .localhost,
  // .local and .internal, and the given machine name, regardless of case, with at most one
  // trailing dot and an optional port, which may be empty. Refused names show that a suffix needs
  // a label before its dot ("evillocal", "local", ".localhost") and must come last
  // ("evil.local.example"), and that short or numeric address forms such as "127.1" don't count as
  // IPs.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8000", true},
      {"127.0.0.1:", true},
      {"127.0.0.1.:8000", true},
      {"192.168.1.10:8000", true},
      {"0.0.0.0", true},
      {"[::1]", true},
      {"[::1]:8000", true},
      {"[fe80::1]:8000", true},
      {"[::ffff:127.0.0.1]", true},
      {"localhost", true},
      {"LocalHost:8000", true},
      {"localhost.", true},
      {"localhost.:8000", true},
      {"app.localhost:3000", true},
      {"printer.local", true},
      {"Printer.LOCAL.", true},
      {"db.internal:5432", true},
      {"kestbox", true},
      {"KESTBOX.:8000", true},
      {"evil.example", false},
      {"evil.example:8000", false},
      {"evil.example.", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"evil.local.example", false},
      {"kestbox.evil.example", false},
      {"evillocal", false},
      {"local", false},
      {".localhost", false},
      {"localhost..", false},
      {"127.1", false},
      {"2130706433", false},
      {"127.0.0.256", false},
      {"::1", false},
      {"[::1", false},
      {"[evil.example]", false},
      {"[::1]evil", false},
      {"localhost:80x", false},
      {"user@localhost", false},
  };
  bool passed = false;
  // Wraps a bare handler, so the rule is tested without a gateway or a listen address. The name is
  // given in mixed case with a trailing dot, yet "kestbox" and "KESTBOX.:8000" must match it.
  auto handler = server::withHost(
      "KestBox.", [&](httpserver::ResponseWriter&, httpserver::Request&) -> httpserver::Task<> {
        passed = true;
        co_return;
      });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The inner handler sets the flag but never clears it, so without this reset one allowed host
    // would make every later refusal look like a pass.
    passed = false;
    auto p = probe("GET", "/health", {{"Host", std::string(c.host)}});
    auto w = run(handler, p.r);
    EXPECT_EQ(passed, c.allowed);
    if (!c.allowed) expectHostRefusal(w);
  }
  // HTTP/1.0 needs no Host.
  passed = false;
  auto p = probe("GET", "/health", {});
  run(handler, p.r);
  EXPECT_TRUE(passed);
}

TEST(Exposure, OnLoopbackAForeignHostIsRefusedBeforeAnythingElse) {
  // A pre-flight, the open route, a cascade request without the key, and one with it.
  struct Request {
    std::string method, target;
    bool withKey;
    int status;  // from a Host that passes
  };
  // Each request normally ends differently, so a 403 in place of the 204 or the 401 shows that the
  // Host rule runs before pre-flight handling and the key check.
  const Request requests[] = {
      {"OPTIONS", "/v1/chat/completions", false, 204},
      {"GET", "/health", false, 200},
      {"POST", "/v1/messages", false, 401},
      {"GET", "/metrics", true, 200},
  };
  struct Listen {
    std::string host;
    bool loopback;
  };
  const Listen listens[] = {
      {"127.0.0.1", true}, {"127.3.4.5", true},        {"localhost", true}, {"[::1]", true},
      {"::1", true},       {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},  {"::", false},
      {"[::]", false},     {"192.168.1.10", false},
  };
  for (const Listen& listen : listens) {
    auto handler = gatewayOn(listen.host, kKey);
    for (const Request& req : requests) {
      for (std::string_view host : {"evil.example:8000", "localhost:8000"}) {
        SCOPED_TRACE(listen.host + ": " + req.method + " " + req.target + ", Host " +
                     std::string(host));
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", std::string(host)}};
        if (req.withKey) headers.emplace_back("x-api-key", std::string(kKey));
        auto p = probe(req.method, req.target, headers);
        auto w = run(handler, p.r);
        // Of the 80 combinations, 24 are refused: six loopback listeners times four requests with
        // the foreign Host. In the other 56 the Host must make no difference to the status.
        if (listen.loopback && host == "evil.example:8000") {
          expectHostRefusal(w);
          // Holds for the POST too: the refusal must come before the gateway asks for the body.
          EXPECT_FALSE(*p.bodyRead);
        } else {
          EXPECT_EQ(w.status(), req.status);
        }
      }
    }
  }
}

TEST(Exposure, TheMachinesOwnNamePasses) {
  const std::string name = boost::asio::ip::host_name();
  // Stops the test early, since an empty name would turn the three hosts below into "", ":8000"
  // and ".".
  ASSERT_FALSE(name.empty());
  auto handler = gatewayOn("127.0.0.1");
  // The test passes no name to gatewayOn, so a 200 depends on the gateway itself recognising what
  // this machine is called.
  for (const std::string& host : {name, name + ":8000", name + "."}) {
    SCOPED_TRACE(host);
    auto p = probe("GET", "/health", {{"Host", host}});
    EXPECT_EQ(run(handler, p.r).status(), 200);
  }
}

TEST(Exposure, AForeignOriginIsRefusedOnEveryRoute) {
  struct Route {
    std::string method, target;
    int status;  // from an origin that passes
    bool anthropic = false;
  };
  // Includes a 404, a 301 and a 405, so a foreign origin must get its 403 before routing can
  // answer with an error or a redirect. The anthropic flag marks the path whose refusal has a
  // different JSON shape.
  const Route routes[] = {
      {"GET", "/health", 200},
      {"GET", "/", 200},
      {"GET", "/v1/models", 200},
      {"GET", "/metrics", 200},
      {"GET", "/nowhere", 404},
      {"GET", "//v1/models", 301},
      {"OPTIONS", "/health", 204},
      {"OPTIONS", "/v1/chat/completions", 204},
      {"OPTIONS", "/v1/messages", 204, true},
      {"GET", "/v1/messages", 405, true},
  };
  struct Origin {
    std::string_view origin;
    bool allowed;
  };
  const Origin origins[] = {
      {"", true},
      {"http://localhost:3000", true},
      {"vscode-webview://1d2c3b4a", true},
      {"https://evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"null", false},
  };
  auto handler = gatewayOn("127.0.0.1");
  for (const Route& route : routes) {
    for (const Origin& o : origins) {
      SCOPED_TRACE(route.method + " " + route.target + " from " + std::string(o.origin));
      // A Host that passes on loopback, so that only the Origin decides the outcome.
      std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:8000"}};
      // The empty entry stands for a request with no Origin header at all, not for one with an
      // empty value.
      if (!o.origin.empty()) headers.emplace_back("Origin", std::string(o.origin));
      auto p = probe(route.method, route.target, headers);
      auto w = run(handler, p.r);
      // Checked before the branch because refusals carry it as well, unlike Host refusals.
      EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "*");
      if (o.allowed) {
        EXPECT_EQ(w.status(), route.status);
        continue;
      }
      EXPECT_EQ(w.status(), 403);
      if (route.anthropic) {
        EXPECT_EQ(w.header("Content-Type"), "application/json");
        EXPECT_EQ(
            w.body(),
            R"({"type":"error","error":{"type":"permission_error","message":"Origin not allowed"}})");
      } else {
        EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.body(), server::errorBody("Origin not allowed") + "\n");
      }
    }
  }
}

// Every console line the gateway printed, its elapsed times made comparable.
class Console {
 public:
  // The closure keeps a pointer to this Console, so it must outlive the gateway; the tests declare
  // it first, which destroys it last. The mutex lets the sink be called from another thread while
  // the test reads.
  server::LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Empties the store as it reads, so each model in a loop is compared with its own lines only. It
  // doesn't wait for output: a line must have been printed before the call.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = lines_;
    for (std::string& line : out) {
      // Searches from the end, so a " (" earlier in the line, for instance inside a model name, is
      // left alone.
      const auto open = line.rfind(" (");
      if (line.ends_with(")\n") && open != std::string::npos) {
        // Keeps the two characters of " (" and the two of ")\n". For "x (12ms)\n", size is 9 and
        // open is 1, so 4 characters from index 3 are replaced, giving "x (<elapsed>)\n".
        line.replace(open + 2, line.size() - open - 4, "<elapsed>");
      }
    }
    lines_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct ModelCase {
  std::string_view json;     // the model as the request's JSON writes it
  std::string_view header;   // X-KestrelHub-Model as it goes out
  // Each control character becomes one space and none is dropped: DEL, CR and LF after the x give
  // three spaces. The replacement must work on characters, not bytes, since the UTF-8 form of €
  // contains 0x82, which as a code point would be a C1 control. U+00A0 lies just past that range
  // and stays, while the tab is replaced.
  std::string_view printed;  // the model as the console line shows it
};

// ESC, NUL, DEL, CR, LF and a C1 control (CSI) around a forged line; then C1 controls alone; then
// characters that only look like controls.
const ModelCase kModels[] = {
    {"kest/coder", "kest/coder", "kest/coder"},
    {R"(\u001b[2J\u0000x\u007f\r\n[FALLBACK ☁️] forged\u009b end)",
     "[2J x   [FALLBACK ☁️] forged  end", " [2J x   [FALLBACK ☁️] forged  end"},
    {R"(\u0085next\u009fline\u0080)", "next line", " next line "},
    {R"(é\u00a0\t€)", "é\u00a0 €", "é\u00a0 €"},
};

std::string chatBody(std::string_view model) {
  return R"({"model":")" + std::string(model) + R"(","messages":[]})";
}

TEST(Exposure, AModelsControlCharactersReachNeitherHeaderNorConsole) {
  FakeServer llama([](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(200, R"({"id":"local"})", "application/json"));
  });
  Console console;
  server::ServeOptions o;
  o.Servers = ServersAt({llama.url()}, ClosedURL());
  o.Console = console.sink();
  InProcessGateway gateway(o, {});
  for (const ModelCase& c : kModels) {
    SCOPED_TRACE(c.json);
    auto a = HttpExchange(gateway.port(),
                          HttpRequestText("POST", "/v1/chat/completions", chatBody(c.json)));
    EXPECT_EQ(a.status(), 200);
    EXPECT_EQ(a.body, R"({"id":"local"})");
    EXPECT_EQ(a.header("X-Kestrelhub-Model"), c.header);
    // Comparing with a one-element vector also fails if the name causes a second line to be
    // printed.
    EXPECT_EQ(console.lines(), std::vector<std::string>{"[ROUTE 0₽] local/llama.cpp -> " +
                                                        std::string(c.printed) + " (<elapsed>)\n"});
  }
}

TEST(Exposure, AModelsControlCharactersStayOutOfTheFallbackLine) {
  FakeServer cloud([](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(200, R"({"id":"cloud"})", "application/json"));
  });
  Console console;
  server::ServeOptions o;
  // The local server is closed, so the request has to fall back to the fake cloud server given to
  // the gateway below.
  o.Servers = ServersAt({ClosedURL()}, ClosedURL());
  o.CloudAPIKey = "sk-or-test";
  o.Console = console.sink();
  InProcessGateway gateway(o, {cloud.url() + "/api", "ref"});
  // The case whose text contains a forged "[FALLBACK ☁️]" tag, the same tag that opens the genuine
  // line.
  const ModelCase& c = kModels[1];
  auto a = HttpExchange(gateway.port(),
                        HttpRequestText("POST", "/v1/chat/completions", chatBody(c.json)));
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.header("X-Kestrelhub-Tier"), "cloud-fallback");
  // This line has no elapsed time and doesn't end in ")\n", so lines() returns it unchanged. Two
  // spaces follow "Routing": its own and the one that replaced ESC.
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"[FALLBACK ☁️] Routing " + std::string(c.printed) +
                                     " to Cloud OpenRouter...\n"});
}

}  // namespace
}  // namespace kest::test
