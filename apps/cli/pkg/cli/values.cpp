// Flag values, quoting and the closeness of words.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "text/text.h"

namespace kest::cli {

namespace {

using text::DecodeRune;
using text::Rune;

// Characters refused here are written as escapes by appendEscaped, so invisible or unassignable
// ones can be seen in messages.
bool isPrintable(std::int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and the no-break space
  if (r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F)) {
    return false;
  }
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask finds the last two code points of every plane: 0x1FFFE & 0xFFFE is 0xFFFE. These and
  // 0xFDD0 to 0xFDEF are noncharacters.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  return true;
}

void appendHex(std::string& out, char kind, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Appends one character in the escaped form used inside quotes delimited by `quote`.
void appendEscaped(std::string& out, std::string_view s, std::size_t i, Rune rune, char quote) {
  // A negative code marks a byte that does not decode. The byte itself is shown, as \xff for 0xFF;
  // the cast to unsigned char prevents sign extension.
  if (rune.code < 0) {
    appendHex(out, 'x', static_cast<unsigned char>(s[i]), 2);
    return;
  }
  std::int32_t r = rune.code;
  // Only the delimiter in use is escaped, so an apostrophe stays plain inside double quotes.
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r)) {
    out.append(s.substr(i, rune.size));
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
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
    case '\v':
      out += "\\v";
      return;
  }
  if (r < 0x80) {
    appendHex(out, 'x', static_cast<std::uint32_t>(r), 2);
  } else if (r < 0x10000) {
    appendHex(out, 'u', static_cast<std::uint32_t>(r), 4);
  } else {
    appendHex(out, 'U', static_cast<std::uint32_t>(r), 8);
  }
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base in use, so the caller's single test d >= base turns away both foreign
  // characters and digits too big for the base.
  return 99;
}

// Lower case for the alphabets that command names and their typos are written in.
std::int32_t foldCase(std::int32_t c) {
  // In these ranges the small letter lies 0x20 above the capital. 0xD7 is the multiplication sign,
  // which has no case.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 0x20;
  }
  // These Cyrillic capitals lie 0x50 below their small letters: 0x401 becomes 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

std::vector<std::int32_t> foldedRunes(std::string_view s) {
  std::vector<std::int32_t> runes;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // An undecodable byte gets a negative number of its own, 0xFF giving -256, so it equals the
    // same byte but no real character.
    std::int32_t c = r.code < 0 ? -1 - static_cast<unsigned char>(s[i]) : r.code;
    c = foldCase(c);
    runes.push_back(c);
    i += r.size;
  }
  return runes;
}

bool hasPrefixFolded(std::string_view name, std::string_view prefix) {
  std::vector<std::int32_t> n = foldedRunes(name);
  std::vector<std::int32_t> p = foldedRunes(prefix);
  // The length test must come first, as std::equal reads p.size() elements of `n`. An empty prefix
  // fits every name.
  return p.size() <= n.size() && std::equal(p.begin(), p.end(), n.begin());
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    Rune rune = DecodeRune(text, i);
    appendEscaped(out, text, i, rune, '"');
    i += rune.size;
  }
  out += '"';
  return out;
}

std::string QuoteRune(std::string_view letter) {
  std::string out = "'";
  if (!letter.empty()) appendEscaped(out, letter, 0, DecodeRune(letter, 0), '\'');
  out += '\'';
  return out;
}

// Nothing can be escaped between backquotes, so a single character that does not fit sends the
// whole text to Quote. A tab is allowed.
std::string QuoteRaw(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Rune rune = DecodeRune(text, i);
    bool fits = rune.code >= 0 && (rune.code >= 0x20 || rune.code == '\t') && rune.code != '`' &&
                rune.code != 0x7F && rune.code != 0xFEFF;
    if (!fits) return Quote(text);
    i += rune.size;
  }
  std::string raw = "`";
  raw += text;
  raw += '`';
  return raw;
}

Result<std::int64_t> ParseInt(std::string_view text) {
  auto failure = [&](std::string_view why) {
    return Error{"parsing " + Quote(text) + ": " + std::string(why)};
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 turns X, O and B into small letters.
    char letter = static_cast<char>(s[1] | 0x20);
    if (letter == 'x' || letter == 'o' || letter == 'b') {
      base = letter == 'x' ? 16 : letter == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      // The 0 stays in `s` and is read as a digit: "017" gives 15, "0_7" gives 7 and "08" is
      // invalid. A lone "0" is too short to get here and is read as decimal.
      base = 8;  // the leading 0 is itself an octal digit, so underscores may follow it
    }
  }
  if (s.empty()) return failure("invalid syntax");

  // The largest magnitude allowed; the negative side reaches one further than the positive.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t value = 0;
  bool afterDigit = false;
  for (char c : s) {
    if (c == '_') {
      // Refuses an underscore at the start, after another one or straight after a prefix, as in
      // "0x_1".
      if (!afterDigit) return failure("invalid syntax");
      afterDigit = false;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return failure("invalid syntax");
    // Tested before multiplying, so `value` cannot wrap. For limit 9223372036854775807 and value
    // 922337203685477580, the digit 7 gives exactly that quotient and passes; 8 gives one less and
    // fails.
    if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return failure("value out of range");
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    afterDigit = true;
  }
  if (!afterDigit) return failure("invalid syntax");  // a trailing underscore
  // Negated while unsigned, because a magnitude of 2^63 does not fit a positive int64_t.
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

// Only these spellings count; "yes", "tRUE" and an empty text are errors.
Result<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return Error{"parsing " + Quote(text) + ": invalid syntax"};
}

int EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::int32_t> s = foldedRunes(a);
  std::vector<std::int32_t> t = foldedRunes(b);
  // After round i, row[j] is the distance between the first i characters of `s` and the first j of
  // `t`. One row is enough because `diagonal` and `above` save the old values before they are
  // overwritten.
  std::vector<int> row(t.size() + 1);
  for (std::size_t j = 0; j <= t.size(); ++j) row[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= s.size(); ++i) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= t.size(); ++j) {
      int above = row[j];
      int replace = diagonal + (s[i - 1] == t[j - 1] ? 0 : 1);
      // Least of a deletion, an insertion and a replacement, which is free for equal characters.
      // Swapped neighbours cost two: "stauts" is 2 away from "status".
      row[j] = std::min({above + 1, row[j - 1] + 1, replace});
      diagonal = above;
    }
  }
  return row[t.size()];
}

std::vector<std::string> Suggestions(const Command& parent, std::string_view typed) {
  constexpr int kMaxDistance = 2;
  std::vector<std::string> names;
  for (const auto& child : parent.Commands()) {
    if (!child->IsListed() || child->Name() == "help") continue;
    std::string name = child->Name();
    // The prefix test catches words cut short that lie too far off by distance: "comp" is 6 edits
    // from "completion" but is still suggested.
    if (EditDistance(typed, name) <= kMaxDistance || hasPrefixFolded(name, typed)) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace kest::cli
