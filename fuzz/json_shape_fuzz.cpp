// Read never crashes on any body, whatever the shape, and what it returns has the shape's form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/json.h"

namespace {

using kest::json::Shape;
using kest::json::Value;

// A result must hold, at every level, exactly what the shape allows.
bool fits(const Value& v, const Shape& shape) {
  // Null passes for every shape and at every depth, so the cases below judge only values that are
  // present.
  if (v.isNull()) return true;
  switch (shape.kind) {
    case Shape::Kind::String:
      return v.isString();
    case Shape::Kind::Integer:
      // Asks for the integer alternative itself: a number held as a double fails, even a whole
      // one.
      return std::holds_alternative<std::int64_t>(v.data);
    case Shape::Kind::Boolean:
      return v.isBool();
    case Shape::Kind::List:
      for (const Value& e : v.asArray()) {
        // A list shape keeps the one shape shared by its elements at the front of `element`.
        if (!fits(e, shape.element.front())) return false;
      }
      return v.isArray();
    case Shape::Kind::Object: {
      const auto& members = v.asObject();
      // Members are compared by position, so a missing, extra or reordered one fails. For the
      // third shape below an object must hold exactly id, state and is_processing, in that order.
      if (!v.isObject() || members.size() != shape.fields.size()) return false;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first != shape.fields[i].first) return false;
        if (!fits(members[i].second, shape.fields[i].second)) return false;
      }
      return true;
    }
  }
  return false;
}

const Shape kShapes[] = {
    Shape::ObjectOf({{"data", Shape::ListOf(Shape::ObjectOf({{"id", Shape::String()}}))}}),
    Shape::ObjectOf(
        {{"default_generation_settings", Shape::ObjectOf({{"n_ctx", Shape::Integer()}})}}),
    Shape::ListOf(Shape::ObjectOf({{"id", Shape::Integer()},
                                   {"state", Shape::Integer()},
                                   {"is_processing", Shape::Boolean()}})),
    Shape::ObjectOf({{"models", Shape::ListOf(Shape::ObjectOf({{"name", Shape::String()}}))}}),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const Shape& shape : kShapes) {
    kest::Result<Value> r = kest::json::Read(body, shape);
    // Refusing a body is a valid outcome; only an accepted value that breaks its shape stops the
    // fuzzer.
    if (r.ok() && !fits(*r, shape)) std::abort();
  }
  return 0;
}
