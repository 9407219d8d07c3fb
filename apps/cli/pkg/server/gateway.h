// The gateway's pieces, shared by the files of this module and by its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "detector/detector.h"
#include "httpclient/httpclient.h"
#include "httpserver/httpserver.h"
#include "server/server.h"

namespace kest::server {

// Where the cloud step of the chat route goes. Production fills it from the build settings;
// tests point it at a fake server.
struct CloudEndpoint {
  std::string url;      // the full chat-completions URL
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

// The whole request pipeline: withCORS around the router with its four routes.
httpserver::Handler newGateway(const detector::Models& startup, const ServeOptions& options,
                               const CloudEndpoint& cloud);

// Sets the CORS headers, answers OPTIONS with 204, hands everything else to `next`.
httpserver::Handler withCORS(httpserver::Handler next);

void handleHealth(const detector::Models& startup, httpserver::ResponseWriter& w,
                  httpserver::Request& r);
void handleRoot(httpserver::ResponseWriter& w, httpserver::Request& r);
void handleModels(const detector::Models& startup, httpserver::ResponseWriter& w,
                  httpserver::Request& r);
httpserver::Task<> handleChatCompletions(const ServeOptions& options, const CloudEndpoint& cloud,
                                         httpserver::ResponseWriter& w, httpserver::Request& r);

// Relays an upstream body in pieces of at most 4096 bytes, one write and one flush each: pieces
// already at hand go out together (each its own chunk), and the last piece of a body known to be
// complete ends the answer in the same write. The next piece is read only once the client took
// the last one. A body that ends in an error (cut off,
// reset) aborts the client's answer instead of ending it; a client that is gone ends the relay.
httpserver::Task<> copyStreaming(httpserver::ResponseWriter& w, httpclient::AsyncResponse& body);

// Go-style duration text of a time already rounded to whole milliseconds: 0s, 846ms, 1.234s,
// 2m3.5s, 1h0m0.001s.
std::string formatElapsed(std::chrono::milliseconds elapsed);

// Rounds a measured time to whole milliseconds, halves away from zero.
std::chrono::milliseconds roundElapsed(std::chrono::nanoseconds elapsed);

}  // namespace kest::server
