// The real llama-server that end-to-end tests run, and a fixture that skips a test with one clear
// line where it cannot run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/llama_server.h"

namespace kest::test {

// KEST_LLAMA_SERVER_DIR in the environment, else the folder next to the project.
inline std::string LlamaServerDir() {
  const char* env = std::getenv("KEST_LLAMA_SERVER_DIR");
  if (env && *env) return env;
  return KEST_LLAMA_SERVER_DIR;
}

class RealLlamaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = LlamaServerMissing(dir()); !why.empty()) GTEST_SKIP() << why;
  }
  static std::string dir() { return LlamaServerDir(); }
};

}  // namespace kest::test
