// The routes through the cascade (chat, completions, embeddings, Responses, Anthropic Messages),
// their aliases, error bodies and the origins they serve, and how the gateway is put together: the
// routing table of the start-up detection, the cloud step of each route when a key is set.
#include "server/gateway.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "detector/detector.h"
#include "http/url.h"
#include "json/json.h"
#include "text/text.h"

namespace kest::server {

namespace {

constexpr std::string_view kDefaultModel = "kest/coder";
constexpr std::string_view kCloudTitle = "KestrelHub Local CLI";
constexpr std::string_view kJSONType = "application/json";
// At most one detection in this time for models that no server had at start-up.
constexpr std::chrono::seconds kRediscoveryInterval{5};

// Each route's path, the same at the local server and after the cloud's base.
struct CascadePath {
  std::string_view path;
  bool anthropic;
};
constexpr CascadePath kCascades[] = {
    {"/v1/chat/completions", false}, {"/v1/completions", false},
    {"/v1/embeddings", false},       {"/v1/responses", false},
    {"/v1/messages", true},          {"/v1/messages/count_tokens", true},
};

struct Alias {
  std::string_view alias;
  std::string_view cloudModel;
};
constexpr Alias kAliases[] = {
    {"kest/fast", "meta-llama/llama-3.3-70b-instruct"},
    {"kest/coder", "anthropic/claude-3.7-sonnet"},
    {"kest/reasoning", "deepseek/deepseek-r1"},
};

Upstream cloudUpstream(const Gateway& g, std::string_view path) {
  Upstream cloud;
  cloud.cloud = true;
  cloud.provider = "openrouter";
  cloud.url = g.cloud.base + std::string(path);
  cloud.headers = {{"Authorization", "Bearer " + g.options.CloudAPIKey},
                   {"HTTP-Referer", g.cloud.referer},
                   {"X-Title", std::string(kCloudTitle)},
                   {"Content-Type", std::string(kJSONType)}};
  // A proxy or host that accepts and never answers would hold the request for ever.
  cloud.connectTimeout = g.cloud.connectTimeout;
  return cloud;
}

}  // namespace

std::string modelOf(const json::Value& body) {
  const json::Value& model = body["model"];
  if (model.isString() && !model.asString().empty()) return std::string(model.asString());
  return std::string(kDefaultModel);
}

std::string cloudModelFor(std::string_view model) {
  for (const auto& a : kAliases) {
    if (a.alias == model) return std::string(a.cloudModel);
  }
  return std::string(model);
}

// Browsers send an Origin with every cross-site POST, and a simple-request POST needs no
// pre-flight, so the wildcard CORS headers alone would let any web page spend the local model
// and the cloud key. Web pages from other hosts, and opaque ("null") origins, are refused;
// IDE webviews and desktop shells use schemes of their own and pass.
bool originAllowed(std::string_view origin) {
  if (origin.empty()) return true;
  if (origin == "null") return false;
  auto url = http::SplitURL(origin);
  if (!url) return true;
  auto scheme = text::ToLower(url->scheme);
  if (scheme != "http" && scheme != "https") return true;
  auto authority = http::ParseAuthority(url->authority);
  if (!authority || authority->userinfo || (authority->port && authority->port->empty())) {
    return false;
  }
  return text::IsLoopbackHost(authority->host);
}

std::string errorBody(std::string_view message, std::string_view type, std::string_view code) {
  json::Object error{{"message", message}};
  if (!type.empty()) error.emplace_back("type", type);
  if (!code.empty()) error.emplace_back("code", code);
  return json::Write(json::Object{{"error", std::move(error)}});
}

std::string anthropicErrorBody(std::string_view type, std::string_view message) {
  return json::Write(json::Object{{"type", "error"},
                                  {"error", json::Object{{"type", type}, {"message", message}}}});
}

std::chrono::milliseconds roundElapsed(std::chrono::nanoseconds elapsed) {
  auto ns = elapsed.count();
  auto ms = ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
  return std::chrono::milliseconds(ms);
}

std::string formatElapsed(std::chrono::milliseconds elapsed) {
  long long ms = elapsed.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  if (ms < 1000) return out + std::to_string(ms) + "ms";

  long long hours = ms / 3'600'000;
  long long minutes = ms / 60'000 % 60;
  long long seconds = ms / 1000 % 60;
  long long fraction = ms % 1000;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (fraction > 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03lld", fraction);
    std::string_view f = digits;
    while (f.ends_with('0')) f.remove_suffix(1);
    out += f;
  }
  return out + "s";
}

CloudEndpoint DefaultCloud() {
  return {std::string("https://") + config::kOpenRouterHost + "/api", config::kHubWebURL};
}

std::shared_ptr<const Gateway> prepareGateway(detector::Models startup, ServeOptions options,
                                              CloudEndpoint cloud) {
  auto g = std::make_shared<Gateway>();
  g->startup = std::move(startup);
  g->options = std::move(options);
  g->cloud = std::move(cloud);

  TableSettings settings{{}, g->options.LlamaURLs, g->options.LlamaAPIKey};
  for (const CascadePath& c : kCascades) {
    CascadeRoute& route = g->cascades.emplace_back();
    route.path = route.cloudPath = c.path;
    route.index = g->cascades.size() - 1;
    route.anthropic = c.anthropic;
    if (!g->options.CloudAPIKey.empty()) route.cloud = cloudUpstream(*g, c.path);
    settings.paths.push_back(c.path);
  }
  g->metrics = std::make_unique<Metrics>(settings.paths);
  g->routes = std::make_shared<const RoutingTable>(routingTable(settings, g->startup, nullptr));
  g->later = std::make_shared<Rediscovery>(localAddresses(g->options), std::move(settings),
                                           g->routes, kRediscoveryInterval);
  return g;
}

}  // namespace kest::server
