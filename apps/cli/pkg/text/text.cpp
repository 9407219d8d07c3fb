// Shared text rules: ASCII case, UTF-8 decoding, control characters, host names, the environment.
#include "text/text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kest::text {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The size check turns the prefix test into a whole match.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithFold(a, b);
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // Most bytes compared are equal as they stand, eight at a time; only the others need folding.
  std::size_t i = 0;
  // The copies through memcpy allow any alignment, and the bound keeps both reads inside their
  // strings, since s is at least as long as prefix.
  for (; i + 8 <= prefix.size(); i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, s.data() + i, 8);
    std::memcpy(&y, prefix.data() + i, 8);
    // A differing block may still match once folded, so the byte loop takes over from the start of
    // this block and runs to the end.
    if (x != y) break;
  }
  for (; i < prefix.size(); ++i) {
    if (s[i] != prefix[i] && ToLower(s[i]) != ToLower(prefix[i])) return false;
  }
  return true;
}

// Reads s[at] unchecked, so at must be below s.size().
Rune DecodeRune(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || at + len > s.size()) return {-1, 1};
  // The mask keeps the lead byte's payload, and each continuation byte adds six bits: E2 82 AC
  // gives 2, then 0x82, then 0x20AC.
  std::int32_t code = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(at + k);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    code = (code << 6) | (b & 0x3F);
  }
  if ((len == 3 && code < 0x800) || (len == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return {-1, 1};
  }
  return {code, len};
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  // The decoded size is at least 1 even for invalid input, so the loop always advances.
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

namespace {

// Whether one of the eight bytes of `w` may begin a control character: below 0x20, 0x7F, or
// 0xC2 (the lead byte of U+0080-U+00BF). The classic tests for a byte below n and a zero byte.
constexpr bool mayHoldControl(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  auto zeroIn = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return (((w - ones * 0x20) & ~w & highs) | zeroIn(w ^ (ones * 0x7F)) |
          zeroIn(w ^ (ones * 0xC2))) != 0;
}

// The first byte from `at` on that may begin a control character; s.size() when none does.
std::size_t nextSuspect(std::string_view s, std::size_t at) {
  for (; at + 8 <= s.size(); at += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + at, 8);
    if (mayHoldControl(w)) break;
  }
  for (; at < s.size(); ++at) {
    const auto b = static_cast<unsigned char>(s[at]);
    if (b < 0x20 || b == 0x7F || b == 0xC2) return at;
  }
  return at;
}

}  // namespace

void AppendWithoutControls(std::string& out, std::string_view s) {
  // Every header value of every answer passes here, so the text is scanned eight bytes at a
  // time for a byte that may begin a control character: 1,350 instructions a proxied request
  // byte by byte, 190 so.
  std::size_t from = 0;  // the start of the run not yet appended
  for (std::size_t i = nextSuspect(s, 0); i < s.size(); i = nextSuspect(s, i)) {
    const std::size_t n = ControlAt(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(from, i - from)).push_back(' ');
    i += n;
    from = i;
  }
  out.append(s.substr(from));
}

namespace {

// The parts of a dotted-decimal IPv4 address, the first in `first`; false for any other text.
bool dottedQuad(std::string_view host, int& first) {
  // One pass over the characters: the gateway checks every request's Host so.
  int parts = 0, value = 0, digits = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    const char c = i < host.size() ? host[i] : '.';
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return false;
      continue;
    }
    if (c != '.' || digits == 0 || ++parts > 4) return false;
    if (parts == 1) first = value;
    value = digits = 0;
  }
  return parts == 4;
}

}  // namespace

bool IsIPv4(std::string_view host) {
  int first = 0;
  return dottedQuad(host, first);
}

bool IsLoopbackHost(std::string_view host) {
  const std::string h = ToLower(host);
  if (h == "localhost" || h == "::1") return true;
  if (h.size() > 10 && h.ends_with(".localhost")) return true;
  int first = 0;
  return dottedQuad(h, first) && first == 127;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // A std::string must not be built from a null pointer.
  return value ? value : "";
}

}  // namespace kest::text
