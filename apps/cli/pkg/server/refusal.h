// The gateway's own refusals, each with its status and its text in each family's shape.
#pragma once

#include <string>
#include <string_view>

#include "httpserver/httpserver.h"
#include "server/routes.h"

namespace kest::server {

enum class Refusal {
  MethodNotAllowed,      // a cascade route asked for with another method than POST
  OriginNotAllowed,      // a web page of another host
  MissingKey,            // the gateway has a key and the request does not carry it
  UnreadableBody,        // the body could not be read
  InvalidJSON,           // the body is no JSON text
  UnsupportedEncoding,   // the body is compressed in a way the gateway cannot undo
  BodyTooLarge,          // the body, as sent or undone, is larger than the gateway takes
  BodyTimedOut,          // the body stopped coming before its end
  CascadeFailed,         // no local server answered, and the cloud step failed
  CascadeFailedNoCloud,  // no local server answered, and no cloud step is configured
};

// Writes the whole answer: status, headers and body. `servers` names the local servers tried, in
// the cascade's failures.
void refuse(httpserver::ResponseWriter& w, Family family, Refusal refusal,
            std::string_view servers = {});

// The gateway's own JSON error bodies: {"error":{"message":...}} with "type" and "code" when
// given.
std::string errorBody(std::string_view message, std::string_view type = {},
                      std::string_view code = {});

}  // namespace kest::server
