// The server address flags of scan: which of the servers named on the command line are asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detector/backend.h"
#include "support/process.h"

namespace kest {
namespace {

using test::Backend;
using test::Ok;

// Answers the first request of every kind's probe, so any probe sent here is seen.
test::Routes everyKind() {
  return {{"/health", Ok("{}")},
          {"/v1/models", Ok(R"({"data":[{"id":"m"}]})")},
          {"/api/tags", Ok(R"({"models":[{"name":"m"}]})")}};
}

TEST(ServerFlags, OnlyLlamaURLTakesManyTheOthersKeepTheLastGiven) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;  // "A" and "B" stand for the two servers' URLs
    bool asksA, asksB;
  };
  const std::vector<Case> cases = {
      {"--llama-url twice: both", {"--llama-url", "A", "--llama-url", "B"}, true, true},
      {"--ollama-url twice: the last", {"--ollama-url", "A", "--ollama-url", "B"}, false, true},
      {"--lmstudio-url twice: the last",
       {"--lmstudio-url", "B", "--lmstudio-url", "A"},
       true,
       false},
      {"--vllm-url after an empty one", {"--vllm-url", "", "--vllm-url", "B"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend a(everyKind()), b(everyKind());
    // Every kind is pointed at a closed port first, so that no default address is asked.
    const std::string closed = test::ClosedURL();
    std::vector<std::string> args = {"scan"};
    for (const char* flag : {"--llama-url", "--ollama-url", "--lmstudio-url", "--vllm-url"}) {
      args.insert(args.end(), {flag, closed});
    }
    for (const std::string& flag : c.flags) {
      args.push_back(flag == "A" ? a.url() : flag == "B" ? b.url() : flag);
    }
    test::Run run = test::RunKest(args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(!a.targets().empty(), c.asksA);
    EXPECT_EQ(!b.targets().empty(), c.asksB);
  }
}

}  // namespace
}  // namespace kest
