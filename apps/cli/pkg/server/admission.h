// 2. What a request must pass before it costs an upstream request: CORS, key, method, origin, body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "httpserver/httpserver.h"
#include "json/json.h"
#include "server/metrics.h"
#include "server/routes.h"

namespace kest::server {

// Sets the CORS headers, answers OPTIONS with 204, hands everything else to `next`.
httpserver::Handler withCORS(httpserver::Handler next);

// Hands a request to `next` when it carries `key` (as a bearer token or as x-api-key) or is GET
// /health; answers anything else 401 in its route's error shape before its body is read.
httpserver::Handler withKey(std::string key, Metrics* metrics, httpserver::Handler next);

// The method and the origin of a request for a cascade route, checked before its body is read;
// when refused, the refusal is answered.
bool admitted(httpserver::ResponseWriter& w, Family family, const httpserver::Request& r);

// One request on its way through the cascade.
struct Call {
  json::Value body;   // parsed, with the gateway's own member taken out
  std::string model;  // as named, the default alias when none is
  bool stream = false;
};

// The call of a body as read, undone first when its `encoding` (the request's Content-Encoding)
// is gzip or deflate; when it could not be read, undone or parsed, the refusal is answered.
std::optional<Call> parseCall(httpserver::ResponseWriter& w, Family family,
                              const Result<std::string_view>& raw, std::string_view encoding = {});

}  // namespace kest::server
