// The probes of the four local servers, each a few requests, and a detection running them at once:
// every probe is a coroutine, and Detect runs its probes side by side on the caller's event loop;
// DetectAll gives it a loop of its own on the calling thread.
#include "detector/detector.h"

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/awaitable.hpp>
// clang-format on

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>

#include "aliases/aliases.h"
#include "httpclient/httpclient.h"
#include "text/text.h"

// GCC 12 inlines Asio's coroutine frame allocator into a coroutine's ramp, sees the frame freed by
// the frame's own operator delete after a global operator new, and warns of a mismatch that is
// none: both ends are Asio's recycling allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kest::detector {

namespace {

namespace asio = boost::asio;
using json::Shape;
using Answer = std::unique_ptr<httpclient::AsyncResponse>;
template <class T>
using Task = asio::awaitable<T>;

constexpr std::chrono::milliseconds kDefaultTimeout{1200};

// --- Shapes of the bodies read -------------------------------------------------------------

// {"data": [{"id": "..."}]}: llama.cpp, LM Studio and vLLM list their models alike.
const Shape& modelListShape() {
  static const Shape shape =
      Shape::ObjectOf({{"data", Shape::ListOf(Shape::ObjectOf({{"id", Shape::String()}}))}});
  return shape;
}

// The same list with each entry's owner, to tell this program's own gateway apart.
const Shape& ownedModelListShape() {
  static const Shape shape = Shape::ObjectOf(
      {{"data",
        Shape::ListOf(Shape::ObjectOf({{"id", Shape::String()}, {"owned_by", Shape::String()}}))}});
  return shape;
}

// The list of a llama-server in router mode: each entry also says whether its model is loaded and,
// once it is, its context size.
const Shape& routerListShape() {
  static const Shape shape =
      Shape::ObjectOf({{"data", Shape::ListOf(Shape::ObjectOf(
                                    {{"id", Shape::String()},
                                     {"status", Shape::ObjectOf({{"value", Shape::String()}})},
                                     {"meta", Shape::ObjectOf({{"n_ctx", Shape::Integer()}})}}))}});
  return shape;
}

const Shape& propsShape() {
  static const Shape shape = Shape::ObjectOf(
      {{"default_generation_settings", Shape::ObjectOf({{"n_ctx", Shape::Integer()}})},
       {"is_sleeping", Shape::Boolean()}});
  return shape;
}

// Read apart from propsShape, so that a role of an unexpected kind never costs the context size.
const Shape& roleShape() {
  static const Shape shape = Shape::ObjectOf({{"role", Shape::String()}});
  return shape;
}

const Shape& slotsShape() {
  static const Shape shape = Shape::ListOf(Shape::ObjectOf({{"id", Shape::Integer()},
                                                            {"state", Shape::Integer()},
                                                            {"is_processing", Shape::Boolean()}}));
  return shape;
}

// {"models": [{"name": "..."}]}: both /api/tags and /api/ps of Ollama.
const Shape& ollamaShape() {
  static const Shape shape =
      Shape::ObjectOf({{"models", Shape::ListOf(Shape::ObjectOf({{"name", Shape::String()}}))}});
  return shape;
}

// --- Requests ------------------------------------------------------------------------------

Task<Result<Answer>> get(std::string url, std::chrono::milliseconds timeout,
                         std::string bearer = {}) {
  httpclient::Request request;
  request.url = std::move(url);
  request.timeout = timeout;
  if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
  co_return co_await httpclient::SendAsync(request);
}

// The body of an answered request read as `shape`. A body that runs out of time while it is
// read counts as unreadable, like one of the wrong shape.
Task<Result<json::Value>> readAs(httpclient::AsyncResponse& answer, const Shape& shape) {
  auto body = co_await answer.ReadAll(std::numeric_limits<std::size_t>::max());
  if (!body) co_return body.error();
  co_return json::Read(*body, shape);
}

// A later step of a probe: the raw body when answered with 200 and read in time, else nothing.
// The response is closed as soon as the step is done.
Task<std::optional<std::string>> fetchBody(std::string url, std::chrono::milliseconds timeout,
                                           std::string bearer = {}) {
  auto answer = co_await get(std::move(url), timeout, std::move(bearer));
  if (!answer || (*answer)->status() != 200) co_return std::nullopt;
  auto body = co_await (*answer)->ReadAll(std::numeric_limits<std::size_t>::max());
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

std::optional<json::Value> readOptional(const std::optional<std::string>& body,
                                        const Shape& shape) {
  if (!body) return std::nullopt;
  auto value = json::Read(*body, shape);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A later step of a probe: the body when answered with 200 and readable, else nothing.
Task<std::optional<json::Value>> fetchOptional(std::string url, std::chrono::milliseconds timeout,
                                               const Shape& shape, std::string bearer = {}) {
  co_return readOptional(co_await fetchBody(std::move(url), timeout, std::move(bearer)), shape);
}

// Context sizes by model name.
using Contexts = std::map<std::string, std::int64_t, std::less<>>;

// The context sizes of a list under `list` whose entries name their model under `name` and its
// context under `context`. Read apart from the list of names, so that a context of an unexpected
// kind never costs the models themselves. With `loadedOnly`, entries whose "state" is not
// "loaded" are left out: LM Studio's own list holds every model on disk.
Contexts contextsIn(const std::optional<std::string>& body, const std::string& list,
                    const std::string& name, const std::string& context, bool loadedOnly = false) {
  std::vector<std::pair<std::string, Shape>> fields = {{name, Shape::String()},
                                                       {context, Shape::Integer()}};
  if (loadedOnly) fields.emplace_back("state", Shape::String());
  Contexts out;
  auto read = readOptional(body, Shape::ObjectOf({{list, Shape::ListOf(Shape::ObjectOf(fields))}}));
  if (!read) return out;
  for (const json::Value& entry : (*read)[list].asArray()) {
    if (loadedOnly && entry["state"].asString() != "loaded") continue;
    const std::int64_t size = entry[context].asInt();
    if (size > 0) out.emplace(std::string(entry[name].asString()), size);
  }
  return out;
}

void setContexts(Models& models, const Contexts& contexts) {
  for (DetectedLocalModel& model : models) {
    if (auto it = contexts.find(model.Name); it != contexts.end()) model.ContextLength = it->second;
  }
}

// A slot is taken when it carries at least one of the two signs and every sign it carries says
// busy. Current llama.cpp sends only "is_processing", older releases only "state", so demanding
// both would never see a busy server.
bool slotOccupied(const json::Value& slot) {
  const json::Value& state = slot["state"];
  const json::Value& processing = slot["is_processing"];
  if (state.isNull() && processing.isNull()) return false;
  if (!state.isNull() && state.asInt() == 0) return false;
  if (!processing.isNull() && !processing.asBool()) return false;
  return true;
}

// The common first step of the list probes: the models of a server that answers `path` with a
// list under `key`, each named by `field`.
Task<Result<std::vector<std::string>>> listNames(std::string url, std::chrono::milliseconds timeout,
                                                 const Shape& shape, std::string_view key,
                                                 std::string_view field, Answer& keep) {
  auto answer = co_await get(std::move(url), timeout);
  if (!answer) co_return answer.error();
  keep = std::move(*answer);
  if (keep->status() != 200) co_return std::vector<std::string>{};
  auto body = co_await readAs(*keep, shape);
  if (!body) co_return body.error();
  std::vector<std::string> names;
  for (const json::Value& entry : (*body)[key].asArray()) {
    names.emplace_back(entry[field].asString());
  }
  co_return names;
}

// --- The probes, each given its cleaned base URL ------------------------------------------

// A router's model in memory answers at once (a sleeping one after a short wake-up), one being
// loaded makes its callers wait, and any other is not running: a request naming it starts it first.
std::string routerStatus(std::string_view value) {
  if (value == "loaded" || value == "sleeping") return "online";
  if (value == "loading") return "busy";
  return "offline";
}

// One record per named entry of a router's /v1/models body; none when it is unreadable.
Models routerModels(const std::optional<std::string>& list, const std::string& base) {
  const std::string provider(KindOf(Kind::LlamaCpp).provider);
  Models models;
  auto body = readOptional(list, routerListShape());
  if (!body) return models;
  for (const json::Value& entry : (*body)["data"].asArray()) {
    std::string name(entry["id"].asString());
    if (name.empty()) continue;
    std::string status = routerStatus(entry["status"]["value"].asString());
    DetectedLocalModel model{provider, std::move(name), base, std::move(status), {}, {}, {}};
    std::int64_t nCtx = entry["meta"]["n_ctx"].asInt();
    if (nCtx > 0) model.ContextLength = nCtx;
    models.push_back(std::move(model));
  }
  return models;
}

// The slot counts of a server serving one model, and "busy" when none is free.
Task<void> readSlots(DetectedLocalModel& model, std::chrono::milliseconds timeout,
                     std::string key) {
  auto slots = co_await fetchOptional(model.BaseURL + "/slots", timeout, slotsShape(), key);
  if (!slots || slots->asArray().empty()) co_return;
  const auto& entries = slots->asArray();
  std::int64_t free = 0;
  for (const auto& slot : entries) {
    if (!slotOccupied(slot)) free++;
  }
  model.SlotsTotal = static_cast<std::int64_t>(entries.size());
  model.SlotsAvailable = free;
  if (free == 0) model.Status = "busy";
}

// One record, or one per model of a router. No records and no error: the health check answered
// other than 200.
Task<Result<Models>> detectLlama(std::string base, std::chrono::milliseconds timeout) {
  const std::string key = LlamaAPIKey();
  // The health answer stays open, unread, until the probe returns.
  auto health = co_await get(base + "/health", timeout, key);
  if (!health) co_return health.error();
  if ((*health)->status() != 200) co_return Models{};

  const std::string provider(KindOf(Kind::LlamaCpp).provider);
  // Named after the server itself until its list names the model.
  DetectedLocalModel model{provider, provider, base, "online", {}, {}, {}};

  // Read once and then as two shapes: the fields only a router sends must never cost the name.
  const auto list = co_await fetchBody(base + "/v1/models", timeout, key);
  if (auto names = readOptional(list, modelListShape())) {
    const auto& data = (*names)["data"].asArray();
    if (!data.empty() && !data.front()["id"].asString().empty()) {
      model.Name = std::string(data.front()["id"].asString());
    }
  }

  bool sleeping = false;
  bool router = false;
  if (auto props = co_await fetchBody(base + "/props", timeout, key)) {
    if (auto settings = readOptional(props, propsShape())) {
      std::int64_t nCtx = (*settings)["default_generation_settings"]["n_ctx"].asInt();
      if (nCtx > 0) model.ContextLength = nCtx;
      sleeping = (*settings)["is_sleeping"].asBool();
    }
    if (auto role = readOptional(props, roleShape())) {
      router = (*role)["role"].asString() == "router";
    }
  }

  // A router's /slots wants a model named in the query, and each of its models has slots of its
  // own; the router's models are reported one by one instead.
  if (router) {
    Models models = routerModels(list, base);
    if (models.empty()) models.push_back(std::move(model));
    co_return models;
  }
  // Asking a sleeping server for its slots wakes it and reloads the model: gigabytes read from
  // disk for a report. Its slots are all free anyway, so the record simply goes without them.
  if (!sleeping) co_await readSlots(model, timeout, key);
  co_return Models{std::move(model)};
}

Task<Result<Models>> detectOllama(std::string base, std::chrono::milliseconds timeout) {
  Answer first;  // closed when the probe returns
  auto names =
      co_await listNames(base + "/api/tags", timeout, ollamaShape(), "models", "name", first);
  if (!names) co_return names.error();
  if (names->empty()) co_return Models{};

  // The models in memory, each with the context it was loaded with.
  std::set<std::string, std::less<>> running;
  const auto ps = co_await fetchBody(base + "/api/ps", timeout);
  if (auto loaded = readOptional(ps, ollamaShape())) {
    for (const auto& entry : (*loaded)["models"].asArray()) {
      running.emplace(entry["name"].asString());
    }
  }

  const std::string provider(KindOf(Kind::Ollama).provider);
  Models models;
  for (std::string& name : *names) {
    std::string status = running.count(name) ? "online" : "offline";
    models.push_back({provider, std::move(name), base, std::move(status), {}, {}, {}});
  }
  setContexts(models, contextsIn(ps, "models", "name", "context_length"));
  co_return models;
}

// LM Studio and vLLM list their models alike; only the provider's name differs. vLLM gives each
// model's context in the same list; LM Studio in a list of its own (see detectLMStudio).
Task<Result<Models>> detectOpenAIList(std::string base, std::chrono::milliseconds timeout,
                                      Kind kind) {
  auto answer = co_await get(base + "/v1/models", timeout);  // closed when the probe returns
  if (!answer) co_return answer.error();
  if ((*answer)->status() != 200) co_return Models{};
  auto raw = co_await (*answer)->ReadAll(std::numeric_limits<std::size_t>::max());
  if (!raw) co_return raw.error();
  auto body = json::Read(*raw, ownedModelListShape());
  if (!body) co_return body.error();
  const auto& data = (*body)["data"].asArray();
  auto ours = [](const json::Value& e) { return e["owned_by"].asString() == aliases::kOwner; };
  if (std::any_of(data.begin(), data.end(), ours)) co_return Models{};
  const std::string provider(KindOf(kind).provider);
  Models models;
  for (const json::Value& entry : data) {
    models.push_back({provider, std::string(entry["id"].asString()), base, "online", {}, {}, {}});
  }
  if (kind == Kind::VLLM) setContexts(models, contextsIn(*raw, "data", "id", "max_model_len"));
  co_return models;
}

// Its OpenAI-style list names the models; its own list (/api/v0/models) tells which are loaded
// and the context each can hold.
Task<Result<Models>> detectLMStudio(std::string base, std::chrono::milliseconds timeout) {
  auto models = co_await detectOpenAIList(base, timeout, Kind::LMStudio);
  if (!models || models->empty()) co_return models;
  const auto own = co_await fetchBody(base + "/api/v0/models", timeout);
  setContexts(*models, contextsIn(own, "data", "id", "max_context_length", true));
  co_return models;
}

Task<Result<Models>> detectVLLM(std::string base, std::chrono::milliseconds timeout) {
  co_return co_await detectOpenAIList(std::move(base), timeout, Kind::VLLM);
}

// --- The kinds ------------------------------------------------------------------------------

// llama-server listens on 8080, newer builds of it on 9931.
constexpr std::string_view kLlamaDefaults[] = {"http://127.0.0.1:8080", "http://127.0.0.1:9931"};
constexpr std::string_view kOllamaDefaults[] = {"http://127.0.0.1:11434"};
constexpr std::string_view kLMStudioDefaults[] = {"http://127.0.0.1:1234"};
constexpr std::string_view kVLLMDefaults[] = {"http://127.0.0.1:8000"};

// Constant-initialised, so that an Addresses defined at namespace scope in any other file (the
// commands keep theirs there) finds the table filled in before its own constructor runs.
constexpr std::array<ServerKind, kKindCount> kServerKinds{{
    {"llama.cpp", "llama.cpp", kLlamaDefaults, "llama-url", "LLAMA_BASE_URL", detectLlama},
    {"ollama", "Ollama", kOllamaDefaults, "ollama-url", "", detectOllama},
    {"lmstudio", "LM Studio", kLMStudioDefaults, "lmstudio-url", "", detectLMStudio},
    {"vllm", "vLLM", kVLLMDefaults, "vllm-url", "", detectVLLM},
}};
// A kind counted in kKindCount but given no row would have no probe.
static_assert(std::all_of(kServerKinds.begin(), kServerKinds.end(),
                          [](const ServerKind& kind) { return kind.probe != nullptr; }));

// --- Running probes on a loop --------------------------------------------------------------

// Starts `task` on `loop`; it runs once the loop does. A failure thrown inside leaves run().
void spawn(asio::io_context& loop, Task<void> task) {
  asio::co_spawn(loop, std::move(task), [](std::exception_ptr thrown) {
    if (thrown) std::rethrow_exception(thrown);
  });
}

template <class T>
Task<void> into(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Runs one probe to its end on a loop of its own on this thread.
template <class T>
T runAlone(Task<T> task) {
  asio::io_context loop;
  std::optional<T> out;
  spawn(loop, into(std::move(task), out));
  loop.run();
  return std::move(*out);
}

// Runs `tasks` side by side on the calling coroutine's executor and returns once every one has
// ended; the first failure thrown inside any of them is thrown here afterwards. The executor's loop
// is run by one thread, so the count needs no lock, and the wait is a timer that never expires,
// cancelled by the last task to end.
Task<void> allOf(std::vector<Task<void>> tasks) {
  struct Waiting {
    explicit Waiting(const asio::any_io_executor& executor)
        : done(executor, asio::steady_timer::time_point::max()) {}
    std::size_t running = 0;
    asio::steady_timer done;
    std::exception_ptr thrown;
  };
  auto executor = co_await asio::this_coro::executor;
  auto waiting = std::make_shared<Waiting>(executor);
  waiting->running = tasks.size();
  for (auto& task : tasks) {
    asio::co_spawn(executor, std::move(task), [waiting](std::exception_ptr thrown) {
      if (thrown && !waiting->thrown) waiting->thrown = thrown;
      if (--waiting->running == 0) waiting->done.cancel();
    });
  }
  // The tasks may all have ended already; a cancel that came before the wait would be lost.
  if (waiting->running > 0) {
    boost::system::error_code cancelled;
    co_await waiting->done.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
  if (waiting->thrown) std::rethrow_exception(waiting->thrown);
}

// What a finished probe adds to a detection: its records, all at once, or nothing when it failed.
// All probes append on one thread, so the list needs no lock.
Task<void> gather(Task<Result<Models>> probe, Models& found) {
  auto models = co_await std::move(probe);
  if (!models) co_return;
  for (auto& m : *models) found.push_back(std::move(m));
}

// A kind's default addresses, asked side by side; the records of the first of them, in their
// order, that yields any. Which one a llama-server listens on depends on its build: asking both at
// once makes the newer port cost no time, and the older one still wins when both answer.
Task<Result<Models>> detectFirst(Probe probe, std::vector<std::string> bases,
                                 std::chrono::milliseconds timeout) {
  std::vector<Models> each(bases.size());
  std::vector<Task<void>> probes;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    probes.push_back(gather(probe(bases[i], timeout), each[i]));
  }
  co_await allOf(std::move(probes));
  for (Models& models : each) {
    if (!models.empty()) co_return std::move(models);
  }
  co_return Models{};
}

struct KindBases {
  std::vector<std::string> own;       // each probed alone
  std::vector<std::string> defaults;  // probed as one, the first with records kept
};

void addOnce(std::vector<std::string>& to, std::string base) {
  if (std::find(to.begin(), to.end(), base) == to.end()) to.push_back(std::move(base));
}

// The cleaned addresses of one kind, each once. An address also named on its own leaves the
// default group: asked there, its records could be dropped in favour of another default.
KindBases basesOf(const Addresses& where, Kind kind) {
  const std::vector<std::string>& given = where[kind];
  KindBases bases;
  bool defaults = given.empty();
  for (const std::string& url : given) {
    if (url.empty()) {
      defaults = true;
    } else {
      addOnce(bases.own, cleanURL(url));
    }
  }
  if (!defaults) return bases;
  for (const std::string& url : where.defaults[static_cast<std::size_t>(kind)]) {
    std::string base = cleanURL(url);
    if (std::find(bases.own.begin(), bases.own.end(), base) == bases.own.end()) {
      addOnce(bases.defaults, std::move(base));
    }
  }
  return bases;
}

// Every Kind, in its order.
constexpr std::array<Kind, kKindCount> kKinds = [] {
  std::array<Kind, kKindCount> kinds{};
  for (std::size_t k = 0; k < kKindCount; ++k) kinds[k] = static_cast<Kind>(k);
  return kinds;
}();

}  // namespace

const std::array<ServerKind, kKindCount>& ServerKinds() { return kServerKinds; }

const ServerKind& KindOf(Kind kind) { return kServerKinds[static_cast<std::size_t>(kind)]; }

std::optional<Kind> KindOfProvider(std::string_view provider) {
  for (Kind kind : kKinds) {
    if (KindOf(kind).provider == provider) return kind;
  }
  return std::nullopt;
}

std::array<std::vector<std::string>, kKindCount> Addresses::DefaultAddresses() {
  std::array<std::vector<std::string>, kKindCount> defaults;
  for (Kind kind : kKinds) {
    const auto& row = KindOf(kind).defaults;
    defaults[static_cast<std::size_t>(kind)].assign(row.begin(), row.end());
  }
  return defaults;
}

std::vector<std::string> AskedURLs(const Addresses& where) {
  std::vector<std::string> urls;
  for (Kind kind : kKinds) {
    KindBases bases = basesOf(where, kind);
    for (std::string& base : bases.own) addOnce(urls, std::move(base));
    for (std::string& base : bases.defaults) addOnce(urls, std::move(base));
  }
  return urls;
}

std::string LlamaAPIKey() { return text::Env("LLAMA_API_KEY"); }

std::string cleanURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

json::Value ToJSON(const DetectedLocalModel& model) {
  json::Object o{{"provider", model.Provider},
                 {"name", model.Name},
                 {"baseUrl", model.BaseURL},
                 {"status", model.Status}};
  if (model.SlotsAvailable) o.emplace_back("slotsAvailable", *model.SlotsAvailable);
  if (model.SlotsTotal) o.emplace_back("slotsTotal", *model.SlotsTotal);
  if (model.ContextLength) o.emplace_back("contextLength", *model.ContextLength);
  return o;
}

json::Value ToJSON(const Models& models) {
  if (models.empty()) return nullptr;
  json::Array a;
  a.reserve(models.size());
  for (const auto& m : models) a.push_back(ToJSON(m));
  return a;
}

Result<std::optional<DetectedLocalModel>> DetectLlama(std::string_view baseURL,
                                                      std::chrono::milliseconds timeout) {
  auto models = runAlone(detectLlama(cleanURL(baseURL), timeout));
  if (!models) return models.error();
  if (models->empty()) return std::optional<DetectedLocalModel>{};
  return std::optional<DetectedLocalModel>(std::move(models->front()));
}

Result<Models> DetectOllama(std::string_view baseURL, std::chrono::milliseconds timeout) {
  return runAlone(detectOllama(cleanURL(baseURL), timeout));
}

Result<Models> DetectLMStudio(std::string_view baseURL, std::chrono::milliseconds timeout) {
  return runAlone(detectLMStudio(cleanURL(baseURL), timeout));
}

Result<Models> DetectVLLM(std::string_view baseURL, std::chrono::milliseconds timeout) {
  return runAlone(detectVLLM(cleanURL(baseURL), timeout));
}

Task<Models> Detect(Addresses where, std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) timeout = kDefaultTimeout;

  // Each probe appends its records when it ends, all at once, so the list holds them in the order
  // the probes finished, each probe's together.
  Models found;
  std::vector<Task<void>> probes;
  for (Kind kind : kKinds) {
    const Probe probe = KindOf(kind).probe;
    KindBases bases = basesOf(where, kind);
    for (const std::string& base : bases.own) {
      probes.push_back(gather(probe(base, timeout), found));
    }
    if (bases.defaults.size() == 1) {
      probes.push_back(gather(probe(bases.defaults.front(), timeout), found));
    } else if (!bases.defaults.empty()) {
      probes.push_back(gather(detectFirst(probe, std::move(bases.defaults), timeout), found));
    }
  }
  co_await allOf(std::move(probes));
  co_return found;
}

Models DetectAll(const Addresses& where, std::chrono::milliseconds timeout) {
  // Returns once every probe has ended and left nothing waiting on the loop.
  return runAlone(Detect(where, timeout));
}

Models DetectAll(std::string_view llamaURL, std::string_view ollamaURL,
                 std::string_view lmstudioURL, std::string_view vllmURL,
                 std::chrono::milliseconds timeout) {
  Addresses where;
  const std::string_view given[kKindCount] = {llamaURL, ollamaURL, lmstudioURL, vllmURL};
  for (std::size_t k = 0; k < kKindCount; ++k) {
    if (!given[k].empty()) where.urls[k].emplace_back(given[k]);
  }
  return DetectAll(where, timeout);
}

}  // namespace kest::detector
