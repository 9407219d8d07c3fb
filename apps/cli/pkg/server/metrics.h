// What the gateway counts for GET /metrics. Each loop thread counts in a block of its own, which
// only it writes, so the request path takes no lock and shares no cache line; a scrape sums the
// blocks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "detector/detector.h"

namespace kest::server {

// Who answered a request: a local server, by its detector::Kind; the cloud; or nobody (the
// gateway's own answer: a refusal of the request, the 502).
enum class Answerer : std::size_t { OpenRouter = detector::kKindCount, None, Count };
// The cloud's name where a local server's would stand: in headers, lines and counts.
inline constexpr std::string_view kCloudProvider = "openrouter";
Answerer answererOf(std::string_view provider);

// A count that one thread writes and any thread reads: a plain load and store, no locked
// instruction, since nobody else writes it.
class Counter {
 public:
  void add(std::int64_t n) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::int64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

class Metrics {
 public:
  static constexpr std::size_t kMaxRoutes = 8;
  static constexpr std::size_t kAnswerers = static_cast<std::size_t>(Answerer::Count);
  // Upper bounds of the time-to-first-byte buckets, in seconds: local answers in milliseconds,
  // a model loading or the cloud thinking in seconds.
  static constexpr std::array<double, 12> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10,  30};

  // One thread's counts, on cache lines of its own.
  struct alignas(64) Block {
    Counter requests[kMaxRoutes][kAnswerers][5];  // by route, answerer and status class 1xx..5xx
    Counter fallbacks;                            // cloud steps tried
    Counter refusals;                             // local refusals relayed
    Counter cut;                                  // answers cut because the upstream broke off
    Counter hangUps;                              // clients gone before their answer ended
    Counter unauthorized;                         // requests refused for want of the key
    Counter inFlight;                             // cascade requests being served
    Counter bytes[kAnswerers];                    // body bytes relayed
    Counter firstByte[kAnswerers][kBuckets.size() + 1];  // not cumulative; the last: above all
    Counter firstByteMicros[kAnswerers];

    void request(std::size_t route, Answerer answerer, int status);
    void timeToFirstByte(Answerer answerer, std::chrono::steady_clock::duration after);
  };

  // `routes`: the label of each cascade route, by its index (at most kMaxRoutes).
  explicit Metrics(std::vector<std::string_view> routes);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The calling thread's block, made at its first use.
  Block& local();

  // Prometheus' text format (version 0.0.4) of every block summed.
  std::string Scrape();

 private:
  const std::uint64_t id_;  // tells this gateway's blocks from those of an earlier one
  const std::vector<std::string_view> routes_;
  std::mutex mu_;  // guards the list of blocks, never a count
  std::vector<std::unique_ptr<Block>> blocks_;
};

}  // namespace kest::server
