// Finds the inference servers that run on this machine and what they serve.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/awaitable.hpp>
// clang-format on

#include "base/result.h"
#include "json/json.h"

namespace kest::detector {

struct DetectedLocalModel {
  std::string Provider;  // its kind's provider name
  std::string Name;
  std::string BaseURL;  // never ends in "/"
  std::string Status;   // "online", "offline" or "busy"
  std::optional<std::int64_t> SlotsAvailable;
  std::optional<std::int64_t> SlotsTotal;
  std::optional<std::int64_t> ContextLength;
};

using Models = std::vector<DetectedLocalModel>;

// The record as a JSON object, keys in field order, absent counts left out.
json::Value ToJSON(const DetectedLocalModel& model);
// A detection result: an array of records, or null when it is empty.
json::Value ToJSON(const Models& models);

// Removes every trailing "/".
std::string cleanURL(std::string_view url);

// The key that llama-server itself reads for --api-key (LLAMA_API_KEY); empty when unset. Every
// request to the llama.cpp server carries it as a bearer token; no other server ever sees it.
std::string LlamaAPIKey();

// `timeout` limits each request; zero or less: no limit.
// Error: the health request failed. No record and no error: it answered other than 200. A
// llama-server in router mode serves many models; this gives the record of the first it lists.
Result<std::optional<DetectedLocalModel>> DetectLlama(std::string_view baseURL,
                                                      std::chrono::milliseconds timeout);
Result<Models> DetectOllama(std::string_view baseURL, std::chrono::milliseconds timeout);
// LM Studio and vLLM probes report nothing for a list with an entry owned by "kestrelhub": that is
// this program's own gateway, not an inference server.
Result<Models> DetectLMStudio(std::string_view baseURL, std::chrono::milliseconds timeout);
Result<Models> DetectVLLM(std::string_view baseURL, std::chrono::milliseconds timeout);

// The kinds of local server, in the order of ServerKinds().
enum class Kind : std::size_t { LlamaCpp, Ollama, LMStudio, VLLM };
inline constexpr std::size_t kKindCount = 4;

// Asks the server at a cleaned base URL what it serves. Error: its first request failed. No
// records and no error: it answered that request other than 200.
using Probe = boost::asio::awaitable<Result<Models>> (*)(std::string base,
                                                         std::chrono::milliseconds timeout);

// Everything kest knows of one kind of local server: `scan`, `serve`, detection, routing, help and
// the counts all read it from here.
struct ServerKind {
  std::string_view provider;  // in records, reports, routes, headers and counts
  std::string_view shown;     // in help texts
  // Where it listens unless told otherwise, all asked at once: the records of the first of them,
  // in this order, that yields any are kept.
  std::span<const std::string_view> defaults;
  std::string_view flag;  // of scan and serve, without its dashes; given many times, each asked
  std::string_view env;   // what serve reads when no flag is given; empty: nothing
  Probe probe = nullptr;
};

// Every kind, by Kind.
const std::array<ServerKind, kKindCount>& ServerKinds();
const ServerKind& KindOf(Kind kind);
// The kind of a provider name; none for a name of no kind.
std::optional<Kind> KindOfProvider(std::string_view provider);

// Where a detection looks.
struct Addresses {
  // The URLs given for each kind. None, or an empty text among them, stands for the kind's
  // defaults.
  std::array<std::vector<std::string>, kKindCount> urls;
  // The default addresses of each kind: the table's; tests put free ports here.
  std::array<std::vector<std::string>, kKindCount> defaults = DefaultAddresses();

  std::vector<std::string>& operator[](Kind kind) { return urls[static_cast<std::size_t>(kind)]; }
  const std::vector<std::string>& operator[](Kind kind) const {
    return urls[static_cast<std::size_t>(kind)];
  }

  static std::array<std::vector<std::string>, kKindCount> DefaultAddresses();
};

// The base URLs that a detection of `where` asks, cleaned, each once: what decides whether it
// needs libcurl.
std::vector<std::string> AskedURLs(const Addresses& where);

// Runs every probe at once, a zero timeout standing for 1.2 s. Records come in the order the
// probes finished; those of one probe stay together. Each address given is a probe of its own, a
// kind's defaults one probe (llama.cpp's pair included); an address given explicitly is left out
// of its kind's defaults.
Models DetectAll(const Addresses& where, std::chrono::milliseconds timeout);
// The same detection as a coroutine on the caller's executor, which must be a loop run by one
// thread (the gateway's loops are): its probes run side by side there; nothing else is touched.
boost::asio::awaitable<Models> Detect(Addresses where, std::chrono::milliseconds timeout);

// The four-address form: an empty llamaURL stands for the default pair, any other text is the
// one llama.cpp address; the other empty URLs stand for their defaults.
Models DetectAll(std::string_view llamaURL, std::string_view ollamaURL,
                 std::string_view lmstudioURL, std::string_view vllmURL,
                 std::chrono::milliseconds timeout);

}  // namespace kest::detector
