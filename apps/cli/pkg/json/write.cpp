// Writing JSON: the compact and indented forms and the value accessors.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"
#include "json/utf8.h"

namespace kest::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: written as it stands; 1: needs an escape; 2: start of a multi-byte sequence (or invalid).
struct ByteClass {
  unsigned char c[256];
  constexpr ByteClass() : c() {
    for (int i = 0; i < 256; ++i) {
      c[i] = i < 0x20 ? 1 : i >= 0x80 ? 2 : 0;
    }
    c[static_cast<unsigned char>('"')] = 1;
    c[static_cast<unsigned char>('\\')] = 1;
    c[static_cast<unsigned char>('<')] = 1;
    c[static_cast<unsigned char>('>')] = 1;
    c[static_cast<unsigned char>('&')] = 1;
  }
};
constexpr ByteClass kClass;

void appendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xf]};
      out.append(u, 6);
    }
  }
}

void appendInt(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void writeCompact(std::string& out, const Value& v);

void writeArray(std::string& out, const Array& a) {
  out += '[';
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i) out += ',';
    writeCompact(out, a[i]);
  }
  out += ']';
}

void writeObject(std::string& out, const Object& o) {
  out += '{';
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (i) out += ',';
    AppendQuoted(out, o[i].first);
    out += ':';
    writeCompact(out, o[i].second);
  }
  out += '}';
}

void writeCompact(std::string& out, const Value& v) {
  switch (v.data.index()) {
    case 0:
      out += "null";
      break;
    case 1:
      out += std::get<bool>(v.data) ? "true" : "false";
      break;
    case 2:
      appendInt(out, std::get<std::int64_t>(v.data));
      break;
    case 3:
      AppendNumber(out, std::get<double>(v.data));
      break;
    case 4:
      AppendQuoted(out, std::get<std::string>(v.data));
      break;
    case 5:
      writeArray(out, std::get<Array>(v.data));
      break;
    case 6:
      writeObject(out, std::get<Object>(v.data));
      break;
    case 7:
      out += std::get<Digits>(v.data).text;
      break;
  }
}

void newline(std::string& out, std::string_view prefix, int level) {
  out += '\n';
  out += prefix;
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void writeIndented(std::string& out, const Value& v, std::string_view prefix, int level) {
  if (v.isArray() && !v.asArray().empty()) {
    const Array& a = v.asArray();
    out += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out += ',';
      newline(out, prefix, level + 1);
      writeIndented(out, a[i], prefix, level + 1);
    }
    newline(out, prefix, level);
    out += ']';
  } else if (v.isObject() && !v.asObject().empty()) {
    const Object& o = v.asObject();
    out += '{';
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (i) out += ',';
      newline(out, prefix, level + 1);
      AppendQuoted(out, o[i].first);
      out += ": ";
      writeIndented(out, o[i].second, prefix, level + 1);
    }
    newline(out, prefix, level);
    out += '}';
  } else {
    writeCompact(out, v);
  }
}

bool keyLess(const Member& m, std::string_view key) { return std::string_view(m.first) < key; }

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of the bytes not yet copied
  while (p < end) {
    while (end - p >= 8 && !wordNeedsCare<'"', '\\', '<', '>', '&'>(p)) p += 8;
    if (p == end) break;
    unsigned char cls = kClass.c[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 2) {
      std::size_t len = utf8SequenceLength(p, end);
      // Valid sequences stay in the run, except U+2028 and U+2029 (E2 80 A8 / E2 80 A9), which
      // end lines in JavaScript.
      if (len > 1 && !(len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8)) {
        p += len;
        continue;
      }
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (cls == 1) {
      appendEscape(out, *p);
      run = ++p;
      continue;
    }
    if (utf8SequenceLength(p, end) == 0) {
      // One replacement per byte that starts no valid sequence.
      out += "\\ufffd";
      run = ++p;
      continue;
    }
    out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
    p += 3;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
  out += '"';
}

void AppendNumber(std::string& out, double number) {
  if (!std::isfinite(number)) {
    // No JSON form exists; nothing this program parses can hold one.
    out += "null";
    return;
  }
  if (number == 0) {
    out += std::signbit(number) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back the same, as d.ddde±x; then laid out plain or in
  // exponent form by magnitude.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, number, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  std::size_t e = s.find('e');
  std::string digits;
  digits += s[0];
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  if (negative) out += '-';
  double magnitude = std::fabs(number);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    appendInt(out, exp < 0 ? -exp : exp);
    return;
  }
  int pointAt = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (pointAt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-pointAt), '0');
    out += digits;
  } else if (pointAt >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(pointAt - n), '0');
  } else {
    out.append(digits, 0, pointAt);
    out += '.';
    out.append(digits, pointAt);
  }
}

std::string Write(const Value& value) {
  std::string out;
  writeCompact(out, value);
  return out;
}

void Write(std::string& out, const Value& value) { writeCompact(out, value); }

std::string WriteIndented(const Value& value, std::string_view prefix) {
  std::string out;
  writeIndented(out, value, prefix, 0);
  return out;
}

Object Sorted(Object members) {
  auto less = [](const Member& a, const Member& b) { return a.first < b.first; };
  if (std::adjacent_find(members.begin(), members.end(), [&](const Member& a, const Member& b) {
        return !less(a, b);
      }) == members.end()) {
    return members;  // already sorted, no key repeated
  }
  std::stable_sort(members.begin(), members.end(), less);
  // Of a run of equal keys the last one stays.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  return members;
}

void Set(Object& sorted, std::string key, Value value) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), std::string_view(key), keyLess);
  if (it != sorted.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    sorted.emplace(it, std::move(key), std::move(value));
  }
}

bool Erase(Object& sorted, std::string_view key) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), key, keyLess);
  if (it == sorted.end() || it->first != key) return false;
  sorted.erase(it);
  return true;
}

bool Value::asBool() const {
  const bool* b = std::get_if<bool>(&data);
  return b && *b;
}

std::int64_t Value::asInt() const {
  const std::int64_t* i = std::get_if<std::int64_t>(&data);
  return i ? *i : 0;
}

std::string_view Value::asString() const {
  const std::string* s = std::get_if<std::string>(&data);
  return s ? std::string_view(*s) : std::string_view();
}

const Array& Value::asArray() const {
  static const Array empty;
  const Array* a = std::get_if<Array>(&data);
  return a ? *a : empty;
}

const Object& Value::asObject() const {
  static const Object empty;
  const Object* o = std::get_if<Object>(&data);
  return o ? *o : empty;
}

const Value& Value::operator[](std::string_view key) const {
  static const Value null;
  for (const Member& m : asObject()) {
    if (m.first == key) return m.second;
  }
  return null;
}

}  // namespace kest::json
