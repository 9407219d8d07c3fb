// The chat route in process, against a fake llama.cpp and a fake OpenRouter: what the client
// gets (status, headers, body, whole), what each upstream received, and the console lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "recording_writer.h"
#include "server/cascade.h"
#include "server/gateway.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/wait.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;
using Headers = RecordingWriter::Headers;

constexpr std::string_view kKey = "sk-or-test";
// Handed over as the second field of the endpoint and expected back in the HTTP-Referer header of
// cloud requests.
constexpr std::string_view kReferer = "https://kestrelhub.test";

// `type` lets a test give the upstream a content type that differs from the gateway's own, which
// shows whether it was relayed or replaced. The captures are copies, since the handler runs after
// this function returns.
FakeHandler answer(int status, std::string body, std::string type = "application/json") {
  return [=](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(status, body, type)); };
}

// A base URL where nothing listens: the transport error of a local server that is down.

server::ServeOptions options(std::string llamaURL, std::string_view key = "") {
  server::ServeOptions o;
  // A name no server had at start-up makes the gateway look again: nothing real is asked.
  o.Servers = ServersAt({std::move(llamaURL)}, ClosedURL());
  // An empty key leaves the cloud out: a failed local step then ends in the local refusal or in a
  // 502 that says "not configured".
  o.CloudAPIKey = std::string(key);
  return o;
}

// The base ends in "/api" and the gateway adds the route's path, so the fake should see
// "/api/v1/chat/completions".
server::CloudEndpoint cloudAt(const FakeServer& fake) {
  return {fake.url() + "/api", std::string(kReferer)};
}

// What one request produced on both sides: the recorded response and the console text, joined in
// the order it was printed.
struct Outcome {
  RecordingWriter w;
  std::string out;  // what the handler printed
};

// Calls the cascade directly, without the router and the Origin check that newGateway puts in
// front of it; tests of those build the whole gateway. The console callback refers to the local
// `res`, which works because RunToEnd finishes the handler before the function returns.
Outcome chat(const server::ServeOptions& o, const server::CloudEndpoint& cloud,
             httpserver::Request r) {
  Outcome res;
  server::ServeOptions printing = o;
  printing.Console = [&res](std::string_view line) { res.out += line; };
  auto g = server::prepareGateway({}, printing, cloud);
  // front() is the chat route's cascade. If the gateway listed its cascades in another order, the
  // tests that use this helper would exercise another route.
  RunToEnd(server::serveCascade(*g, g->cascades.front(), res.w, r));
  res.w.Finish();
  return res;
}

// The usual case: a POST to the chat route with no headers of the test's own. The overload above
// is for tests that alter the request first.
Outcome chat(const server::ServeOptions& o, const server::CloudEndpoint& cloud, std::string body) {
  return chat(o, cloud, MakeRequest("POST", "/v1/chat/completions", std::move(body)));
}

// The last chat request a fake got: a name that no server had at start-up also brings the
// probes of a detection.
FakeRequest lastPost(const FakeServer& fake) {
  // A snapshot, so that the iterators below belong to one container even if the fake records more
  // meanwhile.
  auto requests = fake.requests();
  auto post = std::find_if(requests.rbegin(), requests.rend(),
                           [](const FakeRequest& r) { return r.method == "POST"; });
  // With no POST recorded this gives a blank request, so the caller's comparison fails with a
  // message and nothing is read past the end.
  return post == requests.rend() ? FakeRequest{} : *post;
}

// The sent headers by name, so a comparison states the whole set without fixing their order.
Headers sorted(Headers h) {
  // Expected lists must themselves be written in sorted order, because only the actual headers
  // pass through here. Comparing whole lists also catches a header that should not be there.
  std::sort(h.begin(), h.end());
  return h;
}

// The URL is pasted into the JSON as it stands, so the caller must pass it already escaped. `how`
// completes the sentence: "not configured" without a key, "failed" when the cloud was tried.
std::string cascadeBody(std::string_view quotedURL, std::string_view how) {
  return R"({"error":{"message":"Local model unreachable at )" + std::string(quotedURL) +
         " and cloud fallback " + std::string(how) +
         R"(. Run 'kest scan'.","type":"kestrelhub_cascade_error","code":"local_upstream_unavailable"}})";
}

// "[ROUTE 0₽] local/llama.cpp -> <model> (<elapsed>)\n" with a plausible elapsed time.
void expectRouteLine(std::string_view out, std::string_view model) {
  // The elapsed time differs from run to run, so only its form is checked. A failed ASSERT leaves
  // this helper alone, and the calling test goes on.
  std::string prefix = "[ROUTE 0₽] local/llama.cpp -> " + std::string(model) + " (";
  ASSERT_TRUE(out.starts_with(prefix)) << out;
  ASSERT_TRUE(out.ends_with(")\n")) << out;
  // Drops the prefix and the closing ")" and newline, 2 characters, so a line ending in "(12ms)"
  // leaves "12ms". The two checks above must come first, since substr throws if the text is
  // shorter than the prefix.
  auto elapsed = out.substr(prefix.size(), out.size() - prefix.size() - 2);
  EXPECT_TRUE(elapsed == "0s" || elapsed.ends_with("ms") || elapsed.ends_with("s")) << elapsed;
  // The digits, the point and the unit letters h, m and s are the only characters a formatted time
  // may hold.
  EXPECT_EQ(elapsed.find_first_not_of("0123456789.hms"), std::string_view::npos) << elapsed;
}

// What the client sends, and what the local server must receive: keys sorted, "kest" gone,
// numbers and escapes rewritten, the model untouched.
constexpr std::string_view kClientBody =
    R"({"stream":false,"model":"kest/fast","messages":[{"role":"user","content":"a\/b \u00e9 <x>"}],)"
    R"("kest":{"session":"abc"},"temperature":0.50,"zeta":[1.0,2E3]})";
constexpr std::string_view kLocalBody =
    R"({"messages":[{"content":"a/b é \u003cx\u003e","role":"user"}],"model":"kest/fast",)"
    R"("stream":false,"temperature":0.5,"zeta":[1,2000]})";

// The plain good case: the local server answers 200, its body reaches the client unchanged, and
// the cloud is not asked although a key is set.
TEST(Chat, LocalAnswerIsRelayedUnderTheGatewaysHeaders) {
  const std::string completion = Fixture("llama-chat.json");
  FakeServer llama(answer(200, completion, "application/json; charset=utf-8"));
  FakeServer cloud(answer(200, "{}"));

  auto res = chat(options(llama.url(), kKey), cloudAt(cloud), std::string(kClientBody));

  EXPECT_EQ(res.w.status(), 200);
  // The upstream's type had a charset and this one has none, so the header is the gateway's own
  // and not a copy.
  EXPECT_EQ(sorted(res.w.sentHeaders()), (Headers{{"Content-Type", "application/json"},
                                                  {"X-KestrelHub-Model", "kest/fast"},
                                                  {"X-KestrelHub-Provider", "llama.cpp"},
                                                  {"X-KestrelHub-Tier", "local-0-rub"}}));
  EXPECT_EQ(res.w.body(), completion);
  expectRouteLine(res.out, "kest/fast");

  auto got = llama.requests();
  // Has to stop the test when it fails, since the lines below index the first request.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/chat/completions");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // No key for the local server is set in these options, so it must get no Authorization header,
  // and above all not the cloud's key.
  EXPECT_EQ(got[0].header("Authorization"), "");
  EXPECT_EQ(got[0].body, kLocalBody);
  EXPECT_TRUE(cloud.requests().empty());
}

// Only the JSON value true asks for a stream. The string "true" and the number 1 get the plain
// headers, as do false and a missing member.
TEST(Chat, StreamFlagPicksTheContentHeaders) {
  const std::string events = Fixture("llama-chat-stream.sse");
  // X-Accel-Buffering tells a proxy such as nginx not to hold events back. Connection belongs to
  // the local stream only: the cloud's streamed answer is expected without it.
  const Headers sse = {{"Cache-Control", "no-cache"},
                       {"Connection", "keep-alive"},
                       {"Content-Type", "text/event-stream; charset=utf-8"},
                       {"X-Accel-Buffering", "no"},
                       {"X-KestrelHub-Model", "kest/coder"},
                       {"X-KestrelHub-Provider", "llama.cpp"},
                       {"X-KestrelHub-Tier", "local-0-rub"}};
  const Headers plain = {{"Content-Type", "application/json"},
                         {"X-KestrelHub-Model", "kest/coder"},
                         {"X-KestrelHub-Provider", "llama.cpp"},
                         {"X-KestrelHub-Tier", "local-0-rub"}};
  // `want` refers to one of the two lists above, which must therefore outlive the table.
  struct Case {
    std::string_view body;
    const Headers& want;
  };
  const Case cases[] = {
      {R"({"stream":true})", sse},
      {R"({"stream":"true"})", plain},
      {R"({"stream":1})", plain},
      {R"({"stream":false})", plain},
      {R"({})", plain},
  };
  // The upstream's own content type never reaches the client.
  FakeServer llama(answer(200, events, "text/plain"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = chat(options(llama.url()), {}, std::string(c.body));
    EXPECT_EQ(res.w.status(), 200);
    EXPECT_EQ(sorted(res.w.sentHeaders()), c.want);
    // The flag changes the headers alone. The same events are relayed as they are, even under the
    // plain JSON type.
    EXPECT_EQ(res.w.body(), events);
    // The body goes upstream with the client's own "stream" member.
    EXPECT_EQ(llama.requests().back().body, c.body);
  }
}

// The local server gets the model as the client sent it, while the cloud's copy has its alias
// replaced. Each body is sent twice, once to a server that answers and once to one that refuses,
// so that both forms can be seen.
TEST(Chat, ModelNameLocallyAsSentToTheCloudMapped) {
  struct Case {
    std::string_view body;
    std::string_view label;      // console lines and X-KestrelHub-Model
    std::string_view localBody;  // what llama.cpp gets
    std::string_view cloudBody;  // what OpenRouter gets
  };
  // Aliases match exactly: "Kest/Fast" and "kest/fast " with its blank go to the cloud untouched,
  // as does a full model name. A model that is missing, empty or not a string counts as kest/coder
  // in labels and for the cloud, but the local body is not corrected. The "kest" member is removed
  // even when it is null.
  const Case cases[] = {
      {R"({"model":"kest/fast"})", "kest/fast", R"({"model":"kest/fast"})",
       R"({"model":"meta-llama/llama-3.3-70b-instruct"})"},
      {R"({"model":"kest/coder"})", "kest/coder", R"({"model":"kest/coder"})",
       R"({"model":"anthropic/claude-3.7-sonnet"})"},
      {R"({"model":"kest/reasoning"})", "kest/reasoning", R"({"model":"kest/reasoning"})",
       R"({"model":"deepseek/deepseek-r1"})"},
      {R"({"model":"Kest/Fast"})", "Kest/Fast", R"({"model":"Kest/Fast"})",
       R"({"model":"Kest/Fast"})"},
      {R"({"model":"kest/fast "})", "kest/fast ", R"({"model":"kest/fast "})",
       R"({"model":"kest/fast "})"},
      {R"({"model":"openai/gpt-4o"})", "openai/gpt-4o", R"({"model":"openai/gpt-4o"})",
       R"({"model":"openai/gpt-4o"})"},
      {R"({"model":42})", "kest/coder", R"({"model":42})",
       R"({"model":"anthropic/claude-3.7-sonnet"})"},
      {R"({"model":""})", "kest/coder", R"({"model":""})",
       R"({"model":"anthropic/claude-3.7-sonnet"})"},
      {R"({"messages":[],"kest":null})", "kest/coder", R"({"messages":[]})",
       R"({"messages":[],"model":"anthropic/claude-3.7-sonnet"})"},
      // A top-level null body: llama.cpp gets it as is; the cloud gets an object for the model.
      {"null", "kest/coder", "null", R"({"model":"anthropic/claude-3.7-sonnet"})"},
  };
  FakeServer llamaUp(answer(200, "{}"));
  FakeServer llamaDown(answer(503, R"({"error":"loading model"})"));
  FakeServer cloud(answer(200, R"({"id":"gen-1"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto local = chat(options(llamaUp.url(), kKey), cloudAt(cloud), std::string(c.body));
    EXPECT_EQ(local.w.header("X-KestrelHub-Model"), c.label);
    // Model names unknown to the fake can bring detection probes after the chat request, so back()
    // might be one of those; lastPost skips them.
    EXPECT_EQ(lastPost(llamaUp).body, c.localBody);
    expectRouteLine(local.out, c.label);

    // The 503 fails the local step, so the same body now takes the cloud path.
    auto fallback = chat(options(llamaDown.url(), kKey), cloudAt(cloud), std::string(c.body));
    EXPECT_EQ(fallback.w.status(), 200);
    // The whole text is compared: a request that falls back prints no route line for the local
    // attempt.
    EXPECT_EQ(fallback.out,
              "[FALLBACK ☁️] Routing " + std::string(c.label) + " to Cloud OpenRouter...\n");
    EXPECT_EQ(lastPost(llamaDown).body, c.localBody);
    EXPECT_EQ(cloud.requests().back().body, c.cloudBody);
  }
}

// Once the cloud was asked, an answer such as 401 or 404 is the client's to see, with its status
// and body. Statuses of 500 and above count as a failed cloud step and are covered by the tests
// that follow.
TEST(Chat, CloudAnswersBelow500AreRelayedWithTheirStatus) {
  const std::string unauthorized =
      R"({"error":{"message":"No auth credentials found","code":401}})";
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string_view request;
    Headers want;
  };
  const Case cases[] = {
      {"401 plain",
       401,
       unauthorized,
       R"({"model":"kest/fast","kest":{"tunnel":true}})",
       {{"Content-Type", "application/json"},
        {"X-KestrelHub-Provider", "openrouter"},
        {"X-KestrelHub-Tier", "cloud-fallback"}}},
      {"200 streamed: no Connection header from the cloud",
       200,
       "data: {\"id\":\"gen-1\"}\n\n: OPENROUTER PROCESSING\n\ndata: [DONE]\n\n",
       R"({"model":"kest/fast","stream":true})",
       {{"Cache-Control", "no-cache"},
        {"Content-Type", "text/event-stream; charset=utf-8"},
        {"X-Accel-Buffering", "no"},
        {"X-KestrelHub-Provider", "openrouter"},
        {"X-KestrelHub-Tier", "cloud-fallback"}}},
      {"404 plain",
       404,
       R"({"error":{"message":"Model not found"}})",
       R"({"model":"kest/fast"})",
       {{"Content-Type", "application/json"},
        {"X-KestrelHub-Provider", "openrouter"},
        {"X-KestrelHub-Tier", "cloud-fallback"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake claims text/html for each body. The client must get the type that matches its own
    // request, JSON or event stream, and not this one.
    FakeServer cloud(answer(c.status, c.body, "text/html"));
    auto res = chat(options(ClosedURL(), kKey), cloudAt(cloud), std::string(c.request));
    EXPECT_EQ(res.w.status(), c.status);
    // The expected lists have no X-KestrelHub-Model: that header goes with local answers only.
    EXPECT_EQ(sorted(res.w.sentHeaders()), c.want);
    EXPECT_EQ(res.w.body(), c.body);
    EXPECT_EQ(res.out, "[FALLBACK ☁️] Routing kest/fast to Cloud OpenRouter...\n");

    auto got = cloud.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/api/v1/chat/completions");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer sk-or-test");
    EXPECT_EQ(got[0].header("HTTP-Referer"), kReferer);
    EXPECT_EQ(got[0].header("X-Title"), "KestrelHub Local CLI");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    // Neither the gateway's alias nor its private "kest" member may leave for the cloud. The first
    // case sends both.
    EXPECT_EQ(got[0].body.find("kest/"), std::string::npos) << got[0].body;
    EXPECT_EQ(got[0].body.find("\"kest\""), std::string::npos) << got[0].body;
  }
}

// llama.cpp's own refusal of a request, as a real llama-server sends it.
constexpr std::string_view kLlamaRefusal =
    R"({"error":{"code":400,"message":"'messages' is required","type":"invalid_request_error"}})";
// Carries a charset, unlike the type the gateway writes itself, so a match shows that a refusal
// keeps its own type.
constexpr std::string_view kLlamaRefusalType = "application/json; charset=utf-8";

// With no cloud, or one that fails, the local server's message is the most useful thing left, so
// it is relayed with its status in place of a 502. Even a 201 takes this path: only a local answer
// that the gateway accepts gets the normal headers.
TEST(Chat, LocalRefusalReachesTheClientWhenNoCloudAnswers) {
  struct Case {
    std::string_view name;
    int localStatus;
    std::string_view key;
    int cloudStatus;  // 0: nothing listens
  };
  const Case cases[] = {
      {"400, no key", 400, "", 0},         {"401, no key", 401, "", 0},
      {"503 loading, no key", 503, "", 0}, {"201, no key", 201, "", 0},
      {"404, cloud 500", 404, kKey, 500},  {"400, cloud down", 400, kKey, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer llama(
        answer(c.localStatus, std::string(kLlamaRefusal), std::string(kLlamaRefusalType)));
    // A FakeServer listens from the moment it exists, so the optional stays empty in the cases
    // where the cloud is absent or down.
    std::optional<FakeServer> cloud;
    if (c.cloudStatus) cloud.emplace(answer(c.cloudStatus, R"({"error":"overloaded"})"));
    server::CloudEndpoint endpoint =
        cloud ? cloudAt(*cloud) : server::CloudEndpoint{ClosedURL() + "/api", "r"};

    // The request asks for a stream on purpose: the headers checked below must still be those of a
    // plain refusal.
    auto res =
        chat(options(llama.url(), c.key), endpoint, R"({"model":"kest/fast","stream":true})");

    EXPECT_EQ(res.w.status(), c.localStatus);
    // The refusal's own type, not the stream's: it is no event stream.
    EXPECT_EQ(sorted(res.w.sentHeaders()),
              (Headers{{"Content-Type", std::string(kLlamaRefusalType)},
                       {"X-KestrelHub-Model", "kest/fast"},
                       {"X-KestrelHub-Provider", "llama.cpp"},
                       {"X-KestrelHub-Tier", "local-0-rub"}}));
    EXPECT_EQ(res.w.body(), kLlamaRefusal);
    // The line is printed when the cloud is about to be tried, so it appears even though the
    // attempt fails. Without a key nothing is tried and nothing is printed.
    EXPECT_EQ(res.out,
              c.key.empty() ? "" : "[FALLBACK ☁️] Routing kest/fast to Cloud OpenRouter...\n");
    // Exactly one request: a refusal is not retried against the same server.
    EXPECT_EQ(llama.requests().size(), 1u);
    if (cloud) {
      EXPECT_EQ(cloud->requests().size(), 1u);
    }
  }
}

// The counterpart of the test above: the stored local refusal is used only if the cloud has
// nothing better, and here its 200 replaces the local 400 completely.
TEST(Chat, CloudAnswerWinsOverALocalRefusal) {
  FakeServer llama(answer(400, std::string(kLlamaRefusal), std::string(kLlamaRefusalType)));
  FakeServer cloud(answer(200, R"({"id":"cloud"})"));
  auto res = chat(options(llama.url(), kKey), cloudAt(cloud), R"({"model":"kest/fast"})");
  EXPECT_EQ(res.w.status(), 200);
  EXPECT_EQ(res.w.header("X-KestrelHub-Tier"), "cloud-fallback");
  EXPECT_EQ(res.w.body(), R"({"id":"cloud"})");
}

// The gateway writes its own error when neither step leaves an answer to relay. That includes a
// local refusal too long to keep, which is then treated like no answer at all.
TEST(Chat, NoUpstreamAnsweringGives502) {
  struct Case {
    std::string_view name;
    int localStatus;  // 0: nothing listens
    std::string localBody;
    std::string_view key;
    int cloudStatus;  // 0: nothing listens
    std::string_view how;
  };
  // 1 << 20 is 1,048,576, so this body is one byte over the limit.
  const std::string oversized((1 << 20) + 1, 'x');
  const Case cases[] = {
      {"down, no key", 0, "", "", 0, "not configured"},
      {"down, cloud 503", 0, "", kKey, 503, "failed"},
      {"down, cloud down", 0, "", kKey, 0, "failed"},
      // Nothing that long is an error message worth relaying, and it is not held in memory.
      {"refusal over 1 MB, no key", 500, oversized, "", 0, "not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeServer> llama;
    std::optional<FakeServer> cloud;
    if (c.localStatus) llama.emplace(answer(c.localStatus, c.localBody));
    if (c.cloudStatus) cloud.emplace(answer(c.cloudStatus, R"({"error":"overloaded"})"));
    // The message quotes the configured address, so it must be the fake's own URL where a fake is
    // running.
    std::string llamaURL = llama ? llama->url() : ClosedURL();
    server::CloudEndpoint endpoint =
        cloud ? cloudAt(*cloud) : server::CloudEndpoint{ClosedURL() + "/api", "r"};

    auto res = chat(options(llamaURL, c.key), endpoint, R"({"model":"kest/fast"})");

    EXPECT_EQ(res.w.status(), 502);
    // No X-KestrelHub headers: they name who answered, and here nobody did.
    EXPECT_EQ(sorted(res.w.sentHeaders()), (Headers{{"Content-Type", "application/json"}}));
    EXPECT_EQ(res.w.body(), cascadeBody(llamaURL, c.how));
    EXPECT_EQ(res.out,
              c.key.empty() ? "" : "[FALLBACK ☁️] Routing kest/fast to Cloud OpenRouter...\n");
    if (llama) {
      EXPECT_EQ(llama->requests().size(), 1u);
    }
    // A failing cloud is asked once as well, without a second attempt.
    if (cloud) {
      EXPECT_EQ(cloud->requests().size(), 1u);
    }
  }
}

// The 503 makes one request visit both servers, so a key that went to the wrong one would show in
// either check.
TEST(Chat, LlamaAPIKeyGoesToTheLocalServerOnly) {
  FakeServer llama(answer(503, "{}"));
  FakeServer cloud(answer(200, "{}"));
  auto o = options(llama.url(), kKey);
  o.LlamaAPIKey = "llama-secret";
  auto res = chat(o, cloudAt(cloud), "{}");
  ASSERT_EQ(llama.requests().size(), 1u);
  EXPECT_EQ(llama.requests()[0].header("Authorization"), "Bearer llama-secret");
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].header("Authorization"), "Bearer sk-or-test");
}

// The time limit covers reaching the cloud, including the proxy's part in it. A proxy that stays
// silent must end in a 502 and not in a request that hangs.
TEST(Chat, CloudConnectionPhaseIsLimited) {
  // A proxy that accepts and never answers: without a limit the request would wait for ever.
  FakeServer silent([](const FakeRequest&, FakeConnection& c) { c.WaitPeerClosed(60s); });
  // Names under .invalid are reserved and never resolve, so no real host can be reached. The https
  // scheme makes the client ask the proxy for a tunnel with CONNECT.
  server::CloudEndpoint endpoint{"https://openrouter.invalid/api", "r"};
  endpoint.connectTimeout = 300ms;
  // The variable belongs to the whole process. It has to be set before the request and removed
  // after it, or later tests would send their cloud requests to this fake.
  setenv("HTTPS_PROXY", silent.url().c_str(), 1);
  auto started = std::chrono::steady_clock::now();
  auto res = chat(options(ClosedURL(), kKey), endpoint, "{}");
  auto took = std::chrono::steady_clock::now() - started;
  unsetenv("HTTPS_PROXY");
  EXPECT_EQ(res.w.status(), 502);
  // Without a request at the proxy, the 502 could have come from a failed name lookup, and the
  // limit would not have been tested at all.
  ASSERT_EQ(silent.requests().size(), 1u);
  EXPECT_EQ(silent.requests()[0].method, "CONNECT");
  // Time is the behaviour here; the margin only has to tell the limit from the fake's minute.
  EXPECT_LT(took, 20s);
}

// Trailing slashes are removed to build the request's path, so "///" does not turn into
// "////v1/chat/completions". The error message keeps them, so that users recognise the address
// from their own settings.
TEST(Chat, LlamaURLIsCleanedForTheRequestAndQuotedAsConfigured) {
  FakeServer llama(answer(503, "{}"));
  auto res = chat(options(llama.url() + "///"), {}, "{}");
  ASSERT_EQ(llama.requests().size(), 1u);
  EXPECT_EQ(llama.requests().back().target, "/v1/chat/completions");

  const std::string down = ClosedURL();
  struct Case {
    std::string llamaURL;
    std::string quoted;  // as the 502 body must carry it
  };
  const Case cases[] = {
      {down + "///", down + "///"},
      // A quote or backslash in the configured URL must not break the JSON of the error.
      {down + "/\"x\\", down + "/\\\"x\\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.llamaURL);
    EXPECT_EQ(chat(options(c.llamaURL), {}, "{}").w.body(),
              cascadeBody(c.quoted, "not configured"));
  }
}

// The cascade checks method and body before it looks for a server, so both fakes must stay idle
// and no console line may appear.
TEST(Chat, RefusedRequestsNeverReachAnUpstream) {
  const std::string notAllowed = "{\"error\":{\"message\":\"Method not allowed\"}}\n";
  const std::string invalid = "{\"error\":{\"message\":\"Invalid JSON body\"}}\n";
  const std::string unreadable = "{\"error\":{\"message\":\"Failed to read request body\"}}\n";
  // `want` refers to the strings above, and an empty optional means a read error, which is not the
  // same as an empty body: one gives "Failed to read request body", the other "Invalid JSON body".
  struct Case {
    std::string_view method;
    std::optional<std::string> body;  // none: reading the body fails
    int status;
    const std::string& want;
  };
  // Methods are case-sensitive, so "post" is refused. The body must be one object with nothing
  // after it: "{} x" and "{}{}" start well and still fail. 1e999 is valid JSON grammar but too
  // large for a double. A bare null is missing here because it is accepted.
  const Case cases[] = {
      {"GET", "{}", 405, notAllowed},
      {"PUT", "{}", 405, notAllowed},
      {"post", "{}", 405, notAllowed},
      {"OPTIONS", "{}", 405, notAllowed},
      {"POST", std::nullopt, 400, unreadable},
      {"POST", "", 400, invalid},
      {"POST", "[]", 400, invalid},
      {"POST", "\"hi\"", 400, invalid},
      {"POST", "42", 400, invalid},
      {"POST", "{} x", 400, invalid},
      {"POST", "{}{}", 400, invalid},
      {"POST", "{\"a\":", 400, invalid},
      {"POST", "{\"n\":1e999}", 400, invalid},
  };
  FakeServer llama(answer(200, "{}"));
  FakeServer cloud(answer(200, "{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body.value_or("<unreadable>"));
    auto r = MakeRequest(std::string(c.method), "/v1/chat/completions", c.body.value_or(""));
    if (!c.body) {
      // Stands in for a connection that breaks off while the body is being read.
      r.readBody = []() -> httpserver::Task<Result<std::string_view>> {
        co_return Error{"unexpected EOF"};
      };
    }
    auto res = chat(options(llama.url(), kKey), cloudAt(cloud), std::move(r));
    EXPECT_EQ(res.w.status(), c.status);
    // nosniff keeps a browser from guessing another type for this plain text. The set is exact, so
    // a refusal carries no X-KestrelHub headers.
    EXPECT_EQ(sorted(res.w.sentHeaders()), (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                                    {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(res.w.body(), c.want);
    EXPECT_EQ(res.out, "");
  }
  EXPECT_TRUE(llama.requests().empty());
  EXPECT_TRUE(cloud.requests().empty());
}

// Browsers state the calling page in the Origin header. Pages from this machine and apps with
// their own scheme may use the gateway, while other sites are turned away before the body is
// touched.
TEST(Chat, WebPagesFromOtherHostsAreRefusedBeforeTheBodyIsRead) {
  struct Case {
    std::string_view origin;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"http://localhost:3000", true},
      {"http://localhost", true},
      {"HTTP://LocalHost:8080", true},
      {"http://127.0.0.1:5173", true},
      {"https://127.255.0.1", true},
      {"http://[::1]:8000", true},
      {"http://app.localhost:3000", true},
      {"vscode-webview://1d2c3b4a", true},
      {"app://obsidian.md", true},
      {"file://", true},
      {"tauri://localhost", true},
      {"null", false},
      {"https://evil.example", false},
      {"http://evil.example:80", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://[::2]", false},
      {"http://127.1", false},
      {"http://0.0.0.0:8000", false},
      {"http://192.168.1.10:8000", false},
      {"http://localhost@evil.example", false},
      {"http://localhost:80x", false},
  };
  const std::string forbidden = "{\"error\":{\"message\":\"Origin not allowed\"}}\n";
  FakeServer llama(answer(200, "{}"));
  FakeServer cloud(answer(200, "{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // One fake serves the whole table, so the checks compare the count before and after this
    // request.
    auto before = llama.requests().size();
    bool bodyRead = false;
    auto r = MakeRequest("POST", "/v1/chat/completions");
    // The empty row sends no header, like a command-line client, and must be let through.
    if (!c.origin.empty()) r.headers.emplace_back("Origin", std::string(c.origin));
    // Replaces the body reader to record whether it was called. The flag is captured by reference,
    // so it has to live until RunToEnd returns.
    r.readBody = [&]() -> httpserver::Task<Result<std::string_view>> {
      bodyRead = true;
      co_return std::string_view("{}");
    };
    // Through the whole pipeline: the rule holds for every route, ahead of the router.
    Outcome res;
    auto o = options(llama.url(), kKey);
    o.Console = [&res](std::string_view line) { res.out += line; };
    // The handler is a temporary, but it lasts to the end of this statement, and RunToEnd finishes
    // the request within it. The chat() helper would not do here, since it skips the Origin check.
    RunToEnd(server::newGateway(server::prepareGateway({}, o, cloudAt(cloud)))(res.w, r));
    res.w.Finish();
    if (c.allowed) {
      EXPECT_EQ(res.w.status(), 200);
      EXPECT_EQ(res.w.header("X-KestrelHub-Tier"), "local-0-rub");
      EXPECT_EQ(llama.requests().size(), before + 1);
    } else {
      EXPECT_EQ(res.w.status(), 403);
      EXPECT_EQ(res.w.body(), forbidden);
      EXPECT_EQ(res.w.header("Content-Type"), "text/plain; charset=utf-8");
      // Status 403 alone would not show the order. This proves that the refusal came before any of
      // the body was read.
      EXPECT_FALSE(bodyRead);
      EXPECT_EQ(llama.requests().size(), before);
      EXPECT_EQ(res.out, "");
    }
  }
  EXPECT_TRUE(cloud.requests().empty());
}

// Three requests through one gateway should share a single connection to the local server.
TEST(Chat, ConnectionsToTheLocalServerAreReused) {
  FakeServer llama(answer(200, R"({"id":"chatcmpl-1"})"));
  auto o = options(llama.url());
  o.Console = [](std::string_view) {};
  // The gateway is built once, outside the loop: chat() builds a new one for each call, and no
  // connection could carry over.
  auto g = server::prepareGateway({}, o, {});
  // One after the other on one loop thread, as the requests of one gateway thread come.
  RecordingWriter writers[3];
  // One coroutine holds the three requests, so they share a loop. The lambda has to outlive the
  // coroutine that uses its captures, and it does: it lasts until RunToEnd returns at the end of
  // this statement.
  RunToEnd([&]() -> httpserver::Task<> {
    for (auto& w : writers) {
      auto r = MakeRequest("POST", "/v1/chat/completions", "{}");
      // Each request is awaited before the next begins. Started side by side, they would need
      // connections of their own.
      co_await server::serveCascade(*g, g->cascades.front(), w, r);
    }
  }());
  for (auto& w : writers) EXPECT_EQ(w.body(), R"({"id":"chatcmpl-1"})");
  EXPECT_EQ(llama.requests().size(), 3u);
  // Three requests over one accepted connection; a client that reconnects would give 3 here.
  EXPECT_EQ(llama.accepted(), 1);
}

// With no time limit on the local wait, a client that leaves is the only thing that can end it.
// The test runs the handler on a second thread, fires the hang-up signal there, and checks that
// the upstream connection is closed and the handler finishes.
TEST(Chat, ClientHangingUpAbortsTheWaitForTheLocalServer) {
  // The local server accepts and never answers; there is no time limit, only the client.
  std::promise<bool> upstreamClosed;
  // Runs while the test waits elsewhere, so the result comes back through a promise. A promise
  // takes one value only, which fits the single request expected here.
  FakeServer llama([&](const FakeRequest&, FakeConnection& c) {
    upstreamClosed.set_value(c.WaitPeerClosed(kPatience));
  });
  FakeServer cloud(answer(200, "{}"));

  CancelSignal hangUp;
  auto r = MakeRequest("POST", "/v1/chat/completions", "{}");
  // The request holds only a pointer, so the signal is declared before it and must outlive the
  // handler.
  r.hangUp = &hangUp;
  RecordingWriter w;
  boost::asio::io_context loop;
  // The handler keeps references to these until it ends, as the gateway's routes do.
  std::string printed;
  auto o = options(llama.url(), kKey);
  o.Console = [&printed](std::string_view line) { printed += line; };
  auto g = server::prepareGateway({}, o, cloudAt(cloud));
  // Keeps an exception from the handler until the loop has ended, so that it can be rethrown in
  // the test's own thread.
  std::exception_ptr failure;
  // Only queues the handler. Nothing runs until loop.run() starts on the other thread.
  boost::asio::co_spawn(loop, server::serveCascade(*g, g->cascades.front(), w, r),
                        [&](std::exception_ptr e) { failure = e; });
  auto running = std::async(std::launch::async, [&] { loop.run(); });
  // The signal must come while the handler is waiting for the local answer. Fired sooner, it would
  // test a request that had not been sent yet.
  ASSERT_TRUE(WaitUntil([&] { return !llama.requests().empty(); }));
  EXPECT_EQ(llama.requests().size(), 1u);
  // The server fires the signal on the connection's own loop thread. The local server has no
  // time limit, so only the cancellation can close its connection.
  boost::asio::post(loop, [&] { hangUp.Fire(); });

  auto closed = upstreamClosed.get_future();
  // A bounded wait, so a broken cancellation fails the test here and does not block in get().
  ASSERT_TRUE(Ready(closed));
  EXPECT_TRUE(closed.get());
  // loop.run() returns when no work is left, so this shows that the handler itself came to an end
  // and not just its connection.
  ASSERT_TRUE(Ready(running));
  // Joins the other thread's work. `failure`, `printed` and `w` were written there and may be read
  // only after this.
  running.get();
  if (failure) std::rethrow_exception(failure);
  w.Finish();
  // The cloud step still runs, is cancelled the same way, and the 502 reaches nobody.
  EXPECT_EQ(printed, "[FALLBACK ☁️] Routing kest/coder to Cloud OpenRouter...\n");
  // The 502 is written as usual, and the recorder keeps it even though the client is gone. The
  // cloud fake saw no request, so the cancellation also stopped the second step.
  EXPECT_EQ(w.status(), 502);
  EXPECT_TRUE(cloud.requests().empty());
}

// Rounding comes before formatting, and that order shows at the edges: 999.5 ms becomes 1000 ms
// and prints as "1s".
TEST(ChatElapsed, RoundsToWholeMillisecondsHalvesAwayFromZero) {
  using namespace std::chrono;
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  // The pairs sit on both sides of a half: 500us gives "1ms" and 499'999ns gives "0s", while 845.5
  // ms goes up to 846 and one nanosecond less stays at 845.
  const Case cases[] = {
      {0ns, "0s"},       {400us, "0s"},        {499'999ns, "0s"},
      {500us, "1ms"},    {845'500us, "846ms"}, {845'499'999ns, "845ms"},
      {999'500us, "1s"}, {1234ms, "1.234s"},   {123'500ms, "2m3.5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(server::formatElapsed(server::roundElapsed(c.in)), c.want);
  }
}

// Feeds whole milliseconds straight to the formatter, without the rounding step, so a failure here
// lies in the text alone.
TEST(ChatElapsed, Text) {
  using namespace std::chrono;
  struct Case {
    milliseconds in;
    std::string_view want;
  };
  // Below one second the unit is ms, and from there on seconds with a fraction that drops its
  // trailing zeros: 1230ms gives "1.23s". Once a larger unit appears, the smaller ones are written
  // even when zero, as in "1h0m0s". Hours do not roll over into days: 90'061'010ms is 25 hours, 1
  // minute and 1.01 seconds.
  const Case cases[] = {
      {0ms, "0s"},
      {1ms, "1ms"},
      {846ms, "846ms"},
      {999ms, "999ms"},
      {1000ms, "1s"},
      {1001ms, "1.001s"},
      {1230ms, "1.23s"},
      {2000ms, "2s"},
      {59'999ms, "59.999s"},
      {60s, "1m0s"},
      {123'500ms, "2m3.5s"},
      {3600s, "1h0m0s"},
      {3'600'001ms, "1h0m0.001s"},
      {90'061'010ms, "25h1m1.01s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(server::formatElapsed(c.in), c.want);
  }
}

}  // namespace
}  // namespace kest::test
