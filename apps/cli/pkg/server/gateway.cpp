// How the gateway is put together: the cascade routes of the route table, each with its cloud
// step when a key is set, and the routing table of the start-up detection.
// clang-format off
#include "server/gateway.h"  // first: it brings <utility> before Asio's awaitable.hpp
// clang-format on

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"

namespace kest::server {

namespace {

constexpr std::string_view kCloudTitle = "KestrelHub Local CLI";
// At most one detection in this time after start-up.
constexpr std::chrono::seconds kDetectionInterval{5};

Upstream cloudUpstream(const Gateway& g, std::string_view path) {
  Upstream cloud;
  cloud.cloud = true;
  cloud.provider = kCloudProvider;
  cloud.url = g.cloud.base + std::string(path);
  cloud.headers = {{"Authorization", "Bearer " + g.options.CloudAPIKey},
                   {"HTTP-Referer", g.cloud.referer},
                   {"X-Title", std::string(kCloudTitle)},
                   {"Content-Type", "application/json"}};
  // A proxy or host that accepts and never answers would hold the request for ever.
  cloud.connectTimeout = g.cloud.connectTimeout;
  return cloud;
}

}  // namespace

CloudEndpoint DefaultCloud() {
  return {std::string("https://") + config::kOpenRouterHost + "/api", config::kHubWebURL};
}

std::shared_ptr<const Gateway> prepareGateway(detector::Models startup, ServeOptions options,
                                              CloudEndpoint cloud) {
  auto g = std::make_shared<Gateway>();
  g->startup = std::move(startup);
  g->options = std::move(options);
  g->cloud = std::move(cloud);

  TableSettings settings{{}, g->options.Servers[detector::Kind::LlamaCpp], g->options.LlamaAPIKey};
  for (const Route& r : kRoutes) {
    if (r.serves != Serves::Cascade) continue;
    CascadeRoute& route = g->cascades.emplace_back();
    route.path = r.path;
    route.family = r.family;
    route.query = r.query;
    route.fallback = r.fallback;
    route.index = g->cascades.size() - 1;
    if (!g->options.CloudAPIKey.empty()) route.cloud = cloudUpstream(*g, r.path);
    settings.paths.push_back(r.path);
  }
  g->metrics = std::make_unique<Metrics>(settings.paths);
  g->routes = std::make_shared<const RoutingTable>(routingTable(settings, g->startup, nullptr));
  g->live = std::make_shared<LiveTable>(g->options.Servers, std::move(settings), g->routes,
                                        kDetectionInterval);
  for (const ModelMapping& m : g->options.Models) g->models.insert_or_assign(m.name, m.target);
  return g;
}

}  // namespace kest::server
