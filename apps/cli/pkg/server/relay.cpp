// The relay of an upstream body to the client, piece by piece as it arrives.
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "server/gateway.h"

namespace kest::server {

namespace {

constexpr std::size_t kRelayBufferSize = 4096;
// Buffers a thread keeps for its next relays: as many as relays ran at once on it, up to this.
constexpr std::size_t kKeptBuffers = 64;

using RelayBuffer = std::array<char, kRelayBufferSize>;

// A relay's buffer, taken from those its thread kept and given back when the relay ends: one
// allocation of this size per request was a good part of the allocator's time.
class Borrowed {
 public:
  Borrowed() {
    auto& kept = keptBuffers();
    if (kept.empty()) {
      buffer_ = std::make_unique<RelayBuffer>();
    } else {
      buffer_ = std::move(kept.back());
      kept.pop_back();
    }
  }
  ~Borrowed() {
    auto& kept = keptBuffers();
    if (kept.size() < kKeptBuffers) kept.push_back(std::move(buffer_));
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  RelayBuffer& operator*() { return *buffer_; }

 private:
  static std::vector<std::unique_ptr<RelayBuffer>>& keptBuffers() {
    thread_local std::vector<std::unique_ptr<RelayBuffer>> kept;
    return kept;
  }
  std::unique_ptr<RelayBuffer> buffer_;
};

}  // namespace

httpserver::Task<> copyStreaming(httpserver::ResponseWriter& w, httpclient::AsyncResponse& body) {
  // One buffer for the whole relay, so a relay never holds more than one piece.
  Borrowed borrowed;
  RelayBuffer& buffer = *borrowed;
  bool held = false;  // pieces written and cut, not sent yet
  for (;;) {
    auto n = co_await body.Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      // The upstream was cut off (or the client is gone, which makes this a no-op): the client
      // must see an incomplete answer, never a truncated one that looks whole.
      co_await w.Abort();
      co_return;
    }
    if (*n == 0) {
      if (held) co_await w.End();
      co_return;
    }
    // A client that is gone takes nothing more; the caller drops the upstream transfer.
    if (!w.Write(std::string_view(buffer.data(), *n))) co_return;
    // Every piece leaves at once: server-sent events must reach the client as they come. The
    // last one takes the end of the body along, which saves the client a packet and a wake-up.
    if (body.finished()) {
      co_await w.End();
      co_return;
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
