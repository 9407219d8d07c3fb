// The relay of an upstream body to the client, piece by piece as it arrives.
#include <array>
#include <string_view>

#include "server/gateway.h"

namespace kest::server {

namespace {
constexpr std::size_t kRelayBufferSize = 4096;
}  // namespace

void copyStreaming(httpserver::ResponseWriter& w, httpclient::Response& body) {
  // One buffer for the whole relay, so a relay never holds more than one piece.
  std::array<char, kRelayBufferSize> buffer;
  for (;;) {
    auto n = body.Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      // The upstream was cut off (or the client is gone, which makes this a no-op): the client
      // must see an incomplete answer, never a truncated one that looks whole.
      w.Abort();
      return;
    }
    if (*n == 0) return;
    // A failed write means the client is gone; the upstream read fails soon after, because the
    // upstream request is bound to the client's socket, so there is nothing to do here.
    w.Write(std::string_view(buffer.data(), *n));
    // Every piece leaves at once: server-sent events must reach the client as they come.
    w.Flush();
  }
}

}  // namespace kest::server
