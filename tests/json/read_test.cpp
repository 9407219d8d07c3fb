/*
 * Runs JSON bodies through Read with a shape and compares the outcome, mostly as compact text
 * written back from the result. The shape functions state the keys and kinds wanted, and ReadAs
 * chains Read and Write into one string, so a single comparison covers which keys were kept, their
 * order and their values. The slots test looks into the Value itself instead, because its checks
 * must hold for every entry of a list.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "support/fake_server.h"

namespace kest::json {
namespace {

// The shapes the probes read from local servers.
Shape ModelsShape() {
  return Shape::ObjectOf({{"data", Shape::ListOf(Shape::ObjectOf({{"id", Shape::String()}}))}});
}
Shape PropsShape() {
  // Integer takes whole-number notation only: 7 is read, while 4096.0 and 4e3 make the whole body
  // an error.
  return Shape::ObjectOf(
      {{"default_generation_settings", Shape::ObjectOf({{"n_ctx", Shape::Integer()}})}});
}
// Names the keys of both server generations, so a slot object comes out with all three in this
// order, and a key that was not sent is null.
Shape SlotsShape() {
  return Shape::ListOf(Shape::ObjectOf({{"id", Shape::Integer()},
                                        {"state", Shape::Integer()},
                                        {"is_processing", Shape::Boolean()}}));
}
Shape TagsShape() {
  return Shape::ObjectOf({{"models", Shape::ListOf(Shape::ObjectOf({{"name", Shape::String()}}))}});
}

// The whole result written compactly, or "error" when the body is unreadable.
std::string ReadAs(std::string_view body, const Shape& shape) {
  Result<Value> r = Read(body, shape);
  // A JSON string is written with its quotes, so no readable body can produce this bare word.
  return r.ok() ? Write(*r) : "error";
}

TEST(ReadTest, RealServerBodies) {
  struct Case {
    const char* fixture;
    Shape shape;
    std::string_view want;
  };
  const Case cases[] = {
      {"llama-models.json", ModelsShape(),
       R"({"data":[{"id":"qwen2.5-coder-7b-instruct-q4_k_m.gguf"}]})"},
      {"llama-props.json", PropsShape(), R"({"default_generation_settings":{"n_ctx":32768}})"},
      {"ollama-tags.json", TagsShape(),
       R"({"models":[{"name":"qwen2.5-coder:7b"},{"name":"llama3.2:3b"},)"
       R"({"name":"nomic-embed-text:latest"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(ReadAs(test::Fixture(c.fixture), c.shape), c.want);
  }
}

TEST(ReadTest, SlotsOfBothGenerationsKeepPresenceOfEachKey) {
  // Current releases send no "state", older ones no "is_processing": absent keys read as null.
  Value current = *Read(test::Fixture("llama-slots-current.json"), SlotsShape());
  // Without this an empty list would pass the loop unchecked, and the look at entry 0 below would
  // have nothing to read.
  ASSERT_FALSE(current.asArray().empty());
  for (const Value& slot : current.asArray()) {
    EXPECT_TRUE(slot["state"].isNull());
    EXPECT_TRUE(slot["is_processing"].isBool());
  }
  EXPECT_TRUE(current.asArray()[0]["is_processing"].asBool());
  Value legacy = *Read(test::Fixture("llama-slots-legacy.json"), SlotsShape());
  ASSERT_FALSE(legacy.asArray().empty());
  for (const Value& slot : legacy.asArray()) EXPECT_TRUE(slot["is_processing"].isNull());
  // asInt gives 0 for a value of another kind, so 1 can only come from a state that was read.
  EXPECT_EQ(legacy.asArray()[0]["state"].asInt(), 1);
}

TEST(ReadTest, Rules) {
  struct Case {
    std::string_view name, body, want;
  };
  const Shape props = PropsShape();
  // Reading ends with the top value, so text after it does no harm; in the cut short row the
  // single brace closes only the inner object. Keys match in either case and are written in the
  // shape's spelling, and the last match wins: n_ctx 1, then N_Ctx 2, gives 2. A key counts only
  // at its own level, so the top-level n_ctx holding a string is skipped, yet skipped values must
  // still be valid JSON. Integers end at 2^63-1; one more is refused.
  const Case propsCases[] = {
      {"trailing text ignored", R"({"default_generation_settings":{"n_ctx":7}} garbage {)",
       R"({"default_generation_settings":{"n_ctx":7}})"},
      {"second value ignored", R"({"default_generation_settings":{"n_ctx":7}}{"x")",
       R"({"default_generation_settings":{"n_ctx":7}})"},
      {"white space around", " \r\n\t{\"default_generation_settings\":{\"n_ctx\":7}} ",
       R"({"default_generation_settings":{"n_ctx":7}})"},
      {"missing field", R"({})", R"({"default_generation_settings":null})"},
      {"null field", R"({"default_generation_settings":{"n_ctx":null}})",
       R"({"default_generation_settings":{"n_ctx":null}})"},
      {"null top level", "null", "null"},
      {"key in other case", R"({"Default_Generation_Settings":{"N_CTX":7}})",
       R"({"default_generation_settings":{"n_ctx":7}})"},
      {"last of folded keys wins", R"({"default_generation_settings":{"n_ctx":1,"N_Ctx":2}})",
       R"({"default_generation_settings":{"n_ctx":2}})"},
      {"later exact key wins too", R"({"default_generation_settings":{"N_CTX":1,"n_ctx":2}})",
       R"({"default_generation_settings":{"n_ctx":2}})"},
      {"unknown keys of any kind",
       R"({"x":[1,{"y":[[[]]]},"s",null,true,-1.5e3],"n_ctx":"s",)"
       R"("default_generation_settings":{"id":"str","n_ctx":7,"params":{"a":{}}}})",
       R"({"default_generation_settings":{"n_ctx":7}})"},
      {"negative and zero", R"({"default_generation_settings":{"n_ctx":-0}})",
       R"({"default_generation_settings":{"n_ctx":0}})"},
      {"int64 max", R"({"default_generation_settings":{"n_ctx":9223372036854775807}})",
       R"({"default_generation_settings":{"n_ctx":9223372036854775807}})"},
      {"int64 min", R"({"default_generation_settings":{"n_ctx":-9223372036854775808}})",
       R"({"default_generation_settings":{"n_ctx":-9223372036854775808}})"},
      // Unreadable bodies.
      {"empty", "", "error"},
      {"only space", "  \n", "error"},
      {"not JSON", "<html>", "error"},
      {"cut short", R"({"default_generation_settings":{"n_ctx":7})", "error"},
      {"fraction", R"({"default_generation_settings":{"n_ctx":4096.0}})", "error"},
      {"exponent", R"({"default_generation_settings":{"n_ctx":4e3}})", "error"},
      {"small exponent", R"({"default_generation_settings":{"n_ctx":1e2}})", "error"},
      {"beyond int64", R"({"default_generation_settings":{"n_ctx":9223372036854775808}})", "error"},
      {"string for integer", R"({"default_generation_settings":{"n_ctx":"4096"}})", "error"},
      {"bool for integer", R"({"default_generation_settings":{"n_ctx":true}})", "error"},
      {"list for object", R"({"default_generation_settings":[]})", "error"},
      {"list at top", R"([])", "error"},
      {"bad syntax in unknown key", R"({"x":[1,],"default_generation_settings":{"n_ctx":7}})",
       "error"},
      {"control byte in string", "{\"x\":\"a\nb\"}", "error"},
  };
  for (const Case& c : propsCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAs(c.body, props), c.want);
  }

  const Shape models = ModelsShape();
  // Escapes are decoded on reading and not put back on writing: the surrogate pair joins into
  // U+1F985, written as four bytes. A byte FF becomes U+FFFD rather than an error. A null entry
  // stays null and does not turn into an object with a null id.
  const Case modelsCases[] = {
      {"null list", R"({"data":null})", R"({"data":null})"},
      {"empty list", R"({"data":[]})", R"({"data":[]})"},
      {"null entry", R"({"data":[null,{"id":"m"}]})", R"({"data":[null,{"id":"m"}]})"},
      {"escapes decoded", R"({"data":[{"id":"a\u00e9\/\ud83e\udd85"}]})",
       "{\"data\":[{\"id\":\"a\xc3\xa9/\xf0\x9f\xa6\x85\"}]}"},
      {"invalid UTF-8 replaced", "{\"data\":[{\"id\":\"a\xff\"}]}",
       "{\"data\":[{\"id\":\"a\xef\xbf\xbd\"}]}"},
      {"number for string", R"({"data":[{"id":1}]})", "error"},
      {"object for list", R"({"data":{"id":"m"}})", "error"},
      {"string entry", R"({"data":[{"id":"m"},"m2"]})", "error"},
      {"wrong kind after a good entry", R"({"data":[{"id":"m"},{"id":false}]})", "error"},
  };
  for (const Case& c : modelsCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAs(c.body, models), c.want);
  }

  const Shape slots = SlotsShape();
  // The second entry's state is a string, and that refuses the good first entry too.
  EXPECT_EQ(ReadAs(R"([{"id":0,"state":1},{"id":1,"state":"1"}])", slots), "error");
  EXPECT_EQ(ReadAs(R"([{"is_processing":1}])", slots), "error");
  EXPECT_EQ(ReadAs(R"([{"id":0,"is_processing":false}])", slots),
            R"([{"id":0,"state":null,"is_processing":false}])");
}

TEST(ReadTest, DeepNestingInUnknownKeys) {
  // The brackets sit under a key the shape lacks, so this shows that skipped values count towards
  // the depth limit as well.
  auto nested = [](int depth) {
    return "{\"data\":[],\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The object itself is one level, so 9999 more fit within 10000.
  EXPECT_EQ(ReadAs(nested(9999), ModelsShape()), R"({"data":[]})");
  // One object and 10000 lists make 10001 levels, one too many.
  EXPECT_EQ(ReadAs(nested(10000), ModelsShape()), "error");
  // A reader recursing without a limit could exhaust the stack at this depth; the limit must turn
  // it into a plain error.
  EXPECT_EQ(ReadAs(nested(1000000), ModelsShape()), "error");
}

}  // namespace
}  // namespace kest::json
