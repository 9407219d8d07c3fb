// Header values as they go out, and the date format, which the byte-exact tests can only check
// for its shape.
#include "httpserver/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kest::test {
namespace {

using namespace std::string_view_literals;

TEST(Wire, HeaderValuesStayOneLineWithoutControlCharacters) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"kest/coder", "kest/coder"},
      {"  evil\r\nSet-Cookie: a=b \t", "evil  Set-Cookie: a=b"},
      // What a model name may carry: an escape sequence, NUL, DEL, a C1 control (CSI, U+009B).
      {"a\x1b[2Jb", "a [2Jb"},
      {"a\0b"sv, "a b"},
      {"a\x7f\xc2\x9b"
       "b",
       "a  b"},
      {"a\tb", "a b"},
      // At either end they go as the blanks do, a C1 control of two bytes included.
      {"\x1b\x00 x \xc2\x85\x7f"sv, "x"},
      {"\xc2\x80", ""},
      {"\r\n\t ", ""},
      // A C2 without a C1 byte after it is no control character and stays, at the end too.
      {"x\xc2", "x\xc2"},
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
  };
  std::string out;
  out.reserve(64);
  const char* buffer = out.data();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    httpserver::sanitizeHeaderValueTo(out, c.in);
    EXPECT_EQ(out, c.want);
    // Written over the same buffer: an answer's headers cost no allocation each.
    EXPECT_EQ(out.data(), buffer);
  }
}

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
