// 3. Where a request goes by the model it names, from the table of a detection.
#pragma once

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/steady_timer.hpp>
// clang-format on

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstddef>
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

// Requests of this gateway at one server now. Every loop counts each of its requests there, so
// each thread counts in a slot of its own, on a cache line of its own: a shared count would be
// written by every loop twice a request. The count is the sum of the slots, read only to order
// the servers of a group.
class InFlightCount {
 public:
  // Counts `n` more (or fewer) in the calling thread's slot.
  void add(int n);
  int get() const;

 private:
  static constexpr std::size_t kSlots = 64;  // threads beyond it share slots, still exactly
  struct alignas(64) Slot {
    std::atomic<int> n{0};
  };
  Slot slots_[kSlots];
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
  std::shared_ptr<InFlightCount> inFlight;
};

// Where requests go, by the model they name, from one detection.
struct RoutingTable {
  std::vector<LocalServer> servers;
  // The llama.cpp servers that every other request goes to first, and how the cascade error
  // names them (as configured).
  std::vector<std::size_t> llama;
  std::string llamaShown;
  // The servers of other kinds, which take that path next when no llama.cpp server answers.
  std::vector<std::size_t> others;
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

// One local server that a request tries, and what "model" says in the body it gets there.
struct Step {
  std::size_t server = 0;  // in the plan's table
  std::string_view model;  // empty: the client's body as it came
};

// The local servers that a request tries, in turn, from one table.
struct Plan {
  std::shared_ptr<const RoutingTable> table;
  boost::container::small_vector<Step, 4> steps = {};
  bool known = false;  // the table has servers for the name; else these are the default path
};

// The steps for a request routed by `name`: the servers that serve it, each told `model` (empty:
// the body as it came); or "local/<provider>"'s servers, each told its own first model; or else
// the default path: the llama.cpp servers told `model`, then the other servers, each told its
// first model. Within each group the least busy goes first and the others follow in order.
Plan planFor(std::shared_ptr<const RoutingTable> table, std::string_view name,
             std::string_view model);

// How the cascade error names the local servers of a plan: the default path as configured, then
// the other servers tried; else the servers tried.
std::string shownServers(const Plan& plan);

// Whether a request for `name` that its table does not know makes the gateway look again before
// it takes the default path: not for the gateway's aliases and provider entries.
bool worthRediscovery(std::string_view name);

// The routing table as the local servers come and go: detections after start-up, at most one
// every `interval`, shared by the requests that wait for one. Each loop thread holds a copy of
// the latest table of its own, so that requests share no reference count across threads.
class LiveTable {
 public:
  LiveTable(detector::Addresses where, TableSettings settings,
            std::shared_ptr<const RoutingTable> startup,
            std::chrono::steady_clock::duration interval);

  // The latest table, as this loop thread holds it. Starts a detection on `executor`'s loop when
  // none runs and the last began `interval` ago or more, so that the table follows servers that
  // start, stop or load another model; nothing waits for it here.
  static std::shared_ptr<const RoutingTable> Current(const std::shared_ptr<LiveTable>& self,
                                                     const boost::asio::any_io_executor& executor);

  // Starts a detection as Current does, or at once when none has run since start-up, then waits
  // for the running one, `patience` at most, and returns the latest table.
  static httpserver::Task<std::shared_ptr<const RoutingTable>> Refresh(
      std::shared_ptr<LiveTable> self, std::chrono::steady_clock::duration patience);

 private:
  // Whether a detection runs now, after starting one when allowed: `interval` after the last one
  // began, the start-up detection included; for a request that waits, also the first at once.
  // Under mu_.
  bool startLocked(const std::shared_ptr<LiveTable>& self,
                   const boost::asio::any_io_executor& executor, bool waiting);
  static httpserver::Task<> detect(std::shared_ptr<LiveTable> self);

  const std::uint64_t id_;  // tells this gateway's copies from those of another
  const detector::Addresses where_;
  const TableSettings settings_;
  const std::chrono::steady_clock::duration interval_;
  // Read by every request without the lock: the latest table's number, and the earliest moment
  // at which another detection may start.
  std::atomic<std::uint64_t> version_{0};
  std::atomic<std::chrono::steady_clock::rep> nextStart_;
  std::mutex mu_;
  bool running_ = false;
  bool startedOne_ = false;
  std::shared_ptr<const RoutingTable> latest_;
  // Timers of the requests waiting for the running detection, each on its own loop.
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;
};

// How long a request waits for a detection, once at most: a client that always names an unknown
// model is never held up for long.
inline constexpr std::chrono::milliseconds kDetectionPatience{500};

}  // namespace kest::server
