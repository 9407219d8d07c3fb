// The informational routes: health, root, the model list and the counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "httpserver/httpserver.h"
#include "json/json.h"

namespace kest::server {

struct Gateway;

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

void handleHealth(const Gateway& g, httpserver::ResponseWriter& w);
void handleRoot(httpserver::ResponseWriter& w, const httpserver::Request& r);
void handleModels(const Gateway& g, httpserver::ResponseWriter& w);
void handleMetrics(const Gateway& g, httpserver::ResponseWriter& w);

}  // namespace kest::server
