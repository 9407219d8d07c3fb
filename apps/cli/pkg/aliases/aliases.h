// The gateway's own model names: what each stands for in the cloud, and how its model list shows
// them.
#pragma once

#include <cstdint>
#include <string_view>

namespace kest::aliases {

// Closes every model list of the gateway, so a scan can tell the gateway from a local server.
inline constexpr std::string_view kOwner = "kestrelhub";

struct Alias {
  std::string_view name;
  std::string_view cloudModel;  // the OpenRouter model it stands for
  std::string_view owner;
  std::int64_t created;
};

// In the order of the model list.
inline constexpr Alias kAliases[] = {
    {"kest/coder", "anthropic/claude-3.7-sonnet", kOwner, 1710000000},
    {"kest/fast", "meta-llama/llama-3.3-70b-instruct", kOwner, 1710000000},
    {"kest/reasoning", "deepseek/deepseek-r1", kOwner, 1710000000},
};
inline constexpr const Alias& kCoder = kAliases[0];  // also what a request without a model means
inline constexpr const Alias& kFast = kAliases[1];
inline constexpr const Alias& kReasoning = kAliases[2];

// The cloud model of an alias; any other name stands for itself.
constexpr std::string_view CloudModelFor(std::string_view model) {
  for (const Alias& alias : kAliases) {
    if (alias.name == model) return alias.cloudModel;
  }
  return model;
}

}  // namespace kest::aliases
