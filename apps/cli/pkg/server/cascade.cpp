// The cascade that a POST route's requests go through: read and rewrite the body, try each
// upstream step in turn, relay the first answer, keep the first local refusal, answer the
// failure.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"
#include "json/json.h"
#include "server/gateway.h"
#include "text/text.h"

namespace kest::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kJSONType = "application/json";
constexpr std::string_view kEventStreamType = "text/event-stream; charset=utf-8";

// A longer refusal is no error message of a local server; the client gets the cascade error.
constexpr std::size_t kMaxKeptRefusal = 1 << 20;
// How long a request for a model no server had waits for a detection to find it: a client that
// always names an unknown model is never held up for long.
constexpr std::chrono::milliseconds kRediscoveryPatience{500};

// Where a request goes: the local servers of one table, tried before the cloud.
struct Plan {
  const RoutingTable* table;
  const std::vector<std::size_t>* servers;
  bool namesProvider = false;  // "local/<provider>": each server gets its own first model named
  std::shared_ptr<const RoutingTable> keep = {};  // a table of a later detection, held in use
};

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

// What a request came to, counted when it ends, whichever way it took: its route, who answered
// and the status written; and whether its client hung up.
class Tally {
 public:
  Tally(Metrics::Block& counts, std::size_t route, const httpserver::ResponseWriter& w,
        const httpserver::Request& r)
      : counts_(counts), route_(route), w_(w), r_(r) {
    counts_.inFlight.add(1);
  }
  ~Tally() {
    counts_.inFlight.add(-1);
    counts_.request(route_, answerer, w_.status());
    if (r_.hangUp && r_.hangUp->fired()) counts_.hangUps.add(1);
  }
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  Answerer answerer = Answerer::None;

 private:
  Metrics::Block& counts_;
  std::size_t route_;
  const httpserver::ResponseWriter& w_;
  const httpserver::Request& r_;
};

// One request on its way through the cascade.
struct Call {
  json::Value body;  // parsed, with the gateway's own member taken out
  std::string model;
  bool stream = false;
};

// A local answer other than 200, with what the client needs to see it as the server sent it.
struct Refusal {
  const Upstream* from;
  int status;
  std::string contentType;
  std::string body;
};

// The gateway's own refusal of a request, in the shape that the route's clients read: OpenAI's
// as plain text (as chat has always answered), or Anthropic's as JSON with its error type.
void refuse(httpserver::ResponseWriter& w, const CascadeRoute& route, int status,
            std::string_view message, std::string_view anthropicType) {
  if (!route.anthropic) {
    httpserver::PlainError(w, errorBody(message), status);
    return;
  }
  w.SetHeader("Content-Type", kJSONType);
  w.WriteHeader(status);
  w.Write(anthropicErrorBody(anthropicType, message));
}

// What is checked before the body is read: a refused page must not cost an upstream request.
bool admitted(httpserver::ResponseWriter& w, const CascadeRoute& route,
              const httpserver::Request& r) {
  if (r.method != "POST") {
    refuse(w, route, 405, "Method not allowed", "invalid_request_error");
    return false;
  }
  if (!originAllowed(r.header("Origin"))) {
    refuse(w, route, 403, "Origin not allowed", "permission_error");
    return false;
  }
  return true;
}

std::optional<Call> parseCall(httpserver::ResponseWriter& w, const CascadeRoute& route,
                              const Result<std::string_view>& raw) {
  if (!raw) {
    refuse(w, route, 400, "Failed to read request body", "invalid_request_error");
    return std::nullopt;
  }
  auto parsed = json::ParseBody(*raw);
  if (!parsed) {
    refuse(w, route, 400, "Invalid JSON body", "invalid_request_error");
    return std::nullopt;
  }
  Call call;
  call.body = std::move(*parsed);
  call.model = modelOf(call.body);
  const json::Value& stream = call.body["stream"];
  call.stream = stream.isBool() && stream.asBool();
  if (call.body.isObject()) json::Erase(std::get<json::Object>(call.body.data), "kest");
  return call;
}

// The body a step sends: a local server gets the client's as rewritten, with `localModel` in
// "model" when the request named a provider rather than a model; the cloud gets the alias mapped
// to its model. A top-level null has no object to carry the model, so the cloud gets an object
// holding only the model: OpenRouter needs one to route the request at all.
std::string bodyFor(const Upstream& step, Call& call, std::string_view localModel) {
  if (step.cloud) {
    if (!call.body.isObject()) call.body = json::Object{};
    json::Set(std::get<json::Object>(call.body.data), "model", cloudModelFor(call.model));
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
  if (route.anthropic) {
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

// Reads a local refusal whole, while the next steps are tried: when no other answer comes, it
// is the true reason (a bad field, a prompt over the context, a wrong key, a model loading).
httpserver::Task<std::optional<Refusal>> keepRefusal(const Upstream& step,
                                                     httpclient::AsyncResponse& answer) {
  auto body = co_await answer.ReadAll(kMaxKeptRefusal);
  if (!body) co_return std::nullopt;
  co_return Refusal{&step, static_cast<int>(answer.status()), answer.contentType(),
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
                                 const std::optional<Refusal>& refusal) {
  if (refusal) {
    setLocalHeaders(w, *refusal->from, call);
    if (!refusal->contentType.empty()) w.SetHeader("Content-Type", refusal->contentType);
    w.WriteHeader(refusal->status);
    w.Write(refusal->body);
    co_await w.Flush();
    co_return;
  }
  std::string message = "Local model unreachable at " + shownServers(plan) +
                        (route.cloud ? " and cloud fallback failed. Run 'kest scan'."
                                     : " and cloud fallback not configured. Run 'kest scan'.");
  w.SetHeader("Content-Type", kJSONType);
  w.WriteHeader(502);
  w.Write(route.anthropic
              ? anthropicErrorBody("api_error", message)
              : errorBody(message, "kestrelhub_cascade_error", "local_upstream_unavailable"));
}

// The place of the k-th server to try when the one at `first` goes first and the others follow
// in order.
std::size_t nthToTry(std::size_t k, std::size_t first) {
  if (k == 0) return first;
  return k - 1 < first ? k - 1 : k;
}

// The servers of a model, or of a provider entry, known to `table`; no servers when it knows
// neither.
Plan knownPlan(const RoutingTable& table, std::string_view model) {
  if (auto it = table.byModel.find(model); it != table.byModel.end()) {
    return Plan{&table, &it->second};
  }
  if (auto it = table.byProvider.find(model); it != table.byProvider.end()) {
    return Plan{&table, &it->second, true};
  }
  return Plan{&table, nullptr};
}

// A model that appeared after start-up, in the table of a later detection.
Plan rediscoveredPlan(std::shared_ptr<const RoutingTable> later, std::string_view model) {
  auto it = later->byModel.find(model);
  if (it == later->byModel.end()) return Plan{later.get(), nullptr};
  return Plan{later.get(), &it->second, false, std::move(later)};
}

}  // namespace

httpserver::Task<> serveCascade(const Gateway& g, const CascadeRoute& route,
                                httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The loop thread's counts: a connection never leaves its thread.
  Metrics::Block& counts = g.metrics->local();
  Tally tally(counts, route.index, w, r);
  if (!admitted(w, route, r)) co_return;
  if (!r.readBody) {
    refuse(w, route, 400, "Failed to read request body", "invalid_request_error");
    co_return;
  }
  auto call = parseCall(w, route, co_await r.readBody());
  if (!call) co_return;
  Plan plan = knownPlan(*g.routes, call->model);
  if (!plan.servers && worthRediscovery(call->model)) {
    plan =
        rediscoveredPlan(co_await Rediscovery::Refresh(g.later, kRediscoveryPatience), call->model);
  }
  if (!plan.servers) plan = Plan{g.routes.get(), &g.routes->llama};

  // The least busy server first, then the others in their order, then the cloud.
  const std::vector<std::size_t>& servers = *plan.servers;
  const std::size_t first = leastBusy(servers.size(), [&](std::size_t i) {
    return plan.table->servers[servers[i]].inFlight->load(std::memory_order_relaxed);
  });
  std::optional<Refusal> refusal;
  for (std::size_t k = 0; k <= servers.size(); ++k) {
    const LocalServer* server = nullptr;
    if (k < servers.size()) {
      server = &plan.table->servers[servers[nthToTry(k, first)]];
    }
    const Upstream* step = server ? &server->upstreams[route.index] : nullptr;
    if (!step) {
      if (!route.cloud) break;
      step = &*route.cloud;
      g.options.Console("[FALLBACK ☁️] Routing " + call->model + " to Cloud OpenRouter...\n");
      counts.fallbacks.add(1);
    }
    std::optional<InFlight> counted;
    if (server) counted.emplace(*server->inFlight);
    // Handed to the transfer without a copy: it lives until the answer is gone.
    const std::string body =
        bodyFor(*step, *call, server && plan.namesProvider ? server->firstModel : "");
    const httpclient::Request request = requestTo(*step, route, r, body);
    const auto start = Clock::now();
    auto answer = co_await httpclient::SendAsync(request, r.hangUp);
    if (accepted(*step, answer)) {
      tally.answerer = answererOf(step->provider);
      counts.timeToFirstByte(tally.answerer, Clock::now() - start);
      announce(g, w, *step, *call, (*answer)->status(), start);
      const Relayed relayed = co_await copyStreaming(w, **answer);
      counts.bytes[static_cast<std::size_t>(tally.answerer)].add(relayed.bytes);
      const bool hungUp = r.hangUp && r.hangUp->fired();
      if (relayed.end == Relayed::End::Broken && !hungUp) counts.cut.add(1);
      co_return;
    }
    if (answer && server && !refusal) refusal = co_await keepRefusal(*step, **answer);
  }
  if (refusal) {
    tally.answerer = answererOf(refusal->from->provider);
    counts.refusals.add(1);
    counts.bytes[static_cast<std::size_t>(tally.answerer)].add(
        static_cast<std::int64_t>(refusal->body.size()));
  }
  co_await answerFailure(w, route, plan, *call, refusal);
}

}  // namespace kest::server
