// The gateway's own key, in process through the whole pipeline: every way a client may send it
// (or fail to) on every route, with and without a key set. A refused request must cost nothing:
// its body unread, no upstream asked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recording_writer.h"
#include "server/gateway.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/servers.h"

namespace kest::test {
namespace {

// Crosses a table of header sets with a table of routes and sends each pair through an in-process
// gateway twice, first with no key set and then with one. Two fake upstreams record what reaches
// them, so a refusal is judged by what did not happen as well as by its status and body. The pass
// without a key has to come first, because the leak check at the end looks only at upstream
// requests recorded after it. Two smaller tests cover the refusal counter in /metrics and how a
// key given in the options ranks against one from the environment.
constexpr std::string_view kKey = "kest-gw-7f3a9c";
constexpr std::string_view kCloudKey = "sk-or-test";

// Compared with the whole body as text, so member order and spacing count too.
constexpr std::string_view kOpenAIRefusal =
    R"({"error":{"message":"Missing or invalid API key","type":"invalid_request_error","code":"invalid_api_key"}})";
constexpr std::string_view kAnthropicRefusal =
    R"({"type":"error","error":{"type":"authentication_error","message":"Missing or invalid API key"}})";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Way {
  std::string name;
  HeaderList headers;
  // Matters only while a key is set; without one the same headers are served on all routes.
  bool carriesKey;  // what a gateway with a key makes of it
};

std::vector<Way> ways() {
  const std::string key(kKey);
  // The near misses catch a loose comparison: key + "x" starts with the key, "x" + key ends with
  // it, and the shortened one is a prefix of it. The last row sends the same empty headers as
  // "missing"; the test knows it by its name and puts the key in the target, so renaming it here
  // means renaming it there.
  return {
      {"Bearer", {{"Authorization", "Bearer " + key}}, true},
      {"x-api-key", {{"x-api-key", key}}, true},
      {"both", {{"Authorization", "Bearer " + key}, {"x-api-key", key}}, true},
      {"header names in other cases", {{"AUTHORIZATION", "Bearer " + key}}, true},
      {"X-Api-Key capitalised", {{"X-Api-Key", key}}, true},
      // The scheme of an Authorization header is case-insensitive.
      {"lower-case scheme", {{"Authorization", "bearer " + key}}, true},
      // One right way is enough; the other header may hold anything, e.g. a cloud key.
      {"Bearer right, x-api-key wrong",
       {{"Authorization", "Bearer " + key}, {"x-api-key", "x"}},
       true},
      {"x-api-key right, Bearer of another service",
       {{"Authorization", "Bearer sk-other"}, {"x-api-key", key}},
       true},
      {"missing", {}, false},
      {"wrong Bearer", {{"Authorization", "Bearer wrong"}}, false},
      {"wrong x-api-key", {{"x-api-key", "wrong"}}, false},
      {"both wrong", {{"Authorization", "Bearer wrong"}, {"x-api-key", "wrong"}}, false},
      {"Bearer with a suffix", {{"Authorization", "Bearer " + key + "x"}}, false},
      {"Bearer with a prefix", {{"Authorization", "Bearer x" + key}}, false},
      {"Bearer cut short", {{"Authorization", "Bearer " + key.substr(0, key.size() - 1)}}, false},
      {"x-api-key with a suffix", {{"x-api-key", key + "x"}}, false},
      {"x-api-key with a prefix", {{"x-api-key", "x" + key}}, false},
      {"x-api-key cut short", {{"x-api-key", key.substr(0, key.size() - 1)}}, false},
      {"empty Bearer", {{"Authorization", "Bearer "}}, false},
      {"empty x-api-key", {{"x-api-key", ""}}, false},
      {"no scheme", {{"Authorization", key}}, false},
      {"another scheme", {{"Authorization", "Basic " + key}}, false},
      {"key in another header", {{"api-key", key}}, false},
      {"key as a query parameter only", {}, false},  // the target carries ?key=
  };
}

struct Route {
  std::string method, target;
  bool anthropic;  // the refusal takes Anthropic's shape
  bool open;       // served whether or not the key came
  int status;      // when served
  bool cascade;    // through the cascade to the fake local server
};

std::vector<Route> routes() {
  std::vector<Route> out;
  for (std::string_view path : {"/v1/chat/completions", "/v1/completions", "/v1/embeddings",
                                "/v1/responses", "/v1/messages", "/v1/messages/count_tokens"}) {
    // The prefix also takes in /v1/messages/count_tokens, so both get the Anthropic refusal.
    out.push_back({"POST", std::string(path), path.starts_with("/v1/messages"), false, 200, true});
  }
  // A query must change neither the route nor the shape of its refusal.
  out.push_back({"POST", "/v1/messages?beta=true", true, false, 200, true});
  out.push_back({"GET", "/v1/models", false, false, 200, false});
  out.push_back({"GET", "/", false, false, 200, false});
  out.push_back({"GET", "/metrics", false, false, 200, false});
  // Without the key this expects 401, not 404, so a stranger cannot learn which routes exist.
  out.push_back({"GET", "/nowhere", false, false, 404, false});
  out.push_back({"GET", "/health", false, true, 200, false});
  out.push_back({"GET", "/health?probe=1", false, true, 200, false});
  // Only the read of /health is open; a POST there is a request like any other.
  out.push_back({"POST", "/health", false, false, 200, false});
  // A browser sends its preflight without credentials, so asking for the key here would block
  // every cross-origin call.
  out.push_back({"OPTIONS", "/v1/chat/completions", false, true, 204, false});
  out.push_back({"OPTIONS", "/v1/messages", false, true, 204, false});
  return out;
}

FakeHandler answer(int status, std::string body) {
  // Captured by copy, since the server calls the handler after answer() has returned.
  return [=](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(status, body, "application/json"));
  };
}

// Every text a request to an upstream carried.
std::string everything(const FakeRequest& r) {
  // Target, body and headers go into one text, so a single search finds the key wherever it was
  // put.
  std::string all = r.method + " " + r.target + "\n" + r.body + "\n";
  for (const auto& [name, value] : r.headers) all += name + ": " + value + "\n";
  return all;
}

// Checked on refusals as well as answers: without these headers a web page could not read the 401
// it was given.
void expectCORS(const RecordingWriter& w) {
  EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(w.header("Access-Control-Allow-Headers"), "*");
}

TEST(GatewayKey, EachWayOfSendingItOnEachRoute) {
  // A count among its fields, so that counting tokens takes it as an answer too.
  FakeServer llama(answer(200, R"({"id":"local","input_tokens":1})"));
  FakeServer cloud(answer(200, R"({"id":"cloud"})"));
  std::size_t keyedFrom = 0;  // the first upstream request made while the key was set
  for (std::string_view key : {std::string_view{}, kKey}) {
    // Taken before any request of the keyed pass, so it is the index of that pass's first entry in
    // the server's list.
    if (!key.empty()) keyedFrom = llama.requests().size();
    server::ServeOptions o;
    o.Servers = ServersAt({llama.url()}, ClosedURL());
    o.CloudAPIKey = std::string(kCloudKey);
    o.APIKey = std::string(key);
    o.Console = [](std::string_view) {};
    auto handler = server::newGateway(server::prepareGateway({}, o, {cloud.url() + "/api", "r"}));
    for (const Way& way : ways()) {
      for (const Route& route : routes()) {
        // All three must hold. With the key set, "missing" gives 401 on GET /metrics but 200 on
        // GET /health, which is open; with no key set, both are served.
        const bool refused = !key.empty() && !way.carriesKey && !route.open;
        SCOPED_TRACE((key.empty() ? "no key set, " : "key set, ") + way.name + ": " + route.method +
                     " " + route.target);
        std::string target = route.target;
        if (way.name == "key as a query parameter only") {
          // /v1/messages?beta=true already has a query and gets "&key=", while /v1/models gets
          // "?key=".
          target += (target.find('?') == std::string::npos ? "?key=" : "&key=") + std::string(kKey);
        }
        auto r = MakeRequest(route.method, target, R"({"model":"kest/coder"})");
        r.headers = way.headers;
        int reads = 0;
        // The capture moves the old reader into the lambda before the assignment replaces it, so
        // the wrapper counts a call and then passes it on.
        r.readBody = [read = std::move(r.readBody), &reads] {
          ++reads;
          return read();
        };
        // The fake server lives through the whole test and its list keeps growing, so each case
        // compares against its own starting count.
        const std::size_t llamaBefore = llama.requests().size();
        RecordingWriter w;
        RunToEnd(handler(w, r));
        w.Finish();

        expectCORS(w);
        if (refused) {
          EXPECT_EQ(w.status(), 401);
          EXPECT_EQ(w.header("WWW-Authenticate"), "Bearer");
          EXPECT_EQ(w.header("Content-Type"), "application/json");
          EXPECT_EQ(w.body(), route.anthropic ? kAnthropicRefusal : kOpenAIRefusal);
          EXPECT_EQ(reads, 0) << "the body of a refused request was read";
          EXPECT_EQ(llama.requests().size(), llamaBefore);
          continue;
        }
        EXPECT_EQ(w.status(), route.status);
        EXPECT_FALSE(w.hasHeader("WWW-Authenticate"));
        if (route.cascade) {
          EXPECT_EQ(w.body(), R"({"id":"local","input_tokens":1})");
          // One read and one upstream request: the body is neither fetched twice nor sent twice.
          EXPECT_EQ(reads, 1);
          ASSERT_EQ(llama.requests().size(), llamaBefore + 1);
        }
      }
    }
  }
  // Nothing a client sent, refused or not, took the gateway's key to an upstream.
  EXPECT_TRUE(cloud.requests().empty());
  const auto got = llama.requests();
  // Earlier entries are left out because no key was set then, and the same text was just a header
  // from the client.
  for (std::size_t i = keyedFrom; i < got.size(); ++i) {
    EXPECT_EQ(everything(got[i]).find(kKey), std::string::npos) << everything(got[i]);
  }
}

TEST(GatewayKey, RefusalsAreCountedAndTheMetricsAnswerOnlyWithTheKey) {
  server::ServeOptions o;
  o.Servers = ServersAt({ClosedURL()}, ClosedURL());
  o.APIKey = std::string(kKey);
  auto handler = server::newGateway(server::prepareGateway({}, o, {}));
  auto run = [&](std::string method, std::string target, HeaderList headers) {
    auto r = MakeRequest(std::move(method), std::move(target));
    r.headers = std::move(headers);
    RecordingWriter w;
    RunToEnd(handler(w, r));
    w.Finish();
    return w;
  };
  EXPECT_EQ(run("GET", "/metrics", {}).status(), 401);
  EXPECT_EQ(run("POST", "/v1/messages", {{"x-api-key", "nope"}}).status(), 401);
  // Two refusals have been made by now, one of them on /metrics itself; this request and the
  // scrape below must not add a third.
  EXPECT_EQ(run("GET", "/health", {}).status(), 200);  // open, and no refusal
  auto scrape = run("GET", "/metrics", {{"x-api-key", std::string(kKey)}});
  EXPECT_EQ(scrape.status(), 200);
  EXPECT_EQ(scrape.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The newlines on both sides pin the whole line, so a count of 20 or a mention in a HELP line
  // does not match.
  EXPECT_NE(scrape.body().find("\nkest_unauthorized_total 2\n"), std::string::npos)
      << scrape.body();
  EXPECT_EQ(scrape.body().find(kKey), std::string::npos);
}

TEST(GatewayKey, TheFlagWinsOverTheEnvironmentWhichFillsAnEmptyOne) {
  struct Case {
    std::string name;
    std::string given;
    // An empty string is a case of its own: the variable exists but holds nothing.
    const char* env;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {"neither", "", nullptr, ""},
      {"environment only", "", "from-env", "from-env"},
      {"empty environment is no key", "", "", ""},
      {"flag only", "from-flag", nullptr, "from-flag"},
      {"flag wins", "from-flag", "from-env", "from-flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      // The 1 overwrites, so a value left by an earlier case or by the shell cannot survive.
      setenv("KEST_API_KEY", c.env, 1);
    } else {
      unsetenv("KEST_API_KEY");
    }
    server::ServeOptions in;
    in.APIKey = c.given;
    EXPECT_EQ(server::resolveOptions(in)->APIKey, c.want);
  }
  // The last case leaves "from-env" set, and later tests in this process would pick it up as their
  // key.
  unsetenv("KEST_API_KEY");
}

}  // namespace
}  // namespace kest::test
