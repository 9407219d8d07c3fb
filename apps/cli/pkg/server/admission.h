// 2. What a request must pass before it costs an upstream request: Host, origin and CORS, key,
// method, body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "httpserver/httpserver.h"
#include "json/json.h"
#include "server/metrics.h"
#include "server/routes.h"

namespace kest::server {

// Answers 403 to a request whose Host names neither an IP address, localhost, a name under
// .localhost, .local or .internal, nor `machine` (this machine's name), and hands every other
// request to `next`: a web page on a name rebound to this machine's address must not read what
// the gateway answers. A request without Host (HTTP/1.0) passes. For a gateway on loopback.
httpserver::Handler withHost(std::string machine, httpserver::Handler next);

// Sets the CORS headers; answers a request from a web page of another host 403 in its route's
// error shape, a pre-flight included; answers OPTIONS with 204, hands everything else to `next`.
httpserver::Handler withCORS(httpserver::Handler next);

// Hands a request to `next` when it carries `key` (as a bearer token or as x-api-key) or is GET
// /health; answers anything else 401 in its route's error shape before its body is read.
httpserver::Handler withKey(std::string key, Metrics* metrics, httpserver::Handler next);

// The method of a request for a cascade route, checked before its body is read; when refused,
// the refusal is answered.
bool admitted(httpserver::ResponseWriter& w, Family family, const httpserver::Request& r);

// One request on its way through the cascade.
struct Call {
  json::Value body;   // its top level parsed (json::ParseForRelay), the gateway's own member out
  std::string model;  // as named, the default alias when none is
  bool stream = false;
};

// The call of `r`'s body as read (`raw`), undone first when its Content-Encoding is gzip or
// deflate, to at most `maxBody` bytes; when it could not be read (413 when it was too large),
// undone or parsed, the refusal is answered.
std::optional<Call> parseCall(httpserver::ResponseWriter& w, Family family,
                              const httpserver::Request& r, const Result<std::string_view>& raw,
                              std::size_t maxBody);

}  // namespace kest::server
