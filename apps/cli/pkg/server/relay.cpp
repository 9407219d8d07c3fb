// The relay of an upstream body to the client, piece by piece as it arrives.
#include "server/relay.h"

#include <array>
#include <string_view>

namespace kest::server {

namespace {

constexpr std::size_t kRelayBufferSize = 4096;

}  // namespace

httpserver::Task<Relayed> copyStreaming(httpserver::ResponseWriter& w,
                                        httpclient::AsyncResponse& body) {
  Relayed relayed;
  // One buffer for the whole relay, so a relay never holds more than one piece. It lives in the
  // coroutine's frame, which is allocated anyway.
  std::array<char, kRelayBufferSize> buffer;
  bool held = false;  // pieces written and cut, not sent yet
  for (;;) {
    auto n = co_await body.Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      // The upstream was cut off (or the client is gone, which makes this a no-op): the client
      // must see an incomplete answer, never a truncated one that looks whole.
      co_await w.Abort();
      relayed.end = Relayed::End::Broken;
      co_return relayed;
    }
    if (*n == 0) {
      if (held) co_await w.End();
      co_return relayed;
    }
    // A client that is gone takes nothing more; the caller drops the upstream transfer.
    if (!w.Write(std::string_view(buffer.data(), *n))) {
      relayed.end = Relayed::End::ClientGone;
      co_return relayed;
    }
    relayed.bytes += static_cast<std::int64_t>(*n);
    // Every piece leaves at once: server-sent events must reach the client as they come. The
    // last one takes the end of the body along, which saves the client a packet and a wake-up.
    if (body.finished()) {
      co_await w.End();
      co_return relayed;
    }
    // A piece that is already at hand joins this one in the same write, as a chunk of its own.
    held = body.ready();
    if (held) {
      w.Cut();
      continue;
    }
    co_await w.Flush();
  }
}

}  // namespace kest::server
