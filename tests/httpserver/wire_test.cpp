// The date format, which the byte-exact tests can only check for its shape.
#include "httpserver/wire.h"

#include <gtest/gtest.h>

namespace kest::test {
namespace {

TEST(Wire, HttpDate) {
  struct Case {
    long long seconds;  // since 1970-01-01 UTC
    std::string_view want;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1767225599, "Wed, 31 Dec 2025 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(httpserver::httpDate(
                  std::chrono::system_clock::time_point(std::chrono::seconds(c.seconds))),
              c.want);
  }
}

}  // namespace
}  // namespace kest::test
