// The gateway's pipeline in process: CORS, the router's canonical paths and redirects, and the
// informational endpoints, each answer compared whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "recording_writer.h"
#include "server/admission.h"
#include "server/gateway.h"
#include "support/servers.h"

namespace kest::test {
namespace {

using detector::DetectedLocalModel;
using detector::Models;

// Compared byte for byte, so the key order, the missing spaces and the newline at the end are all
// part of what is checked.
constexpr std::string_view kRootBody =
    "{\"service\":\"kestrelhub-local-gateway-go\",\"status\":\"ok\"}\n";
constexpr std::string_view kNotFound = "404 page not found\n";

// The closed llama.cpp address keeps the chat route from reaching anything real.
server::ServeOptions testOptions() {
  // serve() calls the gateway's handler directly, so this host and port are carried along without
  // the test opening a socket on them.
  server::ServeOptions o;
  o.Host = "127.0.0.1";
  o.Port = 1;
  o.Servers = ServersAt({"http://127.0.0.1:1"}, "http://127.0.0.1:1");
  return o;
}

// Sends one request through a gateway built for this call alone, with startup standing in for what
// a detection found. An exception from the handler comes out of RunToEnd and fails the calling
// test. The writer is returned by value with the status, headers and pieces it recorded.
RecordingWriter serve(const Models& startup, std::string method, std::string target) {
  auto handler = server::newGateway(
      server::prepareGateway(startup, testOptions(), {"http://127.0.0.1:1", "ref"}));
  // The handler gets the writer and the request by reference, so both must outlive its coroutine.
  // They do, because RunToEnd returns only when the loop has run dry.
  RecordingWriter w;
  auto r = MakeRequest(std::move(method), std::move(target));
  RunToEnd(handler(w, r));
  // Gives a handler that set no status the 200 a server would send. A status written earlier
  // stays, since WriteHeader ignores a second call. A bare 200 therefore does not prove that a
  // handler wrote something, which is why the tests look at headers and body as well.
  w.Finish();
  return w;
}

// header() reads the snapshot taken when the status went out, so CORS headers set after that
// moment fail here just as missing ones do, both reading as empty.
void expectCORS(const RecordingWriter& w) {
  EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(w.header("Access-Control-Allow-Headers"), "*");
}

// A record found online, its last three fields left empty. The health test relies on this: such a
// record prints neither slots nor a context length.
DetectedLocalModel model(std::string provider, std::string name) {
  return {std::move(provider), std::move(name), "http://127.0.0.1:9", "online", {}, {}, {}};
}

// Whole seconds since the Unix epoch with the fraction cut off, so a moment 0.9 s into a second
// still gives that second. Bounds taken with it before and after a call can be compared with a
// time in whole seconds.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The entries that close the model list, without brackets and without a comma at either end, so
// that expected() can put them straight after local entries that each end in a comma. Their
// created time is a constant, unlike that of the local entries.
std::string aliasEntries() {
  return "{\"id\":\"kest/coder\",\"object\":\"model\",\"created\":1710000000,\"owned_by\":"
         "\"kestrelhub\"},"
         "{\"id\":\"kest/fast\",\"object\":\"model\",\"created\":1710000000,\"owned_by\":"
         "\"kestrelhub\"},"
         "{\"id\":\"kest/reasoning\",\"object\":\"model\",\"created\":1710000000,\"owned_by\":"
         "\"kestrelhub\"}";
}

TEST(RoutesCORS, OptionsIsAnsweredBeforeRoutingOnAnyPath) {
  // These targets would otherwise part ways: "/nothing" is unknown, "//health" and "/./x/../y?q=1"
  // are not canonical, "/health" has an answer of its own, and "*" is not even a path.
  for (std::string_view target :
       {"/nothing", "//health", "/./x/../y?q=1", "/v1/chat/completions", "/health", "*"}) {
    SCOPED_TRACE(target);
    auto w = serve({}, "OPTIONS", std::string(target));
    EXPECT_EQ(w.status(), 204);
    expectCORS(w);
    EXPECT_FALSE(w.hasHeader("Location"));
    EXPECT_FALSE(w.hasHeader("Content-Type"));
    // Stricter than an empty body(), which an empty write or a lone flush would also give: the
    // handler must not have touched the body at all.
    EXPECT_TRUE(w.pieces().empty());
  }
}

// The method is matched as sent. Lower-case "options" is not the preflight method, so it reaches
// the router and gets the root answer or a redirect like any other method.
TEST(RoutesCORS, OtherMethodsAreRoutedEvenOptionsInLowerCase) {
  auto w = serve({}, "options", "/");
  EXPECT_EQ(w.status(), 200);
  expectCORS(w);
  EXPECT_EQ(w.body(), kRootBody);

  auto redirected = serve({}, "options", "//health");
  EXPECT_EQ(redirected.status(), 301);
  expectCORS(redirected);
  EXPECT_EQ(redirected.header("Location"), "/health");
}

// Tests the CORS wrapper alone, around a small handler. The inner Write sends the status and
// freezes the headers, so the wrapper has to set its own before it runs the inner handler.
TEST(RoutesCORS, ReplacesEarlierValues) {
  auto handler = server::withCORS(
      [](httpserver::ResponseWriter& w, httpserver::Request&) -> httpserver::Task<> {
        (void)w.Write("x");
        // Makes the lambda a coroutine; without it the body would be a plain function that returns
        // no Task.
        co_return;
      });
  RecordingWriter w;
  w.SetHeader("Access-Control-Allow-Origin", "https://example.org");
  auto r = MakeRequest("GET", "/");
  RunToEnd(handler(w, r));
  expectCORS(w);
  // header() stops at the first match, so the values alone would not show a leftover. Three
  // headers in total means that the earlier origin was replaced and nothing else was added.
  EXPECT_EQ(w.sentHeaders().size(), 3u);
}

// A path that is not canonical gets a 301 to its clean form before it is known whether a route
// exists there: "/v1//models/" is sent to "/v1/models/", which is itself a 404 in the next test.
TEST(RoutesRouter, RedirectsNonCanonicalPaths) {
  struct Case {
    std::string_view method, target, location, contentType, body;
  };
  // Dot segments are resolved and stop at the root, so "/../.." becomes "/". A trailing slash
  // survives, but "/health/." loses its dot and slash. The query is carried over untouched in
  // Location and HTML-escaped in the body, where "&" turns into "&amp;". GET gets type and body,
  // HEAD the type alone, other methods neither.
  const Case cases[] = {
      {"GET", "/v1//models", "/v1/models", "text/html; charset=utf-8",
       "<a href=\"/v1/models\">Moved Permanently</a>.\n\n"},
      {"GET", "/./health?x=1", "/health?x=1", "text/html; charset=utf-8",
       "<a href=\"/health?x=1\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/b/../../v1/./models/", "/v1/models/", "text/html; charset=utf-8",
       "<a href=\"/v1/models/\">Moved Permanently</a>.\n\n"},
      {"GET", "/../..", "/", "text/html; charset=utf-8",
       "<a href=\"/\">Moved Permanently</a>.\n\n"},
      {"GET", "//x?a=1&b=<2>", "/x?a=1&b=<2>", "text/html; charset=utf-8",
       "<a href=\"/x?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n"},
      {"GET", "//caf\xc3\xa9", "/caf%C3%A9", "text/html; charset=utf-8",
       "<a href=\"/caf%C3%A9\">Moved Permanently</a>.\n\n"},
      {"GET", "health", "/health", "text/html; charset=utf-8",
       "<a href=\"/health\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/v1//models/", "/v1/models/", "text/html; charset=utf-8", ""},
      {"POST", "/v1/chat//completions", "/v1/chat/completions", "", ""},
      {"DELETE", "/health/.", "/health", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto w = serve({}, std::string(c.method), std::string(c.target));
    EXPECT_EQ(w.status(), 301);
    expectCORS(w);
    EXPECT_EQ(w.header("Location"), c.location);
    EXPECT_EQ(w.header("Content-Type"), c.contentType);
    // header() gives an empty string both for an absent header and for an empty one, so presence
    // is checked separately: POST and DELETE must have no Content-Type at all.
    EXPECT_EQ(w.hasHeader("Content-Type"), !c.contentType.empty());
    EXPECT_EQ(w.body(), c.body);
  }
}

// Routes match exactly. These paths are canonical already, so they are not redirected, and neither
// a trailing slash, another letter case nor a longer path falls back to a known route.
TEST(RoutesRouter, UnknownPathsGetThePlainNotFound) {
  for (std::string_view target : {"/index.html", "/health/", "/v1/models/", "/v1/chat/completions/",
                                  "/v1", "/Health", "/health/x"}) {
    for (std::string_view method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + std::string(target));
      auto w = serve({}, std::string(method), std::string(target));
      EXPECT_EQ(w.status(), 404);
      expectCORS(w);
      EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.body(), kNotFound);
    }
  }
}

// %68 is "h". MakeRequest leaves the path escaped, so the decoding happens in the gateway, and the
// answer comes directly instead of as a redirect to the plain spelling.
TEST(RoutesRouter, PercentEscapesAreDecodedForMatching) {
  auto w = serve({}, "GET", "/%68ealth");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
}

TEST(RoutesRoot, AnswersForAnyMethodAndQuery) {
  for (std::string_view method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
    // In the last target the path ends at the first "?", leaving "/". The dots after it belong to
    // the query and must not cause a redirect.
    for (std::string_view target : {"/", "/?x=1", "/?/x/../.."}) {
      SCOPED_TRACE(std::string(method) + " " + std::string(target));
      auto w = serve({}, std::string(method), std::string(target));
      EXPECT_EQ(w.status(), 200);
      expectCORS(w);
      EXPECT_EQ(w.header("Content-Type"), "application/json");
      // Holds for HEAD too: the root handler writes its body whatever the method, and the
      // recording writer keeps all that is written.
      EXPECT_EQ(w.body(), kRootBody);
    }
  }
}

TEST(RoutesHealth, ReportsTheStartupList) {
  DetectedLocalModel llama = model("llama.cpp", "a<b>&c.gguf");
  // A zero that is present must be printed, unlike a field left empty; this tells "no slot free"
  // from "not known".
  llama.SlotsAvailable = 0;
  llama.SlotsTotal = 4;
  llama.ContextLength = 8192;
  struct Case {
    std::string name;
    Models startup;
    std::string detected;
  };
  const Case cases[] = {
      {"nothing found", {}, "null"},
      {"records in list order, escapes, counts only when present",
       {model("ollama", "q&a"), llama},
       "[{\"provider\":\"ollama\",\"name\":\"q\\u0026a\",\"baseUrl\":\"http://127.0.0.1:9\","
       "\"status\":\"online\"},"
       "{\"provider\":\"llama.cpp\",\"name\":\"a\\u003cb\\u003e\\u0026c.gguf\","
       "\"baseUrl\":\"http://127.0.0.1:9\",\"status\":\"online\",\"slotsAvailable\":0,"
       "\"slotsTotal\":4,\"contextLength\":8192}]"},
  };
  for (const auto& c : cases) {
    const std::string want = "{\"detectedModels\":" + c.detected +
                             ",\"mode\":\"edge-hybrid\",\"service\":\"kestrelhub-local-gateway-"
                             "go\",\"status\":\"ok\"}\n";
    for (std::string_view request : {"GET /health", "POST /health", "GET /health?x=1"}) {
      SCOPED_TRACE(c.name + ": " + std::string(request));
      // Splits at the space: "GET /health?x=1" gives the method "GET" and the target
      // "/health?x=1".
      auto space = request.find(' ');
      auto w = serve(c.startup, std::string(request.substr(0, space)),
                     std::string(request.substr(space + 1)));
      EXPECT_EQ(w.status(), 200);
      expectCORS(w);
      EXPECT_EQ(w.header("Content-Type"), "application/json");
      EXPECT_EQ(w.body(), want);
    }
  }
}

TEST(RoutesModels, ListsTwoEntriesPerRecordThenTheAliases) {
  struct Case {
    std::string name;
    Models startup;
    // The local entries, with T standing for the time of the answer.
    std::vector<std::string> local;
  };
  // Each record gives an entry under its own name and one under "local/" plus its provider. Two
  // ollama records thus list "local/ollama" twice, and a record with an empty name still gets its
  // entry with an empty id.
  const Case cases[] = {
      {"nothing found", {}, {}},
      {"one record of each kind, escaped",
       {model("ollama", "a"), model("llama.cpp", "<b&>")},
       {"{\"id\":\"a\",\"object\":\"model\",\"created\":T,\"owned_by\":\"local-ollama\"}",
        "{\"id\":\"local/ollama\",\"object\":\"model\",\"created\":T,\"owned_by\":"
        "\"kestrelhub-local\"}",
        "{\"id\":\"\\u003cb\\u0026\\u003e\",\"object\":\"model\",\"created\":T,\"owned_by\":"
        "\"local-llama.cpp\"}",
        "{\"id\":\"local/llama.cpp\",\"object\":\"model\",\"created\":T,\"owned_by\":"
        "\"kestrelhub-local\"}"}},
      {"same provider twice is not merged",
       {model("ollama", "x"), model("ollama", "")},
       {"{\"id\":\"x\",\"object\":\"model\",\"created\":T,\"owned_by\":\"local-ollama\"}",
        "{\"id\":\"local/ollama\",\"object\":\"model\",\"created\":T,\"owned_by\":"
        "\"kestrelhub-local\"}",
        "{\"id\":\"\",\"object\":\"model\",\"created\":T,\"owned_by\":\"local-ollama\"}",
        "{\"id\":\"local/ollama\",\"object\":\"model\",\"created\":T,\"owned_by\":"
        "\"kestrelhub-local\"}"}},
  };
  auto expected = [](const std::vector<std::string>& local, std::int64_t t) {
    std::string out = "{\"object\":\"list\",\"data\":[";
    for (const auto& entry : local) {
      std::string e = entry;
      // The colon and comma around T keep a capital T inside an id from being replaced. An entry
      // without ":T," would make replace throw, so every local entry in the table has to hold it.
      e.replace(e.find(":T,"), 3, ":" + std::to_string(t) + ",");
      out += e + ",";
    }
    return out + aliasEntries() + "]}\n";
  };
  for (const auto& c : cases) {
    for (std::string_view method : {"GET", "POST"}) {
      SCOPED_TRACE(c.name + ": " + std::string(method));
      const std::int64_t before = nowSeconds();
      auto w = serve(c.startup, std::string(method), "/v1/models");
      const std::int64_t after = nowSeconds();
      EXPECT_EQ(w.status(), 200);
      expectCORS(w);
      EXPECT_EQ(w.header("Content-Type"), "application/json");
      // The second may turn while the request runs: with 100 before and 101 after, either is a
      // right answer. The later one is tried quietly first, and the check that can fail compares
      // with the earlier one.
      if (w.body() != expected(c.local, after)) {
        EXPECT_EQ(w.body(), expected(c.local, before));
      }
    }
  }
}

TEST(RoutesModels, LocalEntriesCarryTheTimeOfEachAnswer) {
  const Models startup = {model("vllm", "m")};
  // Reads the first created value in the body. Local entries come before the aliases, so with one
  // record at start-up this is a local time, not the aliases' constant. The 10 is the length of
  // "created": with its quotes and colon, and stoll stops at the comma after the digits.
  auto created = [](const std::string& body) {
    auto at = body.find("\"created\":") + 10;
    return std::stoll(body.substr(at));
  };
  // Each answer's time lies between the clock read just before and just after it.
  const std::int64_t before = nowSeconds();
  auto first = serve(startup, "GET", "/v1/models");
  const std::int64_t between = nowSeconds();
  auto second = serve(startup, "GET", "/v1/models");
  const std::int64_t after = nowSeconds();
  EXPECT_GE(created(first.body()), before);
  EXPECT_LE(created(first.body()), between);
  EXPECT_GE(created(second.body()), between);
  EXPECT_LE(created(second.body()), after);
  // The aliases keep their fixed time.
  EXPECT_EQ(first.body().substr(first.body().find("{\"id\":\"kest/coder\"")),
            second.body().substr(second.body().find("{\"id\":\"kest/coder\"")));
}

TEST(RoutesOptions, EmptyFieldsTakeDefaultsAndTheEnvironment) {
  // The fields that resolving fills.
  struct Fields {
    std::string host;
    // Zero counts as not given and becomes 8000. Other values, even -5 or 70000, pass through
    // resolving unchanged.
    std::int64_t port = 0;
    std::vector<std::string> llamaURLs = {};
    std::string key = {}, llamaKey = {};
  };
  struct Case {
    std::string name;
    Fields in;
    const char* llamaEnv;  // nullptr: unset
    const char* keyEnv;
    const char* llamaKeyEnv;
    Fields want;
  };
  const Case cases[] = {
      // No llama.cpp URL: the detection asks the default addresses.
      {"all defaults", {}, nullptr, nullptr, nullptr, {"127.0.0.1", 8000}},
      {"empty environment counts as unset", {}, "", "", "", {"127.0.0.1", 8000}},
      {"environment fills empty fields",
       {},
       "http://10.0.0.1:9/",
       "sk-1",
       "llama-key",
       {"127.0.0.1", 8000, {"http://10.0.0.1:9/"}, "sk-1", "llama-key"}},
      {"LLAMA_BASE_URL holds several, blanks and empty pieces dropped",
       {},
       " http://a:1 ,,http://b:2/,  ",
       nullptr,
       nullptr,
       {"127.0.0.1", 8000, {"http://a:1", "http://b:2/"}}},
      {"given values pass unchanged, also odd ones",
       {" ::1 ", -5, {"localhost:1", "localhost:1"}, "k", "l"},
       "http://ignored",
       "ignored",
       "ignored",
       {" ::1 ", -5, {"localhost:1", "localhost:1"}, "k", "l"}},
      {"port above the range passes",
       {"0.0.0.0", 70000},
       nullptr,
       nullptr,
       nullptr,
       {"0.0.0.0", 70000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment belongs to the whole process, so each case sets or clears all three
    // variables; otherwise a value from the case before would leak into a nullptr one.
    auto set = [](const char* name, const char* value) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    };
    set("LLAMA_BASE_URL", c.llamaEnv);
    set("OPENROUTER_API_KEY", c.keyEnv);
    set("LLAMA_API_KEY", c.llamaKeyEnv);
    server::ServeOptions in;
    in.Host = c.in.host;
    in.Port = c.in.port;
    in.Servers[detector::Kind::LlamaCpp] = c.in.llamaURLs;
    in.CloudAPIKey = c.in.key;
    in.LlamaAPIKey = c.in.llamaKey;
    auto resolved = server::resolveOptions(in);
    ASSERT_TRUE(resolved) << resolved.error().message;
    const server::ServeOptions& got = *resolved;
    EXPECT_EQ(got.Host, c.want.host);
    EXPECT_EQ(got.Port, c.want.port);
    EXPECT_EQ(got.Servers[detector::Kind::LlamaCpp], c.want.llamaURLs);
    EXPECT_EQ(got.CloudAPIKey, c.want.key);
    EXPECT_EQ(got.LlamaAPIKey, c.want.llamaKey);
  }
  // Tests that run later in this process must not pick up the last case's values.
  unsetenv("LLAMA_BASE_URL");
  unsetenv("OPENROUTER_API_KEY");
  unsetenv("LLAMA_API_KEY");
}

TEST(RoutesOptions, ModelMappingsFromFlagsAndKestModels) {
  struct Parse {
    std::string_view pair;
    std::string name, target, error;
  };
  // Name and target are trimmed before the check for emptiness, so "  =qwen" fails just like
  // "=qwen". An empty error column marks a pair that must parse.
  const Parse parses[] = {
      {"kest/fast=qwen2.5:0.5b", "kest/fast", "qwen2.5:0.5b", ""},
      {" gpt-5 = local/ollama ", "gpt-5", "local/ollama", ""},
      {"a=b=c", "a", "b=c", ""},  // split at the first "="
      {"kest/fast", "", "", "no \"=\" between NAME and TARGET"},
      {"=qwen", "", "", "empty NAME before \"=\""},
      {"  =qwen", "", "", "empty NAME before \"=\""},
      {"kest/fast=", "", "", "empty TARGET after \"=\""},
      {"kest/fast=  ", "", "", "empty TARGET after \"=\""},
  };
  for (const Parse& c : parses) {
    SCOPED_TRACE(c.pair);
    auto got = server::ParseModelMapping(c.pair);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      // A failed parse holds no mapping, so the checks on name and target must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->target, c.target);
  }

  // KEST_MODELS adds the names that the flags do not have; empty entries are nothing.
  auto names = [](const std::vector<server::ModelMapping>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.name + "=" + m.target);
    return out;
  };
  // Of the five pieces two are empty and ignored. "kest/coder=big" loses to the flag of the same
  // name, and the other two follow the flag's entry in the order they are written here.
  setenv("KEST_MODELS", " kest/fast=small, gpt-5=cloud ,,kest/coder=big,", 1);
  server::ServeOptions in;
  in.Models = {{"kest/coder", "flag"}};
  auto resolved = server::resolveOptions(in);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(names(resolved->Models),
            (std::vector<std::string>{"kest/coder=flag", "kest/fast=small", "gpt-5=cloud"}));

  // One bad entry fails the whole resolving, although the one before it is good. The message
  // quotes the entry and ends with the reason ParseModelMapping gives for such a pair.
  setenv("KEST_MODELS", "kest/fast=small,oops", 1);
  auto failed = server::resolveOptions(in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "invalid KEST_MODELS entry \"oops\": no \"=\" between NAME and TARGET");
  unsetenv("KEST_MODELS");
}

TEST(RoutesOptions, DefaultCloudUsesTheBuildSettings) {
  auto cloud = server::DefaultCloud();
  // The base ends in "/api" without a slash, the same shape as the fake cloud addresses used in
  // the routing tests.
  EXPECT_EQ(cloud.base, std::string("https://") + config::kOpenRouterHost + "/api");
  EXPECT_EQ(cloud.referer, config::kHubWebURL);
}

}  // namespace
}  // namespace kest::test
