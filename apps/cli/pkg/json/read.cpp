// Reading JSON: request bodies and bodies of known shape.
#include "json/json.h"

namespace kest::json {

Shape Shape::String() { return Shape{Kind::String, {}, {}}; }
Shape Shape::Integer() { return Shape{Kind::Integer, {}, {}}; }
Shape Shape::Boolean() { return Shape{Kind::Boolean, {}, {}}; }
Shape Shape::ListOf(Shape element) { return Shape{Kind::List, {}, {std::move(element)}}; }
Shape Shape::ObjectOf(std::vector<std::pair<std::string, Shape>> fields) {
  return Shape{Kind::Object, std::move(fields), {}};
}

Result<Value> ParseBody(std::string_view) { return Error{"not yet"}; }
Result<Value> Read(std::string_view, const Shape&) { return Error{"not yet"}; }

}  // namespace kest::json
