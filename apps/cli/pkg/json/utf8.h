// Byte scanning and UTF-8 checks shared by the reader and the writer of this module.
//
// String content is mostly plain text between a few bytes that need care, so both loops take a
// chunk of 64 bytes per step: scanChunk marks the bytes to stop at, and plain runs are copied
// whole. Whether a string is valid UTF-8 is a question about all of its bytes, and escapes are
// ASCII, so it is asked once per string that holds non-ASCII bytes, with bit masks or table
// lookups rather than one byte at a time. Only text that turns out not to be valid UTF-8 is
// walked again byte by byte, to place the replacement characters exactly. Where the processor
// has AVX2, the loops take a form built for it (see BasicScan and Avx2Scan at the end).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// SSE2 where the processor has it (every x86-64 does); plain 64-bit words elsewhere, or when
// KEST_JSON_PORTABLE is defined, which lets the portable path be built and tested on x86-64.
#if defined(__SSE2__) && !defined(KEST_JSON_PORTABLE)
#define KEST_JSON_SSE2 1
#include <emmintrin.h>
// AVX2 where the compiler can build it alongside, used when the processor turns out to have it.
// With it BMI1 and BMI2, which every processor with AVX2 has: the masks are then cut, counted
// and shifted in one instruction each (the coding-agent body 4 % faster).
#if defined(__GNUC__)
#define KEST_JSON_AVX2 1
#define KEST_JSON_AVX2_TARGET "avx2,bmi,bmi2"
#include <immintrin.h>
#endif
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

// --- Escapes ----------------------------------------------------------------------------------

// Value of each hexadecimal digit; -1 for other bytes.
struct HexTable {
  signed char v[256];
  constexpr HexTable() : v() {
    for (int i = 0; i < 256; ++i) {
      v[i] = i >= '0' && i <= '9'   ? static_cast<signed char>(i - '0')
             : i >= 'a' && i <= 'f' ? static_cast<signed char>(i - 'a' + 10)
             : i >= 'A' && i <= 'F' ? static_cast<signed char>(i - 'A' + 10)
                                    : -1;
    }
  }
};
inline constexpr HexTable kHexValue;

// The value of the four hexadecimal digits at p, or a negative number when one is not a digit.
inline std::int32_t hex4(const unsigned char* p) {
  int a = kHexValue.v[p[0]], b = kHexValue.v[p[1]], c = kHexValue.v[p[2]], d = kHexValue.v[p[3]];
  if ((a | b | c | d) < 0) return -1;
  return a << 12 | b << 8 | c << 4 | d;
}

// Writes cp as UTF-8 at dst (room for four bytes) and returns its length.
inline std::size_t encodeUtf8(char* dst, std::uint32_t cp) {
  if (cp < 0x80) {
    dst[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    dst[0] = static_cast<char>(0xC0 | (cp >> 6));
    dst[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    dst[0] = static_cast<char>(0xE0 | (cp >> 12));
    dst[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    dst[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  dst[0] = static_cast<char>(0xF0 | (cp >> 18));
  dst[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  dst[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  dst[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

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

// The loops take 64 bytes per step: stops a few bytes apart are then handled within one step,
// one bit after the other, instead of each starting a step of its own, and the branch that ends
// a step's run of stops is taken once per 64 bytes.
inline constexpr std::size_t kChunk = 64;

// The chunk of text to scan at `p`. Runs are stored a whole chunk at a time, before it is known
// how long they are, so a chunk must be followed by another one's worth of readable bytes: near
// the end of the text the chunk is a copy in `pad`, filled up with `filler` (a byte that is no
// stop and starts no escape). `avail` is how many of the chunk's bytes are the text's.
[[gnu::always_inline]] inline const unsigned char* chunkAt(const unsigned char* p,
                                                           const unsigned char* end,
                                                           unsigned char (&pad)[2 * kChunk],
                                                           unsigned char filler,
                                                           std::size_t& avail) {
  std::size_t left = static_cast<std::size_t>(end - p);
  avail = kChunk;
  if (left >= 2 * kChunk) return p;
  std::memset(pad, filler, sizeof pad);
  std::memcpy(pad, p, left);
  avail = std::min(left, kChunk);
  return pad;
}

// The bytes [0, n) of a chunk as a mask; n may be the whole chunk.
inline std::uint64_t firstBits(std::size_t n) {
  return n >= kChunk ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

struct ChunkScan {
  std::uint64_t stops;
  std::uint64_t high;
};

template <char... Special>
inline ChunkScan scanChunk(const unsigned char* p) {
  ChunkScan c{0, 0};
  for (std::size_t i = 0; i < kChunk; i += kBlock) {
    BlockScan b = scanBlock<Special...>(p + i);
    c.stops |= static_cast<std::uint64_t>(b.stops) << i;
    c.high |= static_cast<std::uint64_t>(b.high) << i;
  }
  return c;
}

#if defined(KEST_JSON_SSE2)
// Checks 64 bytes of text, whose byte after them must be readable. `owed` marks, as its low bits,
// the continuation bytes that the last block's final characters still need at the start of this
// one; it comes back the same for the next block. Checked with bit masks, without a branch per
// byte: every lead byte must be followed by exactly its number of continuation bytes, the bytes
// that never occur must be absent, and after E0, ED, F0 and F4 the next byte must lie in the
// narrower range that rules out overlong forms, surrogates and code points above U+10FFFF.
inline bool utf8Block(const unsigned char* p, std::uint64_t& owed) {
  auto bits = [](__m128i m, std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << i;
  };
  auto splat = [](int b) { return _mm_set1_epi8(static_cast<char>(b)); };
  // Doubling a byte moves its next bit up to the top, where movemask takes it: the top bits of
  // w, 2w, 4w and 8w tell a continuation byte from the lead of a two-, three- or four-byte form.
  // Signed compares find the leads that never occur (0x80..0xFF are the negative bytes, in
  // order; ASCII comes out set too and is taken off by `high`).
  std::uint64_t high = 0, b6 = 0, b5 = 0, b4 = 0, fromC2 = 0, fromF5 = 0;
  for (std::size_t i = 0; i < kChunk; i += kBlock) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i w2 = _mm_add_epi8(w, w);
    __m128i w4 = _mm_add_epi8(w2, w2);
    high |= bits(w, i);
    b6 |= bits(w2, i);
    b5 |= bits(w4, i);
    b4 |= bits(_mm_add_epi8(w4, w4), i);
    fromC2 |= bits(_mm_cmpgt_epi8(w, splat(0xC1)), i);
    fromF5 |= bits(_mm_cmpgt_epi8(w, splat(0xF4)), i);
  }
  if (!high) return owed == 0;
  std::uint64_t leads = high & b6;
  std::uint64_t lead3 = leads & b5;
  std::uint64_t lead4 = lead3 & b4;
  std::uint64_t cont = high & ~leads;
  std::uint64_t bad = (leads & ~fromC2) | (high & fromF5);  // C0, C1, F5..FF
  if (lead3) {
    // The narrower ranges, each lead against the byte after it.
    std::uint64_t narrow = 0;
    for (std::size_t i = 0; i < kChunk; i += kBlock) {
      __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      __m128i belowA0 = _mm_cmplt_epi8(next, splat(0xA0));  // 80..9F
      __m128i below90 = _mm_cmplt_epi8(next, splat(0x90));  // 80..8F
      __m128i m =
          _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(w, splat(0xE0)), belowA0),
                                    _mm_andnot_si128(belowA0, _mm_cmpeq_epi8(w, splat(0xED)))),
                       _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(w, splat(0xF0)), below90),
                                    _mm_andnot_si128(below90, _mm_cmpeq_epi8(w, splat(0xF4)))));
      narrow |= bits(m, i);
    }
    bad |= narrow;
  }
  // Where continuation bytes must be: where the last block left off, and after each lead; a lead
  // in the last three bytes owes some to the next block.
  std::uint64_t expected = owed | leads << 1 | lead3 << 2 | lead4 << 3;
  owed = leads >> 63 | lead3 >> 62 | lead4 >> 61;
  return expected == cont && !bad;
}
#endif

// Whether the n bytes at p are valid UTF-8, with what every processor of the kind has.
inline bool utf8ValidBasic(const unsigned char* p, std::size_t n) {
#if defined(KEST_JSON_SSE2)
  std::uint64_t owed = 0;
  std::size_t i = 0;
  for (; n - i > kChunk; i += kChunk) {
    if (!utf8Block(p + i, owed)) return false;
  }
  // The last bytes from a copy filled up with zeros: a character they cut short is then
  // followed by ASCII, and fails as it should.
  unsigned char tail[kChunk + kBlock] = {};
  if (n > i) std::memcpy(tail, p + i, n - i);
  return utf8Block(tail, owed) && owed == 0;
#else
  std::uint64_t state = Utf8Automaton::kAccept;
  const unsigned char* end = p + n;
  while (p < end) {
    // Plain ASCII eight bytes at a time, between characters.
    if (end - p >= 8 && utf8Complete(state)) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!(w & 0x8080808080808080ULL)) {
        p += 8;
        continue;
      }
    }
    state = kUtf8.row[*p++] >> (state & 63);
  }
  return utf8Complete(state);
#endif
}

#if defined(KEST_JSON_AVX2)
// The same question 32 bytes at a time, on processors with AVX2, by table lookups: each byte's
// high nibble and the nibbles of the byte before it each select the ways in which the pair could
// be wrong, and the pair is wrong when all three agree on one. Whether a byte must continue a
// three- or four-byte form comes from the bytes two and three back.
namespace avx2 {

// The ways a pair of bytes can be wrong, one bit each.
enum : unsigned char {
  TooShort = 1 << 0,      // a lead, then no continuation byte
  TooLong = 1 << 1,       // ASCII, then a continuation byte
  Overlong3 = 1 << 2,     // E0, then 80..9F
  TooLarge = 1 << 3,      // F4, then 90..BF; F5..FF, then 90..BF
  Surrogate = 1 << 4,     // ED, then A0..BF
  Overlong2 = 1 << 5,     // C0 or C1, then a continuation byte
  TooLarge1000 = 1 << 6,  // F5..FF, then 80..8F
  Overlong4 = 1 << 6,     // F0, then 80..8F
  TwoConts = 1 << 7,      // a continuation byte, then another (wrong unless a longer form needs it)
  Carry = TooShort | TooLong | TwoConts,
};

#define KEST_JSON_AVX2_FN [[gnu::target(KEST_JSON_AVX2_TARGET), gnu::always_inline]] inline

KEST_JSON_AVX2_FN __m256i table(unsigned char a0, unsigned char a1, unsigned char a2,
                                unsigned char a3, unsigned char a4, unsigned char a5,
                                unsigned char a6, unsigned char a7, unsigned char a8,
                                unsigned char a9, unsigned char a10, unsigned char a11,
                                unsigned char a12, unsigned char a13, unsigned char a14,
                                unsigned char a15) {
  // The same sixteen entries in both lanes: the byte shuffle looks up within a lane.
  return _mm256_setr_epi8(
      static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2), static_cast<char>(a3),
      static_cast<char>(a4), static_cast<char>(a5), static_cast<char>(a6), static_cast<char>(a7),
      static_cast<char>(a8), static_cast<char>(a9), static_cast<char>(a10), static_cast<char>(a11),
      static_cast<char>(a12), static_cast<char>(a13), static_cast<char>(a14),
      static_cast<char>(a15), static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2),
      static_cast<char>(a3), static_cast<char>(a4), static_cast<char>(a5), static_cast<char>(a6),
      static_cast<char>(a7), static_cast<char>(a8), static_cast<char>(a9), static_cast<char>(a10),
      static_cast<char>(a11), static_cast<char>(a12), static_cast<char>(a13),
      static_cast<char>(a14), static_cast<char>(a15));
}

// The 32 bytes that end N bytes before the end of `in`, `prev` being the 32 bytes before it.
template <int N>
KEST_JSON_AVX2_FN __m256i before(__m256i in, __m256i prev) {
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - N);
}

// Nonzero bytes where the 32 bytes `in`, after `prev`, are not valid UTF-8.
KEST_JSON_AVX2_FN __m256i errors(__m256i in, __m256i prev) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // By the high nibble of the byte before.
  const __m256i firstHigh =
      table(TooLong, TooLong, TooLong, TooLong, TooLong, TooLong, TooLong, TooLong, TwoConts,
            TwoConts, TwoConts, TwoConts, TooShort | Overlong2, TooShort,
            TooShort | Overlong3 | Surrogate, TooShort | TooLarge | TooLarge1000 | Overlong4);
  // By the low nibble of the byte before.
  const __m256i firstLow =
      table(Carry | Overlong3 | Overlong2 | Overlong4, Carry | Overlong2, Carry, Carry,
            Carry | TooLarge, Carry | TooLarge | TooLarge1000, Carry | TooLarge | TooLarge1000,
            Carry | TooLarge | TooLarge1000, Carry | TooLarge | TooLarge1000,
            Carry | TooLarge | TooLarge1000, Carry | TooLarge | TooLarge1000,
            Carry | TooLarge | TooLarge1000, Carry | TooLarge | TooLarge1000,
            Carry | TooLarge | TooLarge1000 | Surrogate, Carry | TooLarge | TooLarge1000,
            Carry | TooLarge | TooLarge1000);
  // By the high nibble of the byte itself.
  const __m256i secondHigh =
      table(TooShort, TooShort, TooShort, TooShort, TooShort, TooShort, TooShort, TooShort,
            TooLong | Overlong2 | TwoConts | Overlong3 | TooLarge1000 | Overlong4,
            TooLong | Overlong2 | TwoConts | Overlong3 | TooLarge,
            TooLong | Overlong2 | TwoConts | Surrogate | TooLarge,
            TooLong | Overlong2 | TwoConts | Surrogate | TooLarge, TooShort, TooShort, TooShort,
            TooShort);
  __m256i prev1 = before<1>(in, prev);
  __m256i pair = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(firstHigh, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
          _mm256_shuffle_epi8(firstLow, _mm256_and_si256(prev1, nibble))),
      _mm256_shuffle_epi8(secondHigh, _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble)));
  // A byte two after an E0..FF or three after an F0..FF must be a continuation byte, and is the
  // one place where two continuation bytes in a row are right. Saturating subtraction leaves the
  // top bit set exactly from those leads up.
  __m256i third = _mm256_subs_epu8(before<2>(in, prev), _mm256_set1_epi8(0xE0 - 0x80));
  __m256i fourth = _mm256_subs_epu8(before<3>(in, prev), _mm256_set1_epi8(0xF0 - 0x80));
  __m256i must = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(-0x80));
  return _mm256_xor_si256(must, pair);
}

// Nonzero bytes where the 32 bytes end in the middle of a character.
KEST_JSON_AVX2_FN __m256i unfinished(__m256i in) {
  const __m256i limit =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                       static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  return _mm256_subs_epu8(in, limit);
}

#undef KEST_JSON_AVX2_FN

}  // namespace avx2

[[gnu::target(KEST_JSON_AVX2_TARGET)]] inline bool utf8ValidAvx2(const unsigned char* p,
                                                                 std::size_t n) {
  __m256i error = _mm256_setzero_si256();
  __m256i prev = _mm256_setzero_si256();
  __m256i open = _mm256_setzero_si256();  // a character the last 32 bytes left unfinished
  std::size_t i = 0;
  for (; n - i >= 2 * 32; i += 2 * 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    if (!_mm256_movemask_epi8(_mm256_or_si256(a, b))) {
      // ASCII only: right unless it cuts a character short.
      error = _mm256_or_si256(error, open);
      open = _mm256_setzero_si256();
      prev = b;
      continue;
    }
    error = _mm256_or_si256(error, _mm256_or_si256(avx2::errors(a, prev), avx2::errors(b, a)));
    open = avx2::unfinished(b);
    prev = b;
  }
  // The last bytes from a copy filled up with zeros: a character they cut short is then
  // followed by ASCII, and fails as it should.
  alignas(32) unsigned char tail[2 * 32] = {};
  if (n > i) std::memcpy(tail, p + i, n - i);
  __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
  __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail + 32));
  error = _mm256_or_si256(error, _mm256_or_si256(avx2::errors(a, prev), avx2::errors(b, a)));
  return _mm256_testz_si256(error, error);
}

// Whether the processor has AVX2 and the bit instructions built with it, asked once.
inline bool haveAvx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2");
  }();
  return yes;
}
#endif

// Whether the string loops take their AVX2 form: when the processor has it. Tests turn it off to
// run the other form as well on the same machine.
inline bool& useAvx2() {
#if defined(KEST_JSON_AVX2)
  static bool use = haveAvx2();
#else
  static bool use = false;
#endif
  return use;
}

// What the writer needs to know of a chunk of a JSON string's text to copy it as it stands: bit i
// of each mask speaks for byte i.
struct RequoteScan {
  std::uint64_t quotes;       // "
  std::uint64_t backslashes;  // the starts of escapes, and escaped backslashes
  std::uint64_t kept;  // the letters of the escapes that the writer writes the same: " \ b f n r t
  std::uint64_t special;  // what the writer writes otherwise, or not at all: < > & E2, controls
  std::uint64_t high;     // 0x80 and above
};

// The bytes that a backslash escapes, of a chunk whose first byte `carry` says is escaped (0 or
// 1); `carry` comes back saying the same of the next chunk's first byte. In a run of backslashes
// that starts at s, each one escapes the next, so the escaped bytes are those after s at an odd
// distance from it, up to the byte just after the run. Without a branch: adding a run's first bit
// to the run clears it, so the runs that start at even and at odd positions are found apart, and
// each gives the bytes of the other parity just after its own.
inline std::uint64_t escapedBytes(std::uint64_t backslashes, std::uint64_t& carry) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;  // bits 0, 2, 4...
  const std::uint64_t b = backslashes & ~carry;           // an escaped backslash starts nothing
  const std::uint64_t starts = b & ~(b << 1);
  const std::uint64_t evenRuns = b & ~(b + (starts & kEven));
  const std::uint64_t oddRuns = b & ~(b + (starts & ~kEven));
  const std::uint64_t escaped = ((evenRuns << 1) & ~kEven) | ((oddRuns << 1) & kEven) | carry;
  carry = oddRuns >> 63;
  return escaped;
}

// --- The loops' scans, by the instructions they are built with ---------------------------------

// The string loops of the reader and the writer are written once, as templates over one of these,
// and built twice: for every processor of the kind, and for those with AVX2, where a chunk is
// scanned 32 bytes at a time. Only the scans and checks differ.
struct BasicScan {
  template <char... Special>
  static ChunkScan chunk(const unsigned char* p) {
    return scanChunk<Special...>(p);
  }
  // Copies a chunk's worth of bytes.
  static void copy(char* dst, const unsigned char* src) { std::memcpy(dst, src, kChunk); }
  static bool valid(const unsigned char* p, std::size_t n) { return utf8ValidBasic(p, n); }
  static RequoteScan requote(const unsigned char* p) {
    // Each scan stops at controls too; the one for them alone takes them out of the others.
    std::uint64_t controls = scanChunk<>(p).stops;
    ChunkScan special = scanChunk<'<', '>', '&', '\xE2'>(p);
    return {scanChunk<'"'>(p).stops & ~controls, scanChunk<'\\'>(p).stops & ~controls,
            scanChunk<'"', '\\', 'b', 'f', 'n', 'r', 't'>(p).stops & ~controls, special.stops,
            special.high};
  }
};

#if defined(KEST_JSON_AVX2)
struct Avx2Scan {
  template <char... Special>
  [[gnu::target(KEST_JSON_AVX2_TARGET)]] static ChunkScan chunk(const unsigned char* p) {
    ChunkScan c{0, 0};
    for (std::size_t i = 0; i < kChunk; i += 32) {
      __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      __m256i stops = _mm256_cmpeq_epi8(_mm256_min_epu8(w, _mm256_set1_epi8(0x1F)), w);  // < 0x20
      ((stops = _mm256_or_si256(stops, _mm256_cmpeq_epi8(w, _mm256_set1_epi8(Special)))), ...);
      c.stops |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(stops))} << i;
      c.high |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(w))} << i;
    }
    return c;
  }
  // In two moves of 32 bytes; left to itself the compiler copies 16 bytes at a time.
  [[gnu::target(KEST_JSON_AVX2_TARGET)]] static void copy(char* dst, const unsigned char* src) {
    for (std::size_t i = 0; i < kChunk; i += 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
    }
  }
  [[gnu::target(KEST_JSON_AVX2_TARGET)]] static bool valid(const unsigned char* p, std::size_t n) {
    return utf8ValidAvx2(p, n);
  }
  // Each byte's kind from two table lookups, one by its low and one by its high half: the
  // kinds' bits, ANDed, leave exactly those a byte has. A kind's bytes share their high half (or
  // span 0x00-0x1F), so the lookups tell them apart from every other byte.
  [[gnu::target(KEST_JSON_AVX2_TARGET)]] static RequoteScan requote(const unsigned char* p) {
    constexpr char Q = 1, B = 2, K6 = 4, K7 = 8, S2 = 16, S3 = 32, SE = 64;  // " \ bfn rt & <> E2
    constexpr char C = static_cast<char>(128);                               // controls
    const __m256i byLow =
        _mm256_setr_epi8(C, C, Q | K6 | K7 | SE | C, C, K7 | C, C, K6 | S2 | C, C, C, C, C, C,
                         B | S3 | C, C, K6 | S3 | C, C, C, C, Q | K6 | K7 | SE | C, C, K7 | C, C,
                         K6 | S2 | C, C, C, C, C, C, B | S3 | C, C, K6 | S3 | C, C);
    const __m256i byHigh =
        _mm256_setr_epi8(C, C, Q | S2, S3, 0, B, K6, K7, 0, 0, 0, 0, 0, 0, SE, 0, C, C, Q | S2, S3,
                         0, B, K6, K7, 0, 0, 0, 0, 0, 0, SE, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    std::uint32_t quotes[2], backslashes[2], notKept[2], notSpecial[2], high[2];
    for (std::size_t i = 0; i < 2; ++i) {
      __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
      __m256i kind = _mm256_and_si256(
          _mm256_shuffle_epi8(byLow, _mm256_and_si256(w, nibble)),
          _mm256_shuffle_epi8(byHigh, _mm256_and_si256(_mm256_srli_epi16(w, 4), nibble)));
      // Shifted within 16-bit lanes: a byte's own bit lands on its top, which movemask takes.
      quotes[i] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(kind, 7)));
      backslashes[i] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(kind, 6)));
      notKept[i] = static_cast<std::uint32_t>(_mm256_movemask_epi8(
          _mm256_cmpeq_epi8(_mm256_and_si256(kind, nibble), _mm256_setzero_si256())));
      notSpecial[i] = static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(kind, nibble), kind)));
      high[i] = static_cast<std::uint32_t>(_mm256_movemask_epi8(w));
    }
    auto join = [](const std::uint32_t(&m)[2]) { return std::uint64_t{m[1]} << 32 | m[0]; };
    return {join(quotes), join(backslashes), ~join(notKept), ~join(notSpecial), join(high)};
  }
};
#endif

}  // namespace kest::json
