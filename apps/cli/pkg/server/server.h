// The local OpenAI-compatible gateway.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace kest::server {

struct ServeOptions {
  std::string Host;
  std::int64_t Port = 0;
  std::string LlamaURL;
  std::string OllamaURL;
  std::string CloudAPIKey;
  // Sent as a bearer token to the local llama.cpp server (its own --api-key); empty: none.
  std::string LlamaAPIKey;
};

// Resolves the options, detects the local servers, announces, serves until SIGINT or SIGTERM,
// then shuts down within 3 seconds. A listener failure ends the process with exit code 1.
Status Run(ServeOptions options);

}  // namespace kest::server
