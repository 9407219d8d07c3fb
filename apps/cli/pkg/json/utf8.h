// UTF-8 checks shared by the reader and the writer of this module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kest::json {

// Length of the valid UTF-8 sequence that starts at p (1 to 4), or 0 when the byte at p starts
// none: a stray continuation byte, an overlong form, a surrogate, a code point above U+10FFFF or
// a sequence cut short. Invalid input is replaced one byte at a time, so each such byte becomes
// one U+FFFD.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char b = p[0];
  if (b < 0x80) return 1;
  std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (b < 0xC2) return 0;
  if (b < 0xE0) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (b < 0xF0) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (b == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b < 0xF5) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (b == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Eight bytes at a time: whether any of them is below 0x20, non-ASCII, or one of the given
// ASCII bytes. Lets the string loops skip plain text without looking at each byte.
template <char... Special>
inline bool wordNeedsCare(const unsigned char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  std::uint64_t found = (w - ones * 0x20) | w;  // high bit: below 0x20 or non-ASCII
  ((found |= (w ^ (ones * static_cast<unsigned char>(Special))) - ones), ...);
  return (found & highs) != 0;
}

}  // namespace kest::json
