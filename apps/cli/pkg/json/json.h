// The one place that reads and writes JSON, with this program's exact rules. It reads JSON itself
// because no general-purpose reader gives those rules: a client's string with invalid UTF-8 or a
// lone surrogate escape must pass through as U+FFFD rather than fail the request; a key repeated
// in an object keeps its last value, at every level; a whole number keeps every digit as written
// (a 64-bit seed must not round through a double) while any number beyond a double's range is
// refused; a local server's answer counts up to its first value only, whatever trails it; and
// its keys match a field exactly or else without regard to case. What it guarantees: reading
// neither crashes nor recurses on the input, and nesting is bounded at 10000 levels; on valid
// UTF-8 without lone surrogates, ParseValue accepts exactly the JSON grammar (no byte-order mark,
// no comments, no trailing commas) and reads the tree a standard reader reads; whatever it
// accepts, Write writes as valid UTF-8 JSON that reads back to the same tree and writes again to
// the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/parts.h"
#include "base/result.h"

namespace kest::json {

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members are written in the order they stand in. Records keep their field order;
// string-keyed maps are kept sorted by key bytes (see Sorted, Set, Erase).
using Object = std::vector<Member>;

// A number that a request body writes without fraction or exponent, kept as its own text so
// that it goes upstream with every digit (a 64-bit seed does not survive a trip through a double).
struct Digits {
  std::string text;
};

// A value kept in the form that Write gives it (compact, objects sorted, the writer's escapes):
// a part of a request body that the gateway passes on without reading it.
struct Written {
  std::string text;
};

struct Value {
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object, Digits,
               Written>
      data;

  Value() : data(nullptr) {}
  Value(std::nullptr_t) : data(nullptr) {}
  Value(bool b) : data(b) {}
  Value(int i) : data(std::int64_t{i}) {}
  Value(std::int64_t i) : data(i) {}
  Value(double d) : data(d) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}
  Value(Digits d) : data(std::move(d)) {}
  Value(Written w) : data(std::move(w)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(data); }
  bool isBool() const { return std::holds_alternative<bool>(data); }
  bool isString() const { return std::holds_alternative<std::string>(data); }
  bool isArray() const { return std::holds_alternative<Array>(data); }
  bool isObject() const { return std::holds_alternative<Object>(data); }

  // Lenient accessors: a value of another kind (null included) reads as the empty value.
  bool asBool() const;
  std::int64_t asInt() const;
  std::string_view asString() const;
  const Array& asArray() const;
  const Object& asObject() const;
  // The member with exactly this key, or a null value when there is none.
  const Value& operator[](std::string_view key) const;
};

// --- Writing -------------------------------------------------------------------------------

// Compact JSON, no line feed at the end. Strings: \" \\ \b \f \n \r \t, other controls and
// < > & as \u00xx, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd, everything else raw UTF-8.
// Integers in decimal, Digits as they stand; doubles in the shortest form that reads back the
// same, plain from 1e-6 up to 1e21, exponent form outside (1e+21, 1.5e-7).
std::string Write(const Value& value);
void Write(std::string& out, const Value& value);

// Write's bytes as parts that follow one another, for sending without joining them: the text of
// each Written member of the top-level object of at least `alone` bytes is a part of its own,
// pointing into `value`, which must outlive the parts; the bytes between them are written into
// `between`, which the other parts point into. Past Parts::kMax parts the rest goes into
// `between` as well.
Parts WriteParts(std::string& between, const Value& value, std::size_t alone);

// Indented JSON: every line after the first begins with `prefix`, then two spaces per level.
std::string WriteIndented(const Value& value, std::string_view prefix);

void AppendQuoted(std::string& out, std::string_view text);
void AppendNumber(std::string& out, double number);

// --- String-keyed maps ---------------------------------------------------------------------

// Sorts members by key bytes; of a repeated key the last one stays.
Object Sorted(Object members);
// On a sorted object: add or replace / remove a member, keeping the order.
void Set(Object& sorted, std::string key, Value value);
bool Erase(Object& sorted, std::string_view key);

// --- Request bodies ------------------------------------------------------------------------

// Parses one JSON value of any kind strictly: exactly one value and white space around it;
// every object comes back sorted with the last of repeated keys kept; a number without fraction
// or exponent as Digits, every other number as a double (a number out of a double's range is an
// error either way); invalid UTF-8 in strings and lone surrogate escapes become U+FFFD; nesting
// deeper than 10000 levels is an error.
Result<Value> ParseValue(std::string_view text);

// A request body: ParseValue, with the top level an object or null.
Result<Value> ParseBody(std::string_view text);

// A request body to pass on: what ParseBody accepts and reads, except that each member of the
// top-level object that is an array or an object comes back as Written, produced straight from
// the body's text (what needs no change copied as it stands) rather than through a tree. Write
// gives the same bytes for both. For the gateway, which reads and edits only the top level.
Result<Value> ParseForRelay(std::string_view text);

// --- Bodies of known shape (what local servers answer) -------------------------------------

// What a field may hold. Reading follows the servers' loose habits: only the first JSON value of
// a body counts, keys match exactly or else without regard to case, unknown keys are ignored,
// integers must be whole numbers within 64 bits, and a value of the wrong kind anywhere in what
// the shape reads makes the whole body unreadable.
struct Shape {
  enum class Kind { String, Integer, Boolean, List, Object };
  Kind kind = Kind::String;
  std::vector<std::pair<std::string, Shape>> fields;  // Object: the keys read
  std::vector<Shape> element;                         // List: the shape of each entry

  // Declared here and defined with the reader, so that a Shape's members (which hold Shapes)
  // are only destroyed where Shape is complete; clang with libstdc++ rejects the header otherwise.
  Shape() = default;
  Shape(const Shape&) = default;
  Shape(Shape&&) noexcept = default;
  Shape& operator=(const Shape&) = default;
  Shape& operator=(Shape&&) noexcept = default;
  ~Shape();

  static Shape String();
  static Shape Integer();
  static Shape Boolean();
  static Shape ListOf(Shape element);
  static Shape ObjectOf(std::vector<std::pair<std::string, Shape>> fields);
};

// Reads `body` as `shape`. The result holds, for each object, exactly the shape's fields under
// the shape's key names, in the shape's order; a missing field or a null reads as a null value
// (so callers can tell presence); a null list reads as null.
Result<Value> Read(std::string_view body, const Shape& shape);

}  // namespace kest::json
