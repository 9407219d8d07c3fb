// The gateway's counts per loop thread, and their sum in Prometheus' text format.
#include "server/metrics.h"

#include <cstdio>
#include <utility>

namespace kest::server {

namespace {

// By Answerer.
std::string_view answererName(std::size_t answerer) {
  // The values below kKindCount are the detector's kinds, so the number indexes ServerKinds
  // directly; that list must stay in the order of detector::Kind.
  if (answerer < detector::kKindCount) return detector::ServerKinds()[answerer].provider;
  return answerer == static_cast<std::size_t>(Answerer::OpenRouter) ? kCloudProvider : "none";
}
// Indexed by status / 100 - 1, as Block::request computes it.
constexpr std::string_view kStatusClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// Starts at 1 because owner 0 marks a thread that has no block yet.
std::atomic<std::uint64_t> nextID{1};

// The block of the gateway this thread last counted for; one gateway runs per process, so the
// lookup misses only on a thread's first request.
struct LocalBlock {
  std::uint64_t owner = 0;
  Metrics::Block* block = nullptr;
};
thread_local LocalBlock current;

// Six significant digits without trailing zeros: 0.005 gives "0.005", 1 gives "1", 1234.5678 gives
// "1234.57".
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Writes the two header lines of a metric; call it once per name, before that name's samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `labels` comes ready formatted, pairs joined by commas; when it is empty the braces are left out
// too.
void sample(std::string& out, std::string_view name, std::string_view labels, std::int64_t value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

std::string label(std::string_view name, std::string_view value) {
  // The values are the gateway's own constants: no quote, backslash or line break to escape.
  return std::string(name) + "=\"" + std::string(value) + "\"";
}

}  // namespace

// Goes back from a provider name to its number, which answererName turns into the name again. The
// cast works because Answerer's own enumerators start right after the kinds; an unknown name
// counts as None.
Answerer answererOf(std::string_view provider) {
  if (provider == kCloudProvider) return Answerer::OpenRouter;
  auto kind = detector::KindOfProvider(provider);
  return kind ? static_cast<Answerer>(*kind) : Answerer::None;
}

// Takes a fresh id for each instance, so a thread's cached block is told apart even if a new
// Metrics lands at the address of a destroyed one.
Metrics::Metrics(std::vector<std::string_view> routes)
    : id_(nextID.fetch_add(1)), routes_(std::move(routes)) {}

Metrics::Block& Metrics::local() {
  // Ids are compared before the pointer is touched: after another Metrics has gone, `block` may
  // dangle, but its owner id never comes up again.
  if (current.owner == id_) return *current.block;
  std::lock_guard lock(mu_);
  // Blocks are held by pointer, so growing the list does not move them and the cached address
  // stays valid. They are not removed when a thread ends, which keeps its counts in the sums.
  blocks_.push_back(std::make_unique<Block>());
  current = {id_, blocks_.back().get()};
  return *current.block;
}

void Metrics::Block::request(std::size_t route, Answerer answerer, int status) {
  // 404 gives 3, the "4xx" class. 99 gives -1 and 600 gives 5, and both are dropped below, as is a
  // route index past the array. The answerer is not checked, so it must be below Count.
  const int statusClass = status / 100 - 1;
  if (route >= kMaxRoutes || statusClass < 0 || statusClass >= 5) return;
  requests[route][static_cast<std::size_t>(answerer)][statusClass].add(1);
}

void Metrics::Block::timeToFirstByte(Answerer answerer, std::chrono::steady_clock::duration after) {
  const double seconds = std::chrono::duration<double>(after).count();
  // Finds the first bound not below the time: 0.03 s passes 0.005, 0.01 and 0.025 and stops at
  // index 3 (0.05). A time equal to a bound stays in its bucket, as Prometheus' "le" demands;
  // above 30 s the index is 12, the extra last one.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  const auto a = static_cast<std::size_t>(answerer);
  firstByte[a][bucket].add(1);
  // Kept as whole microseconds because a Counter holds integers; firstByteSamples turns the sum
  // back into seconds.
  firstByteMicros[a].add(std::chrono::duration_cast<std::chrono::microseconds>(after).count());
}

namespace {

using Blocks = std::vector<std::unique_ptr<Metrics::Block>>;

// One counter summed over every thread's block.
template <class Pick>
std::int64_t sum(const Blocks& blocks, Pick pick) {
  // Loads are relaxed and threads go on counting meanwhile, so figures read one after another need
  // not belong to the same instant.
  std::int64_t total = 0;
  for (const auto& b : blocks) total += pick(*b).get();
  return total;
}

void requestSamples(std::string& out, const Blocks& blocks,
                    const std::vector<std::string_view>& routes) {
  family(out, "kest_requests_total", "counter",
         "Requests through the cascade routes by route, by who answered and by status class.");
  for (std::size_t r = 0; r < routes.size() && r < Metrics::kMaxRoutes; ++r) {
    for (std::size_t a = 0; a < Metrics::kAnswerers; ++a) {
      for (std::size_t s = 0; s < 5; ++s) {
        std::int64_t n =
            sum(blocks, [&](Metrics::Block& b) -> Counter& { return b.requests[r][a][s]; });
        // Combinations never counted are left out, which keeps the three nested loops from
        // printing a line for each one.
        if (n == 0) continue;
        sample(out, "kest_requests_total",
               label("route", routes[r]) + "," + label("provider", answererName(a)) + "," +
                   label("status", kStatusClasses[s]),
               n);
      }
    }
  }
}

void plainSamples(std::string& out, const Blocks& blocks) {
  using Block = Metrics::Block;
  struct Plain {
    std::string_view name, type, help;
    // A pointer to member, so one loop can pick a different counter of every block per row.
    Counter Block::*counter;
  };
  const Plain plain[] = {
      {"kest_cloud_fallbacks_total", "counter", "Requests sent on to the cloud.",
       &Block::fallbacks},
      {"kest_refusals_relayed_total", "counter",
       "Local refusals relayed because nothing else answered.", &Block::refusals},
      {"kest_cut_answers_total", "counter", "Answers cut off because the upstream broke off.",
       &Block::cut},
      {"kest_client_hangups_total", "counter", "Clients gone before their answer ended.",
       &Block::hangUps},
      {"kest_unauthorized_total", "counter", "Requests refused for want of the gateway's key.",
       &Block::unauthorized},
      {"kest_requests_in_flight", "gauge", "Requests through the cascade being served now.",
       &Block::inFlight},
  };
  for (const Plain& p : plain) {
    family(out, p.name, p.type, p.help);
    // Unlike the labelled metrics, these are printed at zero too. For the gauge only the sum
    // counts: a +1 in one block and a -1 in another cancel out.
    sample(out, p.name, "", sum(blocks, [&](Block& b) -> Counter& { return b.*p.counter; }));
  }
}

void byteSamples(std::string& out, const Blocks& blocks) {
  family(out, "kest_relayed_bytes_total", "counter", "Answer body bytes relayed, by provider.");
  // Stops before None, the last answerer, since an answer of the gateway's own has no provider to
  // list.
  for (std::size_t a = 0; a + 1 < Metrics::kAnswerers; ++a) {
    std::int64_t n = sum(blocks, [&](Metrics::Block& b) -> Counter& { return b.bytes[a]; });
    if (n > 0) sample(out, "kest_relayed_bytes_total", label("provider", answererName(a)), n);
  }
}

void firstByteSamples(std::string& out, const Blocks& blocks) {
  using Block = Metrics::Block;
  family(out, "kest_first_byte_seconds", "histogram",
         "Time from sending a request upstream to the head of the answer relayed, by provider.");
  for (std::size_t a = 0; a + 1 < Metrics::kAnswerers; ++a) {
    // Runs on across the buckets, because the stored counts are separate while Prometheus wants
    // them cumulative: 2 and 3 in the first two buckets print as 2, then 5, and "+Inf" prints the
    // total.
    std::int64_t count = 0;
    // Held back until the total is known, so a provider without answers prints nothing.
    std::string lines;
    const std::string provider = label("provider", answererName(a));
    for (std::size_t i = 0; i <= Metrics::kBuckets.size(); ++i) {
      count += sum(blocks, [&](Block& b) -> Counter& { return b.firstByte[a][i]; });
      const std::string le = i < Metrics::kBuckets.size() ? number(Metrics::kBuckets[i]) : "+Inf";
      sample(lines, "kest_first_byte_seconds_bucket", provider + "," + label("le", le), count);
    }
    if (count == 0) continue;
    out += lines;
    const double seconds =
        static_cast<double>(
            sum(blocks, [&](Block& b) -> Counter& { return b.firstByteMicros[a]; })) /
        1e6;
    // Appended by hand because sample() takes whole numbers only.
    out.append("kest_first_byte_seconds_sum{").append(provider).append("} ");
    out.append(number(seconds)).append("\n");
    // The same variable as the "+Inf" line, so the two agree even if threads count during the
    // scrape.
    sample(out, "kest_first_byte_seconds_count", provider, count);
  }
}

}  // namespace

std::string Metrics::Scrape() {
  // Held throughout so that local() cannot grow the list while it is walked; only a thread asking
  // for its first block waits.
  std::lock_guard lock(mu_);
  std::string out;
  requestSamples(out, blocks_, routes_);
  plainSamples(out, blocks_);
  byteSamples(out, blocks_);
  firstByteSamples(out, blocks_);
  return out;
}

}  // namespace kest::server
