// The gateway's pieces, shared by the files of this module and by its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detector/detector.h"
#include "httpclient/httpclient.h"
#include "httpserver/httpserver.h"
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

// A route through the cascade: its paths, and the steps its requests try in turn (the local
// server, then the cloud when a key is set), prepared once.
struct CascadeRoute {
  std::string_view path;       // the gateway's, which is also the local server's
  std::string_view cloudPath;  // after the cloud's base
  std::vector<Upstream> steps;
};

// Everything the routes read, fixed before the listener starts and shared by all connections.
struct Gateway {
  detector::Models startup;
  ServeOptions options;
  CloudEndpoint cloud;
  CascadeRoute chat;
};

// Works out what the routes need from the options once: URLs, the headers each upstream gets.
std::shared_ptr<const Gateway> prepareGateway(detector::Models startup, ServeOptions options,
                                              CloudEndpoint cloud);

// The whole request pipeline: withCORS around the router with its four routes.
httpserver::Handler newGateway(std::shared_ptr<const Gateway> gateway);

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
httpserver::Task<> copyStreaming(httpserver::ResponseWriter& w, httpclient::AsyncResponse& body);

// --- Pieces of the chat route ----------------------------------------------------------------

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

// Go-style duration text of a time already rounded to whole milliseconds: 0s, 846ms, 1.234s,
// 2m3.5s, 1h0m0.001s.
std::string formatElapsed(std::chrono::milliseconds elapsed);

// Rounds a measured time to whole milliseconds, halves away from zero.
std::chrono::milliseconds roundElapsed(std::chrono::nanoseconds elapsed);

}  // namespace kest::server
