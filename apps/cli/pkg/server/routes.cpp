// The request pipeline of the gateway: CORS, the router and the informational endpoints.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "server/gateway.h"
#include "text/text.h"

namespace kest::server {

namespace {

constexpr std::string_view kServiceName = "kestrelhub-local-gateway-go";
constexpr std::string_view kMode = "edge-hybrid";
constexpr std::string_view kLocalOwner = "kestrelhub-local";
constexpr std::string_view kAliasOwner = "kestrelhub";
constexpr std::int64_t kAliasCreated = 1710000000;
constexpr std::string_view kAliases[] = {"kest/coder", "kest/fast", "kest/reasoning"};

void writeJSON(httpserver::ResponseWriter& w, const json::Value& value) {
  w.SetHeader("Content-Type", "application/json");
  std::string body = json::Write(value);
  body += '\n';
  // A client that has gone away is no concern of ours.
  (void)w.Write(body);
}

// The path with empty, "." and ".." segments resolved, rooted, its trailing slash kept.
std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  if (out.empty() || path.back() == '/') out += '/';
  return out;
}

// Whether canonicalPath could change the path: a missing leading slash, or an empty, "." or ".."
// segment other than a trailing slash. The common path costs no allocation this way.
bool mayNeedCleaning(std::string_view path) {
  if (path.empty() || path[0] != '/') return true;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == ".." || (segment.empty() && end != path.size())) return true;
    start = end + 1;
  }
  return false;
}

// Percent-escapes decoded for matching routes; malformed escapes stay as they are.
std::string unescapePath(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A header value must stay ASCII; bytes of other characters in the path go out as %XX.
std::string escapeNonASCII(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

void redirect(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string location) {
  if (!r.query.empty()) {
    location += '?';
    location += r.query;
  }
  location = escapeNonASCII(location);
  w.SetHeader("Location", location);
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (get) (void)w.Write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

json::Value toJSON(const ModelInfo& info) {
  return json::Object{{"id", info.ID},
                      {"object", info.Object},
                      {"created", info.Created},
                      {"owned_by", info.OwnedBy}};
}

// For a handler that has answered before it ever waits.
httpserver::Task<> answered() { co_return; }

// Every byte of the key is compared, whatever the given text holds, so the time an answer takes
// tells nothing of how much of a guess was right.
bool sameSecret(std::string_view given, std::string_view key) {
  unsigned char differ = given.size() != key.size();
  for (std::size_t i = 0; i < key.size(); ++i) {
    differ |= static_cast<unsigned char>(key[i] ^ (i < given.size() ? given[i] : 0));
  }
  return differ == 0;
}

// The key as a bearer token or as Anthropic's x-api-key, as each kind of client sends it.
bool carriesKey(const httpserver::Request& r, std::string_view key) {
  std::string_view auth = r.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  const bool bearer =
      text::StartsWithFold(auth, kBearer) && sameSecret(auth.substr(kBearer.size()), key);
  const bool apiKey = sameSecret(r.header("x-api-key"), key);
  return bearer | apiKey;
}

void refuseWithoutKey(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  constexpr std::string_view kMessage = "Missing or invalid API key";
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("WWW-Authenticate", "Bearer");
  w.WriteHeader(401);
  (void)w.Write(r.path.starts_with("/v1/messages")
                    ? anthropicErrorBody("authentication_error", kMessage)
                    : errorBody(kMessage, "invalid_request_error", "invalid_api_key"));
}

}  // namespace

json::Value ToJSON(const ModelsResponse& response) {
  json::Array data;
  data.reserve(response.Data.size());
  for (const auto& info : response.Data) data.push_back(toJSON(info));
  return json::Object{{"object", response.Object}, {"data", std::move(data)}};
}

void handleHealth(const detector::Models& startup, httpserver::ResponseWriter& w,
                  httpserver::Request&) {
  writeJSON(w, json::Object{{"detectedModels", detector::ToJSON(startup)},
                            {"mode", kMode},
                            {"service", kServiceName},
                            {"status", "ok"}});
}

void handleRoot(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.path != "/") {
    httpserver::PlainError(w, "404 page not found", 404);
    return;
  }
  writeJSON(w, json::Object{{"service", kServiceName}, {"status", "ok"}});
}

void handleModels(const detector::Models& startup, httpserver::ResponseWriter& w,
                  httpserver::Request&) {
  // One reading of the clock, so every local entry of an answer carries the same time.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  ModelsResponse list;
  list.Data.reserve(startup.size() * 2 + std::size(kAliases));
  for (const auto& model : startup) {
    list.Data.push_back({.ID = model.Name, .Created = now, .OwnedBy = "local-" + model.Provider});
    list.Data.push_back(
        {.ID = "local/" + model.Provider, .Created = now, .OwnedBy = std::string(kLocalOwner)});
  }
  for (auto alias : kAliases) {
    list.Data.push_back(
        {.ID = std::string(alias), .Created = kAliasCreated, .OwnedBy = std::string(kAliasOwner)});
  }
  writeJSON(w, ToJSON(list));
}

// The wrappers below are no coroutines themselves: they hand back the task of the handler they
// pick.
httpserver::Handler withCORS(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::ResponseWriter& w,
                                  httpserver::Request& r) -> httpserver::Task<> {
    w.SetHeader("Access-Control-Allow-Origin", "*");
    w.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.SetHeader("Access-Control-Allow-Headers", "*");
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return answered();
    }
    return next(w, r);
  };
}

httpserver::Handler withKey(std::string key, Metrics* metrics, httpserver::Handler next) {
  return [key = std::move(key), metrics, next = std::move(next)](
             httpserver::ResponseWriter& w, httpserver::Request& r) -> httpserver::Task<> {
    const bool open = r.method == "GET" && r.path == "/health";
    if (open || carriesKey(r, key)) return next(w, r);
    if (metrics) metrics->local().unauthorized.add(1);
    refuseWithoutKey(w, r);
    return answered();
  };
}

httpserver::Handler newGateway(std::shared_ptr<const Gateway> g) {
  // Routes in registration order, then the cascade routes; "/" is the catch-all, the others match
  // their path exactly.
  using W = httpserver::ResponseWriter;
  using R = httpserver::Request;
  using Route = httpserver::Task<> (*)(const Gateway&, W&, R&);
  static constexpr std::pair<std::string_view, Route> kRoutes[] = {
      {"/health",
       [](const Gateway& g, W& w, R& r) -> httpserver::Task<> {
         handleHealth(g.startup, w, r);
         co_return;
       }},
      {"/",
       [](const Gateway&, W& w, R& r) -> httpserver::Task<> {
         handleRoot(w, r);
         co_return;
       }},
      {"/v1/models",
       [](const Gateway& g, W& w, R& r) -> httpserver::Task<> {
         handleModels(g.startup, w, r);
         co_return;
       }},
      {"/metrics",
       [](const Gateway& g, W& w, R&) -> httpserver::Task<> {
         w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
         (void)w.Write(g.metrics->Scrape());
         co_return;
       }},
  };
  std::string key = g->options.APIKey;
  Metrics* metrics = g->metrics.get();
  auto router = [g = std::move(g)](W& w, R& r) -> httpserver::Task<> {
    if (mayNeedCleaning(r.path)) {
      std::string canonical = canonicalPath(r.path);
      if (canonical != r.path) {
        redirect(w, r, std::move(canonical));
        return answered();
      }
    }
    std::string decoded;
    std::string_view path = r.path;
    if (path.find('%') != std::string_view::npos) path = decoded = unescapePath(path);
    Route route = nullptr;
    for (const auto& [pattern, handler] : kRoutes) {
      if (pattern == path) return handler(*g, w, r);
      if (pattern == "/") route = handler;
    }
    for (const CascadeRoute& cascade : g->cascades) {
      if (cascade.path == path) return serveCascade(*g, cascade, w, r);
    }
    return route(*g, w, r);
  };
  // Without a key, no check at all: the request path stays as it was.
  if (key.empty()) return withCORS(std::move(router));
  return withCORS(withKey(std::move(key), metrics, std::move(router)));
}

}  // namespace kest::server
