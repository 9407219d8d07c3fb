// The local gateway that assistants talk to: what `kest serve` starts, and how its run ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "detector/detector.h"

namespace kest::server {

// Takes one whole console line (with its newline) per call, so lines of concurrent requests
// never mix.
using LineSink = std::function<void(std::string_view line)>;

// Writes the line to standard output with one write and flushes it.
void WriteStdout(std::string_view line);

// A model name that clients send, and the local model that stands for it: a model that a local
// server serves, "local/<provider>", or "cloud" for none.
struct ModelMapping {
  std::string name;
  std::string target;
};
inline constexpr std::string_view kCloudTarget = "cloud";

// The body limit that Anthropic's own API has.
inline constexpr std::int64_t kDefaultMaxBodyMB = 32;

// "NAME=TARGET", split at the first "=", blanks around each side dropped. Error: no "=", or an
// empty side.
Result<ModelMapping> ParseModelMapping(std::string_view pair);

struct ServeOptions {
  std::string Host;
  std::int64_t Port = 0;
  // The local servers to detect and route to: of llama.cpp, whichever of its default addresses
  // answers (both when none does) unless some are given.
  detector::Addresses Servers;
  std::string CloudAPIKey;
  // The gateway's own key (KEST_API_KEY): when set, every request but a pre-flight and GET
  // /health must carry it. Never printed, logged or sent upstream.
  std::string APIKey;
  // Sent as a bearer token to the local llama.cpp server (its own --api-key); empty: none.
  std::string LlamaAPIKey;
  // Names routed as other names (--model); KEST_MODELS adds the names that none of these has.
  // Of one name given twice, the later counts.
  std::vector<ModelMapping> Models;
  // The largest request body taken, in bytes, as sent and once undone (--max-body-mb); larger
  // ones get 413.
  std::size_t MaxBody = std::size_t{kDefaultMaxBodyMB} << 20;
  // Loop threads (--threads); 0: one per CPU this process may use.
  int Threads = 0;
  // How long a request head may take to come, and a body to bring its next byte; 0: the
  // server's own limits (30 and 60 s). KEST_HEAD_TIMEOUT_MS and KEST_BODY_TIMEOUT_MS shorten
  // them, for tests.
  std::chrono::milliseconds HeadTimeout{0};
  std::chrono::milliseconds BodyTimeout{0};
  // Where the cascade's ROUTE and FALLBACK lines go.
  LineSink Console = WriteStdout;
};

enum class Failure { None, Settings, Listener, Shutdown };

// How a run of the gateway ended: cleanly, with a setting of the environment that cannot be read
// (before anything is printed), with the listener's error (the address taken, ...), or with an
// error of the shutdown.
struct RunOutcome {
  Failure failure = Failure::None;
  std::string message;
};

// Resolves the options, detects the local servers, announces, serves until SIGINT or SIGTERM,
// then shuts down within 3 seconds. A listener failure ends serving at once.
RunOutcome Run(ServeOptions options);

}  // namespace kest::server
