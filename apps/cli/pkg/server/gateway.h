// The gateway's pieces, shared by the files of this module and by its tests.
#pragma once

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/steady_timer.hpp>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detector/detector.h"
#include "httpclient/httpclient.h"
#include "httpserver/httpserver.h"
#include "server/metrics.h"
#include "server/server.h"

namespace kest::server {

// Where the cloud step goes. Production fills it from the build settings; tests point it at a
// fake server.
struct CloudEndpoint {
  std::string
      base;  // the API's root, a route's OpenRouter path follows: "https://openrouter.ai/api"
  std::string referer;  // sent as HTTP-Referer
  // Limit of the connection phase (TCP, proxy, TLS); the answer itself has none.
  std::chrono::milliseconds connectTimeout{10'000};
};
CloudEndpoint DefaultCloud();

// Run with the cloud step going to `cloud`: what a test runs where the process cannot reach
// OpenRouter.
RunOutcome runWith(ServeOptions options, CloudEndpoint cloud);

// One entry of the gateway's model list; fields in the order of their JSON keys ("id", "object",
// "created", "owned_by").
struct ModelInfo {
  std::string ID;
  std::string Object = "model";
  std::int64_t Created = 0;
  std::string OwnedBy;
};

// The body of /v1/models ("object", "data").
struct ModelsResponse {
  std::string Object = "list";
  std::vector<ModelInfo> Data;
};
json::Value ToJSON(const ModelsResponse& response);

// Options with the defaults and the environment applied (read once).
ServeOptions resolveOptions(ServeOptions options);

// --- The cascade -----------------------------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

// One upstream that a step of the cascade sends a route's requests to, prepared once.
struct Upstream {
  bool cloud = false;
  std::string_view provider;  // X-KestrelHub-Provider, and "local/<provider>" in the ROUTE line
  std::string url;            // of the route's path there
  // Its direct route (plain HTTP to loopback), worked out once; null: libcurl's.
  std::shared_ptr<const httpclient::DirectTarget> direct;
  Headers headers;  // what every request to it carries
  // Limit of the connection phase; zero: none.
  std::chrono::milliseconds connectTimeout{0};
};

// A route through the cascade: its paths, its place in each local server's upstreams, and the
// cloud step when a key is set.
struct CascadeRoute {
  std::string_view path;       // the gateway's, which is also the local server's
  std::string_view cloudPath;  // after the cloud's base
  std::size_t index = 0;       // of its upstream in LocalServer::upstreams
  // Anthropic's Messages protocol: its version and beta headers go upstream as they came, and the
  // gateway's own errors take Anthropic's shape.
  bool anthropic = false;
  std::optional<Upstream> cloud;
};

// A local server that the gateway routes to, with what it serves.
struct LocalServer {
  std::string_view provider;  // "llama.cpp", "ollama", "lmstudio" or "vllm"
  std::string base;           // cleaned
  // What a request for "local/<provider>" names there: its first model online, else its first.
  std::string firstModel;
  std::vector<Upstream> upstreams;  // one per route, by CascadeRoute::index
  // Requests of this gateway there now, shared with the tables of later detections.
  std::shared_ptr<std::atomic<int>> inFlight;
};

// Where requests go, by the model they name, from one detection.
struct RoutingTable {
  std::vector<LocalServer> servers;
  // The llama.cpp servers that every other request goes to, and how the cascade error names them
  // (as configured).
  std::vector<std::size_t> llama;
  std::string llamaShown;
  // A model's servers, and "local/<provider>"'s, in the order of the detection.
  std::map<std::string, std::vector<std::size_t>, std::less<>> byModel;
  std::map<std::string, std::vector<std::size_t>, std::less<>> byProvider;
};

// Of `n` servers with `load(i)` requests in flight, the one that goes first: the least busy, the
// first of those equally busy.
template <class Load>
std::size_t leastBusy(std::size_t n, Load load) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (load(i) < load(best)) best = i;
  }
  return best;
}

// Whether a request for `model` that no table knows makes the gateway look again: not for its own
// aliases and provider entries.
bool worthRediscovery(std::string_view model);

// What a routing table is made of besides a detection.
struct TableSettings {
  std::vector<std::string_view> paths;  // each cascade route's, by CascadeRoute::index
  std::vector<std::string> llamaURLs;   // as configured; none: the default addresses
  std::string llamaAPIKey;              // sent to llama.cpp servers only
};

// The table for a detection's records: the configured llama.cpp servers first (found or not),
// then every other server found, each with an upstream for each route. `previous`, when given,
// lends its in-flight counters to the servers it also has.
RoutingTable routingTable(const TableSettings& settings, const detector::Models& found,
                          const RoutingTable* previous);

// The addresses that the gateway's detections ask.
detector::Addresses localAddresses(const ServeOptions& options);

// Detection again, for a model that no server had at start-up: at most one every `interval`,
// shared by the requests that wait for it.
class Rediscovery {
 public:
  Rediscovery(detector::Addresses where, TableSettings settings,
              std::shared_ptr<const RoutingTable> startup,
              std::chrono::steady_clock::duration interval);

  // Starts a detection when none runs and the last one began `interval` ago or more; then waits
  // for the running one, `patience` at most, and returns the latest table (the start-up one
  // until a detection has ended).
  static httpserver::Task<std::shared_ptr<const RoutingTable>> Refresh(
      std::shared_ptr<Rediscovery> self, std::chrono::steady_clock::duration patience);

 private:
  static httpserver::Task<> detect(std::shared_ptr<Rediscovery> self);

  const detector::Addresses where_;
  const TableSettings settings_;
  const std::chrono::steady_clock::duration interval_;
  std::mutex mu_;
  bool running_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastStart_;
  std::shared_ptr<const RoutingTable> latest_;
  // Timers of the requests waiting for the running detection, each on its own loop.
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;
};

// Everything the routes read, fixed before the listener starts and shared by all connections;
// only what `later` holds changes, behind its own lock.
struct Gateway {
  detector::Models startup;
  ServeOptions options;
  CloudEndpoint cloud;
  // Every POST route through the cascade, chat first; each one's index is its place here.
  std::vector<CascadeRoute> cascades;
  std::shared_ptr<const RoutingTable> routes;  // from the start-up detection
  std::shared_ptr<Rediscovery> later;
  std::unique_ptr<Metrics> metrics;
};

// Works out what the routes need from the options once: URLs, the headers each upstream gets.
std::shared_ptr<const Gateway> prepareGateway(detector::Models startup, ServeOptions options,
                                              CloudEndpoint cloud);

// The whole request pipeline: withCORS around withKey (when a key is set) around the router.
httpserver::Handler newGateway(std::shared_ptr<const Gateway> gateway);

// Hands a request to `next` when it carries `key` (as a bearer token or as x-api-key) or is GET
// /health; answers anything else 401 in its route's error shape before its body is read.
httpserver::Handler withKey(std::string key, Metrics* metrics, httpserver::Handler next);

// Sets the CORS headers, answers OPTIONS with 204, hands everything else to `next`.
httpserver::Handler withCORS(httpserver::Handler next);

void handleHealth(const detector::Models& startup, httpserver::ResponseWriter& w,
                  httpserver::Request& r);
void handleRoot(httpserver::ResponseWriter& w, httpserver::Request& r);
void handleModels(const detector::Models& startup, httpserver::ResponseWriter& w,
                  httpserver::Request& r);

// A POST through `route`'s cascade: the origin checked before the body is read, the body parsed
// and rewritten, each step tried in turn, the first answer relayed, a local refusal relayed when
// nothing else answered, else 502.
httpserver::Task<> serveCascade(const Gateway& g, const CascadeRoute& route,
                                httpserver::ResponseWriter& w, httpserver::Request& r);

// Relays an upstream body in pieces of at most 4096 bytes, one write and one flush each: pieces
// already at hand go out together (each its own chunk), and the last piece of a body known to be
// complete ends the answer in the same write. The next piece is read only once the client took
// the last one. A body that ends in an error (cut off, reset) aborts the client's answer instead
// of ending it; a client that is gone ends the relay.
// How a relay ended, and the body bytes it passed on.
struct Relayed {
  enum class End { Whole, Broken, ClientGone };
  End end = End::Whole;  // Broken: the upstream broke off, or the transfer was cancelled
  std::int64_t bytes = 0;
};
httpserver::Task<Relayed> copyStreaming(httpserver::ResponseWriter& w,
                                        httpclient::AsyncResponse& body);

// --- Pieces of the cascade routes -------------------------------------------------------------

// The model a request names, "kest/coder" when it names none.
std::string modelOf(const json::Value& body);
// The cloud model of an alias; any other name stands for itself.
std::string cloudModelFor(std::string_view model);
// Whether a browser page of this Origin may call a route that spends local compute and cloud
// credit.
bool originAllowed(std::string_view origin);
// The gateway's own JSON error bodies: {"error":{"message":...}} with "type" and "code" when
// given.
std::string errorBody(std::string_view message, std::string_view type = {},
                      std::string_view code = {});
// The same in Anthropic's shape: {"type":"error","error":{"type":...,"message":...}}.
std::string anthropicErrorBody(std::string_view type, std::string_view message);

// Go-style duration text of a time already rounded to whole milliseconds: 0s, 846ms, 1.234s,
// 2m3.5s, 1h0m0.001s.
std::string formatElapsed(std::chrono::milliseconds elapsed);

// Rounds a measured time to whole milliseconds, halves away from zero.
std::chrono::milliseconds roundElapsed(std::chrono::nanoseconds elapsed);

}  // namespace kest::server
