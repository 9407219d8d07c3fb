// Writing JSON: the compact and indented forms and the value accessors.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <variant>

#include "json/json.h"
#include "json/put.h"
#include "json/sink.h"
#include "json/utf8.h"

namespace kest::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape of each byte that needs one, and its length (0: none). Each is kept in eight bytes,
// so that it is copied with a single move.
struct EscapeTable {
  char text[256][8];
  unsigned char size[256];
  constexpr EscapeTable() : text(), size() {
    for (int b = 0; b < 0x20; ++b) {
      const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xf]};
      for (int i = 0; i < 6; ++i) text[b][i] = u[i];
      size[b] = 6;
    }
    for (char b : {'<', '>', '&'}) {
      const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xf]};
      for (int i = 0; i < 6; ++i) text[static_cast<unsigned char>(b)][i] = u[i];
      size[static_cast<unsigned char>(b)] = 6;
    }
    const char shortForms[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                  {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
    for (const auto& f : shortForms) {
      auto b = static_cast<unsigned char>(f[0]);
      text[b][0] = '\\';
      text[b][1] = f[1];
      size[b] = 2;
    }
  }
};
constexpr EscapeTable kEscape;

void putEscape(Sink& out, unsigned char b) {
  out.reserve(8);
  std::memcpy(out.at(), kEscape.text[b], 8);
  out.advance(kEscape.size[b]);
}

// The rest of a string that holds invalid UTF-8, byte by byte: each byte that starts no valid
// sequence becomes \ufffd. Ends with the closing quote.
void putQuotedReplacing(Sink& out, const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    unsigned char b = *p;
    if (b < 0x80) {
      if (kEscape.size[b]) {
        putEscape(out, b);
      } else {
        out.put(static_cast<char>(b));
      }
      ++p;
      continue;
    }
    std::size_t len = utf8SequenceLength(p, end);
    if (len == 0) {
      out.put("\\ufffd", 6);
      ++p;
    } else if (len == 3 && b == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
      out.put(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
    } else {
      out.put(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  out.put('"');
}

// The text of a short string when nothing in it needs care, else false: such strings (keys,
// roles, names) are too short for the chunk loop to pay off.
bool putShortPlain(Sink& out, std::string_view text) {
  out.reserve(text.size() + 2);
  char* dst = out.at();
  *dst++ = '"';
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (kEscape.size[b] || b >= 0x80) return false;
    *dst++ = c;
  }
  *dst++ = '"';
  out.advance(text.size() + 2);
  return true;
}

// Built once per kind of scan; see putQuoted.
template <class Scan>
[[gnu::always_inline]] inline void putQuotedWith(Sink& out, std::string_view text) {
  const std::size_t start = out.size();
  out.reserve(text.size() + 2);
  out.put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::uint64_t high = 0;  // whether the text holds non-ASCII bytes
  unsigned char pad[2 * kChunk];
  while (p < end) {
    std::size_t avail = 0;
    const unsigned char* chunk = chunkAt(p, end, pad, 'a', avail);
    // 0xE2 is a stop as the first byte of U+2028 and U+2029.
    ChunkScan c = Scan::template chunk<'"', '\\', '<', '>', '&', '\xE2'>(chunk);
    high |= c.high;
    // Room for a chunk with every byte escaped, and for one more whole chunk after that.
    out.reserve(8 * kChunk);
    char* dst = out.at();
    char* const first = dst;
    // The plain run before each stop, and the escapes, within the chunk. There are no stops
    // beyond `avail`: the copy is filled up with plain bytes.
    std::uint64_t stops = c.stops;
    std::size_t pos = 0;  // bytes of the chunk taken
    while (stops) {
      auto m = static_cast<std::size_t>(std::countr_zero(stops));
      stops &= stops - 1;
      Scan::copy(dst, chunk + pos);
      dst += m - pos;
      pos = m;
      unsigned char b = chunk[m];
      if (b == 0xE2) [[unlikely]] {
        // U+2028 and U+2029 end lines in JavaScript; every other character from E2 stays raw,
        // taken with the next run. Its bytes may run past the chunk, into what follows it in the
        // text or the copy.
        if (chunk[m + 1] == 0x80 && (chunk[m + 2] & 0xFE) == 0xA8) {
          std::memcpy(dst, chunk[m + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          dst += 6;
          pos = m + 3;
          stops &= ~firstBits(pos);
        }
        continue;
      }
      std::memcpy(dst, kEscape.text[b], 8);
      dst += kEscape.size[b];
      pos = m + 1;
    }
    if (pos < avail) {
      Scan::copy(dst, chunk + pos);
      dst += avail - pos;
      pos = avail;
    }
    out.advance(static_cast<std::size_t>(dst - first));
    p += pos;
  }
  if (high && !Scan::valid(reinterpret_cast<const unsigned char*>(text.data()), text.size())) {
    // Invalid UTF-8 somewhere: the whole string again, byte by byte.
    out.truncate(start);
    out.put('"');
    putQuotedReplacing(out, reinterpret_cast<const unsigned char*>(text.data()), end);
    return;
  }
  out.put('"');
}

void putQuotedBasic(Sink& out, std::string_view text) { putQuotedWith<BasicScan>(out, text); }

#if defined(KEST_JSON_AVX2)
[[gnu::target(KEST_JSON_AVX2_TARGET)]] void putQuotedAvx2(Sink& out, std::string_view text) {
  putQuotedWith<Avx2Scan>(out, text);
}
#endif

}  // namespace

// The \u escape whose letter u is at chunk[m] (its backslash already copied, just before dst)
// written as the writer writes the character: its escape where it has one, else raw UTF-8. A
// surrogate pair counts as one character. Returns where the escape ends in the chunk; 0 when only
// decoding can tell (not hex, a lone surrogate, or digits past the `real` bytes of the text).
std::size_t putUnicodeEscape(char*& dst, const unsigned char* chunk, std::size_t m,
                             std::size_t real) {
  if (m + 5 > real) return 0;
  std::int32_t cp = hex4(chunk + m + 1);
  std::size_t after = m + 5;
  if (cp >= 0xD800 && cp < 0xDC00) {
    if (m + 11 > real || chunk[m + 5] != '\\' || chunk[m + 6] != 'u') return 0;
    std::int32_t low = hex4(chunk + m + 7);
    if (low < 0xDC00 || low >= 0xE000) return 0;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    after = m + 11;
  } else if (cp < 0 || (cp >= 0xDC00 && cp < 0xE000)) {
    return 0;
  }
  --dst;  // the backslash
  if (cp < 0x80 && kEscape.size[cp]) {
    std::memcpy(dst, kEscape.text[cp], 8);
    dst += kEscape.size[cp];
  } else if (cp == 0x2028 || cp == 0x2029) {
    std::memcpy(dst, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
    dst += 6;
  } else {
    dst += encodeUtf8(dst, static_cast<std::uint32_t>(cp));
  }
  return after;
}

namespace {

void putInt(Sink& out, std::int64_t i) {
  out.reserve(24);
  auto r = std::to_chars(out.at(), out.at() + 24, i);
  out.advance(static_cast<std::size_t>(r.ptr - out.at()));
}

// A number with a few decimal digits, as requests mostly hold (0.7, -0.00125), written without
// the general conversion; false when the number is not of that kind. Such a number is m / 10^k
// for the smallest k that gives a whole m which reads back as the same double. While m stays
// below 2^50, a double's spacing there is a small fraction of one, so that m is the whole number
// nearest to the number times 10^k and no other one reads back the same: these are the digits of
// the shortest form.
bool putShortDecimal(Sink& out, double number) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr double kLimit = 1125899906842624.0;  // 2^50
  double magnitude = std::fabs(number);
  if (magnitude < 1e-6) return false;  // exponent form
  for (std::size_t k = 0; k < std::size(kPow10); ++k) {
    double scaled = magnitude * kPow10[k];
    if (scaled >= kLimit) return false;
    auto m = static_cast<std::uint64_t>(scaled + 0.5);
    if (static_cast<double>(m) / kPow10[k] != magnitude) continue;
    char digits[24];
    auto n =
        static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    out.reserve(n + k + 3);
    char* dst = out.at();
    if (number < 0) *dst++ = '-';
    if (k == 0) {
      std::memcpy(dst, digits, n);
      dst += n;
    } else if (n > k) {
      std::memcpy(dst, digits, n - k);
      dst += n - k;
      *dst++ = '.';
      std::memcpy(dst, digits + n - k, k);
      dst += k;
    } else {
      *dst++ = '0';
      *dst++ = '.';
      std::memset(dst, '0', k - n);
      dst += k - n;
      std::memcpy(dst, digits, n);
      dst += n;
    }
    out.advance(static_cast<std::size_t>(dst - out.at()));
    return true;
  }
  return false;
}

}  // namespace

void putQuoted(Sink& out, std::string_view text) {
  if (text.size() < 16 && putShortPlain(out, text)) return;
#if defined(KEST_JSON_AVX2)
  if (useAvx2()) return putQuotedAvx2(out, text);
#endif
  putQuotedBasic(out, text);
}

void putNumber(Sink& out, double number) {
  if (!std::isfinite(number)) {
    // No JSON form exists; nothing this program parses can hold one.
    out.put("null", 4);
    return;
  }
  if (number == 0) {
    if (std::signbit(number)) {
      out.put("-0", 2);
    } else {
      out.put('0');
    }
    return;
  }
  if (putShortDecimal(out, number)) return;
  // The shortest digits that read back the same, as d.ddde±x; then laid out plain or in
  // exponent form by magnitude.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, number, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  std::size_t e = s.find('e');
  char digitBuf[24];
  std::size_t n = 0;
  digitBuf[n++] = s[0];
  for (std::size_t i = 2; i < e; ++i) digitBuf[n++] = s[i];
  std::string_view digits(digitBuf, n);
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  if (negative) out.put('-');
  double magnitude = std::fabs(number);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.put(digits[0]);
    if (digits.size() > 1) {
      out.put('.');
      out.put(digits.substr(1));
    }
    out.put('e');
    out.put(exp < 0 ? '-' : '+');
    putInt(out, exp < 0 ? -exp : exp);
    return;
  }
  int pointAt = exp + 1;  // digits before the decimal point
  int count = static_cast<int>(digits.size());
  if (pointAt <= 0) {
    out.put("0.", 2);
    for (int i = 0; i < -pointAt; ++i) out.put('0');
    out.put(digits);
  } else if (pointAt >= count) {
    out.put(digits);
    for (int i = 0; i < pointAt - count; ++i) out.put('0');
  } else {
    out.put(digits.substr(0, static_cast<std::size_t>(pointAt)));
    out.put('.');
    out.put(digits.substr(static_cast<std::size_t>(pointAt)));
  }
}

namespace {

// One lambda per kind of value, for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang 14, which builds the fuzzers, does not deduce an aggregate's arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void writeCompact(Sink& out, const Value& v) {
  std::visit(Overloaded{
                 [&](std::nullptr_t) { out.put("null", 4); },
                 [&](bool b) {
                   if (b) {
                     out.put("true", 4);
                   } else {
                     out.put("false", 5);
                   }
                 },
                 [&](std::int64_t i) { putInt(out, i); },
                 [&](double d) { putNumber(out, d); },
                 [&](const std::string& s) { putQuoted(out, s); },
                 [&](const Array& a) {
                   out.put('[');
                   for (std::size_t i = 0; i < a.size(); ++i) {
                     if (i) out.put(',');
                     writeCompact(out, a[i]);
                   }
                   out.put(']');
                 },
                 [&](const Object& o) {
                   out.put('{');
                   for (std::size_t i = 0; i < o.size(); ++i) {
                     if (i) out.put(',');
                     putQuoted(out, o[i].first);
                     out.put(':');
                     writeCompact(out, o[i].second);
                   }
                   out.put('}');
                 },
                 [&](const Digits& d) { out.put(d.text); },
                 [&](const Written& w) { out.put(w.text); },
             },
             v.data);
}

// About the size of the compact form, escapes aside: the whole output is allocated once
// instead of being copied as it grows.
std::size_t compactSizeHint(const Value& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) { return s.size() + 2; },
                        [](const Array& a) {
                          std::size_t n = 2;
                          for (const Value& e : a) n += compactSizeHint(e) + 1;
                          return n;
                        },
                        [](const Object& o) {
                          std::size_t n = 2;
                          for (const Member& m : o) {
                            n += m.first.size() + 4 + compactSizeHint(m.second);
                          }
                          return n;
                        },
                        [](const Digits& d) { return d.text.size(); },
                        [](const Written& w) { return w.text.size(); },
                        [](const auto&) { return std::size_t{24}; },
                    },
                    v.data);
}

void newline(Sink& out, std::string_view prefix, int level) {
  out.put('\n');
  out.put(prefix);
  for (int i = 0; i < level; ++i) out.put("  ", 2);
}

void writeIndented(Sink& out, const Value& v, std::string_view prefix, int level) {
  if (v.isArray() && !v.asArray().empty()) {
    const Array& a = v.asArray();
    out.put('[');
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out.put(',');
      newline(out, prefix, level + 1);
      writeIndented(out, a[i], prefix, level + 1);
    }
    newline(out, prefix, level);
    out.put(']');
  } else if (v.isObject() && !v.asObject().empty()) {
    const Object& o = v.asObject();
    out.put('{');
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (i) out.put(',');
      newline(out, prefix, level + 1);
      putQuoted(out, o[i].first);
      out.put(": ", 2);
      writeIndented(out, o[i].second, prefix, level + 1);
    }
    newline(out, prefix, level);
    out.put('}');
  } else {
    writeCompact(out, v);
  }
}

bool keyLess(const Member& m, std::string_view key) { return std::string_view(m.first) < key; }

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  Sink sink(out);
  putQuoted(sink, text);
}

void AppendNumber(std::string& out, double number) {
  Sink sink(out);
  putNumber(sink, number);
}

std::string Write(const Value& value) {
  std::string out;
  Write(out, value);
  return out;
}

void Write(std::string& out, const Value& value) {
  // Escapes make the text somewhat longer than the hint; an eighth more saves a regrowth, and so
  // does the room that the string loops ask for ahead of the chunk they write.
  std::size_t hint = compactSizeHint(value);
  Sink sink(out, hint + hint / 8 + 8 * kChunk);
  writeCompact(sink, value);
}

Parts WriteParts(std::string& between, const Value& value, std::size_t alone) {
  between.clear();
  const auto* o = std::get_if<Object>(&value.data);
  if (!o) {
    Write(between, value);
    return Parts(between);
  }
  // Runs of `between` as offsets while it grows; parts once it is done. A run and a member
  // alternate, and the last run closes the object, so a member is taken only with room for the
  // run after it.
  struct Cut {
    std::size_t end;
    const std::string* alone;
  };
  std::array<Cut, Parts::kMax / 2> cuts;
  std::size_t count = 0;
  {
    // The hint leaves out the members sent where they are, as they are not written here.
    std::size_t hint = compactSizeHint(value);
    for (const Member& m : *o) {
      const auto* w = std::get_if<Written>(&m.second.data);
      if (w && w->text.size() >= alone) hint -= w->text.size();
    }
    Sink sink(between, hint + hint / 8 + 8 * kChunk);
    sink.put('{');
    for (std::size_t i = 0; i < o->size(); ++i) {
      const auto& [key, v] = (*o)[i];
      if (i) sink.put(',');
      putQuoted(sink, key);
      sink.put(':');
      const auto* w = std::get_if<Written>(&v.data);
      if (w && w->text.size() >= alone && count < cuts.size()) {
        cuts[count++] = {sink.size(), &w->text};
      } else {
        writeCompact(sink, v);
      }
    }
    sink.put('}');
  }
  Parts parts;
  std::size_t from = 0;
  for (std::size_t i = 0; i < count; ++i) {
    parts.add(std::string_view(between).substr(from, cuts[i].end - from));
    parts.add(*cuts[i].alone);
    from = cuts[i].end;
  }
  parts.add(std::string_view(between).substr(from));
  return parts;
}

std::string WriteIndented(const Value& value, std::string_view prefix) {
  std::string out;
  {
    Sink sink(out);
    writeIndented(sink, value, prefix, 0);
  }
  return out;
}

Object Sorted(Object members) {
  auto less = [](const Member& a, const Member& b) { return a.first < b.first; };
  if (std::adjacent_find(members.begin(), members.end(), [&](const Member& a, const Member& b) {
        return !less(a, b);
      }) == members.end()) {
    return members;  // already sorted, no key repeated
  }
  if (members.size() <= 16) {
    // Request objects are small; an insertion sort does them without the scratch buffer that
    // stable_sort allocates, and is stable too.
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(members[j], members[j - 1]); --j) {
        std::swap(members[j], members[j - 1]);
      }
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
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
