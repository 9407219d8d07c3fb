// Where a test's gateway or detection looks for local servers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "detector/detector.h"

namespace kest::test {

// The given llama.cpp addresses, and every other kind at `others` (mostly a closed port, so that
// no server of the machine answers).
inline detector::Addresses ServersAt(std::vector<std::string> llama, const std::string& others) {
  detector::Addresses where;
  for (auto& urls : where.urls) urls = {others};
  where[detector::Kind::LlamaCpp] = std::move(llama);
  return where;
}

}  // namespace kest::test
