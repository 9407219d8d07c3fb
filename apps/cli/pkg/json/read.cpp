// Reading JSON: request bodies (strict, any tree) and bodies of known shape (loose, first value).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/json.h"
#include "json/utf8.h"

namespace kest::json {
namespace {

// Deeper nesting than this is refused; it also bounds the reader's own stacks.
constexpr int kMaxDepth = 10000;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Bytes that end a run of plain string content: the quote, the backslash, controls and
// everything non-ASCII (checked for valid UTF-8).
struct StringStop {
  bool stop[256];
  constexpr StringStop() : stop() {
    for (int i = 0; i < 256; ++i) stop[i] = i < 0x20 || i >= 0x80 || i == '"' || i == '\\';
  }
};
constexpr StringStop kStop;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A number token as the grammar allows it, and whether it was written as a whole number.
struct NumberToken {
  std::string_view text;
  bool integral = true;
};

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // ---- strict trees -------------------------------------------------------------------------

  bool parseTree(Value& out) {
    struct Frame {
      bool isObject;
      Array array;
      Object object;
      std::string key;
    };
    std::vector<Frame> stack;
    Value current;
    for (;;) {
      // A value is expected here.
      skipSpace();
      if (p_ == end_) return fail("unexpected end of JSON input");
      char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        if (static_cast<int>(stack.size()) + 1 > kMaxDepth) return fail("exceeded max depth");
        skipSpace();
        char close = c == '{' ? '}' : ']';
        if (p_ < end_ && *p_ == close) {
          ++p_;
          current = c == '{' ? Value(Object{}) : Value(Array{});
        } else {
          stack.push_back(Frame{c == '{', {}, {}, {}});
          if (c == '{' && !parseKey(stack.back().key)) return false;
          continue;
        }
      } else if (!parseScalar(current)) {
        return false;
      }
      // A value is complete: hand it to its container, closing containers as they end.
      for (;;) {
        if (stack.empty()) {
          out = std::move(current);
          return true;
        }
        Frame& f = stack.back();
        if (f.isObject) {
          f.object.emplace_back(std::move(f.key), std::move(current));
        } else {
          f.array.push_back(std::move(current));
        }
        skipSpace();
        if (p_ == end_) return fail("unexpected end of JSON input");
        if (*p_ == ',') {
          ++p_;
          if (f.isObject) {
            f.key.clear();
            if (!parseKey(f.key)) return false;
          }
          break;
        }
        if (*p_ != (f.isObject ? '}' : ']')) return failAt("after a value");
        ++p_;
        current = f.isObject ? Value(Sorted(std::move(f.object))) : Value(std::move(f.array));
        stack.pop_back();
      }
    }
  }

  // ---- known shapes -------------------------------------------------------------------------

  bool readShape(const Shape& shape, Value& out, int depth) {
    skipSpace();
    if (p_ == end_) return fail("unexpected end of JSON input");
    char c = *p_;
    if (c == 'n') return parseLiteral("null", out, Value(nullptr));
    switch (shape.kind) {
      case Shape::Kind::String: {
        if (c != '"') return wrongKind(shape);
        std::string s;
        if (!parseString(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case Shape::Kind::Integer: {
        if (c != '-' && (c < '0' || c > '9')) return wrongKind(shape);
        NumberToken t;
        if (!parseNumberToken(t)) return false;
        std::int64_t i = 0;
        auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), i);
        if (!t.integral || r.ec != std::errc() || r.ptr != t.text.data() + t.text.size()) {
          return fail("number " + std::string(t.text) + " is not a 64-bit integer");
        }
        out = Value(i);
        return true;
      }
      case Shape::Kind::Boolean:
        if (c == 't') return parseLiteral("true", out, Value(true));
        if (c == 'f') return parseLiteral("false", out, Value(false));
        return wrongKind(shape);
      case Shape::Kind::List:
        if (c != '[') return wrongKind(shape);
        return readList(shape, out, depth + 1);
      case Shape::Kind::Object:
        if (c != '{') return wrongKind(shape);
        return readObject(shape, out, depth + 1);
    }
    return false;
  }

  // ---- shared -------------------------------------------------------------------------------

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  std::string error() const { return error_; }

  bool failAt(const char* where) {
    if (p_ == end_) return fail("unexpected end of JSON input");
    char buf[96];
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c >= 0x20 && c < 0x7f) {
      std::snprintf(buf, sizeof buf, "invalid character '%c' %s at offset %td", c, where,
                    p_ - begin_);
    } else {
      std::snprintf(buf, sizeof buf, "invalid byte 0x%02x %s at offset %td", c, where, p_ - begin_);
    }
    return fail(buf);
  }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  bool wrongKind(const Shape& shape) {
    static const char* const names[] = {"string", "integer", "boolean", "list", "object"};
    return fail(std::string("value of the wrong kind where a ") +
                names[static_cast<int>(shape.kind)] + " belongs, at offset " +
                std::to_string(p_ - begin_));
  }

  bool readList(const Shape& shape, Value& out, int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    ++p_;  // '['
    Array items;
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = Value(std::move(items));
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!readShape(shape.element.front(), items.back(), depth)) return false;
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        out = Value(std::move(items));
        return true;
      }
      return failAt("after an array element");
    }
  }

  bool readObject(const Shape& shape, Value& out, int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    ++p_;  // '{'
    Object fields;
    fields.reserve(shape.fields.size());
    for (const auto& f : shape.fields) fields.emplace_back(f.first, Value());
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Value(std::move(fields));
      return true;
    }
    std::string key;
    for (;;) {
      key.clear();
      if (!parseKey(key)) return false;
      std::size_t found = shape.fields.size();
      for (std::size_t i = 0; i < shape.fields.size() && found == shape.fields.size(); ++i) {
        if (shape.fields[i].first == key) found = i;
      }
      for (std::size_t i = 0; i < shape.fields.size() && found == shape.fields.size(); ++i) {
        if (asciiEqualFold(shape.fields[i].first, key)) found = i;
      }
      if (found < shape.fields.size()) {
        // A later key for the same field replaces what an earlier one gave.
        if (!readShape(shape.fields[found].second, fields[found].second, depth)) return false;
      } else if (!skipValue(depth)) {
        return false;
      }
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        out = Value(std::move(fields));
        return true;
      }
      return failAt("after an object member");
    }
  }

  // Checks and discards one value of any kind; iterative, so deep nesting cannot exhaust the
  // stack.
  bool skipValue(int depth) {
    std::vector<char> open;  // the closing bracket of each container entered
    std::string scratch;
    for (;;) {
      skipSpace();
      if (p_ == end_) return fail("unexpected end of JSON input");
      char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        if (depth + static_cast<int>(open.size()) + 1 > kMaxDepth) {
          return fail("exceeded max depth");
        }
        char close = c == '{' ? '}' : ']';
        skipSpace();
        if (p_ < end_ && *p_ == close) {
          ++p_;
        } else {
          open.push_back(close);
          if (c == '{') {
            scratch.clear();
            if (!parseKey(scratch)) return false;
          }
          continue;
        }
      } else {
        Value ignored;
        if (c == '"') {
          scratch.clear();
          if (!parseString(scratch)) return false;
        } else if (!parseScalar(ignored)) {
          return false;
        }
      }
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (p_ == end_) return fail("unexpected end of JSON input");
        if (*p_ == ',') {
          ++p_;
          if (open.back() == '}') {
            scratch.clear();
            if (!parseKey(scratch)) return false;
          }
          break;
        }
        if (*p_ != open.back()) return failAt("after a value");
        ++p_;
        open.pop_back();
      }
    }
  }

  // A member's key and the colon after it.
  bool parseKey(std::string& key) {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return failAt("looking for the beginning of an object key");
    if (!parseString(key)) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return failAt("after an object key");
    ++p_;
    return true;
  }

  bool parseScalar(Value& out) {
    char c = *p_;
    switch (c) {
      case '"': {
        std::string s;
        if (!parseString(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        return parseLiteral("true", out, Value(true));
      case 'f':
        return parseLiteral("false", out, Value(false));
      case 'n':
        return parseLiteral("null", out, Value(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          NumberToken t;
          if (!parseNumberToken(t)) return false;
          if (!inRange(t)) return fail("number " + std::string(t.text) + " out of range");
          if (t.integral) {
            out = Value(Digits{std::string(t.text)});
          } else {
            double d = 0;
            toDouble(t.text, d);
            out = Value(d);
          }
          return true;
        }
        return failAt("looking for the beginning of a value");
    }
  }

  bool parseLiteral(std::string_view word, Value& out, Value v) {
    for (char w : word) {
      if (p_ == end_ || *p_ != w) return failAt("in a literal");
      ++p_;
    }
    out = std::move(v);
    return true;
  }

  bool parseNumberToken(NumberToken& t) {
    const char* start = p_;
    auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (*p_ == '-') ++p_;
    if (!digit()) return failAt("in numeric literal");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      t.integral = false;
      if (!digit()) return failAt("after decimal point in numeric literal");
      while (digit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      t.integral = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return failAt("in exponent of numeric literal");
      while (digit()) ++p_;
    }
    t.text = std::string_view(start, p_ - start);
    return true;
  }

  // Whether the number fits a double. Integers are kept as written, yet one that no double
  // can hold is refused all the same; up to 308 digits it always fits (DBL_MAX has 309).
  static bool inRange(const NumberToken& t) {
    if (t.integral && t.text.size() <= 308) return true;
    double d = 0;
    return toDouble(t.text, d);
  }

  // Numbers too large for a double are refused; numbers too small for one become zero.
  static bool toDouble(std::string_view text, double& d) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc()) return true;
    std::string copy(text);
    d = std::strtod(copy.c_str(), nullptr);
    return d != HUGE_VAL && d != -HUGE_VAL;
  }

  // A string from its opening quote; escapes decoded, invalid UTF-8 replaced byte by byte.
  bool parseString(std::string& out) {
    ++p_;  // '"'
    const auto* p = reinterpret_cast<const unsigned char*>(p_);
    const auto* end = reinterpret_cast<const unsigned char*>(end_);
    const auto* run = p;
    for (;;) {
      while (end - p >= 8 && !wordNeedsCare<'"', '\\'>(p)) p += 8;
      while (p < end && !kStop.stop[*p]) ++p;
      if (p == end) {
        p_ = end_;
        return fail("unexpected end of JSON input");
      }
      unsigned char b = *p;
      if (b == '"') {
        out.append(reinterpret_cast<const char*>(run), p - run);
        p_ = reinterpret_cast<const char*>(p + 1);
        return true;
      }
      if (b >= 0x80) {
        std::size_t len = utf8SequenceLength(p, end);
        if (len) {
          p += len;
          continue;
        }
        out.append(reinterpret_cast<const char*>(run), p - run);
        out += kReplacement;
        run = ++p;
        continue;
      }
      if (b < 0x20) {
        p_ = reinterpret_cast<const char*>(p);
        return failAt("in string literal");
      }
      // Backslash.
      out.append(reinterpret_cast<const char*>(run), p - run);
      p_ = reinterpret_cast<const char*>(p);
      if (!parseEscape(out)) return false;
      p = reinterpret_cast<const unsigned char*>(p_);
      run = p;
    }
  }

  bool readHex4(std::uint32_t& v) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail("unexpected end of JSON input");
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(*p_);
      if (h < 0) return failAt("in \\u hexadecimal character escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++p_;
    }
    return true;
  }

  bool parseEscape(std::string& out) {
    ++p_;  // '\\'
    if (p_ == end_) return fail("unexpected end of JSON input");
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u': {
        std::uint32_t cp = 0;
        if (!readHex4(cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate counts only with a low one escaped right after it; otherwise it
          // alone becomes U+FFFD and what follows is read on its own.
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            std::uint32_t low = 0;
            if (readHex4(low) && low >= 0xDC00 && low < 0xE000) {
              appendCodePoint(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
              return true;
            }
            if (!error_.empty()) return false;
            p_ = save;
          }
          out += kReplacement;
          return true;
        }
        if (cp >= 0xDC00 && cp < 0xE000) {
          out += kReplacement;
          return true;
        }
        appendCodePoint(out, cp);
        return true;
      }
      default:
        --p_;
        return failAt("in string escape code");
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
};

}  // namespace

Shape::~Shape() = default;

namespace {
Shape shapeOf(Shape::Kind kind) {
  Shape s;
  s.kind = kind;
  return s;
}
}  // namespace

Shape Shape::String() { return shapeOf(Kind::String); }
Shape Shape::Integer() { return shapeOf(Kind::Integer); }
Shape Shape::Boolean() { return shapeOf(Kind::Boolean); }
Shape Shape::ListOf(Shape element) {
  Shape s = shapeOf(Kind::List);
  s.element.push_back(std::move(element));
  return s;
}
Shape Shape::ObjectOf(std::vector<std::pair<std::string, Shape>> fields) {
  Shape s = shapeOf(Kind::Object);
  s.fields = std::move(fields);
  return s;
}

Result<Value> ParseBody(std::string_view text) {
  Parser parser(text);
  Value value;
  if (!parser.parseTree(value)) return Error{parser.error()};
  parser.skipSpace();
  if (!parser.atEnd()) {
    parser.failAt("after top-level value");
    return Error{parser.error()};
  }
  if (!value.isObject() && !value.isNull()) return Error{"top-level value is not an object"};
  return value;
}

Result<Value> Read(std::string_view body, const Shape& shape) {
  Parser parser(body);
  Value value;
  if (!parser.readShape(shape, value, 0)) return Error{parser.error()};
  return value;
}

}  // namespace kest::json
