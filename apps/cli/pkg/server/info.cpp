// The informational routes' answers.
#include "server/info.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "aliases/aliases.h"
#include "server/gateway.h"

namespace kest::server {

namespace {

constexpr std::string_view kServiceName = "kestrelhub-local-gateway-go";
constexpr std::string_view kMode = "edge-hybrid";
constexpr std::string_view kLocalOwner = "kestrelhub-local";

// Serves the JSON routes here: sets the content type, then writes the value followed by a line
// break.
void writeJSON(httpserver::ResponseWriter& w, const json::Value& value) {
  w.SetHeader("Content-Type", "application/json");
  std::string body = json::Write(value);
  body += '\n';
  // A client that has gone away is no concern of ours.
  (void)w.Write(body);
}

json::Value toJSON(const ModelInfo& info) {
  return json::Object{{"id", info.ID},
                      {"object", info.Object},
                      {"created", info.Created},
                      {"owned_by", info.OwnedBy}};
}

}  // namespace

// The keys come out in the order they are listed here. With no entries "data" is still an array,
// an empty one.
json::Value ToJSON(const ModelsResponse& response) {
  json::Array data;
  data.reserve(response.Data.size());
  for (const auto& info : response.Data) data.push_back(toJSON(info));
  return json::Object{{"object", response.Object}, {"data", std::move(data)}};
}

void handleHealth(const Gateway& g, httpserver::ResponseWriter& w) {
  // Reports the start-up detection, not the table in `live`, so a server found later does not show
  // here.
  writeJSON(w, json::Object{{"detectedModels", detector::ToJSON(g.startup)},
                            {"mode", kMode},
                            {"service", kServiceName},
                            {"status", "ok"}});
}

void handleRoot(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  // Only the exact path "/" gets the JSON answer; any other path that reaches this handler gets a
  // 404.
  if (r.path != "/") {
    httpserver::PlainError(w, "404 page not found", 404);
    return;
  }
  writeJSON(w, json::Object{{"service", kServiceName}, {"status", "ok"}});
}

void handleModels(const Gateway& g, httpserver::ResponseWriter& w) {
  // One reading of the clock, so every local entry of an answer carries the same time.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  ModelsResponse list;
  // Room for two entries per detected model plus one per alias: 3 models take 6 places before the
  // aliases.
  list.Data.reserve(g.startup.size() * 2 + std::size(aliases::kAliases));
  for (const auto& model : g.startup) {
    // A model m of provider p gives two entries: m itself, owned by "local-p", and "local/p",
    // owned by kLocalOwner. Entries are not merged, so a second model of p lists "local/p" again.
    list.Data.push_back({.ID = model.Name, .Created = now, .OwnedBy = "local-" + model.Provider});
    list.Data.push_back(
        {.ID = "local/" + model.Provider, .Created = now, .OwnedBy = std::string(kLocalOwner)});
  }
  // Aliases follow the local entries and keep the creation time of their own table instead of
  // `now`.
  for (const aliases::Alias& alias : aliases::kAliases) {
    list.Data.push_back({.ID = std::string(alias.name),
                         .Created = alias.created,
                         .OwnedBy = std::string(alias.owner)});
  }
  writeJSON(w, ToJSON(list));
}

void handleMetrics(const Gateway& g, httpserver::ResponseWriter& w) {
  // The version named here has to match the format that Metrics::Scrape writes.
  w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  (void)w.Write(g.metrics->Scrape());
}

}  // namespace kest::server
