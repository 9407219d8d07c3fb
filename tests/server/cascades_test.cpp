// Every POST route through the cascade, in process through the gateway's router: where each path
// goes at the local server and in the cloud, which request headers pass, and the shape of the
// gateway's own errors per route.
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording_writer.h"
#include "server/gateway.h"
#include "server/refusal.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/servers.h"

namespace kest::test {
namespace {

// Passing this key to optionsFor is what puts the cloud step in play. Cases that pass an empty
// string instead run without a cloud.
constexpr std::string_view kKey = "sk-or-test";

// One row for each route, and several tests loop over the same table, so a row added here is put
// through those checks too. `anthropic` decides two things: the shape of the gateway's own errors,
// and whether the anthropic-* headers go upstream.
struct RouteCase {
  std::string_view path;
  bool anthropic;
  std::string_view querySent;  // upstream, of "?beta=true"
};
constexpr RouteCase kRoutes[] = {
    // The chat route has always ignored its query string; the newer routes' clients need theirs.
    {"/v1/chat/completions", false, ""},     {"/v1/completions", false, "?beta=true"},
    {"/v1/embeddings", false, "?beta=true"}, {"/v1/responses", false, "?beta=true"},
    {"/v1/messages", true, "?beta=true"},    {"/v1/messages/count_tokens", true, "?beta=true"},
};

// The lambda copies status and body, because the fake server calls it after this function has
// returned. Each request gets the same reply whatever its path, so the tests read the path from
// the recorded requests.
FakeHandler answer(int status, std::string body) {
  return [=](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(status, body, "application/json"));
  };
}

// An empty `key` means that no cloud is configured. The second argument of ServersAt is an address
// where nothing listens, so no real server on the machine is asked.
server::ServeOptions optionsFor(const std::string& llamaURL, std::string_view key) {
  server::ServeOptions o;
  o.Servers = ServersAt({llamaURL}, ClosedURL());
  o.CloudAPIKey = std::string(key);
  // Console lines are dropped here. The chat route's tests check their text.
  o.Console = [](std::string_view) {};
  return o;
}

// Builds a new gateway for each call, so one case leaves nothing behind for the next. The request
// goes through the handler of newGateway, router included, and not straight into a cascade.
// RunToEnd returns only after the handler is done, which matters because the handler works on the
// local `w` and `r`.
RecordingWriter serve(const server::ServeOptions& o, const server::CloudEndpoint& cloud,
                      httpserver::Request r) {
  auto handler = server::newGateway(server::prepareGateway({}, o, cloud));
  RecordingWriter w;
  RunToEnd(handler(w, r));
  w.Finish();
  return w;
}

// The local server answers 503, so one request visits both upstreams: the local one first, then
// the cloud, whose 200 the client gets. Both recorded targets can then be compared for the same
// request.
TEST(Cascades, EachPathGoesToTheSamePathLocallyAndInTheCloud) {
  FakeServer llama(answer(503, R"({"error":"loading"})"));
  // A count among its fields, so that counting tokens takes it as an answer too.
  const std::string answered = R"({"id":"cloud","input_tokens":1})";
  // The cloud must answer with a success here, or the client would see the local 503 and the
  // checks on status, body and tier would fail.
  FakeServer cloud(answer(200, answered));
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(c.path);
    auto r = MakeRequest("POST", std::string(c.path) + "?beta=true", R"({"model":"kest/fast"})");
    auto w = serve(optionsFor(llama.url(), kKey), {cloud.url() + "/api", "ref"}, std::move(r));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), answered);
    EXPECT_EQ(w.header("X-KestrelHub-Tier"), "cloud-fallback");
    // The query string goes along as it came where it does; the alias is mapped for the cloud
    // only.
    EXPECT_EQ(llama.requests().back().target, std::string(c.path) + std::string(c.querySent));
    // The alias stays as the client wrote it for the local server. Only the cloud's copy of the
    // body carries the mapped name.
    EXPECT_EQ(llama.requests().back().body, R"({"model":"kest/fast"})");
    // The endpoint's own path stays in front: base "/api", path "/v1/messages" and query
    // "?beta=true" give "/api/v1/messages?beta=true". For the chat route the query part is empty.
    EXPECT_EQ(cloud.requests().back().target,
              "/api" + std::string(c.path) + std::string(c.querySent));
    EXPECT_EQ(cloud.requests().back().body, R"({"model":"meta-llama/llama-3.3-70b-instruct"})");
  }
}

// The client sends its own credentials in both usual forms, Authorization and x-api-key. Neither
// may travel on: each upstream gets the token configured for it, while the two protocol headers
// pass on the Anthropic routes alone.
TEST(Cascades, AnthropicHeadersPassTheClientsKeyNever) {
  FakeServer llama(answer(503, "{}"));
  FakeServer cloud(answer(200, "{}"));
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(c.path);
    auto r = MakeRequest("POST", std::string(c.path), "{}");
    // The version header is written in mixed case and the beta header comes twice, so the test
    // covers both the matching of names and repeated headers.
    r.headers = {{"Anthropic-Version", "2023-06-01"},
                 {"anthropic-beta", "a-1"},
                 {"anthropic-beta", "b-2"},
                 {"Authorization", "Bearer client-token"},
                 {"x-api-key", "client-key"}};
    auto o = optionsFor(llama.url(), kKey);
    o.LlamaAPIKey = "llama-key";
    serve(o, {cloud.url() + "/api", "ref"}, std::move(r));
    // The local 503 sends each request on to the cloud, so back() is this case's request at both
    // servers.
    for (const FakeRequest& got : {llama.requests().back(), cloud.requests().back()}) {
      EXPECT_EQ(got.header("anthropic-version"), c.anthropic ? "2023-06-01" : "");
      EXPECT_EQ(got.header("anthropic-beta"), c.anthropic ? "a-1" : "");
      // header() yields a single value, "a-1", so it can't show whether "b-2" was lost. Counting
      // the entries does: two on an Anthropic route, none elsewhere.
      int betas = 0;
      for (const auto& [name, value] : got.headers) betas += name == "anthropic-beta";
      EXPECT_EQ(betas, c.anthropic ? 2 : 0);
      // This holds on the Anthropic routes as well, where x-api-key is the client's normal way to
      // authenticate.
      EXPECT_EQ(got.header("x-api-key"), "");
    }
    EXPECT_EQ(llama.requests().back().header("Authorization"), "Bearer llama-key");
    EXPECT_EQ(cloud.requests().back().header("Authorization"), "Bearer " + std::string(kKey));
  }
}

// Runs each kind of failure on each route, without a local server or a cloud, so that each body
// comes from the gateway itself. The first three cases are refused before any upstream matters;
// the last passes the checks and fails for want of an upstream.
TEST(Cascades, TheGatewaysOwnErrorsInEachRoutesShape) {
  // Kept in one variable because the expected message must quote the same address that the options
  // are given.
  const std::string closed = ClosedURL();
  struct ErrorCase {
    std::string name;
    std::string method, body, origin;
    int status;
    std::string message, anthropicType;
  };
  const std::string unreachable = "Local model unreachable at " + closed +
                                  " and cloud fallback not configured. Run 'kest scan'.";
  const ErrorCase cases[] = {
      {"method", "GET", "", "", 405, "Method not allowed", "invalid_request_error"},
      {"origin", "POST", "{}", "https://evil.example", 403, "Origin not allowed",
       "permission_error"},
      {"body", "POST", "{", "", 400, "Invalid JSON body", "invalid_request_error"},
      {"nothing answered", "POST", "{}", "", 502, unreachable, "api_error"},
  };
  for (const RouteCase& route : kRoutes) {
    for (const ErrorCase& c : cases) {
      SCOPED_TRACE(std::string(route.path) + " " + c.name);
      auto r = MakeRequest(c.method, std::string(route.path), c.body);
      // A case without an origin sends no Origin header at all, which the gateway accepts, so the
      // case reaches the check it is named for.
      if (!c.origin.empty()) r.headers = {{"Origin", c.origin}};
      auto w = serve(optionsFor(closed, ""), {}, std::move(r));
      EXPECT_EQ(w.status(), c.status);
      // This branch must come first, since an Anthropic route uses its own shape for the 502 as
      // well. The other routes have two forms: the cascade's 502 carries a type and a code and no
      // newline, while a refusal is plain text that ends in one.
      if (route.anthropic) {
        EXPECT_EQ(w.header("Content-Type"), "application/json");
        EXPECT_EQ(w.body(), R"({"type":"error","error":{"type":")" + c.anthropicType +
                                R"(","message":")" + c.message + R"("}})");
      } else if (c.status == 502) {
        EXPECT_EQ(w.body(), server::errorBody(c.message, "kestrelhub_cascade_error",
                                              "local_upstream_unavailable"));
      } else {
        EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.body(), server::errorBody(c.message) + "\n");
      }
    }
  }
}

// With no key there is no cloud to ask, so the local 400 is the final answer. Its body is not
// reshaped, even on the Anthropic routes.
TEST(Cascades, ALocalRefusalIsRelayedAsItCameOnEveryRoute) {
  FakeServer llama(answer(400, R"({"error":{"message":"bad field"}})"));
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(c.path);
    auto w = serve(optionsFor(llama.url(), ""), {}, MakeRequest("POST", std::string(c.path), "{}"));
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), R"({"error":{"message":"bad field"}})");
    EXPECT_EQ(w.header("X-KestrelHub-Provider"), "llama.cpp");
  }
}

// An estimate stands in only where a server answered but could not count. The provider header
// tells the client which it got: "kestrelhub" marks the estimate, another name a real count or
// refusal.
TEST(Cascades, CountTokensIsEstimatedWhereNoUpstreamCounts) {
  // 1 + 4 + 11 bytes of strings: four tokens begun.
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":"hello world"}],"max_tokens":9})";
  // The strings "m", "user" and "hello world" make 16 bytes, which gives 4. The keys and the
  // number in max_tokens add nothing.
  const std::string estimate = R"({"input_tokens":4})";
  struct Case {
    std::string name;
    int localStatus;
    std::string localBody;
    std::optional<std::pair<int, std::string>> cloud;  // none: no key
    int status;
    std::string body, provider;
  };
  const std::string count = R"({"input_tokens":12})";
  const Case cases[] = {
      {"the server counts", 200, count, {}, 200, count, "llama.cpp"},
      {"404", 404, "Not Found", {}, 200, estimate, "kestrelhub"},
      {"405", 405, "", {}, 200, estimate, "kestrelhub"},
      {"501", 501, "{}", {}, 200, estimate, "kestrelhub"},
      {"200 without the count", 200, R"({"tokens":3})", {}, 200, estimate, "kestrelhub"},
      // A real refusal is the server's to give.
      {"400", 400, R"({"error":"bad"})", {}, 400, R"({"error":"bad"})", "llama.cpp"},
      {"the cloud counts", 404, "", std::pair{200, count}, 200, count, "openrouter"},
      {"nobody counts", 404, "", std::pair{404, "{}"}, 200, estimate, "kestrelhub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer llama(answer(c.localStatus, c.localBody));
    // The endpoint needs an address in each case, so a fake runs even where no cloud is wanted.
    // There the empty key below keeps the gateway from using it.
    FakeServer cloud(c.cloud ? answer(c.cloud->first, c.cloud->second) : answer(500, ""));
    auto r = MakeRequest("POST", "/v1/messages/count_tokens", body);
    auto w = serve(optionsFor(llama.url(), c.cloud ? kKey : ""), {cloud.url() + "/api", "ref"},
                   std::move(r));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.header("X-KestrelHub-Provider"), c.provider);
  }

  // Nothing that answers at all is no reason to count: the cascade error says so.
  auto r = MakeRequest("POST", "/v1/messages/count_tokens", body);
  // The estimate needs no server, yet it is withheld here: a client should learn that its model is
  // down and not take a number as a sign of life.
  EXPECT_EQ(serve(optionsFor(ClosedURL(), ""), {}, std::move(r)).status(), 502);
  // Other routes relay a 404 as it came.
  FakeServer missing(answer(404, "Not Found"));
  // Same body, sibling route: only the counting route turns a 404 into an estimate.
  auto chat = MakeRequest("POST", "/v1/messages", body);
  EXPECT_EQ(serve(optionsFor(missing.url(), ""), {}, std::move(chat)).status(), 404);
}

// zlib's own format, which HTTP calls deflate.
std::string zlibDeflate(std::string_view data) {
  // compressBound gives the largest size the output can need, so the buffer is big enough before
  // the real length is known.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  // `size` goes in as the room available and comes out as the bytes written, so the resize below
  // must follow this call. Level 9 is zlib's strongest compression.
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

// A readable body must be unpacked, parsed and rewritten before it is sent on; the others must be
// refused without the local server hearing of them.
TEST(Cascades, CompressedBodiesAreUndoneBeforeTheyAreRead) {
  FakeServer llama(answer(200, R"({"ok":true})"));
  const std::string body = R"({"model":"kest/coder","kest":1,"messages":[]})";
  // Differs from `body` in key order and in the missing "kest" member, so a match proves that the
  // gateway read the unpacked JSON and did not just pass bytes along.
  const std::string sent = R"({"messages":[],"model":"kest/coder"})";
  const std::string gzip = Gzip(body);
  // A whole body of 33 MiB of blanks and then the object, a few kilobytes compressed.
  const std::string bomb = Gzip(std::string(33 << 20, ' ') + "{}");
  const std::string openAIPlain = "text/plain; charset=utf-8";
  struct Case {
    std::string encoding, body;
    int status;
    std::string answer;  // for the chat route, OpenAI's shape
  };
  // The encoding's name is matched without regard to case or a trailing blank. A list such as
  // "gzip, br" is refused as a whole, although this body is plain gzip. A body that is not gzip,
  // or is cut short, counts as unreadable (400), and one that grows too large gives 413.
  const Case cases[] = {
      {"gzip", gzip, 200, R"({"ok":true})"},
      {"GZip ", gzip, 200, R"({"ok":true})"},
      {"x-gzip", gzip, 200, R"({"ok":true})"},
      {"deflate", zlibDeflate(body), 200, R"({"ok":true})"},
      {"identity", body, 200, R"({"ok":true})"},
      {"br", body, 415, "{\"error\":{\"message\":\"Unsupported Content-Encoding\"}}\n"},
      {"gzip, br", gzip, 415, "{\"error\":{\"message\":\"Unsupported Content-Encoding\"}}\n"},
      {"gzip", body, 400, "{\"error\":{\"message\":\"Failed to read request body\"}}\n"},
      {"gzip", gzip.substr(0, gzip.size() / 2), 400,
       "{\"error\":{\"message\":\"Failed to read request body\"}}\n"},
      {"gzip", bomb, 413, "{\"error\":{\"message\":\"Request body too large\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + " " + std::to_string(c.status));
    // The fake is shared by the cases, so each one checks how far the count moved and not its
    // total.
    const std::size_t before = llama.requests().size();
    auto r = MakeRequest("POST", "/v1/chat/completions", c.body);
    r.headers = {{"Content-Encoding", c.encoding}};
    auto w = serve(optionsFor(llama.url(), ""), {}, std::move(r));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.answer);
    if (c.status == 200) {
      // Stops the test here if nothing arrived, because back() would otherwise show an earlier
      // case's request.
      ASSERT_EQ(llama.requests().size(), before + 1);
      EXPECT_EQ(llama.requests().back().body, sent);
    } else {
      EXPECT_EQ(w.header("Content-Type"), openAIPlain);
      EXPECT_EQ(llama.requests().size(), before);
    }
  }

  // Anthropic's clients get the same refusals in their own shape.
  auto r = MakeRequest("POST", "/v1/messages", body);
  // The body is ordinary JSON, so the refusal can come only from the header's value.
  r.headers = {{"Content-Encoding", "zstd"}};
  auto w = serve(optionsFor(llama.url(), ""), {}, std::move(r));
  EXPECT_EQ(w.status(), 415);
  EXPECT_EQ(
      w.body(),
      R"({"type":"error","error":{"type":"invalid_request_error","message":"Unsupported Content-Encoding"}})");
}

}  // namespace
}  // namespace kest::test
