// The probes of the four local servers, each a few requests, and DetectAll running them at once:
// every probe is a coroutine, and a detection runs its probes on an event loop of its own on the
// calling thread.
#include "detector/detector.h"

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/awaitable.hpp>
// clang-format on

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <limits>
#include <memory>
#include <set>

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
// The owner of the alias entries that close every model list of this program's gateway.
constexpr std::string_view kGatewayOwner = "kestrelhub";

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

const Shape& propsShape() {
  static const Shape shape = Shape::ObjectOf(
      {{"default_generation_settings", Shape::ObjectOf({{"n_ctx", Shape::Integer()}})},
       {"is_sleeping", Shape::Boolean()}});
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

// A later step of a probe: the body when answered with 200 and readable, else nothing.
Task<std::optional<json::Value>> fetchOptional(std::string url, std::chrono::milliseconds timeout,
                                               const Shape& shape, std::string bearer = {}) {
  auto answer = co_await get(std::move(url), timeout, std::move(bearer));
  if (!answer || (*answer)->status() != 200) co_return std::nullopt;
  auto value = co_await readAs(**answer, shape);
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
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

Task<Result<std::optional<DetectedLocalModel>>> detectLlama(std::string base,
                                                            std::chrono::milliseconds timeout) {
  const std::string key = LlamaAPIKey();
  // The health answer stays open, unread, until the probe returns.
  auto health = co_await get(base + "/health", timeout, key);
  if (!health) co_return health.error();
  if ((*health)->status() != 200) co_return std::optional<DetectedLocalModel>{};

  DetectedLocalModel model{"llama.cpp", "llama.cpp", base, "online", {}, {}, {}};

  if (auto list = co_await fetchOptional(base + "/v1/models", timeout, modelListShape(), key)) {
    const auto& data = (*list)["data"].asArray();
    if (!data.empty() && !data.front()["id"].asString().empty()) {
      model.Name = std::string(data.front()["id"].asString());
    }
  }

  bool sleeping = false;
  if (auto props = co_await fetchOptional(base + "/props", timeout, propsShape(), key)) {
    std::int64_t nCtx = (*props)["default_generation_settings"]["n_ctx"].asInt();
    if (nCtx > 0) model.ContextLength = nCtx;
    sleeping = (*props)["is_sleeping"].asBool();
  }

  // Asking a sleeping server for its slots wakes it and reloads the model: gigabytes read from
  // disk for a report. Its slots are all free anyway, so the record simply goes without them.
  if (sleeping) co_return std::optional<DetectedLocalModel>(std::move(model));
  if (auto slots = co_await fetchOptional(base + "/slots", timeout, slotsShape(), key)) {
    const auto& entries = slots->asArray();
    if (!entries.empty()) {
      std::int64_t free = 0;
      for (const auto& slot : entries) {
        if (!slotOccupied(slot)) free++;
      }
      model.SlotsTotal = static_cast<std::int64_t>(entries.size());
      model.SlotsAvailable = free;
      if (free == 0) model.Status = "busy";
    }
  }

  co_return std::optional<DetectedLocalModel>(std::move(model));
}

Task<Result<Models>> detectOllama(std::string base, std::chrono::milliseconds timeout) {
  Answer first;  // closed when the probe returns
  auto names =
      co_await listNames(base + "/api/tags", timeout, ollamaShape(), "models", "name", first);
  if (!names) co_return names.error();
  if (names->empty()) co_return Models{};

  std::set<std::string, std::less<>> running;
  if (auto ps = co_await fetchOptional(base + "/api/ps", timeout, ollamaShape())) {
    for (const auto& entry : (*ps)["models"].asArray()) {
      running.emplace(entry["name"].asString());
    }
  }

  Models models;
  for (std::string& name : *names) {
    std::string status = running.count(name) ? "online" : "offline";
    models.push_back({"ollama", std::move(name), base, std::move(status), {}, {}, {}});
  }
  co_return models;
}

// LM Studio and vLLM list their models alike; only the provider's name differs.
Task<Result<Models>> detectOpenAIList(std::string base, std::chrono::milliseconds timeout,
                                      std::string provider) {
  auto answer = co_await get(base + "/v1/models", timeout);  // closed when the probe returns
  if (!answer) co_return answer.error();
  if ((*answer)->status() != 200) co_return Models{};
  auto body = co_await readAs(**answer, ownedModelListShape());
  if (!body) co_return body.error();
  const auto& data = (*body)["data"].asArray();
  if (std::any_of(data.begin(), data.end(),
                  [](const json::Value& e) { return e["owned_by"].asString() == kGatewayOwner; })) {
    co_return Models{};
  }
  Models models;
  for (const json::Value& entry : data) {
    models.push_back({provider, std::string(entry["id"].asString()), base, "online", {}, {}, {}});
  }
  co_return models;
}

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

// What a finished probe adds to a detection: its records, all at once, or nothing when it failed.
Task<void> gather(Task<Result<std::optional<DetectedLocalModel>>> probe, Models& found) {
  auto model = co_await std::move(probe);
  if (model && model->has_value()) found.push_back(std::move(**model));
}

Task<void> gather(Task<Result<Models>> probe, Models& found) {
  auto models = co_await std::move(probe);
  if (!models) co_return;
  for (auto& m : *models) found.push_back(std::move(m));
}

}  // namespace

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
  return runAlone(detectLlama(cleanURL(baseURL), timeout));
}

Result<Models> DetectOllama(std::string_view baseURL, std::chrono::milliseconds timeout) {
  return runAlone(detectOllama(cleanURL(baseURL), timeout));
}

Result<Models> DetectLMStudio(std::string_view baseURL, std::chrono::milliseconds timeout) {
  return runAlone(detectOpenAIList(cleanURL(baseURL), timeout, "lmstudio"));
}

Result<Models> DetectVLLM(std::string_view baseURL, std::chrono::milliseconds timeout) {
  return runAlone(detectOpenAIList(cleanURL(baseURL), timeout, "vllm"));
}

Models DetectAll(std::string_view llamaURL, std::string_view ollamaURL,
                 std::string_view lmstudioURL, std::string_view vllmURL,
                 std::chrono::milliseconds timeout) {
  auto base = [](std::string_view url, std::string_view fallback) {
    return cleanURL(url.empty() ? fallback : url);
  };
  if (timeout.count() == 0) timeout = kDefaultTimeout;

  // The four probes take turns on this one thread. Each appends its records when it ends, all at
  // once, so the list holds them in the order the probes finished, each probe's together, and
  // needs no lock.
  asio::io_context loop;
  Models found;
  spawn(loop, gather(detectLlama(base(llamaURL, kDefaultLlamaURL), timeout), found));
  spawn(loop, gather(detectOllama(base(ollamaURL, kDefaultOllamaURL), timeout), found));
  spawn(loop, gather(detectOpenAIList(base(lmstudioURL, kDefaultLMStudioURL), timeout, "lmstudio"),
                     found));
  spawn(loop, gather(detectOpenAIList(base(vllmURL, kDefaultVLLMURL), timeout, "vllm"), found));
  // Returns once every probe has ended and left nothing waiting on the loop.
  loop.run();
  return found;
}

}  // namespace kest::detector
