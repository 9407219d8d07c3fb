// The probes of the four local servers, each a few requests, and DetectAll running them at once.
#include "detector/detector.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "httpclient/httpclient.h"
#include "text/text.h"

namespace kest::detector {

namespace {

using json::Shape;
using Answer = std::unique_ptr<httpclient::Response>;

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

Result<Answer> get(const std::string& url, std::chrono::milliseconds timeout,
                   const std::string& bearer = {}) {
  httpclient::Request request;
  request.url = url;
  request.timeout = timeout;
  if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
  return httpclient::Send(request);
}

// The body of an answered request read as `shape`. A body that runs out of time while it is
// read counts as unreadable, like one of the wrong shape.
Result<json::Value> readAs(httpclient::Response& answer, const Shape& shape) {
  auto body = answer.ReadAll();
  if (!body) return body.error();
  return json::Read(*body, shape);
}

// A later step of a probe: the body when answered with 200 and readable, else nothing.
std::optional<json::Value> fetchOptional(const std::string& url, std::chrono::milliseconds timeout,
                                         const Shape& shape, const std::string& bearer = {}) {
  auto answer = get(url, timeout, bearer);
  if (!answer || (*answer)->status() != 200) return std::nullopt;
  auto value = readAs(**answer, shape);
  if (!value) return std::nullopt;
  return std::move(*value);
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
Result<std::vector<std::string>> listNames(const std::string& url,
                                           std::chrono::milliseconds timeout, const Shape& shape,
                                           std::string_view key, std::string_view field,
                                           Answer& keep) {
  auto answer = get(url, timeout);
  if (!answer) return answer.error();
  keep = std::move(*answer);
  if (keep->status() != 200) return std::vector<std::string>{};
  auto body = readAs(*keep, shape);
  if (!body) return body.error();
  std::vector<std::string> names;
  for (const json::Value& entry : (*body)[key].asArray()) {
    names.emplace_back(entry[field].asString());
  }
  return names;
}

Result<Models> detectOpenAIList(std::string_view baseURL, std::chrono::milliseconds timeout,
                                std::string_view provider) {
  std::string base = cleanURL(baseURL);
  auto answer = get(base + "/v1/models", timeout);  // closed when the probe returns
  if (!answer) return answer.error();
  if ((*answer)->status() != 200) return Models{};
  auto body = readAs(**answer, ownedModelListShape());
  if (!body) return body.error();
  const auto& data = (*body)["data"].asArray();
  if (std::any_of(data.begin(), data.end(),
                  [](const json::Value& e) { return e["owned_by"].asString() == kGatewayOwner; })) {
    return Models{};
  }
  Models models;
  for (const json::Value& entry : data) {
    models.push_back(
        {std::string(provider), std::string(entry["id"].asString()), base, "online", {}, {}, {}});
  }
  return models;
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
  std::string base = cleanURL(baseURL);
  const std::string key = LlamaAPIKey();
  // The health answer stays open, unread, until the probe returns.
  auto health = get(base + "/health", timeout, key);
  if (!health) return health.error();
  if ((*health)->status() != 200) return std::optional<DetectedLocalModel>{};

  DetectedLocalModel model{"llama.cpp", "llama.cpp", base, "online", {}, {}, {}};

  if (auto list = fetchOptional(base + "/v1/models", timeout, modelListShape(), key)) {
    const auto& data = (*list)["data"].asArray();
    if (!data.empty() && !data.front()["id"].asString().empty()) {
      model.Name = std::string(data.front()["id"].asString());
    }
  }

  bool sleeping = false;
  if (auto props = fetchOptional(base + "/props", timeout, propsShape(), key)) {
    std::int64_t nCtx = (*props)["default_generation_settings"]["n_ctx"].asInt();
    if (nCtx > 0) model.ContextLength = nCtx;
    sleeping = (*props)["is_sleeping"].asBool();
  }

  // Asking a sleeping server for its slots wakes it and reloads the model: gigabytes read from
  // disk for a report. Its slots are all free anyway, so the record simply goes without them.
  if (sleeping) return std::optional<DetectedLocalModel>(std::move(model));
  if (auto slots = fetchOptional(base + "/slots", timeout, slotsShape(), key)) {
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

  return std::optional<DetectedLocalModel>(std::move(model));
}

Result<Models> DetectOllama(std::string_view baseURL, std::chrono::milliseconds timeout) {
  std::string base = cleanURL(baseURL);
  Answer first;  // closed when the probe returns
  auto names = listNames(base + "/api/tags", timeout, ollamaShape(), "models", "name", first);
  if (!names) return names.error();
  if (names->empty()) return Models{};

  std::set<std::string, std::less<>> running;
  if (auto ps = fetchOptional(base + "/api/ps", timeout, ollamaShape())) {
    for (const auto& entry : (*ps)["models"].asArray()) {
      running.emplace(entry["name"].asString());
    }
  }

  Models models;
  for (std::string& name : *names) {
    std::string status = running.count(name) ? "online" : "offline";
    models.push_back({"ollama", std::move(name), base, std::move(status), {}, {}, {}});
  }
  return models;
}

Result<Models> DetectLMStudio(std::string_view baseURL, std::chrono::milliseconds timeout) {
  return detectOpenAIList(baseURL, timeout, "lmstudio");
}

Result<Models> DetectVLLM(std::string_view baseURL, std::chrono::milliseconds timeout) {
  return detectOpenAIList(baseURL, timeout, "vllm");
}

Models DetectAll(std::string_view llamaURL, std::string_view ollamaURL,
                 std::string_view lmstudioURL, std::string_view vllmURL,
                 std::chrono::milliseconds timeout) {
  auto orDefault = [](std::string_view url, std::string_view fallback) {
    return std::string(url.empty() ? fallback : url);
  };
  const std::string llama = orDefault(llamaURL, kDefaultLlamaURL);
  const std::string ollama = orDefault(ollamaURL, kDefaultOllamaURL);
  const std::string lmstudio = orDefault(lmstudioURL, kDefaultLMStudioURL);
  const std::string vllm = orDefault(vllmURL, kDefaultVLLMURL);
  if (timeout.count() == 0) timeout = kDefaultTimeout;

  Models found;
  std::mutex mu;
  // The lock is held only while a probe's records are appended, never during a request, so the
  // list ends up in the order the probes finished with each probe's records together.
  auto add = [&](Models models) {
    std::lock_guard lock(mu);
    for (auto& m : models) found.push_back(std::move(m));
  };
  auto listProbe = [&](auto probe, const std::string& url) {
    return [&, probe] {
      auto models = probe(url, timeout);
      if (models && !models->empty()) add(std::move(*models));
    };
  };

  std::thread tasks[] = {
      std::thread([&] {
        auto model = DetectLlama(llama, timeout);
        if (model && model->has_value()) add(Models{**model});
      }),
      std::thread(listProbe(DetectOllama, ollama)),
      std::thread(listProbe(DetectLMStudio, lmstudio)),
      std::thread(listProbe(DetectVLLM, vllm)),
  };
  // Joining every task is what makes the list complete without the lock from here on.
  for (auto& t : tasks) t.join();
  return found;
}

}  // namespace kest::detector
