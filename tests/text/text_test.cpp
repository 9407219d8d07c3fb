// The shared text rules, on the inputs where a hand-written copy would most likely differ.
#include "text/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <string_view>

namespace kest::text {
namespace {

TEST(Text, CaseChangesAsciiLettersOnly) {
  EXPECT_EQ(ToLower("Content-TYPE: ÄÖ Ж"), "content-type: ÄÖ Ж");
  EXPECT_EQ(ToUpper("online: äö ж"), "ONLINE: äö ж");
  EXPECT_TRUE(EqualFold("Transfer-Encoding", "transfer-encoding"));
  EXPECT_FALSE(EqualFold("Ж", "ж"));
  EXPECT_FALSE(EqualFold("model", "models"));
  // '@' and '`' sit next to the letters; a sloppy fold by bit 0x20 would take them for them.
  EXPECT_FALSE(EqualFold("@", "`"));
  EXPECT_TRUE(StartsWithFold("Content-Type: text/plain", "content-type:"));
  EXPECT_FALSE(StartsWithFold("Content", "content-type"));
  // Equal stretches are skipped eight bytes at a time: a difference in any place, before or
  // after such a stretch or in the tail, must still count.
  EXPECT_TRUE(EqualFold("Access-Control-Allow-Origin", "Access-Control-Allow-Origin"));
  EXPECT_TRUE(EqualFold("Access-Control-Allow-Origin", "access-control-allow-ORIGIN"));
  EXPECT_FALSE(EqualFold("Access-Control-Allow-Origin", "Access-Control-Allow-Origim"));
  EXPECT_FALSE(EqualFold("Access-Control-Allow-Origin", "Access_Control-Allow-Origin"));
  EXPECT_FALSE(EqualFold("X-Kestrelhub-Model@", "X-Kestrelhub-Model`"));
  EXPECT_TRUE(StartsWithFold("X-KestrelHub-Tier: local", "x-kestrelhub-tier"));
  EXPECT_FALSE(StartsWithFold("X-KestrelHub-Tier: local", "X-KestrelHub-Tiers"));
}

TEST(Text, DecodesValidCharactersAndEachInvalidByteAlone) {
  struct Case {
    std::string_view in;
    std::int32_t code;
    std::size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"é", 0xE9, 2},
      {"Ж", 0x416, 2},
      {"€", 0x20AC, 3},
      {"😀", 0x1F600, 4},
      {"\x80", -1, 1},              // stray continuation byte
      {"\xC0\xAF", -1, 1},          // overlong '/'
      {"\xE0\x80\xAF", -1, 1},      // overlong, three bytes
      {"\xED\xA0\x80", -1, 1},      // a surrogate
      {"\xF4\x90\x80\x80", -1, 1},  // past U+10FFFF
      {"\xE2\x82", -1, 1},          // cut short
      {"\xE2(\xAC", -1, 1},         // not followed by a continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.size, c.size);
  }
  EXPECT_EQ(DecodeRune("aЖ", 1).code, 0x416);
  EXPECT_EQ(RuneCount("llama.cpp"), 9u);
  EXPECT_EQ(RuneCount("Слоты €😀"), 8u);
  EXPECT_EQ(RuneCount("\xE2\x82 \x80\x80"), 5u);
}

using namespace std::string_view_literals;

TEST(Text, ControlCharactersBecomeOneSpaceEach) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"kest/coder", "kest/coder"},
      {"", ""},
      {"\x1b[2Jx", " [2Jx"},
      {"a\0b"sv, "a b"},
      {"a\x7f\r\n\tb", "a    b"},
      {"\x01\x1f", "  "},
      // U+0080 and U+009F, the ends of the C1 range, are one character of two bytes each.
      {"a\xc2\x80"
       "b\xc2\x9f",
       "a b "},
      // Neighbours that are no control characters: U+00A0, U+00E9, and a C2 without its second
      // byte, at the end or before a byte outside the range.
      {"\xc2\xa0\xc3\xa9\xc2\x7f\xc2", "\xc2\xa0\xc3\xa9\xc2 \xc2"},
      {"Слоты € 😀 ~", "Слоты € 😀 ~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "[";
    AppendWithoutControls(out, c.in);
    EXPECT_EQ(out, "[" + std::string(c.want));
  }
}

TEST(Text, LoopbackHosts) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"app.localhost", true},
      {"::1", true},
      {"127.0.0.1", true},
      {"127.255.0.1", true},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"127.0.0.256", false},
      {"127.1", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::2", false},
      {"[::1]", false},
      {"", false},
      {"127.0.0.1.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
  }
}

TEST(Text, AnEmptyVariableCountsAsUnset) {
  ::setenv("KEST_TEXT_TEST_SET", "value", 1);
  ::setenv("KEST_TEXT_TEST_EMPTY", "", 1);
  ::unsetenv("KEST_TEXT_TEST_UNSET");
  EXPECT_EQ(Env("KEST_TEXT_TEST_SET"), "value");
  EXPECT_EQ(Env("KEST_TEXT_TEST_EMPTY"), "");
  EXPECT_EQ(Env("KEST_TEXT_TEST_UNSET"), "");
}

}  // namespace
}  // namespace kest::text
