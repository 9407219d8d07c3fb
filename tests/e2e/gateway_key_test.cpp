// `kest serve` shared beyond this machine: the warning when it listens past loopback without a
// key, and a key that keeps every request without it away from the upstreams and never shows
// anywhere itself.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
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

constexpr std::string_view kKey = "gw-key-5b1e0d";

std::string warningFor(const std::string& host) {
  return "⚠️  Шлюз слушает " + host +
         " без ключа: любой, кто достучится до порта, может тратить вашу локальную модель и "
         "облачный ключ. Задайте ключ: --api-key <ключ> или KEST_API_KEY.\n";
}

// Whether `host` (brackets allowed) accepts a connection at `port` now, at any of its addresses.
bool acceptsAt(std::string host, int port) {
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool accepted = false;
  for (addrinfo* a = found; a && !accepted; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    accepted = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    ::close(fd);
  }
  freeaddrinfo(found);
  return accepted;
}

std::vector<std::string> serveArgs(const std::string& host, int port, const std::string& closed) {
  return {"serve",       "--host",     host,           "--port", std::to_string(port),
          "--llama-url", closed,       "--ollama-url", closed,   "--lmstudio-url",
          closed,        "--vllm-url", closed};
}

// Runs serve on `host` until it has announced itself and listens (or, when it cannot listen there,
// until it gives up), and stops it; what it printed.
kest::test::Run serveOnce(const std::string& host, bool listens, int port,
                          const std::string& closed, const std::vector<std::string>& env,
                          const std::vector<std::string>& flags) {
  auto args = serveArgs(host, port, closed);
  args.insert(args.end(), flags.begin(), flags.end());
  KestProcess serve(args, env);
  if (!serve.WaitForOutput(Gateway::kAnnouncementEnd, kPatience)) {
    ADD_FAILURE() << "no announcement: " << serve.Err();
  } else if (listens) {
    // Listening comes after the warning: from here on standard error holds all it will.
    if (!WaitUntil([&] { return acceptsAt(host, port); })) ADD_FAILURE() << "not listening";
  }
  if (listens) serve.Signal(SIGINT);
  return serve.Wait();
}

TEST(GatewayKeyE2E, WarnsOnceWhenItLeavesLoopbackWithoutAKey) {
  struct Host {
    std::string host;
    bool loopback;
    bool listens;  // 192.0.2.1 belongs to no interface here: the listener fails after the words
  };
  const Host hosts[] = {
      {"127.0.0.1", true, true}, {"[::1]", true, true},       {"localhost", true, true},
      {"0.0.0.0", false, true},  {"192.0.2.1", false, false},
  };
  struct Key {
    std::string name;
    std::vector<std::string> env, flags;
    bool set;
  };
  const Key keys[] = {
      {"no key", {}, {}, false},
      {"empty KEST_API_KEY", {"KEST_API_KEY="}, {}, false},
      {"KEST_API_KEY", {"KEST_API_KEY=" + std::string(kKey)}, {}, true},
      {"--api-key", {}, {"--api-key", std::string(kKey)}, true},
  };
  const std::string closed = ClosedURL();  // one address, so that the announcements compare
  for (const Host& h : hosts) {
    std::string keylessOut;  // standard output must not change with the key
    for (const Key& k : keys) {
      SCOPED_TRACE(h.host + ", " + k.name);
      const int port = FreePort();
      const auto run = serveOnce(h.host, h.listens, port, closed, k.env, k.flags);
      const std::string warning = h.loopback || k.set ? "" : warningFor(h.host);
      if (h.listens) {
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, warning);
      } else {
        EXPECT_NE(run.code, 0);
        // The warning first, once; then the listener's failure, which is no warning.
        EXPECT_TRUE(run.err.starts_with(warning)) << run.err;
        EXPECT_EQ(run.err.find("KEST_API_KEY", warning.size()), std::string::npos) << run.err;
        EXPECT_NE(run.err.size(), warning.size()) << "the listener did not fail";
      }
      EXPECT_EQ(run.out.find(kKey), std::string::npos);
      EXPECT_EQ(run.err.find(kKey), std::string::npos);
      const std::string out =
          std::regex_replace(run.out, std::regex(":" + std::to_string(port) + "\\b"), ":PORT");
      if (keylessOut.empty()) {
        keylessOut = out;
      } else {
        EXPECT_EQ(out, keylessOut);
      }
    }
  }
}

// Loopback in other spellings is loopback too: nothing outside this machine can connect.
TEST(GatewayKeyE2E, NoWarningForLoopbackInItsFullSpelling) {
  const auto run = serveOnce("[0:0:0:0:0:0:0:1]", true, FreePort(), ClosedURL(), {}, {});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
}

// A llama.cpp server with one model that answers every POST.
FakeHandler fakeLlama() {
  return [](const FakeRequest& r, FakeConnection& c) {
    if (r.method == "POST") {
      c.Send(HttpResponse(200, R"({"id":"local"})", "application/json"));
    } else if (r.target == "/health") {
      c.Send(HttpResponse(200, Fixture("llama-health-ok.json"), "application/json"));
    } else if (r.target == "/v1/models") {
      c.Send(HttpResponse(200, R"({"object":"list","data":[{"id":"m"}]})", "application/json"));
    } else {
      c.Send(HttpResponse(404, "not found", "text/plain"));
    }
  };
}

std::string everything(const FakeRequest& r) {
  std::string all = r.method + " " + r.target + "\n" + r.body + "\n";
  for (const auto& [name, value] : r.headers) all += name + ": " + value + "\n";
  return all;
}

TEST(GatewayKeyE2E, NoRequestWithoutTheKeyReachesAnUpstream) {
  const std::string key(kKey);
  struct Setting {
    std::string name;
    std::vector<std::string> env, flags;
  };
  const Setting settings[] = {
      {"KEST_API_KEY", {"KEST_API_KEY=" + key}, {}},
      {"--api-key over another KEST_API_KEY", {"KEST_API_KEY=other"}, {"--api-key", key}},
  };
  struct Try {
    std::string method, target, body;
    std::vector<std::string> headers;
  };
  const std::string chat = R"({"model":"kest/coder","messages":[]})";
  // A model no server had sends a keyed request on to a detection: without the key, nothing.
  const std::string unknown = R"({"model":"nobody-has-this"})";
  const Try refused[] = {
      {"POST", "/v1/chat/completions", chat, {}},
      {"POST", "/v1/chat/completions", unknown, {"Authorization: Bearer wrong"}},
      {"POST", "/v1/messages", chat, {"x-api-key: " + key + "x"}},
      {"POST", "/v1/responses?stream=1", chat, {"Authorization: " + key}},
      {"GET", "/v1/models", "", {}},
      {"GET", "/metrics", "", {"x-api-key: other"}},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    FakeServer llama(fakeLlama());
    Gateway gateway(llama.url(), setting.env, setting.flags);
    ASSERT_TRUE(gateway.ready());
    const std::size_t probes = llama.requests().size();  // the start-up detection's
    for (const Try& t : refused) {
      SCOPED_TRACE(t.method + " " + t.target);
      auto a = HttpExchange(gateway.port(), HttpRequestText(t.method, t.target, t.body, t.headers));
      EXPECT_EQ(a.status(), 401);
      EXPECT_EQ(a.header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
    }
    EXPECT_EQ(llama.requests().size(), probes) << "a request without the key went upstream";

    // Open without it: the health check and a browser's pre-flight.
    EXPECT_EQ(HttpExchange(gateway.port(), HttpRequestText("GET", "/health")).status(), 200);
    EXPECT_EQ(
        HttpExchange(gateway.port(), HttpRequestText("OPTIONS", "/v1/chat/completions")).status(),
        204);

    // The same requests with the key go through.
    const Try keyed[] = {
        {"POST", "/v1/chat/completions", chat, {"Authorization: Bearer " + key}},
        {"POST", "/v1/messages", chat, {"x-api-key: " + key}},
    };
    for (const Try& t : keyed) {
      SCOPED_TRACE(t.method + " " + t.target + " with the key");
      auto a = HttpExchange(gateway.port(), HttpRequestText(t.method, t.target, t.body, t.headers));
      EXPECT_EQ(a.status(), 200);
      EXPECT_EQ(a.body, R"({"id":"local"})");
    }
    EXPECT_EQ(llama.requests().size(), probes + std::size(keyed));
    auto metrics =
        HttpExchange(gateway.port(), HttpRequestText("GET", "/metrics", "", {"x-api-key: " + key}));
    EXPECT_EQ(metrics.status(), 200);
    EXPECT_NE(metrics.body.find("\nkest_unauthorized_total 6\n"), std::string::npos)
        << metrics.body;

    // The key went nowhere: not upstream, not into the gateway's output.
    for (const FakeRequest& got : llama.requests()) {
      EXPECT_EQ(everything(got).find(key), std::string::npos) << everything(got);
    }
    const std::string announced = gateway.Announcement();
    const std::string after = gateway.Stop();
    EXPECT_EQ(announced.find(key), std::string::npos);
    EXPECT_EQ(after.find(key), std::string::npos);
  }
}

}  // namespace
}  // namespace kest::test
