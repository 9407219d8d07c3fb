// 3. Where a request goes by the model it names, from the table of a detection.
#pragma once

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/steady_timer.hpp>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstddef>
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

namespace kest::server {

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

// A local server that the gateway routes to, with what it serves.
struct LocalServer {
  detector::Kind kind = detector::Kind::LlamaCpp;
  std::string_view provider;  // its kind's
  std::string base;           // cleaned
  // What a request for "local/<provider>" names there: its first model online, else its first.
  std::string firstModel;
  std::vector<Upstream> upstreams;  // one per cascade route, by its index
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

// What a routing table is made of besides a detection.
struct TableSettings {
  std::vector<std::string_view> paths;  // each cascade route's, by its index
  std::vector<std::string> llamaURLs;   // as configured; none: the default addresses
  std::string llamaAPIKey;              // sent to llama.cpp servers only
};

// The table for a detection's records: the configured llama.cpp servers first (found or not),
// then every other server found, each with an upstream for each route. `previous`, when given,
// lends its in-flight counters to the servers it also has.
RoutingTable routingTable(const TableSettings& settings, const detector::Models& found,
                          const RoutingTable* previous);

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

// The local servers that a request tries, of one table, in the table's order.
struct Plan {
  const RoutingTable* table = nullptr;
  const std::vector<std::size_t>* servers = nullptr;  // null: the table knows no such model
  bool namesProvider = false;  // "local/<provider>": each server gets its own first model named
  std::shared_ptr<const RoutingTable> keep = {};  // a table of a later detection, held in use
};

// The servers of a model, or of a provider entry, known to `table`.
Plan knownPlan(const RoutingTable& table, std::string_view model);
// The servers of a model in the latest table, after a short wait for the detection that the
// request starts or finds running.
httpserver::Task<Plan> rediscoveredPlan(std::shared_ptr<Rediscovery> later, std::string_view model);
// The default path: the llama.cpp servers.
Plan defaultPlan(const RoutingTable& table);

}  // namespace kest::server
