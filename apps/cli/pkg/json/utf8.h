// Byte scanning and UTF-8 checks shared by the reader and the writer of this module.
//
// String content is mostly plain text between a few bytes that need care, so both loops take a
// chunk of 32 bytes per step: scanChunk marks the bytes to stop at and the non-ASCII ones, plain
// runs are copied whole, and utf8Chunk checks the non-ASCII bytes with bit masks rather than one
// byte at a time. Only text that turns out not to be valid UTF-8 is walked again byte by byte,
// to place the replacement characters exactly.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// SSE2 where the processor has it (every x86-64 does); plain 64-bit words elsewhere, or when
// KEST_JSON_PORTABLE is defined, which lets the portable path be built and tested on x86-64.
#if defined(__SSE2__) && !defined(KEST_JSON_PORTABLE)
#define KEST_JSON_SSE2 1
#include <emmintrin.h>
#endif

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

// --- Validation automaton --------------------------------------------------------------------

// A shift-based automaton: each state is a bit offset into a 64-bit row, and the row of a byte
// holds, at each state's offset, the offset of the state that byte leads to. One table load and
// one shift per byte, with no branch that depends on the text.
class Utf8Automaton {
 public:
  enum State : unsigned {
    Error,   // absorbing: the text is not valid UTF-8
    Accept,  // between sequences
    Need1,   // one continuation byte (80..BF) to come
    Need2,
    Need3,
    AfterE0,  // A0..BF, then one more: no overlong three-byte forms
    AfterED,  // 80..9F, then one more: no surrogates
    AfterF0,  // 90..BF, then two more: no overlong four-byte forms
    AfterF4,  // 80..8F, then two more: nothing above U+10FFFF
    Count,
  };
  static constexpr std::uint64_t kAccept = Accept * 6;

  constexpr Utf8Automaton() : row() {
    for (unsigned b = 0; b < 256; ++b) {
      for (unsigned s = 0; s < Count; ++s) {
        row[b] |= static_cast<std::uint64_t>(next(static_cast<State>(s), b) * 6) << (s * 6);
      }
    }
  }

  std::uint64_t row[256];

 private:
  static constexpr State next(State s, unsigned b) {
    bool cont = b >= 0x80 && b <= 0xBF;
    switch (s) {
      case Accept:
        if (b < 0x80) return Accept;
        if (b >= 0xC2 && b <= 0xDF) return Need1;
        if (b == 0xE0) return AfterE0;
        if (b == 0xED) return AfterED;
        if (b >= 0xE1 && b <= 0xEF) return Need2;
        if (b == 0xF0) return AfterF0;
        if (b >= 0xF1 && b <= 0xF3) return Need3;
        if (b == 0xF4) return AfterF4;
        return Error;
      case Need1:
        return cont ? Accept : Error;
      case Need2:
        return cont ? Need1 : Error;
      case Need3:
        return cont ? Need2 : Error;
      case AfterE0:
        return b >= 0xA0 && b <= 0xBF ? Need1 : Error;
      case AfterED:
        return b >= 0x80 && b <= 0x9F ? Need1 : Error;
      case AfterF0:
        return b >= 0x90 && b <= 0xBF ? Need2 : Error;
      case AfterF4:
        return b >= 0x80 && b <= 0x8F ? Need2 : Error;
      default:
        return Error;
    }
  }
};
static_assert(Utf8Automaton::Count * 6 <= 64);
inline constexpr Utf8Automaton kUtf8;

// The automaton's state after the bytes [p, end), starting from `state`. Only its low six bits
// count; utf8Complete says whether the text so far ends between valid sequences.
inline std::uint64_t utf8Step(std::uint64_t state, const unsigned char* p,
                              const unsigned char* end) {
  for (; p < end; ++p) state = kUtf8.row[*p] >> (state & 63);
  return state;
}
inline bool utf8Complete(std::uint64_t state) { return (state & 63) == Utf8Automaton::kAccept; }

// --- Block scanning ----------------------------------------------------------------------------

// Whether a byte is one that a scan stops at: below 0x20 or one of the given bytes.
template <char... Special>
constexpr bool isStop(unsigned char b) {
  return b < 0x20 || ((b == static_cast<unsigned char>(Special)) || ...);
}

// One block of bytes: bit i of `stops` is set when byte i is a stop, bit i of `high` when it
// is 0x80 or above.
struct BlockScan {
  unsigned stops;
  unsigned high;
};

// Eight bytes at a time in a 64-bit word, for any processor.
inline constexpr std::size_t kWordBlock = 8;

template <char... Special>
inline BlockScan scanWord(const unsigned char* p) {
  // Assembled byte by byte so that byte i is bits 8i..8i+7 on any byte order; compilers make
  // this one load where that is the native order.
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) w |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  // Per byte and without carries between bytes, so each high bit speaks for its own byte only.
  auto zeroAt = [](std::uint64_t x) { return ~(((x & lows) + lows) | x) & highs; };
  std::uint64_t stops = ~(w | ((w & lows) + ones * (0x80 - 0x20))) & highs;  // below 0x20
  ((stops |= zeroAt(w ^ (ones * static_cast<unsigned char>(Special)))), ...);
  // Gathers the high bit of byte i into bit i.
  auto gather = [](std::uint64_t h) {
    return static_cast<unsigned>(((h >> 7) * 0x0102040810204080ULL) >> 56);
  };
  return {gather(stops), gather(w & highs)};
}

#if defined(KEST_JSON_SSE2)
inline constexpr std::size_t kBlock = 16;

template <char... Special>
inline BlockScan scanBlock(const unsigned char* p) {
  __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i stops = _mm_cmpeq_epi8(_mm_min_epu8(w, _mm_set1_epi8(0x1F)), w);  // below 0x20
  ((stops = _mm_or_si128(stops, _mm_cmpeq_epi8(w, _mm_set1_epi8(Special)))), ...);
  return {static_cast<unsigned>(_mm_movemask_epi8(stops)),
          static_cast<unsigned>(_mm_movemask_epi8(w))};
}
#else
inline constexpr std::size_t kBlock = kWordBlock;

template <char... Special>
inline BlockScan scanBlock(const unsigned char* p) {
  return scanWord<Special...>(p);
}
#endif

// The loops take 32 bytes per step: stops a few bytes apart are then handled within one step,
// one bit after the other, instead of each starting a step of its own.
inline constexpr std::size_t kChunk = 32;

struct ChunkScan {
  std::uint32_t stops;
  std::uint32_t high;
};

template <char... Special>
inline ChunkScan scanChunk(const unsigned char* p) {
  ChunkScan c{0, 0};
  for (std::size_t i = 0; i < kChunk; i += kBlock) {
    BlockScan b = scanBlock<Special...>(p + i);
    c.stops |= static_cast<std::uint32_t>(b.stops) << i;
    c.high |= static_cast<std::uint32_t>(b.high) << i;
  }
  return c;
}

// The automaton's state after the first n bytes of a chunk whose non-ASCII bytes are `high`; p
// is where those bytes are in the text (chunk may be a padded copy of them). The chunk is checked
// with bit masks, without a branch per byte: every lead byte must be followed by exactly its
// number of continuation bytes, the bytes that never occur must be absent, and after E0, ED, F0
// and F4 the next byte must lie in the narrower range that rules out overlong forms,
// surrogates and code points above U+10FFFF. Only such a narrower range owed across the
// chunk's edge is left to the automaton, for that one byte.
inline std::uint64_t utf8Chunk(std::uint64_t state, const unsigned char* chunk,
                               const unsigned char* p, std::size_t n, std::uint32_t high) {
  using A = Utf8Automaton;
  auto s = static_cast<unsigned>(state & 63);
  if (n == 0 || (!(high & ((std::uint64_t{1} << n) - 1)) && s == A::Accept * 6)) return state;
#if defined(KEST_JSON_SSE2)
  // A narrower range owed by the last chunk: its first byte by the automaton.
  std::size_t from = 0;
  if (s >= A::AfterE0 * 6) {
    state = kUtf8.row[p[0]] >> s;
    s = static_cast<unsigned>(state & 63);
    from = 1;
  }
  if (s == A::Error * 6) return state;
  // How many continuation bytes are owed from before, as low bits.
  std::uint64_t carried = s == A::Accept * 6  ? 0
                          : s == A::Need1 * 6 ? 1
                          : s == A::Need2 * 6 ? 3
                                              : 7;
  std::uint64_t cont = 0, lead2 = 0, lead3 = 0, lead4 = 0, special = 0;
  auto bits = [](__m128i m, std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << i;
  };
  auto splat = [](int b) { return _mm_set1_epi8(static_cast<char>(b)); };
  for (std::size_t i = 0; i < kChunk; i += kBlock) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + i));
    // Signed compares: 0x80..0xFF are the negative bytes, in order.
    auto below = [&](int b) { return _mm_cmplt_epi8(w, splat(b)); };
    auto above = [&](int b) { return _mm_cmpgt_epi8(w, splat(b)); };
    cont |= bits(below(0xC0), i);
    lead2 |= bits(_mm_and_si128(above(0xC1), below(0xE0)), i);
    lead3 |= bits(_mm_and_si128(above(0xDF), below(0xF0)), i);
    lead4 |= bits(_mm_and_si128(above(0xEF), below(0xF5)), i);
    special |= bits(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, splat(0xE0)), _mm_cmpeq_epi8(w, splat(0xED))),
                     _mm_or_si128(_mm_cmpeq_epi8(w, splat(0xF0)), _mm_cmpeq_epi8(w, splat(0xF4)))),
        i);
  }
  // A special lead as the last byte: the masks take the bytes before it, the automaton it.
  std::size_t to = n;
  if (to > from && (special >> (to - 1) & 1)) --to;
  std::uint64_t prefix = ((std::uint64_t{1} << to) - 1) >> from << from;
  std::uint64_t bad = high & ~(cont | lead2 | lead3 | lead4);  // C0, C1, F5..FF
  if (special & prefix) {
    std::uint64_t lowA0 = 0, low90 = 0, e0 = 0, ed = 0, f0 = 0, f4 = 0;
    for (std::size_t i = 0; i < kChunk; i += kBlock) {
      __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + i));
      lowA0 |= bits(_mm_cmplt_epi8(w, splat(0xA0)), i);  // 80..9F
      low90 |= bits(_mm_cmplt_epi8(w, splat(0x90)), i);  // 80..8F
      e0 |= bits(_mm_cmpeq_epi8(w, splat(0xE0)), i);
      ed |= bits(_mm_cmpeq_epi8(w, splat(0xED)), i);
      f0 |= bits(_mm_cmpeq_epi8(w, splat(0xF0)), i);
      f4 |= bits(_mm_cmpeq_epi8(w, splat(0xF4)), i);
    }
    bad |= (e0 << 1 & lowA0) | (ed << 1 & ~lowA0) | (f0 << 1 & low90) | (f4 << 1 & ~low90);
  }
  std::uint64_t leads = (lead2 | lead3 | lead4) & prefix;
  lead3 &= prefix;
  lead4 &= prefix;
  // Where continuation bytes must be: after each lead, and where the last chunk left off.
  std::uint64_t expected = leads << 1 | (lead3 | lead4) << 2 | lead4 << 3 | carried << from;
  // What is still owed after the bytes taken: none, or one to three continuation bytes.
  static constexpr unsigned char kAfter[8] = {A::Accept * 6, A::Need1 * 6, A::Error, A::Need2 * 6,
                                              A::Error,      A::Error,     A::Error, A::Need3 * 6};
  bool fits = (expected & prefix) == (cont & prefix) && !(bad & prefix);
  std::uint64_t after = fits ? kAfter[(expected >> to) & 7] : A::Error * 6;
  return to < n ? kUtf8.row[p[n - 1]] >> after : after;
#else
  (void)chunk;
  return utf8Step(state, p, p + n);
#endif
}

}  // namespace kest::json
