// The cascade: the plan of a request, each step's body and request, the first answer announced
// and relayed, the first local refusal kept while the next steps are tried, a second look for
// servers when none answered, and the failure.
// clang-format off
#include "server/gateway.h"  // first: it brings <utility> before Asio's awaitable.hpp
// clang-format on

#include "server/cascade.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "aliases/aliases.h"
#include "json/json.h"
#include "server/admission.h"
#include "server/refusal.h"
#include "server/relay.h"
#include "text/text.h"

// GCC 12 inlines Asio's coroutine frame allocator into a coroutine's ramp, sees the frame freed by
// the frame's own operator delete after a global operator new, and warns of a mismatch that is
// none: both ends are Asio's recycling allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kest::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kJSONType = "application/json";
constexpr std::string_view kEventStreamType = "text/event-stream; charset=utf-8";

// A longer refusal is no error message of a local server; the client gets the cascade error.
constexpr std::size_t kMaxKeptRefusal = 1 << 20;
// A longer answer to a count of tokens is no count.
constexpr std::size_t kMaxCount = 64 << 10;
// A member of a body passed on is sent from where it was written from this length on; below it,
// a copy costs less than a part of its own.
constexpr std::size_t kPartAlone = 4 << 10;
// Text bytes a token, about, in the languages and code that assistants send.
constexpr std::int64_t kBytesPerToken = 4;
// Who answers a count of tokens that no upstream gave.
constexpr std::string_view kOwnProvider = "kestrelhub";

// Requests of this gateway at a server, counted while a step there runs.
class InFlight {
 public:
  explicit InFlight(InFlightCount& count) : count_(count) { count_.add(1); }
  ~InFlight() { count_.add(-1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  InFlightCount& count_;
};

// A local answer other than 200, with what the client needs to see it as the server sent it.
struct LocalRefusal {
  const Upstream* from;
  int status;
  std::string contentType;
  std::string body;
};

bool hungUp(const httpserver::Request& r) { return r.hangUp && r.hangUp->fired(); }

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
  bool hungUp() const { return server::hungUp(r_); }

  std::size_t route_;
  const httpserver::ResponseWriter& w_;
  const httpserver::Request& r_;
  Answerer answerer_ = Answerer::None;
};

// The body a step sends: a local server gets the client's as rewritten, with `localModel` in
// "model" when the request named a provider rather than a model; the cloud gets the alias mapped
// to its model. A top-level null has no object to carry the model, so the cloud gets an object
// holding only the model: OpenRouter needs one to route the request at all. A long member that
// the gateway passes on as written goes as a part of its own, pointing into the call, and the
// rest is written into `between`: the body is not copied whole once more for each step.
Parts bodyFor(const Upstream& step, Call& call, std::string_view localModel, std::string& between) {
  if (step.cloud) {
    if (!call.body.isObject()) call.body = json::Object{};
    json::Set(std::get<json::Object>(call.body.data), "model",
              std::string(aliases::CloudModelFor(call.model)));
  } else if (!localModel.empty() && call.body.isObject()) {
    json::Set(std::get<json::Object>(call.body.data), "model", std::string(localModel));
  }
  return json::WriteParts(between, call.body, kPartAlone);
}

// The request a step sends: the client's query string after the step's URL where the route
// forwards it, the step's own headers, and on an Anthropic route the client's version and beta
// headers as they came. The client's own key (Authorization, x-api-key) never goes upstream.
httpclient::Request requestTo(const Upstream& step, const CascadeRoute& route,
                              const httpserver::Request& r, const Parts& body) {
  httpclient::Request request;
  request.method = "POST";
  request.url = step.url;
  request.direct = step.direct;
  if (!r.query.empty() && route.query == Query::Forwarded) {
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
  line.append("[ROUTE 0₽] local/").append(step.provider).append(" -> ");
  // The model is the client's text: none of its control characters may reach the terminal.
  text::AppendWithoutControls(line, call.model);
  line.append(" (").append(formatElapsed(roundElapsed(Clock::now() - start))).append(")\n");
  g.options.Console(line);
  setLocalHeaders(w, step, call);
  setContentHeaders(w, call.stream, true);
}

// The cloud step after the local ones, announced; none when no key is set.
const Upstream* cloudStep(const Gateway& g, const CascadeRoute& route, const Call& call,
                          Tally& tally) {
  if (!route.cloud) return nullptr;
  std::string line = "[FALLBACK ☁️] Routing ";
  text::AppendWithoutControls(line, call.model);
  line.append(" to Cloud OpenRouter...\n");
  g.options.Console(line);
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

// Where a request goes by the name it sent: a mapped name as its target, "model" set to the
// target there; any other name as it came, the body as it came.
struct Target {
  std::string_view name;
  std::string_view model;
};

Target targetOf(const Gateway& g, std::string_view model) {
  if (auto it = g.models.find(model); it != g.models.end()) return {it->second, it->second};
  return {model, {}};
}

// The local steps of a request, from the table this loop holds; a target of "cloud" has none.
Plan planOf(const Gateway& g, Target target, const boost::asio::any_io_executor& loop) {
  auto table = LiveTable::Current(g.live, loop);
  if (target.name == kCloudTarget) return Plan{std::move(table)};
  return planFor(std::move(table), target.name, target.model);
}

// What the local steps of a request met so far.
struct Attempts {
  std::optional<LocalRefusal> refusal;  // the first
  bool answered = false;                // a local server gave an answer, a refusal or not
  bool uncounted = false;               // an upstream said it has no count of tokens
  // The servers tried, by kind and base: a later table has servers of its own.
  boost::container::small_vector<std::pair<detector::Kind, std::string_view>, 4> tried;

  // Whether `server` is yet to be tried, and from now on tried.
  bool firstTry(const LocalServer& server) {
    const std::pair<detector::Kind, std::string_view> id{server.kind, server.base};
    if (std::find(tried.begin(), tried.end(), id) != tried.end()) return false;
    tried.push_back(id);
    return true;
  }
};

// Whether an answer says that its server has no such route: what a server without a count of
// tokens of its own answers.
bool noSuchRoute(long status) { return status == 404 || status == 405 || status == 501; }

// The body of a 200 that holds a count of tokens, read whole; none for any other answer.
httpserver::Task<std::optional<std::string>> countIn(httpclient::AsyncResponse& answer) {
  if (answer.status() != 200) co_return std::nullopt;
  auto body = co_await answer.ReadAll(kMaxCount);
  if (!body) co_return std::nullopt;
  auto parsed = json::ParseValue(*body);
  if (!parsed) co_return std::nullopt;
  const auto& count = (*parsed)["input_tokens"].data;
  if (!std::holds_alternative<std::int64_t>(count) &&
      !std::holds_alternative<json::Digits>(count)) {
    co_return std::nullopt;
  }
  co_return std::move(*body);
}

// The bytes of every string of a request, keys aside. The tree is walked without recursion, as
// deep as it is; a part kept in its written form is read for it (the route is rare, and the tree
// of that text is the one the body gave).
std::int64_t stringBytes(const json::Value& body) {
  std::int64_t bytes = 0;
  std::vector<const json::Value*> pending = {&body};
  while (!pending.empty()) {
    const json::Value& v = *pending.back();
    pending.pop_back();
    if (v.isString()) bytes += static_cast<std::int64_t>(v.asString().size());
    for (const json::Value& element : v.asArray()) pending.push_back(&element);
    for (const auto& [key, member] : v.asObject()) pending.push_back(&member);
    if (const auto* written = std::get_if<json::Written>(&v.data)) {
      if (auto tree = json::ParseValue(written->text)) bytes += stringBytes(*tree);
    }
  }
  return bytes;
}

// A count of tokens where no upstream has one: a token for each four bytes of text begun.
std::int64_t estimatedTokens(const json::Value& body) {
  return (stringBytes(body) + kBytesPerToken - 1) / kBytesPerToken;
}

// The gateway's own count, in the shape of Anthropic's.
httpserver::Task<> answerEstimate(httpserver::ResponseWriter& w, const Call& call) {
  w.SetHeader("X-KestrelHub-Provider", kOwnProvider);
  w.SetHeader("X-KestrelHub-Model", call.model);
  w.SetHeader("Content-Type", kJSONType);
  w.WriteHeader(200);
  w.Write(R"({"input_tokens":)" + std::to_string(estimatedTokens(call.body)) + "}");
  co_await w.Flush();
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
  auto call = parseCall(w, route.family, r, co_await r.readBody(), g.options.MaxBody);
  if (!call) co_return;
  // Everything the call needs is in it now; the body's buffer is not held while the upstreams
  // answer.
  if (r.dropBody) r.dropBody();

  const Target target = targetOf(g, call->model);
  const bool local = target.name != kCloudTarget;
  Plan plan = planOf(g, target, co_await boost::asio::this_coro::executor);
  // A name that no server had: the request waits, once, for a detection to find it.
  const bool waited = local && !plan.known && worthRediscovery(target.name);
  if (waited) {
    plan =
        planFor(co_await LiveTable::Refresh(g.live, kDetectionPatience), target.name, target.model);
  }

  // The plan's servers in turn, each once, the least busy of each group first; then, when no
  // local server answered at all, those of a fresh detection (one may have started since the
  // table was made); then the cloud. One loop sends them all: a coroutine per step would cost the
  // request one more allocation, as Asio keeps only one coroutine frame per thread for reuse
  // (bench/instructions.sh: 24.1 against 23.1 allocations per 1 KB chat request).
  Attempts attempts;
  Plan later;  // outlives the steps: a refusal kept points into its table
  const Plan* round = &plan;
  for (std::size_t k = 0;; ++k) {
    if (k == round->steps.size() && round == &plan && !attempts.answered && !waited && local &&
        !hungUp(r)) {
      later = planFor(co_await LiveTable::Refresh(g.live, kDetectionPatience), target.name,
                      target.model);
      round = &later;
      k = 0;
    }
    const LocalServer* server =
        k < round->steps.size() ? &round->table->servers[round->steps[k].server] : nullptr;
    if (server && !attempts.firstTry(*server)) continue;
    const Upstream* step =
        server ? &server->upstreams[route.index] : cloudStep(g, route, *call, tally);
    if (!step) break;
    std::optional<InFlight> counted;
    if (server) counted.emplace(*server->inFlight);

    // Handed to the transfer without a copy: it lives until the answer is gone.
    std::string between;
    const Parts body = bodyFor(*step, *call, server ? round->steps[k].model : "", between);
    const httpclient::Request request = requestTo(*step, route, r, body);
    const auto start = Clock::now();
    auto answer = co_await httpclient::SendAsync(request, r.hangUp);
    if (route.fallback == Fallback::TokenEstimate && answer) {
      // Only a count is an answer here; a server without one says so, or answers without it.
      if (auto count = co_await countIn(**answer)) {
        tally.answered(*step, Clock::now() - start);
        announce(g, w, *step, *call, 200, start);
        w.Write(*count);
        co_await w.Flush();
        tally.relayed({Relayed::End::Whole, static_cast<std::int64_t>(count->size())});
        co_return;
      }
      if ((*answer)->status() == 200 || noSuchRoute((*answer)->status())) {
        attempts.uncounted = true;
        if (!server) break;
        continue;
      }
    }
    if (accepted(*step, answer)) {
      tally.answered(*step, Clock::now() - start);
      announce(g, w, *step, *call, (*answer)->status(), start);
      tally.relayed(co_await copyStreaming(w, **answer));
      co_return;
    }
    if (!server) break;  // the cloud is the last step
    if (answer) {
      attempts.answered = true;
      if (!attempts.refusal) attempts.refusal = co_await keepRefusal(*step, **answer);
    }
  }
  if (attempts.uncounted && !attempts.refusal) {
    co_await answerEstimate(w, *call);
    co_return;
  }
  if (attempts.refusal) tally.refused(*attempts.refusal);
  co_await answerFailure(w, route, plan, *call, attempts.refusal);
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
