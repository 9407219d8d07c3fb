// The gateway put together once at start-up, read by every stage of a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detector/detector.h"
#include "server/metrics.h"
#include "server/routes.h"
#include "server/routing.h"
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

// A POST route through the cascade, with its cloud step when a key is set.
struct CascadeRoute {
  std::string_view path;  // the gateway's, the local server's, and the cloud's after its base
  Family family = Family::OpenAI;
  Query query = Query::Forwarded;
  Fallback fallback = Fallback::None;
  std::size_t index = 0;  // among the cascade routes: in the counts and in LocalServer::upstreams
  std::optional<Upstream> cloud;
};

// Everything the routes read, fixed before the listener starts and shared by all connections;
// only the tables that `live` holds change, behind its own lock.
struct Gateway {
  detector::Models startup;
  ServeOptions options;
  CloudEndpoint cloud;
  std::vector<CascadeRoute> cascades;          // in the route table's order
  std::shared_ptr<const RoutingTable> routes;  // from the start-up detection
  std::shared_ptr<LiveTable> live;             // the latest, for the requests
  // The names mapped (--model, KEST_MODELS) to their targets.
  std::map<std::string, std::string, std::less<>> models;
  std::unique_ptr<Metrics> metrics;
};

// Works out what the routes need from the options once: URLs, the headers each upstream gets.
std::shared_ptr<const Gateway> prepareGateway(detector::Models startup, ServeOptions options,
                                              CloudEndpoint cloud);

// Options with the defaults and the environment applied (read once). Error: KEST_MODELS holds a
// malformed pair.
Result<ServeOptions> resolveOptions(ServeOptions options);

// Run with the cloud step going to `cloud`: what a test runs where the process cannot reach
// OpenRouter.
RunOutcome runWith(ServeOptions options, CloudEndpoint cloud);

}  // namespace kest::server
