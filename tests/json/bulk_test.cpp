// The reader and the writer scan strings a block at a time; here they are held against plain
// byte-at-a-time versions of the same rules, on generated strings whose special bytes, multi-byte
// characters and broken sequences fall at every offset within and across blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hex4.h"
#include "json/json.h"
#include "json/utf8.h"
#include "relay.h"

namespace kest::json {
namespace {

// ---- Reference: one byte at a time, straight from the rules ---------------------------------

// Length of the valid UTF-8 character at s[i] and its code point, or 0 when s[i] starts none.
std::size_t refCharLength(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool refValid(std::string_view s) {
  std::uint32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = refCharLength(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void refAppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string refQuote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t len = refCharLength(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    i += len;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
          out += "\\u00";
          out += hex[b >> 4];
          out += hex[b & 0xF];
        } else {
          out.append(s.substr(i - len, len));
        }
    }
  }
  return out + "\"";
}

std::string refReplaceInvalid(std::string_view s) {
  std::string out;
  std::uint32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = refCharLength(s, i, cp);
    if (len == 0) {
      refAppendUtf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The text of a string literal whose content is `s`, or nothing when the literal is refused.
std::optional<std::string> refDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == '"' || b < 0x20) return std::nullopt;
    if (b >= 0x80) {
      std::uint32_t cp;
      std::size_t len = refCharLength(s, i, cp);
      if (len == 0) {
        refAppendUtf8(out, 0xFFFD);
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    if (b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:
        return std::nullopt;
    }
    std::optional<std::uint32_t> cp = test::Hex4(s, i);
    if (!cp) return std::nullopt;
    i += 4;
    if (*cp >= 0xD800 && *cp <= 0xDBFF && s.substr(i, 2) == "\\u") {
      std::optional<std::uint32_t> low = test::Hex4(s, i + 2);
      if (!low) return std::nullopt;
      if (*low >= 0xDC00 && *low <= 0xDFFF) {
        refAppendUtf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
        i += 6;
        continue;
      }
    }
    refAppendUtf8(out, *cp >= 0xD800 && *cp <= 0xDFFF ? 0xFFFD : *cp);
  }
  return out;
}

// ---- Generated strings ------------------------------------------------------------------------

// Pieces that strings are made of: plain runs of several lengths, every byte that needs care,
// characters of each length (U+2028/9 and their neighbours), broken and cut-short sequences.
const std::vector<std::string> kTextPieces = {
    "a", "plain", "abcdefghijklmnop", "0123456789abcdefghijklmnopqrstuvwxyz", "\"", "\\", "<", ">",
    "&", "/", "\x7f", std::string(1, '\0'), "\x01", "\x1f", "\n", "\t", "\xc3\xa9", "\xd0\xaf",
    "\xe6\x97\xa5", "\xe2\x82\xac", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xa7", "\xe2\x80\xaa",
    "\xef\xbf\xbf", "\xf0\x9f\xa6\x85", "\xf4\x8f\xbf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf",
    "\xee\x80\x80", "\xf0\x90\x80\x80",
    // Not valid UTF-8.
    "\x80", "\xbf", "\xc0\xaf", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
    "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8", "\xff", "\xc3", "\xe6\x97", "\xe2\x80",
    "\xf0\x9f\xa6"};

// Escapes as clients write them, a few of them refused.
const std::vector<std::string> kEscapePieces = {R"(\")",
                                                R"(\\)",
                                                R"(\/)",
                                                R"(\b)",
                                                R"(\f)",
                                                R"(\n)",
                                                R"(\r)",
                                                R"(\t)",
                                                R"(\u00e9)",
                                                R"(\u0000)",
                                                R"(\u001F)",
                                                R"(\u003C)",
                                                R"(\u2028)",
                                                R"(\uFFFF)",
                                                R"(\ud83e\udd85)",
                                                R"(\u0022\u005C\u0026\u0041\u002f)",
                                                R"(\u0008\u000a\u2029\u0800\u07FF)",
                                                R"(\ud800)",
                                                R"(\udc00)",
                                                R"(\uD800\u0041)",
                                                R"(\ud800\ud800\udc00)",
                                                R"(\x)",
                                                R"(\u12G4)",
                                                R"(\ud800\u12)"};

std::string Generate(std::mt19937& rng, bool escapes) {
  std::string s;
  int pieces = std::uniform_int_distribution<int>(0, 24)(rng);
  for (int i = 0; i < pieces; ++i) {
    if (escapes && rng() % 4 == 0) {
      s += kEscapePieces[rng() % kEscapePieces.size()];
    } else {
      const std::string& p = kTextPieces[rng() % kTextPieces.size()];
      // A raw quote or backslash, or a raw control byte, ends or breaks a literal: rarely there.
      if (escapes && (p == "\"" || p == "\\" || static_cast<unsigned char>(p[0]) < 0x20) &&
          rng() % 8 != 0) {
        continue;
      }
      s += p;
    }
  }
  return s;
}

std::string Literal(std::string_view content) { return "{\"s\":\"" + std::string(content) + "\"}"; }

std::string ParsedText(std::string_view content) {
  Result<Value> r = ParseBody(Literal(content));
  if (!r.ok()) return "refused";
  return std::string((*r)["s"].asString());
}

std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// ---- Tests --------------------------------------------------------------------------------------

// The escaped bytes of chunk after chunk of random backslashes (dense, as in JSON held in a
// string), against a byte-by-byte reading of the same text.
TEST(BulkTest, EscapedBytesFollowTheBackslashesAcrossChunks) {
  std::mt19937_64 rng(7);
  bool escaping = false;  // the byte by byte reading: whether the next byte is escaped
  std::uint64_t carry = 0;
  for (int round = 0; round < 200000; ++round) {
    std::uint64_t backslashes = rng() & rng();
    if (round % 3 == 0) backslashes |= rng();
    std::uint64_t want = 0;
    for (int i = 0; i < 64; ++i) {
      if (escaping) {
        want |= std::uint64_t{1} << i;
        escaping = false;
      } else {
        escaping = backslashes >> i & 1;
      }
    }
    ASSERT_EQ(escapedBytes(backslashes, carry), want) << round;
    ASSERT_EQ(carry, escaping ? 1u : 0u) << round;
  }
}

TEST(BulkTest, AutomatonAgreesOnEveryShortSequence) {
  auto check = [](std::string_view s) {
    std::uint64_t state =
        utf8Step(Utf8Automaton::kAccept, reinterpret_cast<const unsigned char*>(s.data()),
                 reinterpret_cast<const unsigned char*>(s.data() + s.size()));
    return utf8Complete(state) == refValid(s);
  };
  // Every string of up to two bytes, and of three bytes from every lead byte.
  for (int a = 0; a < 256; ++a) {
    std::string one(1, static_cast<char>(a));
    ASSERT_TRUE(check(one)) << Printable(one);
    for (int b = 0; b < 256; ++b) {
      std::string two = one + static_cast<char>(b);
      ASSERT_TRUE(check(two)) << Printable(two);
      if (a < 0xC0) continue;
      for (int c = 0; c < 256; ++c) {
        std::string three = two + static_cast<char>(c);
        ASSERT_TRUE(check(three)) << Printable(three);
      }
    }
  }
  // Four-byte forms from every lead byte with every second byte.
  std::mt19937 rng(7);
  for (int a = 0xF0; a < 0x100; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int k = 0; k < 8; ++k) {
        std::string four = {static_cast<char>(a), static_cast<char>(b),
                            static_cast<char>(0x70 + rng() % 0x60),
                            static_cast<char>(0x70 + rng() % 0x60)};
        ASSERT_TRUE(check(four)) << Printable(four);
      }
    }
  }
}

// Each bulk check must judge any text as the reference does: valid text in every script with
// characters cut by the blocks' edges, and one fault (an invalid piece or a stray byte, dropped in
// anywhere, even inside a character) at every offset. Each text is checked from a buffer of
// exactly its size, so that a read past its end shows under AddressSanitizer.
TEST(BulkTest, BulkChecksAgreeWithReference) {
  // The valid pieces come first.
  const auto valid =
      static_cast<std::size_t>(std::find_if(kTextPieces.begin(), kTextPieces.end(),
                                            [](const std::string& p) { return !refValid(p); }) -
                               kTextPieces.begin());
  auto check = [](const std::string& text) {
    std::vector<unsigned char> bytes(text.begin(), text.end());
    bool want = refValid(text);
    EXPECT_EQ(utf8ValidBasic(bytes.data(), bytes.size()), want) << Printable(text);
#if defined(KEST_JSON_AVX2)
    if (haveAvx2()) {
      EXPECT_EQ(utf8ValidAvx2(bytes.data(), bytes.size()), want) << Printable(text);
    }
#endif
    return want;
  };
  std::mt19937 rng(5);
  int accepted = 0;
  const int rounds = 100000;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    std::string text;
    std::size_t size = rng() % (3 * kChunk + 8);
    while (text.size() < size) text += kTextPieces[rng() % valid];
    if (round % 2) {
      std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      std::string fault = rng() % 2 ? kTextPieces[valid + rng() % (kTextPieces.size() - valid)]
                                    : std::string(1, static_cast<char>(rng()));
      text.insert(at, fault);
    }
    accepted += check(text);
  }
  // Both answers must be reached often.
  EXPECT_GT(accepted, rounds / 2);
  EXPECT_LT(accepted, rounds * 3 / 4);
  // A character whole or cut short at every offset, then ASCII for whole blocks.
  for (std::string c : {"\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\xa6\x85"}) {
    for (std::size_t cut = 1; cut <= c.size(); ++cut) {
      for (std::size_t before = 0; before < 2 * kChunk && !HasFailure(); ++before) {
        check(std::string(before, 'x') + c.substr(0, cut) + std::string(2 * kChunk, 'y'));
      }
    }
  }
}

TEST(BulkTest, BlockScansAgreeWithBytes) {
  std::mt19937 rng(11);
  unsigned char block[16];
  auto expect = [&](std::size_t n, auto isStop) {
    unsigned stops = 0, high = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (isStop(block[i])) stops |= 1u << i;
      if (block[i] >= 0x80) high |= 1u << i;
    }
    return std::pair(stops, high);
  };
  for (int round = 0; round < 20000; ++round) {
    for (unsigned char& b : block) {
      // Half the bytes drawn from those that matter, so that blocks hold several.
      static const unsigned char kCare[] = {'"',  '\\', '<',  '>',  '&',  0x1f, 0x20, 0x00,
                                            0x7f, 0x80, 0xe2, 0xff, 0xc2, 0x21, 0x5b, 0x5d};
      b = rng() % 2 ? kCare[rng() % 16] : static_cast<unsigned char>(rng());
    }
    auto writer = [](unsigned char b) { return isStop<'"', '\\', '<', '>', '&', '\xE2'>(b); };
    auto reader = [](unsigned char b) { return isStop<'"', '\\'>(b); };
    auto [ws, wh] = expect(8, writer);
    BlockScan w = scanWord<'"', '\\', '<', '>', '&', '\xE2'>(block);
    ASSERT_EQ(w.stops, ws);
    ASSERT_EQ(w.high, wh);
    auto [rs, rh] = expect(8, reader);
    w = scanWord<'"', '\\'>(block);
    ASSERT_EQ(w.stops, rs);
    ASSERT_EQ(w.high, rh);
    auto [bs, bh] = expect(kBlock, writer);
    BlockScan b = scanBlock<'"', '\\', '<', '>', '&', '\xE2'>(block);
    ASSERT_EQ(b.stops, bs);
    ASSERT_EQ(b.high, bh);
  }
}

// Runs `check` once for each form that the string loops take on this machine.
template <class Check>
void ForEachLoopForm(Check check) {
  bool saved = useAvx2();
  for (bool avx2 : {false, true}) {
#if defined(KEST_JSON_AVX2)
    if (avx2 && !haveAvx2()) continue;
#else
    if (avx2) continue;
#endif
    useAvx2() = avx2;
    SCOPED_TRACE(avx2 ? "AVX2 loops" : "basic loops");
    check();
    if (::testing::Test::HasFatalFailure()) break;
  }
  useAvx2() = saved;
}

// Each byte value, and each piece, at every offset of a plain run: before, inside and after a
// chunk boundary, and cut short by the end of the string or the body.
TEST(BulkTest, EveryByteAndPieceAtEveryOffset) {
  std::vector<std::string> inserts;
  for (int b = 0; b < 256; ++b) inserts.emplace_back(1, static_cast<char>(b));
  for (const std::string& p : kTextPieces) inserts.push_back(p);
  for (const std::string& p : kEscapePieces) inserts.push_back(p);
  ForEachLoopForm([&] {
    for (const std::string& piece : inserts) {
      for (std::size_t before = 0; before <= 2 * kChunk + 2; ++before) {
        for (std::size_t after :
             {std::size_t{0}, std::size_t{1}, std::size_t{20}, 2 * kChunk + 5}) {
          std::string s = std::string(before, 'x') + piece + std::string(after, 'y');
          SCOPED_TRACE(Printable(s));
          std::string quoted;
          AppendQuoted(quoted, s);
          ASSERT_EQ(quoted, refQuote(s));
          std::optional<std::string> want = refDecode(s);
          ASSERT_EQ(ParsedText(s), want ? *want : "refused");
        }
      }
    }
  });
}

// A body's string read and written again, as the gateway rewrites it: the reference's reading,
// quoted as the reference writes it, whatever stands before and after the piece.
TEST(BulkTest, BodyStringRewrittenAsByTheReferenceAtEveryOffset) {
  std::vector<std::string> inserts = kTextPieces;
  inserts.insert(inserts.end(), kEscapePieces.begin(), kEscapePieces.end());
  ForEachLoopForm([&] {
    for (const std::string& piece : inserts) {
      for (std::size_t before = 0; before <= 2 * kChunk + 2; ++before) {
        for (std::size_t after : {std::size_t{0}, std::size_t{3}, 2 * kChunk + 5}) {
          std::string s = std::string(before, 'x') + piece + std::string(after, 'y');
          SCOPED_TRACE(Printable(s));
          std::optional<std::string> want = refDecode(s);
          Result<Value> parsed = ParseBody(Literal(s));
          ASSERT_EQ(parsed.ok(), want.has_value());
          if (want) {
            ASSERT_EQ(Write(*parsed), "{\"s\":" + refQuote(*want) + "}");
          }
          // Nested, where the relay writes it from the text, as a value and as a key.
          ExpectRelayAgrees(AsMember("[\"" + s + "\"]"));
          ExpectRelayAgrees(AsMember("{\"" + s + "\":1,\"k\":2}"));
          if (HasFailure()) return;
        }
      }
    }
  });
}

TEST(BulkTest, GeneratedStringsWrittenAsByTheReference) {
  ForEachLoopForm([] {
    std::mt19937 rng(1);
    for (int round = 0; round < 30000; ++round) {
      std::string s = Generate(rng, false);
      SCOPED_TRACE(Printable(s));
      std::string quoted = "prefix";
      AppendQuoted(quoted, s);
      ASSERT_EQ(quoted, "prefix" + refQuote(s));
      // What was written reads back as the text, with invalid bytes replaced.
      ASSERT_EQ(ParsedText(quoted.substr(7, quoted.size() - 8)), refReplaceInvalid(s));
    }
  });
}

TEST(BulkTest, GeneratedLiteralsReadAsByTheReference) {
  ForEachLoopForm([] {
    std::mt19937 rng(2);
    int accepted = 0;
    for (int round = 0; round < 30000; ++round) {
      std::string s = Generate(rng, true);
      SCOPED_TRACE(Printable(s));
      std::optional<std::string> want = refDecode(s);
      ASSERT_EQ(ParsedText(s), want ? *want : "refused");
      accepted += want.has_value();
    }
    // The generator must reach the accepting paths, not only refusals.
    EXPECT_GT(accepted, 10000);
  });
}

}  // namespace
}  // namespace kest::json
