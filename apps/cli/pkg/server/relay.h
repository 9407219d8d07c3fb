// 5. The relay of an upstream body to the client, piece by piece as it arrives.
#pragma once

#include <cstdint>

#include "httpclient/httpclient.h"
#include "httpserver/httpserver.h"

namespace kest::server {

// How a relay ended, and the body bytes it passed on.
struct Relayed {
  enum class End { Whole, Broken, ClientGone };
  End end = End::Whole;  // Broken: the upstream broke off, or the transfer was cancelled
  std::int64_t bytes = 0;
};

// Relays an upstream body in pieces of at most 4096 bytes, one write and one flush each: pieces
// already at hand go out together (each its own chunk), and the last piece of a body known to be
// complete ends the answer in the same write. The next piece is read only once the client took
// the last one. A body that ends in an error (cut off, reset) aborts the client's answer instead
// of ending it; a client that is gone ends the relay.
httpserver::Task<Relayed> copyStreaming(httpserver::ResponseWriter& w,
                                        httpclient::AsyncResponse& body);

}  // namespace kest::server
