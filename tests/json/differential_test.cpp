// This reader held against nlohmann/json on inputs where the two must agree: valid UTF-8 with no
// lone surrogate escape (this reader turns those into U+FFFD, nlohmann refuses them). Generated
// documents, near-misses made from them, and JSONTestSuite's files are read by both; what one
// accepts the other accepts with the same tree, and what this writer writes nlohmann reads back
// to that tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "hex4.h"
#include "json/json.h"
#include "relay.h"

#ifdef KEST_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

namespace kest::json {
namespace {

#ifdef KEST_HAVE_NLOHMANN_JSON

// ---- Comparing the two readers' trees ------------------------------------------------------
// Objects as sorted maps (this reader sorts its own by key bytes, nlohmann keeps a std::map of
// them), strings by their bytes. Numbers: a whole number as written by both readers by its exact
// value (nlohmann keeps it as a 64-bit integer when it fits); when either side holds a double,
// as doubles, since this writer writes a whole double such as 1E2 as 100.

using Json = nlohmann::json;

std::string Show(const Value& v) { return Write(v); }
std::string Show(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool SameNumber(const Value& ours, const Json& theirs) {
  if (const double* d = std::get_if<double>(&ours.data)) return *d == theirs.get<double>();
  std::string digits = std::holds_alternative<Digits>(ours.data)
                           ? std::get<Digits>(ours.data).text
                           : std::to_string(std::get<std::int64_t>(ours.data));
  if (theirs.is_number_float()) {
    return std::strtod(digits.c_str(), nullptr) == theirs.get<double>();
  }
  if (digits == "-0") digits = "0";  // nlohmann reads -0 as the integer 0
  return digits == theirs.dump();
}

// Where the trees first differ, with both values there; empty when they are the same.
std::string Difference(const Value& ours, const Json& theirs, const std::string& path = "$") {
  auto differ = [&] { return path + ": ours " + Show(ours) + ", nlohmann's " + Show(theirs); };
  switch (ours.data.index()) {
    case 0:
      return theirs.is_null() ? "" : differ();
    case 1:
      return theirs.is_boolean() && theirs.get<bool>() == ours.asBool() ? "" : differ();
    case 2:
    case 3:
    case 7:
      return theirs.is_number() && SameNumber(ours, theirs) ? "" : differ();
    case 4:
      return theirs.is_string() && theirs.get_ref<const std::string&>() == ours.asString()
                 ? ""
                 : differ();
    case 5: {
      const Array& a = ours.asArray();
      if (!theirs.is_array() || theirs.size() != a.size()) return differ();
      for (std::size_t i = 0; i < a.size(); ++i) {
        std::string d = Difference(a[i], theirs[i], path + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    }
    default: {
      const Object& o = ours.asObject();
      if (!theirs.is_object() || theirs.size() != o.size()) return differ();
      auto it = theirs.begin();
      for (const Member& m : o) {
        if (it.key() != m.first) return differ();
        std::string d = Difference(m.second, it.value(), path + "." + m.first);
        if (!d.empty()) return d;
        ++it;
      }
      return "";
    }
  }
}

Json Theirs(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

// ---- Which inputs the two readers must agree on ---------------------------------------------

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80                ? 1
                      : b >= 0xC2 && b < 0xE0 ? 2
                      : b >= 0xE0 && b < 0xF0 ? 3
                      : b >= 0xF0 && b < 0xF5 ? 4
                                              : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

// Whether some \u escape names a surrogate without its partner.
bool LoneSurrogateEscape(std::string_view s) {
  auto hex4 = [&](std::size_t at, std::uint32_t& cp) {
    auto v = test::Hex4(s, at);
    if (v) cp = *v;
    return v.has_value();
  };
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    std::uint32_t cp = 0, low = 0;
    if (s[i + 1] != 'u' || !hex4(i + 2, cp)) {
      ++i;  // a one-letter escape, or one that both readers refuse
      continue;
    }
    if (cp >= 0xD800 && cp < 0xDC00 && i + 8 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
        hex4(i + 8, low) && low >= 0xDC00 && low < 0xE000) {
      i += 11;
      continue;
    }
    if (cp >= 0xD800 && cp < 0xE000) return true;
    i += 5;
  }
  return false;
}

bool Comparable(std::string_view text) { return ValidUtf8(text) && !LoneSurrogateEscape(text); }

// Both readers accept text or both refuse it; what they accept they read to the same tree, and
// what this writer makes of that tree, compact and indented, nlohmann reads back to it. The
// relay's reading agrees with the tree.
void ExpectAgreement(std::string_view text) {
  ExpectRelayAgrees(AsMember(text));
  Result<Value> ours = ParseValue(text);
  Json theirs = Theirs(text);
  ASSERT_EQ(ours.ok(), !theirs.is_discarded())
      << (ours.ok() ? "nlohmann refuses it" : ours.error().message);
  if (!ours.ok()) return;
  EXPECT_EQ(Difference(*ours, theirs), "");
  EXPECT_EQ(Difference(*ours, Theirs(Write(*ours))), "") << Write(*ours);
  EXPECT_EQ(Difference(*ours, Theirs(WriteIndented(*ours, "  "))), "");
}

// ---- Generated documents --------------------------------------------------------------------

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string document() { return space() + value(0) + space(); }

  // One byte deleted, inserted or replaced: most such texts are refused, some still read.
  std::string mutate(std::string text) {
    static constexpr std::string_view kBytes = "{}[],:\"\\ 0123456789.eE+-tfnulu/x";
    std::size_t at = pick(text.size() + 1);
    char c = kBytes[pick(kBytes.size())];
    switch (pick(3)) {
      case 0:
        if (at < text.size()) text.erase(at, 1);
        break;
      case 1:
        text.insert(at, 1, c);
        break;
      default:
        if (at < text.size()) text[at] = c;
    }
    return text;
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  std::string space() {
    static constexpr std::string_view kSpace = " \t\n\r";
    std::string s;
    while (pick(4) == 0) s += kSpace[pick(kSpace.size())];
    return s;
  }

  std::string value(int depth) {
    // The top level is a container, so that most documents have some structure.
    switch (depth == 0 ? 6 + pick(3) : pick(depth < 5 ? 9 : 6)) {
      case 0:
        return "null";
      case 1:
        return pick(2) ? "true" : "false";
      case 2:
      case 3:
        return number();
      case 4:
      case 5:
        return string();
      case 6:
      case 7: {
        std::string s = "[" + space();
        for (std::size_t n = pick(5), i = 0; i < n; ++i) {
          if (i) s += space() + "," + space();
          s += value(depth + 1);
        }
        return s + space() + "]";
      }
      default: {
        // Few keys, so that repeats are common, some of them spelt two ways.
        static const char* const kKeys[] = {R"("a")",
                                            R"("b")",
                                            R"("A")",
                                            R"("")",
                                            R"("model")",
                                            R"("\u0061")",
                                            "\"\xc3\xa9\"",
                                            R"("\u00e9")",
                                            R"("\u00E9")",
                                            R"("\ud83e\udd85")",
                                            "\"\xf0\x9f\xa6\x85\"",
                                            R"("k\n")"};
        std::string s = "{" + space();
        for (std::size_t n = pick(6), i = 0; i < n; ++i) {
          if (i) s += space() + "," + space();
          s += kKeys[pick(std::size(kKeys))] + space() + ":" + space() + value(depth + 1);
        }
        return s + space() + "}";
      }
    }
  }

  std::string digits(std::size_t n, bool leadingZero) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      s += static_cast<char>('0' + (i == 0 && !leadingZero ? 1 + pick(9) : pick(10)));
    }
    return s;
  }

  std::string number() {
    static const char* const kEdges[] = {"0",
                                         "-0",
                                         "9223372036854775807",
                                         "-9223372036854775808",
                                         "9223372036854775808",
                                         "-9223372036854775809",
                                         "18446744073709551615",
                                         "18446744073709551616",
                                         "9007199254740993",
                                         "1.7976931348623157e308",
                                         "5e-324",
                                         "2.2250738585072014E-308",
                                         "1e-400",
                                         "-1e-400",
                                         "0.1",
                                         "1E+2",
                                         "1e21",
                                         "1e-7",
                                         "100000000000000000000.0"};
    std::string sign = pick(3) == 0 ? "-" : "";
    std::string whole = pick(4) == 0 ? "0" : digits(1 + pick(pick(4) == 0 ? 40 : 6), false);
    switch (pick(5)) {
      case 0:
        return kEdges[pick(std::size(kEdges))];
      case 1:
      case 2:
        return sign + whole;
      case 3:
        return sign + whole + "." + digits(1 + pick(20), true);
      default: {
        std::string exp = std::to_string(pick(300));
        exp = std::string(pick(3), '0') + exp;  // leading zeros in an exponent are allowed
        std::string frac = pick(2) ? "." + digits(1 + pick(8), true) : "";
        return sign + (whole.size() > 6 ? whole.substr(0, 6) : whole) + frac +
               (pick(2) ? "e" : "E") +
               (pick(3) == 0 ? "+"
                : pick(2)    ? "-"
                             : "") +
               exp;
      }
    }
  }

  std::string string() {
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          " ",
                                          "<",
                                          ">",
                                          "&",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\b",
                                          "\\f",
                                          "\\n",
                                          "\\r",
                                          "\\t",
                                          "\\u0000",
                                          "\\u001f",
                                          "\\u007F",
                                          "\\u00e9",
                                          "\\u2028",
                                          "\\uFFFF",
                                          "\\ud83e\\udd85",
                                          "\\uDBFF\\uDFFF",
                                          "\x7f",
                                          "\xc3\xa9",
                                          "\xd0\x96",
                                          "\xe2\x82\xac",
                                          "\xe2\x80\xa8",
                                          "\xef\xbf\xbd",
                                          "\xf0\x9f\xa6\x85",
                                          "\xf4\x8f\xbf\xbf"};
    std::string s = "\"";
    for (std::size_t n = pick(12), i = 0; i < n; ++i) {
      if (pick(3) == 0) {
        char buf[8];
        // Any code point of the basic plane that is no surrogate, as an escape.
        std::uint32_t cp = static_cast<std::uint32_t>(pick(0x10000 - 0x800));
        if (cp >= 0xD800) cp += 0x800;
        std::snprintf(buf, sizeof buf, pick(2) ? "\\u%04x" : "\\u%04X", cp);
        s += buf;
      } else {
        s += kPieces[pick(std::size(kPieces))];
      }
    }
    return s + "\"";
  }

  std::mt19937 rng_;
};

TEST(DifferentialTest, GeneratedDocumentsAndNearMisses) {
  Generator gen(20261216);
  int read = 0, compared = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string doc = gen.document();
    SCOPED_TRACE(doc);
    ASSERT_TRUE(Comparable(doc));
    ASSERT_TRUE(ParseValue(doc).ok()) << ParseValue(doc).error().message;
    ExpectAgreement(doc);
    ++read;
    for (int k = 0; k < 3; ++k) {
      std::string near = gen.mutate(doc);
      if (!Comparable(near)) continue;
      SCOPED_TRACE(near);
      ExpectAgreement(near);
      ++compared;
    }
    if (HasFailure()) return;
  }
  EXPECT_EQ(read, 3000);
  EXPECT_GT(compared, 6000);  // the filter leaves most near-misses in
}

// Where the two readers' rules part on valid UTF-8: nlohmann skips a leading byte-order mark,
// which this reader, like the gateway, refuses; and it takes a zero byte for the end of the input,
// where this reader sees a byte that has no place after a value.
const std::string_view kKnownDifferences[] = {"i_structure_UTF-8_BOM_empty_object.json",
                                              "n_multidigit_number_then_00.json"};

TEST(DifferentialTest, SuiteFiles) {
  const std::filesystem::path dir = std::filesystem::path(KEST_JSONTESTSUITE) / "test_parsing";
  std::error_code ec;
  int compared = 0, accepted = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (std::find(std::begin(kKnownDifferences), std::end(kKnownDifferences), name) !=
        std::end(kKnownDifferences)) {
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!Comparable(text)) continue;
    SCOPED_TRACE(name);
    ExpectAgreement(text);
    if (name[0] == 'y') {
      EXPECT_TRUE(ParseValue(text).ok());
      ++accepted;
    }
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "JSONTestSuite's files are not in " << dir.string();
  EXPECT_EQ(accepted, 95);  // every y_ file is valid UTF-8 and so compared
  EXPECT_GT(compared, 250);
}

#else

TEST(DifferentialTest, GeneratedDocumentsAndNearMisses) {
  GTEST_SKIP() << "nlohmann/json is not installed (Debian: nlohmann-json3-dev)";
}

TEST(DifferentialTest, SuiteFiles) {
  GTEST_SKIP() << "nlohmann/json is not installed (Debian: nlohmann-json3-dev)";
}

#endif

}  // namespace
}  // namespace kest::json
