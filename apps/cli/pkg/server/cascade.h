// 4. Each local server of a request's plan in turn, then the cloud; the first answer relayed.
#pragma once

#include <chrono>
#include <string>

#include "httpserver/httpserver.h"

namespace kest::server {

struct Gateway;
struct CascadeRoute;

// A POST through `route`'s cascade: the request admitted (method and origin before the body is
// read, then the body parsed and rewritten), each step tried in turn, the first answer relayed, a
// local refusal relayed when nothing else answered, else 502.
httpserver::Task<> serveCascade(const Gateway& g, const CascadeRoute& route,
                                httpserver::ResponseWriter& w, httpserver::Request& r);

// Go-style duration text of a time already rounded to whole milliseconds, as the ROUTE line
// shows it: 0s, 846ms, 1.234s, 2m3.5s, 1h0m0.001s.
std::string formatElapsed(std::chrono::milliseconds elapsed);

// Rounds a measured time to whole milliseconds, halves away from zero.
std::chrono::milliseconds roundElapsed(std::chrono::nanoseconds elapsed);

}  // namespace kest::server
