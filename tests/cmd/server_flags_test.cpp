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

TEST(ServerFlags, EveryKindTakesManyAndAsksEach) {
  for (const char* flag : {"--llama-url", "--ollama-url", "--lmstudio-url", "--vllm-url"}) {
    SCOPED_TRACE(flag);
    Backend a(everyKind()), b(everyKind());
    // Every kind is pointed at a closed port first, so that no default address is asked.
    const std::string closed = test::ClosedURL();
    std::vector<std::string> args = {"scan"};
    for (const char* kind : {"--llama-url", "--ollama-url", "--lmstudio-url", "--vllm-url"}) {
      args.insert(args.end(), {kind, closed});
    }
    args.insert(args.end(), {flag, a.url(), flag, b.url()});
    test::Run run = test::RunKest(args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(a.targets().empty());
    EXPECT_FALSE(b.targets().empty());
  }
}

}  // namespace
}  // namespace kest
