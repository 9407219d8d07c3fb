// Finds the inference servers that run on this machine and what they serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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
  std::string Provider;  // "llama.cpp", "ollama", "lmstudio" or "vllm"
  std::string Name;
  std::string BaseURL;  // never ends in "/"
  std::string Status;   // "online", "offline" or "busy"
  std::optional<std::int64_t> SlotsAvailable;
  std::optional<std::int64_t> SlotsTotal;
  std::optional<std::int64_t> ContextLength;
};

using Models = std::vector<DetectedLocalModel>;

// Where each server listens unless told otherwise; the probes use these for empty URLs.
inline constexpr std::string_view kDefaultLlamaURL = "http://127.0.0.1:8080";
inline constexpr std::string_view kDefaultOllamaURL = "http://127.0.0.1:11434";
inline constexpr std::string_view kDefaultLMStudioURL = "http://127.0.0.1:1234";
inline constexpr std::string_view kDefaultVLLMURL = "http://127.0.0.1:8000";
// Newer llama-server builds listen here by default.
inline constexpr std::string_view kNewerLlamaURL = "http://127.0.0.1:9931";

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

// Where a detection looks.
struct Addresses {
  // Each is probed as a llama.cpp server (duplicates after cleanURL probed once). None given, or
  // an empty text among them, stands for `llamaDefaults`.
  std::vector<std::string> llama;
  std::string ollama;    // empty: kDefaultOllamaURL
  std::string lmstudio;  // empty: kDefaultLMStudioURL
  std::string vllm;      // empty: kDefaultVLLMURL
  // The default llama.cpp addresses, asked all at once; the records of the first of them, in this
  // order, that yields any are kept, the others dropped. Tests put free ports here.
  std::vector<std::string> llamaDefaults{std::string(kDefaultLlamaURL),
                                         std::string(kNewerLlamaURL)};
};

// Runs every probe at once, a zero timeout standing for 1.2 s. Records come in the order the
// probes finished; those of one probe stay together. Each llama.cpp address is a probe of its
// own, the default pair one probe; an address given explicitly is left out of that pair.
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
