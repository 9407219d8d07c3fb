/*
 * Pins the exact bytes that the JSON writer gives for hand-built values, and the behaviour of the
 * object helpers that callers use before writing. Table tests feed strings and doubles through the
 * compact writer and compare whole outputs, so a change of one byte fails. The parts writer is
 * checked against the compact one, which serves as its reference, while the indented writer is
 * compared with literal layouts. Sorting, setting and erasing members are observed through the
 * compact text, since that shows the order and the values together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

namespace kest::json {
namespace {

TEST(WriteTest, Escapes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},                         // DEL raw
      {"é—🦅", "\"é—🦅\""},               // other non-ASCII raw
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},  // line separators
      {"\u2027\u202a", "\"\u2027\u202a\""},         // their neighbours raw
      {"a\xff"
       "b",
       R"("a\ufffdb")"},        // byte never valid
      {"\xc3", R"("\ufffd")"},  // cut short at the end
      {"\xe2\x82"
       "x",
       R"("\ufffd\ufffdx")"},                                 // cut short, one per byte
      {"\x80\xbf", R"("\ufffd\ufffd")"},                      // stray continuations
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},           // U+10FFFF itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Write(Value(c.in)), c.want);
  }
}

TEST(WriteTest, Numbers) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The notation changes at both ends: 1e20 is written out in full and 1e21 with an exponent,
  // 0.000001 in full and 1e-7 with an exponent. 9007199254740993 is 2^53 + 1, which no double
  // holds, so the literal is already 9007199254740992 before it is written. NaN and infinity have
  // no JSON form and become null.
  const Case cases[] = {
      {1.0, "1"},
      {2.50, "2.5"},
      {1e3, "1000"},
      {9007199254740993.0, "9007199254740992"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-7, "-2.5e-7"},
      {123456789, "123456789"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e300, "1.5e+300"},
      {-12.75, "-12.75"},
      {-0.00125, "-0.00125"},
      {0.000001234, "0.000001234"},
      {1125899906842623.0, "1125899906842623"},
      {4503599627370497.0, "4503599627370497"},
      {0.1234567890123456, "0.1234567890123456"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A new string for each case, because the number is added to whatever the string holds.
    std::string out;
    AppendNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(WriteTest, CompactKeepsMemberOrderAndKinds) {
  // The keys are deliberately out of order, to show that a plain Object is not sorted. The
  // smallest 64-bit integer is computed because its magnitude alone does not fit a signed literal.
  // Digits carries 18446744073709551615, beyond that type's range, and the sign of -0 through as
  // text.
  Value v(Object{{"z", nullptr},
                 {"a", Array{true, false, std::int64_t{-9223372036854775807 - 1}, 0.5}},
                 {"m", Object{}},
                 {"e", Array{}},
                 {"d", Array{Digits{"18446744073709551615"}, Digits{"-0"}}},
                 {"<", "x"}});
  EXPECT_EQ(Write(v), R"({"z":null,"a":[true,false,-9223372036854775808,0.5],"m":{},"e":[],)"
                      R"("d":[18446744073709551615,-0],"\u003c":"x"})");
  EXPECT_EQ(WriteIndented(Value(Array{Digits{"-12345678901234567890"}}), ""),
            "[\n  -12345678901234567890\n]");
  std::string appended = "prefix:";
  Write(appended, Value(42));
  EXPECT_EQ(appended, "prefix:42");
}

// The parts give Write's bytes; a long written member is sent from where it stands, and past the
// parts there is room for, the rest is written between them.
TEST(WriteTest, PartsJoinToWriteAndPointIntoTheValue) {
  // The long text is 44 bytes, over the 40 passed to WriteParts below, and the short one is 3.
  const Written lng{"[\"" + std::string(40, 'x') + "\"]"}, shrt{"[1]"};
  struct Case {
    const char* name;
    Value value;
    // Two long members make five parts: the text before, m, the text between, t, and the closing
    // text. In the last case a, b and d stand alone among four pieces of text, seven in all; c is
    // short and e comes too late, so both are written into the text around them.
    std::size_t count;  // parts
    std::size_t alone;  // of them, written members sent from the value
  };
  const Case cases[] = {
      {"null", Value(), 1, 0},
      {"a scalar", Value("s"), 1, 0},
      {"no members", Value(Object{}), 1, 0},
      {"short members", Value(Object{{"a", shrt}, {"b", 1}}), 1, 0},
      {"one long", Value(Object{{"a", 1}, {"m", lng}, {"z", "<"}}), 3, 1},
      {"two long", Value(Object{{"m", lng}, {"t", lng}}), 5, 2},
      {"more than fit", Value(Object{{"a", lng}, {"b", lng}, {"c", shrt}, {"d", lng}, {"e", lng}}),
       7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with old content, so the comparison with Write fails if any of it reaches the output.
    std::string between = "left over";
    // The parts point into both the string and the value, so both must outlive them and stay
    // unchanged while they are read.
    const Parts parts = WriteParts(between, c.value, 40);
    EXPECT_EQ(parts.joined(), Write(c.value));
    EXPECT_EQ(parts.count(), c.count);
    std::size_t alone = 0;
    for (std::string_view part : parts) {
      // A part that starts outside the string's buffer was not copied there, so it is counted as
      // sent from the value.
      if (part.data() < between.data() || part.data() >= between.data() + between.size()) ++alone;
    }
    EXPECT_EQ(alone, c.alone);
  }
}

TEST(WriteTest, IndentedSetupSnippets) {
  Value vscode(Object{{"models", Array{Value(Sorted({{"title", "KestrelHub Local"},
                                                     {"provider", "openai"},
                                                     {"model", "kest/coder"},
                                                     {"apiBase", "http://127.0.0.1:8000/v1"},
                                                     {"apiKey", "quay-house-pin"}}))}}});
  // The second argument goes before every line but the first, so the text can follow a key that is
  // already indented. Each level adds two spaces: "models" stands at 3 + 2 = 5, its element at 7
  // and the element's members at 9. The members come out by key because Sorted reordered them.
  EXPECT_EQ(WriteIndented(vscode, "   "),
            "{\n"
            "     \"models\": [\n"
            "       {\n"
            "         \"apiBase\": \"http://127.0.0.1:8000/v1\",\n"
            "         \"apiKey\": \"quay-house-pin\",\n"
            "         \"model\": \"kest/coder\",\n"
            "         \"provider\": \"openai\",\n"
            "         \"title\": \"KestrelHub Local\"\n"
            "       }\n"
            "     ]\n"
            "   }");
  Value zed(Object{
      {"language_models",
       Object{{"openai", Object{{"api_url", "http://127.0.0.1:9000/v1"},
                                {"available_models", Array{"kest/coder", "kest/reasoning"}}}}}}});
  EXPECT_EQ(WriteIndented(zed, "   "),
            "{\n"
            "     \"language_models\": {\n"
            "       \"openai\": {\n"
            "         \"api_url\": \"http://127.0.0.1:9000/v1\",\n"
            "         \"available_models\": [\n"
            "           \"kest/coder\",\n"
            "           \"kest/reasoning\"\n"
            "         ]\n"
            "       }\n"
            "     }\n"
            "   }");
}

TEST(WriteTest, IndentedEmptyContainersAndScalars) {
  EXPECT_EQ(WriteIndented(Value(Object{{"a", Object{}}, {"b", Array{}}}), ""),
            "{\n  \"a\": {},\n  \"b\": []\n}");
  // The prefix does not show here or below, since it only follows a line break.
  EXPECT_EQ(WriteIndented(Value(Object{}), "  "), "{}");
  EXPECT_EQ(WriteIndented(Value("<"), "  "), R"("\u003c")");
}

TEST(SortedTest, SortsByBytesAndKeepsLastOfRepeatedKey) {
  // Bytes compare as unsigned: "B" (0x42) comes before "a" (0x61), and 0xc3 after all ASCII. Of
  // the three values for "a", the last one, 3, stays.
  Object o = Sorted({{"b", 1}, {"a", 1}, {"B", 1}, {"a", 2}, {"\xc3\xa9", 1}, {"a", 3}, {"", 0}});
  EXPECT_EQ(Write(Value(o)), "{\"\":0,\"B\":1,\"a\":3,\"b\":1,\"\xc3\xa9\":1}");
}

TEST(SortedTest, SetAndErase) {
  Object o = Sorted({{"model", "x"}, {"kest", Object{}}, {"stream", true}});
  EXPECT_TRUE(Erase(o, "kest"));
  // Erase tells whether the key was there, so a second call for the same key returns false.
  EXPECT_FALSE(Erase(o, "kest"));
  EXPECT_FALSE(Erase(o, "zzz"));
  // Replaces the value under an existing key; the three calls after it insert at the front, the
  // end and the middle, and the object stays sorted without another sort.
  Set(o, "model", "anthropic/claude-3.7-sonnet");
  Set(o, "a", 1);
  Set(o, "zz", 2);
  Set(o, "n", 3);
  EXPECT_EQ(Write(Value(o)),
            R"({"a":1,"model":"anthropic/claude-3.7-sonnet","n":3,"stream":true,"zz":2})");
  Object empty;
  EXPECT_FALSE(Erase(empty, "a"));
  Set(empty, "a", nullptr);
  EXPECT_EQ(Write(Value(empty)), R"({"a":null})");
}

TEST(ValueTest, LenientAccessors) {
  Value v(Object{{"s", "text"}, {"i", 7}, {"b", true}, {"d", 2.0}, {"n", nullptr}});
  EXPECT_EQ(v["s"].asString(), "text");
  EXPECT_EQ(v["i"].asInt(), 7);
  EXPECT_TRUE(v["b"].asBool());
  // Another kind reads as the empty value.
  EXPECT_EQ(v["i"].asString(), "");
  // No conversion between number kinds: 2.0 is whole but held as a double, so it reads as 0.
  EXPECT_EQ(v["d"].asInt(), 0);
  EXPECT_FALSE(v["s"].asBool());
  EXPECT_TRUE(v["n"].asArray().empty());
  EXPECT_TRUE(v["s"].asObject().empty());
  EXPECT_TRUE(v["missing"].isNull());
  EXPECT_TRUE(v["S"].isNull());  // exact key only
  // Looking up a key in something other than an object gives null too, so lookups can be chained
  // without checking each level.
  EXPECT_TRUE(Value("x")["s"].isNull());
}

}  // namespace
}  // namespace kest::json
