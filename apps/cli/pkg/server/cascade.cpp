// The cascade: the plan of a request, each step's body and request, the first answer announced
// and relayed, the first local refusal kept while the next steps are tried, and the failure.
// clang-format off
#include "server/gateway.h"  // first: it brings <utility> before Asio's awaitable.hpp
// clang-format on

#include "server/cascade.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "aliases/aliases.h"
#include "json/json.h"
#include "server/admission.h"
#include "server/refusal.h"
#include "server/relay.h"
#include "text/text.h"

namespace kest::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kJSONType = "application/json";
constexpr std::string_view kEventStreamType = "text/event-stream; charset=utf-8";

// A longer refusal is no error message of a local server; the client gets the cascade error.
constexpr std::size_t kMaxKeptRefusal = 1 << 20;

// Requests of this gateway at a server, counted while a step there runs.
class InFlight {
 public:
  explicit InFlight(std::atomic<int>& count) : count_(count) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  ~InFlight() { count_.fetch_sub(1, std::memory_order_relaxed); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int>& count_;
};

// A local answer other than 200, with what the client needs to see it as the server sent it.
struct LocalRefusal {
  const Upstream* from;
  int status;
  std::string contentType;
  std::string body;
};

// What a request came to, counted when it ends, whichever way it took: its route, who answered
// and the status written; and whether its client hung up. The loop thread's counts: a
// connection never leaves its thread.
class Tally {
 public:
  Tally(Metrics& metrics, std::size_t route, const httpserver::ResponseWriter& w,
        const httpserver::Request& r)
      : counts(metrics.local()), route_(route), w_(w), r_(r) {
    counts.inFlight.add(1);
  }
  ~Tally() {
    counts.inFlight.add(-1);
    counts.request(route_, answerer_, w_.status());
    if (hungUp()) counts.hangUps.add(1);
  }
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  // `step` answered, its head `after` its request was sent.
  void answered(const Upstream& step, Clock::duration after) {
    answerer_ = answererOf(step.provider);
    counts.timeToFirstByte(answerer_, after);
  }
  void relayed(const Relayed& relayed) {
    counts.bytes[static_cast<std::size_t>(answerer_)].add(relayed.bytes);
    if (relayed.end == Relayed::End::Broken && !hungUp()) counts.cut.add(1);
  }
  void refused(const LocalRefusal& refusal) {
    answerer_ = answererOf(refusal.from->provider);
    counts.refusals.add(1);
    counts.bytes[static_cast<std::size_t>(answerer_)].add(
        static_cast<std::int64_t>(refusal.body.size()));
  }

  Metrics::Block& counts;

 private:
  bool hungUp() const { return r_.hangUp && r_.hangUp->fired(); }

  std::size_t route_;
  const httpserver::ResponseWriter& w_;
  const httpserver::Request& r_;
  Answerer answerer_ = Answerer::None;
};

// The body a step sends: a local server gets the client's as rewritten, with `localModel` in
// "model" when the request named a provider rather than a model; the cloud gets the alias mapped
// to its model. A top-level null has no object to carry the model, so the cloud gets an object
// holding only the model: OpenRouter needs one to route the request at all.
std::string bodyFor(const Upstream& step, Call& call, std::string_view localModel) {
  if (step.cloud) {
    if (!call.body.isObject()) call.body = json::Object{};
    json::Set(std::get<json::Object>(call.body.data), "model",
              std::string(aliases::CloudModelFor(call.model)));
  } else if (!localModel.empty() && call.body.isObject()) {
    json::Set(std::get<json::Object>(call.body.data), "model", std::string(localModel));
  }
  return json::Write(call.body);
}

// The request a step sends: the client's query string after the step's URL, the step's own
// headers, and on an Anthropic route the client's version and beta headers as they came. The
// client's own key (Authorization, x-api-key) never goes upstream.
httpclient::Request requestTo(const Upstream& step, const CascadeRoute& route,
                              const httpserver::Request& r, std::string_view body) {
  httpclient::Request request;
  request.method = "POST";
  request.url = step.url;
  request.direct = step.direct;
  if (!r.query.empty()) {
    request.url += '?';
    request.url += r.query;
    request.direct = httpclient::PrepareDirect(request.url);
  }
  request.headers = step.headers;
  if (route.family == Family::Anthropic) {
    for (const auto& [name, value] : r.headers) {
      if (text::EqualFold(name, "anthropic-version") || text::EqualFold(name, "anthropic-beta")) {
        request.headers.emplace_back(name, value);
      }
    }
  }
  request.body = body;
  // A local model may take long to answer, and the cloud may think for minutes: only the
  // connection phase is limited. The client hanging up ends the wait the moment it happens.
  request.connectTimeout = step.connectTimeout;
  return request;
}

bool accepted(const Upstream& step, const Result<std::unique_ptr<httpclient::AsyncResponse>>& a) {
  if (!a) return false;
  long status = (*a)->status();
  return step.cloud ? status < 500 : status == 200;
}

void setContentHeaders(httpserver::ResponseWriter& w, bool stream, bool keepAlive) {
  if (!stream) {
    w.SetHeader("Content-Type", kJSONType);
    return;
  }
  w.SetHeader("Content-Type", kEventStreamType);
  w.SetHeader("Cache-Control", "no-cache");
  // A reverse proxy in front (nginx) would otherwise gather the events into its buffers.
  w.SetHeader("X-Accel-Buffering", "no");
  if (keepAlive) w.SetHeader("Connection", "keep-alive");
}

void setLocalHeaders(httpserver::ResponseWriter& w, const Upstream& step, const Call& call) {
  w.SetHeader("X-KestrelHub-Tier", "local-0-rub");
  w.SetHeader("X-KestrelHub-Provider", step.provider);
  w.SetHeader("X-KestrelHub-Model", call.model);
}

// The console line and the headers of the answer that a step relays. The ROUTE line's time
// runs from the moment the local request started to the head of its answer.
void announce(const Gateway& g, httpserver::ResponseWriter& w, const Upstream& step,
              const Call& call, long status, Clock::time_point start) {
  if (step.cloud) {
    w.SetHeader("X-KestrelHub-Tier", "cloud-fallback");
    w.SetHeader("X-KestrelHub-Provider", step.provider);
    setContentHeaders(w, call.stream, false);
    w.WriteHeader(static_cast<int>(status));
    return;
  }
  std::string line;
  line.reserve(64 + step.provider.size() + call.model.size());  // one allocation, not three
  line.append("[ROUTE 0₽] local/")
      .append(step.provider)
      .append(" -> ")
      .append(call.model)
      .append(" (");
  line.append(formatElapsed(roundElapsed(Clock::now() - start))).append(")\n");
  g.options.Console(line);
  setLocalHeaders(w, step, call);
  setContentHeaders(w, call.stream, true);
}

// The cloud step after the local ones, announced; none when no key is set.
const Upstream* cloudStep(const Gateway& g, const CascadeRoute& route, const Call& call,
                          Tally& tally) {
  if (!route.cloud) return nullptr;
  g.options.Console("[FALLBACK ☁️] Routing " + call.model + " to Cloud OpenRouter...\n");
  tally.counts.fallbacks.add(1);
  return &*route.cloud;
}

// Reads a local refusal whole, while the next steps are tried: when no other answer comes, it
// is the true reason (a bad field, a prompt over the context, a wrong key, a model loading).
httpserver::Task<std::optional<LocalRefusal>> keepRefusal(const Upstream& step,
                                                          httpclient::AsyncResponse& answer) {
  auto body = co_await answer.ReadAll(kMaxKeptRefusal);
  if (!body) co_return std::nullopt;
  co_return LocalRefusal{&step, static_cast<int>(answer.status()), answer.contentType(),
                         std::move(*body)};
}

// How the cascade error names the local servers that were tried: the default path as configured.
std::string shownServers(const Plan& plan) {
  if (plan.servers == &plan.table->llama) return plan.table->llamaShown;
  std::string shown;
  for (std::size_t i : *plan.servers) {
    if (!shown.empty()) shown += ", ";
    shown += plan.table->servers[i].base;
  }
  return shown;
}

httpserver::Task<> answerFailure(httpserver::ResponseWriter& w, const CascadeRoute& route,
                                 const Plan& plan, const Call& call,
                                 const std::optional<LocalRefusal>& refusal) {
  if (!refusal) {
    refuse(w, route.family, route.cloud ? Refusal::CascadeFailed : Refusal::CascadeFailedNoCloud,
           shownServers(plan));
    co_return;
  }
  setLocalHeaders(w, *refusal->from, call);
  if (!refusal->contentType.empty()) w.SetHeader("Content-Type", refusal->contentType);
  w.WriteHeader(refusal->status);
  w.Write(refusal->body);
  co_await w.Flush();
}

// The place of the k-th server to try when the one at `first` goes first and the others follow
// in order.
std::size_t nthToTry(std::size_t k, std::size_t first) {
  if (k == 0) return first;
  return k - 1 < first ? k - 1 : k;
}

}  // namespace

httpserver::Task<> serveCascade(const Gateway& g, const CascadeRoute& route,
                                httpserver::ResponseWriter& w, httpserver::Request& r) {
  Tally tally(*g.metrics, route.index, w, r);
  if (!admitted(w, route.family, r)) co_return;
  if (!r.readBody) {
    refuse(w, route.family, Refusal::UnreadableBody);
    co_return;
  }
  auto call = parseCall(w, route.family, co_await r.readBody());
  if (!call) co_return;
  Plan plan = knownPlan(*g.routes, call->model);
  if (!plan.servers && worthRediscovery(call->model)) {
    plan = co_await rediscoveredPlan(g.later, call->model);
  }
  if (!plan.servers) plan = defaultPlan(*g.routes);

  // The least busy server first, then the others in their order, then the cloud.
  const std::vector<std::size_t>& servers = *plan.servers;
  const std::size_t first = leastBusy(servers.size(), [&](std::size_t i) {
    return plan.table->servers[servers[i]].inFlight->load(std::memory_order_relaxed);
  });
  std::optional<LocalRefusal> refusal;
  for (std::size_t k = 0; k <= servers.size(); ++k) {
    const LocalServer* server =
        k < servers.size() ? &plan.table->servers[servers[nthToTry(k, first)]] : nullptr;
    const Upstream* step =
        server ? &server->upstreams[route.index] : cloudStep(g, route, *call, tally);
    if (!step) break;
    std::optional<InFlight> counted;
    if (server) counted.emplace(*server->inFlight);
    // Handed to the transfer without a copy: it lives until the answer is gone.
    const std::string body =
        bodyFor(*step, *call, server && plan.namesProvider ? server->firstModel : "");
    const httpclient::Request request = requestTo(*step, route, r, body);
    const auto start = Clock::now();
    auto answer = co_await httpclient::SendAsync(request, r.hangUp);
    if (accepted(*step, answer)) {
      tally.answered(*step, Clock::now() - start);
      announce(g, w, *step, *call, (*answer)->status(), start);
      tally.relayed(co_await copyStreaming(w, **answer));
      co_return;
    }
    if (answer && server && !refusal) refusal = co_await keepRefusal(*step, **answer);
  }
  if (refusal) tally.refused(*refusal);
  co_await answerFailure(w, route, plan, *call, refusal);
}

std::chrono::milliseconds roundElapsed(std::chrono::nanoseconds elapsed) {
  auto ns = elapsed.count();
  auto ms = ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
  return std::chrono::milliseconds(ms);
}

std::string formatElapsed(std::chrono::milliseconds elapsed) {
  long long ms = elapsed.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  if (ms < 1000) return out + std::to_string(ms) + "ms";

  long long hours = ms / 3'600'000;
  long long minutes = ms / 60'000 % 60;
  long long seconds = ms / 1000 % 60;
  long long fraction = ms % 1000;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (fraction > 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03lld", fraction);
    std::string_view f = digits;
    while (f.ends_with('0')) f.remove_suffix(1);
    out += f;
  }
  return out + "s";
}

}  // namespace kest::server
