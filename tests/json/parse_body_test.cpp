#include <gtest/gtest.h>

#include "json/json.h"
#include "relay.h"

namespace kest::json {
namespace {

// The body parsed and written again compactly, or "error" when it is refused; the relay's
// reading agreeing.
std::string Rewrite(std::string_view body) {
  ExpectRelayAgrees(body);
  Result<Value> r = ParseBody(body);
  return r.ok() ? Write(*r) : "error";
}

std::string Nested(int depth) {
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

struct Case {
  std::string_view in, want;
};
const Case kRewrites[] = {
    {"{}", "{}"},
    {" \t\r\n{ } \n", "{}"},
    {"null", "null"},
    {" null\n", "null"},
    // Numbers with a fraction or an exponent are read as doubles and written in the shortest
    // form; whole numbers keep every digit as written.
    {R"({"n":[1.0,2.50,1E3,-0,0,-0.0,9007199254740993,1e21,1e-7,0.000001,123456789]})",
     R"({"n":[1,2.5,1000,-0,0,-0,9007199254740993,1e+21,1e-7,0.000001,123456789]})"},
    {R"({"n":[1e-400,-1e-400,1234567890123456789012345678901234567890,1.7976931348623157e308]})",
     R"({"n":[0,-0,1234567890123456789012345678901234567890,1.7976931348623157e+308]})"},
    {R"({"n":[0.1,1.5e300,-2.5E-07,5e-324,123.456e2]})",
     R"({"n":[0.1,1.5e+300,-2.5e-7,5e-324,12345.6]})"},
    // Repeated keys keep the last value at every level; objects come back sorted by bytes.
    {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
    {R"({"x":{"k":1,"k":{"k":1,"k":2}},"x":{"z":[{"q":1,"q":2},{"B":0,"A":0}],"a":1}})",
     R"({"x":{"a":1,"z":[{"q":2},{"A":0,"B":0}]}})"},
    {"{\"\xc3\xa9\":1,\"z\":2,\"Z\":3,\"\":4}", "{\"\":4,\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
    // Strings: escapes decoded, written back in the one canonical form.
    {R"({"s":"\u00e9\/\"\\\b\f\n\r\t\u0001\u001F"})",
     "{\"s\":\"\xc3\xa9/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\"}"},
    {R"({"s":"\u003c\u003E&<>\u2028 \u2029 \u007f"})",
     "{\"s\":\"\\u003c\\u003e\\u0026\\u003c\\u003e\\u2028 \\u2029 \x7f\"}"},
    {R"({"s":"\ud83e\udd85 \uD83E\uDD85"})", "{\"s\":\"\xf0\x9f\xa6\x85 \xf0\x9f\xa6\x85\"}"},
    {R"({"s":"\ud800 x\udc00 \ud800\ud800\udc00 \ud800\u0041"})",
     "{\"s\":\"\xef\xbf\xbd x\xef\xbf\xbd \xef\xbf\xbd\xf0\x90\x80\x80 \xef\xbf\xbd"
     "A\"}"},
    {"{\"s\":\"a\xff\xc3\",\"k\xfe\":1}",
     "{\"k\xef\xbf\xbd\":1,\"s\":\"a\xef\xbf\xbd\xef\xbf\xbd\"}"},
    {"{\"s\":\"\xe2\x80\xa8\"}", R"({"s":"\u2028"})"},
    // Within nested values, an E2 that starts no character after what the writer changed.
    {"{\"o\":{\"k\\u0000\xe2x\":1},\"a\":[\"<\xe2x\"]}",
     "{\"a\":[\"\\u003c\xef\xbf\xbdx\"],\"o\":{\"k\\u0000\xef\xbf\xbdx\":1}}"},
    {R"({"t":true,"f":false,"n":null,"e":[],"o":{}})",
     R"({"e":[],"f":false,"n":null,"o":{},"t":true})"},
};

TEST(ParseBodyTest, Rewrites) {
  for (const Case& c : kRewrites) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Rewrite(c.in), c.want);
  }
}

// The same bodies behind a long plain string and a member that sorts before them, as in a long
// conversation: what comes after text that needs no rewriting is still rewritten.
TEST(ParseBodyTest, RewritesAfterLongPlainText) {
  for (std::size_t pad : {63, 64, 65, 200, 4096}) {
    const std::string plain(pad, 'p');
    for (const Case& c : kRewrites) {
      SCOPED_TRACE(std::to_string(pad) + " " + std::string(c.in));
      EXPECT_EQ(Rewrite("{\"z\":" + std::string(c.in) + ",\"a\":\"" + plain + "\"}"),
                "{\"a\":\"" + plain + "\",\"z\":" + std::string(c.want) + "}");
    }
  }
}

// The gateway passes client integers on digit for digit: a seed or an id beyond 2^53 must not
// be rounded, while numbers with a fraction or exponent still go out in their shortest form.
TEST(ParseBodyTest, IntegersKeepTheirDigits) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {R"({"seed":18446744073709551615})", R"({"seed":18446744073709551615})"},
      {R"({"seed":-18446744073709551616})", R"({"seed":-18446744073709551616})"},
      {R"({"n":9007199254740993})", R"({"n":9007199254740993})"},
      {R"({"n":-9223372036854775809})", R"({"n":-9223372036854775809})"},
      {R"({"n":[-0,0,42,-7]})", R"({"n":[-0,0,42,-7]})"},
      // Next to fractions and exponents of the same magnitude.
      {R"({"n":[18446744073709551615,18446744073709551615.0,1.8446744073709551615e19]})",
       R"({"n":[18446744073709551615,18446744073709552000,18446744073709552000]})"},
      {R"({"n":[100,100.0,1e2,1E+2,10000e-2,-0,-0.0,-0e0]})",
       R"({"n":[100,100,100,100,100,-0,-0,-0]})"},
      {R"({"n":[1000000000000000000000,1e21,100000000000000000000.0]})",
       R"({"n":[1000000000000000000000,1e+21,100000000000000000000]})"},
      // Inside nested arrays and objects, and under a repeated key.
      {R"({"a":[[18446744073709551615],{"x":{"y":[9007199254740993,0.5]}}]})",
       R"({"a":[[18446744073709551615],{"x":{"y":[9007199254740993,0.5]}}]})"},
      {R"({"k":1.5,"k":12345678901234567890123})", R"({"k":12345678901234567890123})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Rewrite(c.in), c.want);
  }
  // Within a double's range an integer is kept whole, however long; beyond it the body is
  // refused, as a double would be.
  const std::string e308 = "1" + std::string(308, '0');
  EXPECT_EQ(Rewrite("{\"n\":" + e308 + "}"), "{\"n\":" + e308 + "}");
  EXPECT_EQ(Rewrite("{\"n\":-" + e308 + "}"), "{\"n\":-" + e308 + "}");
  EXPECT_EQ(Rewrite("{\"n\":2" + e308.substr(1) + "}"), "error");
  EXPECT_EQ(Rewrite("{\"n\":" + e308 + "0}"), "error");
  EXPECT_EQ(Rewrite("{\"n\":[" + std::string(400, '9') + "]}"), "error");
  Result<Value> huge = ParseBody("{\"n\":-" + std::string(400, '9') + "}");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message, "number -" + std::string(400, '9') + " out of range");
}

TEST(ParseBodyTest, Refusals) {
  const std::string_view cases[] = {
      "",
      "   ",
      "[]",
      R"("text")",
      "42",
      "true",
      "{} {}",
      "{}x",
      "null null",
      "{",
      R"({"a":1)",
      R"({"a":1,})",
      R"({"a"})",
      R"({a:1})",
      R"({'a':1})",
      R"({"a":[1,]})",
      R"({"a":[1 2]})",
      R"({"a":01})",
      R"({"a":+1})",
      R"({"a":.5})",
      R"({"a":1.})",
      R"({"a":1e})",
      R"({"a":-})",
      R"({"a":NaN})",
      R"({"a":Infinity})",
      R"({"a":1e400})",
      R"({"a":-1e400})",
      R"({"a":tru})",
      R"({"a":nul})",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"line\nbreak\"}",
      std::string_view("{\"a\":\"\0\"}", 8),
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\u12G4"})",
      R"({"a":"\ud800\u12G4"})",
      R"({"a":"open)",
      R"({"a":["open\)",  // the body ends on a backslash
      "{\"a\":1}\xef\xbb\xbf",
      "\xef\xbb\xbf{}",  // a byte-order mark is no white space
      "{\"a\":\xff}",
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(Rewrite(c), "error");
  }
}

TEST(ParseBodyTest, NestingLimit) {
  std::string ok = Nested(10000);
  std::string want = ok;
  EXPECT_EQ(Rewrite(ok), want);
  EXPECT_EQ(Rewrite(Nested(10001)), "error");
  EXPECT_EQ(Rewrite("{\"a\":" + std::string(1000000, '[')), "error");
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += "{\"k\":";
  objects += "1" + std::string(10000, '}');
  EXPECT_EQ(Rewrite(objects), objects);
  EXPECT_EQ(Rewrite("{\"k\":" + objects + "}"), "error");
}

// Whatever is accepted, written, parsed and written again must give the same bytes.
TEST(ParseBodyTest, WrittenFormReadsBackUnchanged) {
  const std::string_view bodies[] = {
      R"({"model":"kest/coder","messages":[{"role":"user","content":"Привет, <b>мир</b> & 🦅\n\t"}],)"
      R"("temperature":0.7,"max_tokens":4096,"stop":null,"stream":true,"kest":{"x":[1e-7,1e21]}})",
      "{\"s\":\"\xff\xfe \\ud800 \xe2\x80\xa8 \\u0000 "
      "\x7f\",\"n\":[-0,5e-324,1.7976931348623157e308]}",
      R"({"b":{"b":{"b":[[],{},[{}]]}},"a":[true,false,null,"",0.1,-1.5e-300]})",
  };
  for (std::string_view body : bodies) {
    SCOPED_TRACE(body);
    Result<Value> first = ParseBody(body);
    ASSERT_TRUE(first.ok()) << first.error().message;
    std::string once = Write(*first);
    Result<Value> second = ParseBody(once);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(Write(*second), once);
    Result<Value> viaIndented = ParseBody(WriteIndented(*first, "   "));
    ASSERT_TRUE(viaIndented.ok());
    EXPECT_EQ(Write(*viaIndented), once);
  }
}

TEST(ParseBodyTest, RequestObjectCanBeEdited) {
  Value body = *ParseBody(R"({"stream":true,"kest":{"a":1},"messages":[]})");
  Object& members = std::get<Object>(body.data);
  EXPECT_TRUE(Erase(members, "kest"));
  Set(members, "model", "deepseek/deepseek-r1");
  EXPECT_EQ(Write(body), R"({"messages":[],"model":"deepseek/deepseek-r1","stream":true})");
  EXPECT_TRUE(body["stream"].asBool());
}

}  // namespace
}  // namespace kest::json
