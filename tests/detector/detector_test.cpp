/*
 * Runs the detector's probes against fake HTTP servers and compares what they report with expected
 * records. A test lays out a table of paths and answers, starts a server on it, hands its URL to
 * one probe or a set of addresses to the combined detection, and turns the result into text in
 * which the server's URL reads BASE. Where the result cannot show which requests were made, the
 * server's own log of targets is counted instead. Kinds outside a test are pointed at closed
 * ports, so that no default address is asked. The LLAMA_API_KEY environment variable is state
 * shared by the whole process, so the test that sets it also removes it.
 */
#include "detector/detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <set>

#include "detector/backend.h"
#include "support/process.h"

namespace kest::detector {
namespace {

using namespace std::chrono_literals;
using test::Backend;
using test::FakeConnection;
using test::FakeRequest;
using test::FakeServer;
using test::Fixture;
using test::Ok;
using test::Route;
using test::Routes;
using test::Silent;
using test::Status;

// Replaces the matches from left to right. `from` must not be empty: an empty text matches at
// every position, so the loop would go on inserting `to` without end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a `to` that itself contains `from` is not
  // replaced again.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// What a probe gave, in one comparable text: "error", or the JSON of its records with the base
// URL written as BASE.
std::string outcome(const Result<std::optional<DetectedLocalModel>>& r, const std::string& base) {
  // A failure that carries no message gives a different text from the "error" the tables expect,
  // so a probe that fails without saying why also fails its test.
  if (!r) return r.error().message.empty() ? "error without text" : "error";
  // Success without a record is its own outcome: the server was reached but is not reported, as
  // with a llama.cpp server that is still loading.
  if (!*r) return "none";
  return replaceAll(json::Write(ToJSON(**r)), base, "BASE");
}

// The same for a probe that gives a list. An empty list comes out as "null", so that is what the
// tables write for a server that answered but has nothing to report.
std::string outcome(const Result<Models>& r, const std::string& base) {
  if (!r) return r.error().message.empty() ? "error without text" : "error";
  return replaceAll(json::Write(ToJSON(*r)), base, "BASE");
}

TEST(CleanURL, RemovesEveryTrailingSlashOnly) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
           {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
           {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
           {"http://127.0.0.1:8080/llm/", "http://127.0.0.1:8080/llm"},
           {" http://h/ ", " http://h/ "},
           {"", ""},
           {"///", ""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanURL(c.in), c.want);
  }
}

TEST(ToJSON, RecordsInFieldOrderWithPresentCountsOnly) {
  DetectedLocalModel full{"llama.cpp", "a<b>&c", "http://127.0.0.1:8080", "busy", 0, 4, 32768};
  EXPECT_EQ(json::Write(ToJSON(full)),
            R"({"provider":"llama.cpp","name":"a\u003cb\u003e\u0026c",)"
            R"("baseUrl":"http://127.0.0.1:8080","status":"busy",)"
            R"("slotsAvailable":0,"slotsTotal":4,"contextLength":32768})");
  // The three counts are optional and vanish when unset; the four text fields are written even
  // when empty.
  DetectedLocalModel bare{"ollama", "", "", "offline", {}, {}, {}};
  EXPECT_EQ(json::Write(ToJSON(bare)),
            R"({"provider":"ollama","name":"","baseUrl":"","status":"offline"})");
  // Each count is left out on its own, so a context can appear without any slot counts.
  DetectedLocalModel ctxOnly{"llama.cpp", "m", "u", "online", {}, {}, 4096};
  EXPECT_EQ(json::Write(ToJSON(ctxOnly)),
            R"({"provider":"llama.cpp","name":"m","baseUrl":"u","status":"online",)"
            R"("contextLength":4096})");

  // An empty list is written as null and not as [], which is the form the probe tables below rely
  // on.
  EXPECT_EQ(json::Write(ToJSON(Models{})), "null");
  EXPECT_EQ(json::Write(ToJSON(Models{bare, bare})),
            "[" + json::Write(ToJSON(bare)) + "," + json::Write(ToJSON(bare)) + "]");
}

// The healthy llama.cpp server of the fixtures, with `changes` laid over it.
Routes llamaRoutes(Routes changes = {}) {
  Routes routes{
      {"/health", Ok(Fixture("llama-health-ok.json"))},
      {"/v1/models", Ok(Fixture("llama-models.json"))},
      {"/props", Ok(Fixture("llama-props.json"))},
      {"/slots", Ok(Fixture("llama-slots-current.json"))},
  };
  // A change replaces the whole route, including its status, mode and delay, and a path that is
  // not yet in the table is added. A test that wants a path to answer 404 without touching the
  // fixtures has to override it with that status.
  for (auto& [path, route] : changes) routes[path] = route;
  return routes;
}

// The name the healthy fixtures lead to. It has to change together with llama-models.json, because
// most expected llama.cpp records are built from it.
constexpr std::string_view kFixtureModel = "qwen2.5-coder-7b-instruct-q4_k_m.gguf";

// `extra` is pasted in raw before the closing brace. It must therefore start with a comma and keep
// the order of ToJSON: slotsAvailable, slotsTotal, contextLength. The name is not escaped either,
// so it must need no escaping.
std::string llamaRecord(std::string_view name, std::string_view status, std::string_view extra) {
  return R"({"provider":"llama.cpp","name":")" + std::string(name) +
         R"(","baseUrl":"BASE","status":")" + std::string(status) + "\"" + std::string(extra) + "}";
}

// Covers how one llama.cpp record is put together from /health, /v1/models, /props and /slots.
// Health decides whether there is a record at all; each later step that fails costs only the
// fields it would have supplied.
TEST(DetectLlama, Table) {
  const std::string fixtureName(kFixtureModel);
  const std::string ctx = R"(,"contextLength":32768)";
  // Overrides /slots alone, so name and context still come from the fixtures and a difference in
  // the record can only stem from the slot list.
  auto slots = [](std::string body) { return Routes{{"/slots", Ok(std::move(body))}}; };
  struct Case {
    std::string name;
    Routes routes;
    std::string want;
  };
  // A slot counts as taken when the signs it has, `state` and `is_processing`, all say so; if they
  // disagree or are missing, it is free. With states 1/false and 0/true both slots are free,
  // giving 2 of 2. The status is "busy" when no slot of a non-empty list is free. An empty, null
  // or unreadable list gives no counts and leaves the server "online".
  const std::vector<Case> cases = {
      {"current fixtures: two of four slots processing", llamaRoutes(),
       llamaRecord(fixtureName, "online", R"(,"slotsAvailable":2,"slotsTotal":4)" + ctx)},
      {"legacy slots: one of two processing",
       llamaRoutes(slots(Fixture("llama-slots-legacy.json"))),
       llamaRecord(fixtureName, "online", R"(,"slotsAvailable":1,"slotsTotal":2)" + ctx)},
      {"current server, every slot processing",
       llamaRoutes(slots(R"([{"id":0,"is_processing":true},{"id":1,"is_processing":true}])")),
       llamaRecord(fixtureName, "busy", R"(,"slotsAvailable":0,"slotsTotal":2)" + ctx)},
      {"legacy server, every slot processing", llamaRoutes(slots(R"([{"id":0,"state":1}])")),
       llamaRecord(fixtureName, "busy", R"(,"slotsAvailable":0,"slotsTotal":1)" + ctx)},
      {"both signs busy", llamaRoutes(slots(R"([{"id":0,"state":1,"is_processing":true}])")),
       llamaRecord(fixtureName, "busy", R"(,"slotsAvailable":0,"slotsTotal":1)" + ctx)},
      {"signs disagree: free",
       llamaRoutes(
           slots(R"([{"state":1,"is_processing":false},{"state":0,"is_processing":true}])")),
       llamaRecord(fixtureName, "online", R"(,"slotsAvailable":2,"slotsTotal":2)" + ctx)},
      {"no sign at all: free", llamaRoutes(slots(R"([{"id":0},{"id":1,"state":null}])")),
       llamaRecord(fixtureName, "online", R"(,"slotsAvailable":2,"slotsTotal":2)" + ctx)},
      {"empty slot list", llamaRoutes(slots("[]")), llamaRecord(fixtureName, "online", ctx)},
      {"slots null", llamaRoutes(slots("null")), llamaRecord(fixtureName, "online", ctx)},
      {"one state is a string: whole list unreadable",
       llamaRoutes(slots(R"([{"id":0,"state":1,"is_processing":true},{"id":1,"state":"idle"}])")),
       llamaRecord(fixtureName, "online", ctx)},
      {"health 503 while loading",
       llamaRoutes(
           {{"/health", Route{.status = 503, .body = Fixture("llama-health-loading.json")}}}),
       "none"},
      {"health 404", {}, "none"},
      {"only health answers", {{"/health", Ok("")}}, llamaRecord("llama.cpp", "online", "")},
      {"first id empty, second named",
       llamaRoutes({{"/v1/models", Ok(R"({"data":[{"id":""},{"id":"m2"}]})")}}),
       llamaRecord("llama.cpp", "online", R"(,"slotsAvailable":2,"slotsTotal":4)" + ctx)},
      {"empty model list, wrong kind of id",
       llamaRoutes({{"/v1/models", Ok(R"({"data":[{"id":7}]})")}, {"/slots", Status(500)}}),
       llamaRecord("llama.cpp", "online", ctx)},
      {"trailing text after the first value, keys in other letter case",
       llamaRoutes({{"/v1/models", Ok(R"({"DATA":[{"Id":"m1"}]} trailing {)")},
                    {"/props", Ok(R"({"Default_Generation_Settings":{"N_CTX":4096}}garbage)")},
                    {"/slots", Ok(R"([{"ID":0,"State":1,"Is_Processing":true}] [])")}}),
       llamaRecord("m1", "busy", R"(,"slotsAvailable":0,"slotsTotal":1,"contextLength":4096)")},
      {"gzip-compressed bodies",
       [] {
         // Turns on compression for the whole fixture table, so the expected record can be the
         // same as in the first case: compression must not change what is read.
         Routes r = llamaRoutes();
         for (auto& [path, route] : r) route.gzip = true;
         return r;
       }(),
       llamaRecord(fixtureName, "online", R"(,"slotsAvailable":2,"slotsTotal":4)" + ctx)},
      {"props body arrives after the time limit",
       llamaRoutes({{"/props", Route{.body = Fixture("llama-props.json"),
                                     .mode = Route::Mode::LateBody,
                                     .delay = 1500ms}}}),
       llamaRecord(fixtureName, "online", R"(,"slotsAvailable":2,"slotsTotal":4)")},
      {"models never answers: only that step is lost", llamaRoutes({{"/v1/models", Silent()}}),
       llamaRecord("llama.cpp", "online", R"(,"slotsAvailable":2,"slotsTotal":4)" + ctx)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend server(c.routes);
    // The 500 ms hold for each request and not for the probe as a whole. A /props body that comes
    // after 1500 ms costs the context but /slots is still read, and a silent /v1/models uses up
    // its own limit while the two later steps succeed.
    EXPECT_EQ(outcome(DetectLlama(server.url(), 500ms), server.url()), c.want);
  }
}

TEST(DetectLlama, SleepingServerIsNotAskedForItsSlots) {
  // Asking a sleeping llama-server for /slots wakes it and reloads its model.
  struct Case {
    std::string name;
    std::string props;
    std::string want;
    // Kept apart from the expected record, because a probe that asked for the slots and then
    // dropped the answer would give the same record.
    bool slotsAsked;
  };
  // The override has a context of 4096 where the fixture has 32768, which also shows that the
  // record was built from the overridden /props.
  const std::string ctx = R"(,"contextLength":4096)";
  const std::string name(kFixtureModel);
  const std::vector<Case> cases = {
      {"asleep", R"({"default_generation_settings":{"n_ctx":4096},"is_sleeping":true})",
       llamaRecord(name, "online", ctx), false},
      {"awake", R"({"default_generation_settings":{"n_ctx":4096},"is_sleeping":false})",
       llamaRecord(name, "online", R"(,"slotsAvailable":2,"slotsTotal":4)" + ctx), true},
      {"older server without the key", R"({"default_generation_settings":{"n_ctx":4096}})",
       llamaRecord(name, "online", R"(,"slotsAvailable":2,"slotsTotal":4)" + ctx), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend server(llamaRoutes({{"/props", Ok(c.props)}}));
    EXPECT_EQ(outcome(DetectLlama(server.url(), 500ms), server.url()), c.want);
    auto targets = server.targets();
    // The asleep case demands zero requests. The two others demand exactly one, so a server whose
    // /props lacks the key is treated like one that is awake.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/slots"), c.slotsAsked ? 1 : 0);
  }
}

// The key is changed between two calls within one process, so the probe has to read the
// environment on each call and may not keep the first value it saw.
TEST(DetectLlama, APIKeyGoesWithEveryRequestWhenSet) {
  Backend server(llamaRoutes());
  for (const char* key : {"", "sk-llama"}) {
    SCOPED_TRACE(key);
    setenv("LLAMA_API_KEY", key, 1);
    // The server lives through both rounds and its log keeps growing, so the requests of this
    // round start at this index.
    auto before = server.server().requests().size();
    ASSERT_TRUE(DetectLlama(server.url(), 500ms));
    // The environment belongs to the whole process; a key left behind would go out with the
    // requests of later tests.
    unsetenv("LLAMA_API_KEY");
    auto requests = server.server().requests();
    // Four requests are one each for /health, /v1/models, /props and /slots. The exact number
    // makes sure the loop below looks at a full probe and does not pass on an empty range.
    ASSERT_EQ(requests.size(), before + 4);
    for (auto i = before; i < requests.size(); ++i) {
      SCOPED_TRACE(requests[i].target);
      // `*key` is the first character, which is zero for a key without any. Such a key must behave
      // as if the variable were not set, and send no bare "Bearer ".
      EXPECT_EQ(requests[i].header("Authorization"), *key ? "Bearer sk-llama" : "");
    }
  }
  // The other probes never carry it.
  Backend other({{"/v1/models", Ok(R"({"data":[{"id":"m"}]})")},
                 {"/api/tags", Ok(R"({"models":[{"name":"m"}]})")},
                 {"/api/ps", Ok(R"({"models":[]})")}});
  // Set again because the loop above removed it. Without a key in the environment the check below
  // would pass without showing anything.
  setenv("LLAMA_API_KEY", "sk-llama", 1);
  EXPECT_TRUE(DetectOllama(other.url(), 500ms));
  EXPECT_TRUE(DetectLMStudio(other.url(), 500ms));
  EXPECT_TRUE(DetectVLLM(other.url(), 500ms));
  unsetenv("LLAMA_API_KEY");
  // One server stands in for all three probes, so its log holds the requests of each and a single
  // loop covers them.
  for (const auto& r : other.server().requests()) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.header("Authorization"), "");
  }
}

// None of the values is a positive integer written as one: 4096.0 and 4e3 are whole numbers in
// value but not in form, and "4096" is a string. The context is left out while the name and status
// stay.
TEST(DetectLlama, ContextLengthOnlyWhenPositiveInteger) {
  for (std::string nCtx : {"0", "-4096", "4096.0", "4e3", "\"4096\"", "null"}) {
    SCOPED_TRACE(nCtx);
    // /slots answers 404 to keep the counts out of the record, so the expected text has no
    // optional field at all and a wrongly accepted context would stand out.
    Backend server(
        llamaRoutes({{"/props", Ok(R"({"default_generation_settings":{"n_ctx":)" + nCtx + "}}")},
                     {"/slots", Status(404)}}));
    EXPECT_EQ(outcome(DetectLlama(server.url(), 1s), server.url()),
              llamaRecord(kFixtureModel, "online", ""));
  }
  // Settings that are missing altogether are treated like an unusable n_ctx.
  Backend missing(llamaRoutes({{"/props", Ok("{}")}, {"/slots", Status(404)}}));
  EXPECT_EQ(outcome(DetectLlama(missing.url(), 1s), missing.url()),
            llamaRecord(kFixtureModel, "online", ""));
}

TEST(DetectLlama, BaseURLIsAPlainPrefix) {
  Routes routes;
  // Moves the healthy server under /llm. A probe that dropped the path part of the base URL would
  // ask for /health and get 404.
  for (auto& [path, route] : llamaRoutes()) routes["/llm" + path] = route;
  Backend server(routes);
  auto r = DetectLlama(server.url() + "/llm/", 1s);
  ASSERT_TRUE(r.ok() && r->has_value());
  // The reported base URL is the cleaned one, without the final slash that was passed in.
  EXPECT_EQ((*r)->BaseURL, server.url() + "/llm");
  // The comparison is of the whole log, so it also fixes the order of the four steps and that none
  // is repeated. Health has to come first, because its answer decides whether the rest is asked.
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/llm/health", "/llm/v1/models",
                                                        "/llm/props", "/llm/slots"}));

  Backend plain(llamaRoutes());
  auto p = DetectLlama(plain.url() + "//", 1s);
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->BaseURL, plain.url());
  // Both slashes are gone before the path is added; otherwise the first target would read
  // "///health", which is not in the table.
  EXPECT_EQ(plain.targets(),
            (std::vector<std::string>{"/health", "/v1/models", "/props", "/slots"}));
}

// Unlike a health answer with a bad status, which gives "none", a /health that cannot be had at
// all is an error: connection refused, no usable URL, or no answer in time.
TEST(DetectLlama, HealthFailuresAreErrors) {
  Backend silent({{"/health", Silent()}});
  // Uses the port of a server that does listen, so a probe that quietly added a scheme would reach
  // it and show up in its log.
  std::string noScheme = "127.0.0.1:" + std::to_string(silent.port());
  for (std::string url : {test::ClosedURL(), noScheme, silent.url()}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(outcome(DetectLlama(url, 300ms), url), "error");
  }
  // The scheme-less address was never asked.
  EXPECT_EQ(silent.targets(), std::vector<std::string>{"/health"});
}

TEST(DetectLlama, RedirectsUpToTen) {
  // /rN/health leads through N redirects to the real /health.
  Routes routes = llamaRoutes();
  // Builds a chain in which each step points to the one below: /r11/health to /r10/health and so
  // on down to /r1/health, which points to the real /health. Starting at /rN therefore takes N
  // redirects.
  for (int n = 1; n <= 11; n++) {
    std::string next = n == 1 ? "/health" : "/r" + std::to_string(n - 1) + "/health";
    // Odd steps answer 302 and even ones 301, so a long chain needs both statuses to be followed.
    routes["/r" + std::to_string(n) + "/health"] =
        Route{.status = n % 2 ? 302 : 301, .headers = {{"Location", next}}};
  }
  Backend server(routes);
  // Only the health path is redirected. The other requests go to /r10/v1/models and the like and
  // get 404, which is why this checks that there is a record and not what it holds.
  auto ten = DetectLlama(server.url() + "/r10", 1s);
  EXPECT_TRUE(ten.ok() && ten->has_value());
  // One step more makes eleven redirects, which must end as an error and not as a missing server.
  EXPECT_EQ(outcome(DetectLlama(server.url() + "/r11", 1s), server.url()), "error");
}

// As with llamaRoutes, a change replaces the whole route of its path, and a new path is added.
Routes ollamaRoutes(Routes changes = {}) {
  Routes routes{{"/api/tags", Ok(Fixture("ollama-tags.json"))},
                {"/api/ps", Ok(Fixture("ollama-ps.json"))}};
  for (auto& [path, route] : changes) routes[path] = route;
  return routes;
}

// A record without any counts, as the list probes give it. The tests that expect a context splice
// it in before the closing brace.
std::string record(std::string_view provider, std::string_view name, std::string_view status) {
  return R"({"provider":")" + std::string(provider) + R"(","name":")" + std::string(name) +
         R"(","baseUrl":"BASE","status":")" + std::string(status) + "\"}";
}

TEST(DetectOllama, Table) {
  // The text starts as "[", so a size above 1 means a record is already there and a comma is due.
  auto list = [](std::vector<std::string> records) {
    std::string out = "[";
    for (auto& r : records) out += (out.size() > 1 ? "," : "") + r;
    return out + "]";
  };
  // The model in memory carries the context it was loaded with.
  std::string running = record("ollama", "qwen2.5-coder:7b", "online");
  // Inserts before the last character, the closing brace, which puts contextLength where ToJSON
  // writes it.
  running.insert(running.size() - 1, R"(,"contextLength":4096)");
  const std::string fixtures = list({running, record("ollama", "llama3.2:3b", "offline"),
                                     record("ollama", "nomic-embed-text:latest", "offline")});
  const std::string allOffline = list({record("ollama", "qwen2.5-coder:7b", "offline"),
                                       record("ollama", "llama3.2:3b", "offline"),
                                       record("ollama", "nomic-embed-text:latest", "offline")});
  // Replaces the whole table and has no /api/ps. These cases expect that path not to be asked at
  // all.
  auto tags = [](std::string body) { return Routes{{"/api/tags", Ok(std::move(body))}}; };
  struct Case {
    std::string name;
    Routes routes;
    std::string want;
    // Whether /api/ps may be asked: it only tells which listed models are in memory, so it is
    // skipped when the tags gave no model.
    bool asksPs;
  };
  // /api/tags decides which records there are and in what order; /api/ps only turns some of them
  // from "offline" to "online". "gone" is running but not listed, so it adds no record. A failing
  // /api/ps costs just that knowledge and is not an error, whereas tags that answer 200 with an
  // unreadable body are. A tags answer of 404 gives an empty list.
  const std::vector<Case> cases = {
      {"fixtures", ollamaRoutes(), fixtures, true},
      {"running set picks the middle one",
       ollamaRoutes({{"/api/tags", Ok(R"({"models":[{"name":"m1"},{"name":"m2"},{"name":"m3"}]})")},
                     {"/api/ps", Ok(R"({"models":[{"name":"m2"},{"name":"gone"}]})")}}),
       list({record("ollama", "m1", "offline"), record("ollama", "m2", "online"),
             record("ollama", "m3", "offline")}),
       true},
      {"names compare with letter case",
       ollamaRoutes({{"/api/tags", Ok(R"({"models":[{"name":"m1"}]})")},
                     {"/api/ps", Ok(R"({"models":[{"name":"M1"}]})")}}),
       list({record("ollama", "m1", "offline")}), true},
      {"a name listed twice gives two records",
       ollamaRoutes({{"/api/tags", Ok(R"({"models":[{"name":"a"},{"name":"a"},{"name":""}]})")},
                     {"/api/ps", Ok(R"({"models":[]})")}}),
       list({record("ollama", "a", "offline"), record("ollama", "a", "offline"),
             record("ollama", "", "offline")}),
       true},
      {"ps answers 500", ollamaRoutes({{"/api/ps", Status(500)}}), allOffline, true},
      {"ps unreadable", ollamaRoutes({{"/api/ps", Ok(R"({"models":[{"name":1}]})")}}), allOffline,
       true},
      {"ps never answers in time", ollamaRoutes({{"/api/ps", Silent()}}), allOffline, true},
      {"ps unreachable",
       ollamaRoutes(
           {{"/api/ps", Route{.status = 307, .headers = {{"Location", test::ClosedURL()}}}}}),
       allOffline, true},
      {"gzip",
       [] {
         // Compresses both answers, so the same expected list shows that the tags and the running
         // models are each unpacked.
         Routes r = ollamaRoutes();
         for (auto& [p, route] : r) route.gzip = true;
         return r;
       }(),
       fixtures, true},
      {"tags without models", tags(R"({"other":[]})"), "null", false},
      {"tags models null", tags(R"({"models":null})"), "null", false},
      {"tags models empty", tags(R"({"models":[]})"), "null", false},
      {"tags 404", {}, "null", false},
      {"tags not JSON", tags("<html>"), "error", false},
      {"tags empty body", tags(""), "error", false},
      {"tags list of the wrong kind", tags(R"({"models":{"name":"x"}})"), "error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend server(c.routes);
    // The extra slash must be gone from both the requests and the reported base URL, as the
    // expected text has plain BASE.
    EXPECT_EQ(outcome(DetectOllama(server.url() + "/", 500ms), server.url()), c.want);
    auto targets = server.targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/api/ps"), c.asksPs ? 1 : 0);
  }
}

// Both probes read the same kind of list from /v1/models, so one set of cases runs against each
// through a function pointer. Only the fixture and the context it carries differ.
TEST(DetectListProbes, LMStudioAndVLLM) {
  struct Probe {
    std::string provider;
    Result<Models> (*detect)(std::string_view, std::chrono::milliseconds);
    std::string fixture;
    std::vector<std::string> fixtureIds;
    std::string fixtureContext;  // what the fixture's first record adds
  };
  const std::vector<Probe> probes = {
      {"lmstudio",
       DetectLMStudio,
       "lmstudio-models.json",
       {"qwen2.5-coder-14b-instruct", "text-embedding-nomic-embed-text-v1.5"},
       ""},
      {"vllm",
       DetectVLLM,
       "vllm-models.json",
       {"Qwen/Qwen2.5-Coder-7B-Instruct"},
       R"(,"contextLength":32768)"},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.provider);
    // Builds the expected list in the order of the ids. Every entry is "online", since these
    // probes do not tell loaded models from others by status.
    auto list = [&](const std::vector<std::string>& ids) {
      std::string out = "[";
      for (const auto& id : ids)
        out += (out.size() > 1 ? "," : "") + record(p.provider, id, "online");
      return out + "]";
    };
    auto models = [](std::string body) { return Routes{{"/v1/models", Ok(std::move(body))}}; };
    struct Case {
      std::string name;
      Routes routes;
      std::string want;
    };
    std::string fixtureList = list(p.fixtureIds);
    // The first closing brace ends the first record, so only that one gets the context. This works
    // because a record has no nested object and these ids contain no brace.
    fixtureList.insert(fixtureList.find('}'), p.fixtureContext);
    // An answer with a bad status or without entries is an empty list, while an unreadable or late
    // one is an error. A single numeric id spoils the whole list, but an empty id is kept. One
    // entry owned by "kestrelhub" empties the whole list, including the model "m" next to it;
    // otherwise the gateway would report its own models as those of another server. Owners such as
    // "llamacpp" or null have no such effect.
    const std::vector<Case> cases = {
        {"fixture", models(Fixture(p.fixture)), fixtureList},
        {"an empty id stays", models(R"({"data":[{"id":"a"},{"id":""},{"id":"b"}]})"),
         list({"a", "", "b"})},
        {"numeric id: unreadable", models(R"({"data":[{"id":"a"},{"id":5}]})"), "error"},
        {"data missing", models(R"({"object":"list"})"), "null"},
        {"data empty", models(R"({"data":[]})"), "null"},
        {"500", {{"/v1/models", Status(500)}}, "null"},
        {"404", {}, "null"},
        {"body too late",
         {{"/v1/models",
           Route{.body = Fixture(p.fixture), .mode = Route::Mode::LateBody, .delay = 1500ms}}},
         "error"},
        {"trailing text", models(R"({"data":[{"id":"x"}]}{"data":[]})"), list({"x"})},
        {"other owners pass",
         models(R"({"data":[{"id":"a","owned_by":"llamacpp"},{"id":"b","owned_by":null}]})"),
         list({"a", "b"})},
        // This program's own gateway closes its list with aliases of this owner.
        {"the gateway's own list",
         models(R"({"object":"list","data":[{"id":"m","owned_by":"llama.cpp"},)"
                R"({"id":"kest/coder","owned_by":"kestrelhub"}]})"),
         "null"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Backend server(c.routes);
      EXPECT_EQ(outcome(p.detect(server.url() + "///", 500ms), server.url()), c.want);
    }
    // An empty base is possible here only because an error returns before any replacement is
    // tried.
    EXPECT_EQ(outcome(p.detect(test::ClosedURL(), 500ms), ""), "error");
  }
}

// Looks at names and contexts alone, so that one table can cover three kinds whose contexts come
// from different places: the model list itself, the list of running models, or a second list.
TEST(DetectContexts, EachKindReportsTheContextItsServerHolds) {
  // Each record as "name=context", "name" alone where none came.
  auto contexts = [](const Result<Models>& found) {
    if (!found) return std::vector<std::string>{"error"};
    std::vector<std::string> out;
    for (const auto& m : *found) {
      // The context is optional, so it is tested before it is read; "m=0" and "m" would be
      // different outcomes.
      out.push_back(m.Name + (m.ContextLength ? "=" + std::to_string(*m.ContextLength) : ""));
    }
    return out;
  };
  using Names = std::vector<std::string>;
  const std::string studioOwn = Fixture("lmstudio-api-v0-models.json");
  struct Case {
    std::string name;
    Result<Models> (*detect)(std::string_view, std::chrono::milliseconds);
    Routes routes;
    Names want;
  };
  // A context of the wrong kind must not cost the record, unlike an id of the wrong kind, which
  // makes a list unreadable. The LM Studio fixture appears twice, with and without /api/v0/models:
  // without it the probe gets 404 for that path and still reports both names.
  const Case cases[] = {
      {"vLLM: max_model_len in its list", DetectVLLM,
       Routes{{"/v1/models", Ok(Fixture("vllm-models.json"))}},
       Names{"Qwen/Qwen2.5-Coder-7B-Instruct=32768"}},
      {"vLLM: a context of another kind costs only the context", DetectVLLM,
       Routes{{"/v1/models", Ok(R"({"data":[{"id":"m","max_model_len":"big"}]})")}}, Names{"m"}},
      {"Ollama: context_length of the model in memory", DetectOllama, ollamaRoutes(),
       Names{"qwen2.5-coder:7b=4096", "llama3.2:3b", "nomic-embed-text:latest"}},
      {"Ollama: a context of another kind costs only the context", DetectOllama,
       ollamaRoutes(
           {{"/api/ps", Ok(R"({"models":[{"name":"llama3.2:3b","context_length":[]}]})")}}),
       Names{"qwen2.5-coder:7b", "llama3.2:3b", "nomic-embed-text:latest"}},
      {"LM Studio: max_context_length of the loaded model in its own list", DetectLMStudio,
       Routes{{"/v1/models", Ok(Fixture("lmstudio-models.json"))},
              {"/api/v0/models", Ok(studioOwn)}},
       Names{"qwen2.5-coder-14b-instruct=32768", "text-embedding-nomic-embed-text-v1.5"}},
      {"LM Studio without its own list", DetectLMStudio,
       Routes{{"/v1/models", Ok(Fixture("lmstudio-models.json"))}},
       Names{"qwen2.5-coder-14b-instruct", "text-embedding-nomic-embed-text-v1.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend server(c.routes);
    EXPECT_EQ(contexts(c.detect(server.url(), 500ms)), c.want);
  }
}

// --- Detecting all four at once ------------------------------------------------------------

TEST(DetectAll, NothingListening) {
  // Detection over several servers has no error result: four refused connections simply give an
  // empty list. The zero stands for the default time limit, not for no time.
  Models found =
      DetectAll(test::ClosedURL(), test::ClosedURL(), test::ClosedURL(), test::ClosedURL(), 0ms);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(json::Write(ToJSON(found)), "null");
}

TEST(DetectAll, GathersEveryProbeWithRecordsOfOneProbeTogether) {
  Backend llama(llamaRoutes());
  Backend ollama(ollamaRoutes());
  Backend lmstudio({{"/v1/models", Ok(Fixture("lmstudio-models.json"))}});
  Backend vllm({{"/v1/models", Ok(Fixture("vllm-models.json"))}});
  Models found = DetectAll(llama.url(), ollama.url(), lmstudio.url(), vllm.url(), 0ms);

  // One llama.cpp server, three Ollama models, two from LM Studio and one from vLLM make seven. It
  // is an ASSERT because the grouping checks below mean little on a wrong number of records.
  ASSERT_EQ(found.size(), 1u + 3u + 2u + 1u);
  // Groups in any order, each one contiguous and in its server's order.
  std::vector<std::string> providers;
  for (const auto& m : found) {
    // A name is added only when the provider changes from one record to the next. If the records
    // of one probe were split up, its provider would appear twice and the comparison with four
    // names would fail.
    if (providers.empty() || providers.back() != m.Provider) providers.push_back(m.Provider);
  }
  std::sort(providers.begin(), providers.end());
  EXPECT_EQ(providers, (std::vector<std::string>{"llama.cpp", "lmstudio", "ollama", "vllm"}));
  // Which group comes first is open, but inside a group the order of the server's own list has to
  // survive the gathering.
  std::vector<std::string> ollamaNames;
  for (const auto& m : found) {
    if (m.Provider == "ollama") ollamaNames.push_back(m.Name);
  }
  EXPECT_EQ(ollamaNames, (std::vector<std::string>{"qwen2.5-coder:7b", "llama3.2:3b",
                                                   "nomic-embed-text:latest"}));
}

// Three ways to contribute nothing stand side by side: a server still loading, a list that is not
// JSON, and a refused connection. None of them may disturb the Ollama probe, which gives its three
// records even though /api/ps answers 500.
TEST(DetectAll, FailingProbesAddNothing) {
  Backend loading(
      {{"/health", Route{.status = 503, .body = Fixture("llama-health-loading.json")}}});
  Backend ollama(ollamaRoutes({{"/api/ps", Status(500)}}));
  Backend broken({{"/v1/models", Ok("not json")}});
  Models found = DetectAll(loading.url(), ollama.url(), broken.url(), test::ClosedURL(), 0ms);
  ASSERT_EQ(found.size(), 3u);
  for (const auto& m : found) EXPECT_EQ(m.Provider, "ollama");
}

// Repeated addresses are dropped within one kind, not across kinds. The same server named for LM
// Studio and for vLLM is probed as both and gives two records.
TEST(DetectAll, OneServerUnderTwoProviders) {
  Backend server({{"/v1/models", Ok(R"({"data":[{"id":"same"}]})")}});
  Models found =
      DetectAll(test::ClosedURL(), test::ClosedURL(), server.url(), server.url() + "/", 0ms);
  ASSERT_EQ(found.size(), 2u);
  std::vector<std::string> providers{found[0].Provider, found[1].Provider};
  std::sort(providers.begin(), providers.end());
  EXPECT_EQ(providers, (std::vector<std::string>{"lmstudio", "vllm"}));
  // One of the addresses had a trailing slash, yet both records must show the same cleaned URL.
  EXPECT_EQ(found[0].BaseURL, server.url());
  EXPECT_EQ(found[1].BaseURL, server.url());
}

TEST(DetectAll, ProbesRunSideBySideWithTheDefaultLimit) {
  // Four silent servers that count the requests waiting on them at once: probes one after the
  // other would never have more than one open.
  std::mutex mu;
  // `most` keeps the highest number of requests that were open at one time; `waiting` goes down
  // again as the probes give up.
  int waiting = 0, most = 0;
  auto silent = [&](const FakeRequest&, FakeConnection& c) {
    {
      // The lock ends with this block, before the long wait. Held any longer, it would stop the
      // other three handlers from counting themselves, and `most` would stay at 1.
      std::lock_guard lock(mu);
      most = std::max(most, ++waiting);
    }
    // Returns when the probe drops its connection at the time limit, so the 30 s are reached only
    // if no limit applies.
    c.WaitPeerClosed(30s);
    std::lock_guard lock(mu);
    --waiting;
  };
  // Declared after the mutex and the counters, so they are destroyed first: their handlers use
  // both by reference.
  FakeServer a(silent), b(silent), c(silent), d(silent);
  auto start = std::chrono::steady_clock::now();
  Models found = DetectAll(a.url(), b.url(), c.url(), d.url(), 0ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(found.empty());
  // The handlers may still be counting down after the detection has returned, so reading `most`
  // needs the lock as well.
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 4);
  // Time is the behaviour here: a zero timeout gives each request 1.2 s, not the servers' 30 s
  // of silence; the upper margin is wide so a busy machine cannot break it.
  EXPECT_GE(took, 1100ms);
  EXPECT_LT(took, 15s);
}

TEST(DetectAll, NegativeTimeoutMeansNoLimit) {
  // The answer takes 1500 ms, longer than the default limit of 1.2 s, so a record can only appear
  // if the negative value really lifts the limit. The other paths answer 404, which leaves a plain
  // record.
  Backend slow({{"/health", Route{.body = "{}", .mode = Route::Mode::Delayed, .delay = 1500ms}}});
  Models found =
      DetectAll(slow.url(), test::ClosedURL(), test::ClosedURL(), test::ClosedURL(), -1ms);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Provider, "llama.cpp");
}

// --- llama-server in router mode -----------------------------------------------------------

// A llama-server started with --models-dir and no model: /props names its role, /slots refuses
// a request that names no model.
Routes routerRoutes(const std::string& data) {
  // `data` is pasted in raw as the value of "data" and must be a complete JSON array. The 400 for
  // /slots is there to be noticed: a probe that knows the role does not ask.
  return {{"/health", Ok(R"({"status":"ok"})")},
          {"/v1/models", Ok(R"({"object":"list","data":)" + data + "}")},
          {"/props", Ok(R"({"role":"router","max_instances":4,"model_path":"none",)"
                        R"("default_generation_settings":{"params":null,"n_ctx":0}})")},
          {"/slots", Route{.status = 400,
                           .body = R"({"error":{"code":400,"message":"model name is missing )"
                                   R"(from the request","type":"invalid_request_error"}})"}}};
}

// A router's list entry; `rest` adds members after the id.
std::string entry(std::string_view id, std::string_view rest = "") {
  // `rest` must begin with a comma, as it follows the owner directly. Entries without it have
  // neither status nor meta, which a router's record shows as "offline".
  return R"({"id":")" + std::string(id) + R"(","object":"model","owned_by":"llamacpp")" +
         std::string(rest) + "}";
}

// The defaults are kept in a plain array with one place per kind, so setting them needs the kind
// as a number.
std::size_t index(Kind kind) { return static_cast<std::size_t>(kind); }

// Only llama.cpp addresses, `defaults` in place of its own; the other three probes meet closed
// ports.
Addresses llamaOnly(std::vector<std::string> llama, std::vector<std::string> defaults = {}) {
  // A fresh set already holds the built-in default addresses of each kind. Those of llama.cpp are
  // overwritten even when `defaults` is empty, so a test never reaches a real server on this
  // machine.
  Addresses where;
  where[Kind::LlamaCpp] = std::move(llama);
  where.defaults[index(Kind::LlamaCpp)] = std::move(defaults);
  // A kind without an address of its own falls back to its defaults; naming a closed port prevents
  // that.
  for (Kind kind : {Kind::Ollama, Kind::LMStudio, Kind::VLLM}) where[kind] = {test::ClosedURL()};
  return where;
}

// A router's list is read entry by entry, unlike that of a plain server, where the first entry
// alone gives the name. "loaded" and "sleeping" become online, "loading" becomes busy, and
// "unloaded", "failed" or a missing value become offline.
TEST(Router, OneRecordPerListedModel) {
  const std::string meta4096 = R"(,"meta":{"vocab_type":1,"n_ctx":4096,"n_params":8})";
  auto status = [](std::string_view value) {
    return R"(,"status":{"value":")" + std::string(value) + R"(","args":["llama-server"]})";
  };
  auto rec = [](std::string_view name, std::string_view st, std::string_view extra = "") {
    return llamaRecord(name, st, extra);
  };
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // One bad field makes the router reading fail for the whole list, and the plain reading takes
  // over. With n_ctx 4096.0 the entry "a" still gives its name, as one "online" record without
  // context. An n_ctx of 0 or an absent one is readable and merely leaves the context out. If no
  // entry has an id, the record is named "llama.cpp".
  const std::vector<Case> cases = {
      {"statuses",
       "[" + entry("a", status("loaded") + meta4096) + "," + entry("b", status("sleeping")) + "," +
           entry("c", status("loading")) + "," + entry("d", status("unloaded")) + "," +
           entry("e", status("failed")) + "," + entry("f") + "," +
           entry("g", R"(,"status":{"args":[]})") + "]",
       "[" + rec("a", "online", R"(,"contextLength":4096)") + "," + rec("b", "online") + "," +
           rec("c", "busy") + "," + rec("d", "offline") + "," + rec("e", "offline") + "," +
           rec("f", "offline") + "," + rec("g", "offline") + "]"},
      {"context only when a positive integer",
       "[" + entry("zero", status("loaded") + R"(,"meta":{"n_ctx":0})") + "," +
           entry("none", status("loaded") + R"(,"meta":{})") + "," +
           entry("null", status("loaded") + R"(,"meta":null)") + "]",
       "[" + rec("zero", "online") + "," + rec("none", "online") + "," + rec("null", "online") +
           "]"},
      {"an empty id is skipped", "[" + entry("", status("loaded")) + "," + entry("x") + "]",
       "[" + rec("x", "offline") + "]"},
      // A router list that cannot be read, or names nothing, leaves the one plain record.
      {"n_ctx not an integer: the router list is unreadable",
       "[" + entry("a", status("loaded") + R"(,"meta":{"n_ctx":4096.0})") + "]",
       "[" + rec("a", "online") + "]"},
      {"status a string: the router list is unreadable",
       "[" + entry("a", R"(,"status":"loaded")") + "]", "[" + rec("a", "online") + "]"},
      {"empty list", "[]", "[" + rec("llama.cpp", "online") + "]"},
      {"only empty ids", "[" + entry("") + "]", "[" + rec("llama.cpp", "online") + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend router(routerRoutes(c.data));
    EXPECT_EQ(outcome(DetectAll(llamaOnly({router.url()}), 1s), router.url()), c.want);
    // Its /slots would only answer 400 without a model named.
    EXPECT_EQ(router.targets(), (std::vector<std::string>{"/health", "/v1/models", "/props"}));
  }
}

// The single-record probe takes the first usable entry. The empty id is skipped, so "m1" is the
// answer and its "loading" gives busy; "m2" is not looked at. On a plain server an empty first id
// would give the name "llama.cpp" instead.
TEST(Router, DetectLlamaGivesTheFirstModel) {
  Backend router(routerRoutes("[" + entry("") + "," +
                              entry("m1", R"(,"status":{"value":"loading"})") + "," + entry("m2") +
                              "]"));
  EXPECT_EQ(outcome(DetectLlama(router.url(), 1s), router.url()), llamaRecord("m1", "busy", ""));
}

TEST(Router, OtherRolesAndOddListFieldsKeepThePlainRecord) {
  // Fields a router adds to its list, here of unexpected kinds, must not cost a plain server its
  // name, and only the role "router" changes how it is read.
  const std::string odd = R"({"data":[{"id":"m1","status":"ready","meta":{"n_ctx":"big"}},)"
                          R"({"id":"m2","status":{"value":7}}]})";
  // The slot counts still come from the fixture, 2 of 4, and the context from the overridden
  // /props.
  const std::string want =
      llamaRecord("m1", "online", R"(,"slotsAvailable":2,"slotsTotal":4,"contextLength":4096)");
  // Each text ends in a comma so it can stand before the settings in /props. The value is compared
  // exactly, so "Router" is no router, although the letter case of keys does not matter. A role
  // that is a number must not cost the context next to it.
  for (std::string role : {"", R"("role":"model",)", R"("role":7,)", R"("role":"Router",)"}) {
    SCOPED_TRACE(role);
    Backend server(llamaRoutes(
        {{"/v1/models", Ok(odd)},
         {"/props", Ok("{" + role + R"("default_generation_settings":{"n_ctx":4096}})")}}));
    EXPECT_EQ(outcome(DetectAll(llamaOnly({server.url()}), 1s), server.url()), "[" + want + "]");
    auto targets = server.targets();
    // Asking for the slots is the mark of the plain reading, since a router is not asked for them.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/slots"), 1);
  }
}

// --- Several llama.cpp addresses -----------------------------------------------------------

// The records as JSON texts, sorted: for servers whose probes may end in any order.
std::vector<std::string> sorted(const Models& models) {
  // Keeps the real base URLs, because the records come from several servers and a single BASE
  // could not tell them apart.
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(json::Write(ToJSON(m)));
  std::sort(out.begin(), out.end());
  return out;
}

// A plain llama.cpp server serving `name`, with neither slots nor context.
Routes named(const std::string& name) {
  // /props and /slots are not in the table and answer 404, so records from this server carry no
  // optional field and are easy to write out by hand.
  return {{"/health", Ok("{}")}, {"/v1/models", Ok(R"({"data":[{"id":")" + name + R"("}]})")}};
}

std::string plain(const std::string& name, const std::string& base) {
  // Goes the other way from outcome(): it puts the server's real URL into the expected text, to
  // match what sorted() gives.
  return replaceAll(llamaRecord(name, "online", ""), "BASE", base);
}

// Five addresses come down to three once the slashes are removed: a, b and the closed one. Without
// that cleaning a would be asked twice and b twice, and their records would be doubled.
TEST(DetectAll, EveryLlamaAddressOnceEachAProbe) {
  Backend a(named("a")), b(named("b"));
  const std::string closed = test::ClosedURL();
  Models found =
      DetectAll(llamaOnly({a.url(), b.url() + "/", a.url() + "//", closed, b.url()}), 0ms);
  EXPECT_EQ(sorted(found), (std::vector<std::string>{plain("a", a.url()), plain("b", b.url())}));
  for (const Backend* server : {&a, &b}) {
    auto targets = server->targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/health"), 1);
  }
}

// The default addresses form one group that gives the records of a single server, while addresses
// named by the caller are reported one by one. An empty address among the named ones stands for
// the group.
TEST(DetectAll, TheDefaultPairKeepsTheFirstThatAnswers) {
  Backend first(named("first")), second(named("second")), loading({{"/health", Status(503)}});
  const std::string closed = test::ClosedURL();
  struct Case {
    std::string name;
    std::vector<std::string> llama, defaults, want;
  };
  // In the case of a default named as well, the second server leaves the group and is reported for
  // itself, so both servers appear; with the group alone just the first would. A server that is
  // loading does not count as an answer, so the next default takes its place.
  const std::vector<Case> cases = {
      {"only the second answers", {}, {closed, second.url()}, {plain("second", second.url())}},
      {"the first is loading", {}, {loading.url(), second.url()}, {plain("second", second.url())}},
      {"both answer", {}, {first.url(), second.url()}, {plain("first", first.url())}},
      {"an empty address stands for the pair",
       {"", closed},
       {first.url(), second.url()},
       {plain("first", first.url())}},
      {"none answers", {}, {closed, loading.url()}, {}},
      // Named on its own, an address is reported whatever the other default finds.
      {"a default named as well",
       {"", second.url() + "/"},
       {first.url(), second.url()},
       {plain("first", first.url()), plain("second", second.url())}},
      {"explicit addresses only", {second.url()}, {first.url()}, {plain("second", second.url())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sorted(DetectAll(llamaOnly(c.llama, c.defaults), 0ms)), c.want);
  }
  // Asked at once: the second is asked even while the first answers.
  auto targets = second.targets();
  // Six of the seven cases ask the second server, once each; the case where none answers does not
  // name it. Where it is both a default and named, it is still asked a single time.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/health"), 6);
  targets = first.targets();
  // The first server is asked in the three cases that have it as a default in use: both answer, an
  // empty address, and a default named as well. The last case lists it too but names another
  // address, so the defaults are not asked.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/health"), 3);
}

TEST(DetectAll, TheDefaultPairGoesByOrderNotBySpeed) {
  // The first default answers late, the second at once: the first's records still win.
  Routes late = routerRoutes("[" + entry("r1") + "," + entry("r2") + "]");
  // 300 ms is well within the default limit of 1.2 s, so the first server is slow but does answer.
  // Taking whichever came first would report "second" here.
  late["/health"] = Route{.body = "{}", .mode = Route::Mode::Delayed, .delay = 300ms};
  Backend first(late), second(named("second"));
  Models found = DetectAll(llamaOnly({}, {first.url(), second.url()}), 0ms);
  // The group gives all the records of the winning server, not just one. Neither entry has a
  // status, so both are offline.
  EXPECT_EQ(outcome(found, first.url()),
            "[" + llamaRecord("r1", "offline", "") + "," + llamaRecord("r2", "offline", "") + "]");
}

// --- The kinds ------------------------------------------------------------------------------

// A server that answers the first request of every kind's probe with one model.
Routes everyKind() {
  return {{"/health", Ok("{}")},
          {"/v1/models", Ok(R"({"data":[{"id":"m"}]})")},
          {"/api/tags", Ok(R"({"models":[{"name":"m"}]})")}};
}

// Guards the table of kinds against a row that is incomplete or in the wrong place, such as one
// added in a different order from the enum.
TEST(ServerKinds, EveryRowIsCompleteAndItsProbeReportsItsProvider) {
  namespace asio = boost::asio;
  Backend server(everyKind());
  std::set<std::string_view> flags;
  for (std::size_t k = 0; k < kKindCount; ++k) {
    // The row number is used as the enum value, so the table has to be in the order of Kind. The
    // next checks compare the address of the row, not its content.
    const Kind kind = static_cast<Kind>(k);
    const ServerKind& row = ServerKinds()[k];
    SCOPED_TRACE(row.provider);
    EXPECT_EQ(&KindOf(kind), &row);
    EXPECT_EQ(KindOfProvider(row.provider), kind);
    // What help shows is not a provider's name, unless it is the same text.
    if (row.shown != row.provider) {
      EXPECT_EQ(KindOfProvider(row.shown), std::nullopt);
    }
    EXPECT_FALSE(row.shown.empty());
    EXPECT_FALSE(row.flag.empty());
    // insert() reports false for a flag that is already in the set, which would make two kinds
    // share one command line flag.
    EXPECT_TRUE(flags.insert(row.flag).second) << "a second kind with --" << row.flag;
    ASSERT_FALSE(row.defaults.empty());
    // A fresh set of addresses must start with the defaults of this very row, under the same
    // index.
    EXPECT_EQ(Addresses{}.defaults[k],
              std::vector<std::string>(row.defaults.begin(), row.defaults.end()));

    // Stops the test here, because the probe is called through this pointer below.
    ASSERT_NE(row.probe, nullptr);
    asio::io_context loop;
    // Empty until the coroutine has finished, so a probe that never completes is told apart from
    // one that gives an error or no models.
    std::optional<Result<Models>> got;
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { got.emplace(co_await row.probe(server.url(), 1s)); },
        [](std::exception_ptr e) {
          // Thrown again inside the handler, the exception leaves loop.run() and fails the test;
          // otherwise it would be lost and only the missing result would show.
          if (e) std::rethrow_exception(e);
        });
    loop.run();
    ASSERT_TRUE(got.has_value() && got->ok());
    ASSERT_EQ((*got)->size(), 1u);
    // The probe must label its records with the provider of its own row. This catches two rows
    // with their probes swapped, since the server answers all kinds.
    EXPECT_EQ((*got)->front().Provider, row.provider);
  }
  EXPECT_EQ(KindOfProvider(""), std::nullopt);
}

// Nothing is contacted here, so made-up host names will do. For each kind in turn the list has the
// named addresses first and then, if none is named or one is empty, the defaults not yet listed.
TEST(AskedURLs, EveryAddressTheDetectionAsksOnce) {
  using Given = std::array<std::vector<std::string>, kKindCount>;
  struct Case {
    std::string name;
    Given urls;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing given: every kind's defaults, cleaned",
       {},
       {"http://d1", "http://d2", "http://o", "http://l", "http://v"}},
      {"llama.cpp addresses once each, cleaned; an empty one adds the defaults",
       Given{{{"http://a/", "", "http://a"}, {}, {}, {}}},
       {"http://a", "http://d1", "http://d2", "http://o", "http://l", "http://v"}},
      {"a default named on its own leaves its group",
       Given{{{"", "http://d2//"}, {}, {}, {}}},
       {"http://d2", "http://d1", "http://o", "http://l", "http://v"}},
      {"every kind takes many, an empty one for its defaults after those given",
       Given{{{}, {"http://x", "http://y"}, {"", "http://z"}, {"http://w", ""}}},
       {"http://d1", "http://d2", "http://x", "http://y", "http://z", "http://l", "http://w",
        "http://v"}},
      {"one address under several kinds",
       Given{{{"http://s"}, {}, {"http://s/"}, {"http://s"}}},
       {"http://s", "http://o"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Addresses where;
    where.urls = c.urls;
    where.defaults = Given{{{"http://d1/", "http://d2"}, {"http://o"}, {"http://l"}, {"http://v"}}};
    EXPECT_EQ(AskedURLs(where), c.want);
  }
}

// The rules shown above for llama.cpp, checked for other kinds: named addresses are all reported,
// an empty one adds the defaults, and among the defaults the first that answers wins.
TEST(DetectAll, EveryKindByTheSameRules) {
  Backend first(ollamaRoutes()), second(ollamaRoutes());
  Backend studio({{"/v1/models", Ok(Fixture("lmstudio-models.json"))}});
  Backend otherStudio({{"/v1/models", Ok(Fixture("lmstudio-models.json"))}});
  const std::string closed = test::ClosedURL();
  // Who answered: the provider and base URL of the records, each pair once, sorted.
  auto sources = [](const Models& models) {
    // A set, because one Ollama server gives three records and the question is only which servers
    // were heard.
    std::set<std::string> out;
    for (const auto& m : models) out.insert(m.Provider + " " + m.BaseURL);
    return std::vector<std::string>(out.begin(), out.end());
  };
  struct Case {
    std::string name;
    Kind kind;
    std::vector<std::string> urls, defaults, want;
  };
  const std::vector<Case> cases = {
      {"every Ollama address given is asked",
       Kind::Ollama,
       {first.url(), second.url()},
       {},
       {"ollama " + first.url(), "ollama " + second.url()}},
      {"an empty one adds the defaults",
       Kind::Ollama,
       {second.url(), ""},
       {closed, first.url()},
       {"ollama " + first.url(), "ollama " + second.url()}},
      {"of two defaults that answer, the first",
       Kind::Ollama,
       {},
       {second.url(), first.url()},
       {"ollama " + second.url()}},
      {"an empty one before another",
       Kind::LMStudio,
       {"", studio.url()},
       {otherStudio.url()},
       {"lmstudio " + studio.url(), "lmstudio " + otherStudio.url()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with closed ports for all four kinds; the two lines below then replace the addresses
    // and defaults of the kind under test.
    Addresses where = llamaOnly({closed});
    where[c.kind] = c.urls;
    where.defaults[index(c.kind)] = c.defaults;
    std::vector<std::string> want = c.want;  // in the order of sources(), whatever the ports
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sources(DetectAll(where, 0ms)), want);
  }
}

// --- On the caller's loop ------------------------------------------------------------------

TEST(Detect, RunsOnTheCallersLoopAndLeavesNothingBehind) {
  namespace asio = boost::asio;
  Backend llama(llamaRoutes());
  Backend router(routerRoutes("[" + entry("r1", R"(,"status":{"value":"loaded"})") + "]"));
  Backend ollama(ollamaRoutes());
  // The delay keeps the detection busy for at least 300 ms, long enough for the other task to run
  // in the middle of it.
  Backend slow(
      {{"/v1/models",
        Route{.body = Fixture("vllm-models.json"), .mode = Route::Mode::Delayed, .delay = 300ms}}});
  // The plain server and the router are both named, so both are reported; as defaults, only the
  // first to answer in order would be.
  Addresses where = llamaOnly({llama.url(), router.url()});
  where[Kind::Ollama] = {ollama.url()};
  where[Kind::VLLM] = {slow.url()};

  asio::io_context loop;
  // Written and read by tasks of one loop that runs on this thread alone, so neither this nor the
  // flag below needs a lock.
  std::optional<Models> found;
  bool tickedMeanwhile = false;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { found = co_await Detect(where, 0ms); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // Another task of the caller keeps running while the detection waits on the slow server.
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        // 50 ms falls well inside the 300 ms the slow server takes.
        asio::steady_timer tick(co_await asio::this_coro::executor, 50ms);
        co_await tick.async_wait(asio::use_awaitable);
        // True only if the detection is still under way when the timer fires. If it blocked the
        // thread while waiting, this task would resume after the result was set, and the flag
        // would stay false.
        tickedMeanwhile = !found.has_value();
      },
      asio::detached);
  loop.run();  // returns only when nothing of the detection waits on the loop any more

  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(tickedMeanwhile);
  // One record from the plain server, one from the router, three from Ollama and one from vLLM.
  EXPECT_EQ(found->size(), 1u + 1u + 3u + 1u);
  // Detection on the caller's loop and the blocking call must find the same records. Both sides
  // are sorted because the order depends on which probe ends first.
  EXPECT_EQ(sorted(*found), sorted(DetectAll(where, 0ms)));
}

}  // namespace
}  // namespace kest::detector
