// Reading JSON: request bodies (strict, any tree) and bodies of known shape (loose, first value).
#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "json/json.h"
#include "json/put.h"
#include "json/sink.h"
#include "json/utf8.h"
#include "text/text.h"

namespace kest::json {
namespace {

// Deeper nesting than this is refused; it also bounds the reader's own stacks.
constexpr int kMaxDepth = 10000;

// A thread keeps its buffers for the next body up to this size.
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The byte that each one-letter escape stands for; 0 for the others.
struct UnescapeTable {
  char c[256];
  constexpr UnescapeTable() : c() {
    c['"'] = '"';
    c['\\'] = '\\';
    c['/'] = '/';
    c['b'] = '\b';
    c['f'] = '\f';
    c['n'] = '\n';
    c['r'] = '\r';
    c['t'] = '\t';
  }
};
constexpr UnescapeTable kUnescape;

// The text of the string being decoded. It is reused for every string of a body and only ever
// grows, so decoding writes through a pointer, and a chunk of bytes can be stored whole before
// it is known how many of them belong to the string.
class Scratch {
 public:
  void clear() { size_ = 0; }
  // Room for n more bytes at the returned pointer.
  char* room(std::size_t n) {
    if (buf_.size() - size_ < n) buf_.resize(std::max(size_ + n, 2 * buf_.size()));
    return buf_.data() + size_;
  }
  void advance(std::size_t n) { size_ += n; }
  void put(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    size_ += n;
  }
  std::string_view view() const { return {buf_.data(), size_}; }
  // Gives back the memory of an unusually long string instead of keeping it.
  void trim() {
    if (buf_.size() > kKeptScratch) std::string().swap(buf_);
  }

 private:
  static constexpr std::size_t kKeptScratch = 64 * 1024;
  std::string buf_;
  std::size_t size_ = 0;
};

// Key order by bytes. Most keys of an object differ in their first byte, which then decides
// without a call to compare the rest.
bool keyBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Out of line, as rare, and large once inlined.
template <class Before>
[[gnu::noinline]] void sortLarge(std::uint32_t* order, std::size_t n, Before before) {
  std::stable_sort(order, order + n, before);
}

// The indices 0..n-1 in the order `before` gives them, equal ones as they stood: in `small` while
// it has room (insertion sort, quick on the few members that objects have), else in `large`.
template <class Before>
std::uint32_t* stableOrder(std::size_t n, Before before, std::uint32_t (&small)[32],
                           std::vector<std::uint32_t>& large) {
  std::uint32_t* order = small;
  if (n > std::size(small)) {
    large.resize(n);
    order = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  if (n <= std::size(small)) {
    for (std::size_t i = 1; i < n; ++i) {
      std::uint32_t v = order[i];
      std::size_t j = i;
      for (; j > 0 && before(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
  } else {
    sortLarge(order, n, before);
  }
  return order;
}

// The members from `first` up, taken off the stack into an object sorted by key, of a repeated
// key the last one kept. The order is worked out on their indices, so that each member is moved
// once, straight to its place.
Object takeMembers(std::vector<Member>& members, std::size_t first) {
  Member* base = members.data() + first;
  const std::size_t n = members.size() - first;
  std::uint32_t small[32];
  std::vector<std::uint32_t> large;
  const std::uint32_t* order = stableOrder(
      n,
      [base](std::uint32_t a, std::uint32_t b) { return keyBefore(base[a].first, base[b].first); },
      small, large);
  Object object;
  object.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Of a run of equal keys the last one stays.
    if (i + 1 < n && base[order[i + 1]].first == base[order[i]].first) continue;
    object.push_back(std::move(base[order[i]]));
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(first), members.end());
  return object;
}

// A number token as the grammar allows it, and whether it was written as a whole number.
struct NumberToken {
  std::string_view text;
  bool integral = true;
};

struct Frame {
  bool isObject;
  std::size_t first;  // where its members or elements begin on their stack
  std::size_t slot;   // its own place: a member or element of the container around it
};

// A container being written straight from the text (see Parser::Relay): where its bracket
// stands in the output, and where its members begin on their stack and its decoded keys in theirs.
struct Open {
  bool isObject;
  std::size_t start;
  std::size_t firstMember;
  std::size_t firstKey;
};

// A member written so far: its bytes in the output, from the key's quote to the value's end, and
// its key as read, for the ordering: in the output itself when the written key has no escape
// (then it reads as it is written), else decoded into the keys' stack.
struct Placed {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t keyAt = 0;
  std::size_t keySize = 0;
  bool keyInOutput = true;
};

// What a parse works in, kept by the thread from parse to parse, so that a body of a usual size
// costs no allocation for it. Safe to share among a thread's coroutines: a parse never waits, so
// it runs to its end before another can start on the thread.
struct Stacks {
  std::vector<Frame> frames;
  std::vector<Member> members;
  std::vector<Value> elements;
  Scratch scratch;  // a string with escapes, decoded
  // Writing nested values straight from the text:
  std::vector<Open> opens;
  std::vector<Placed> placed;
  std::string keys;     // keys that needed decoding
  std::string written;  // the value being written
  std::string moved;    // an object's members while they are put in order
  std::string decoded;  // a string that had to be decoded to be written
};

Stacks& threadStacks() {
  thread_local Stacks stacks;
  return stacks;
}

// Empties the stacks when a tree is read, however that ends; stacks grown by an unusually large
// body are given back rather than held by the thread for ever.
struct StacksReset {
  Stacks& stacks;
  ~StacksReset() {
    constexpr std::size_t kKeep = 1024;
    stacks.members.clear();
    stacks.elements.clear();
    stacks.frames.clear();
    stacks.opens.clear();
    stacks.placed.clear();
    stacks.keys.clear();
    if (stacks.members.capacity() > kKeep) std::vector<Member>().swap(stacks.members);
    if (stacks.elements.capacity() > kKeep) std::vector<Value>().swap(stacks.elements);
    if (stacks.frames.capacity() > kKeep) std::vector<Frame>().swap(stacks.frames);
    if (stacks.opens.capacity() > kKeep) std::vector<Open>().swap(stacks.opens);
    if (stacks.placed.capacity() > kKeep) std::vector<Placed>().swap(stacks.placed);
    for (std::string* s : {&stacks.keys, &stacks.written, &stacks.moved, &stacks.decoded}) {
      if (s->capacity() > kKeptBytes) std::string().swap(*s);
    }
  }
};

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        scratch_(threadStacks().scratch) {}
  ~Parser() { scratch_.trim(); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // ---- strict trees -------------------------------------------------------------------------

  bool parseTree(Value& out) {
    // The members and elements of all open containers wait on two shared stacks, each value read
    // straight into its place there; a container that closes takes its own off the top into a
    // vector of exactly their number, so each container is allocated once instead of growing
    // member by member.
    Stacks& stacks = threadStacks();
    StacksReset reset{stacks};
    auto& frames = stacks.frames;
    auto& members = stacks.members;
    auto& elements = stacks.elements;
    Value* target = &out;  // where the value being read goes
    for (;;) {
      // A value is expected here.
      skipSpace();
      if (p_ == end_) return fail("unexpected end of JSON input");
      char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        if (static_cast<int>(frames.size()) + 1 > kMaxDepth) return fail("exceeded max depth");
        skipSpace();
        char close = c == '{' ? '}' : ']';
        if (p_ < end_ && *p_ == close) {
          ++p_;
          if (c == '{') {
            target->data.emplace<Object>();
          } else {
            target->data.emplace<Array>();
          }
        } else {
          std::size_t slot = frames.empty()           ? 0
                             : frames.back().isObject ? members.size() - 1
                                                      : elements.size() - 1;
          if (c == '{') {
            frames.push_back(Frame{true, members.size(), slot});
            members.emplace_back();
            if (!parseKey(members.back().first)) return false;
            target = &members.back().second;
          } else {
            frames.push_back(Frame{false, elements.size(), slot});
            target = &elements.emplace_back();
          }
          continue;
        }
      } else if (!parseScalar(*target)) {
        return false;
      }
      // A value is complete: close the containers that end here.
      for (;;) {
        if (frames.empty()) return true;
        const Frame f = frames.back();
        skipSpace();
        if (p_ == end_) return fail("unexpected end of JSON input");
        if (*p_ == ',') {
          ++p_;
          if (f.isObject) {
            members.emplace_back();
            if (!parseKey(members.back().first)) return false;
            target = &members.back().second;
          } else {
            target = &elements.emplace_back();
          }
          break;
        }
        if (*p_ != (f.isObject ? '}' : ']')) return failAt("after a value");
        ++p_;
        frames.pop_back();
        Value& place = frames.empty()           ? out
                       : frames.back().isObject ? members[f.slot].second
                                                : elements[f.slot];
        if (f.isObject) {
          place.data.emplace<Object>(takeMembers(members, f.first));
        } else {
          auto from = elements.begin() + static_cast<std::ptrdiff_t>(f.first);
          place.data.emplace<Array>(std::make_move_iterator(from),
                                    std::make_move_iterator(elements.end()));
          elements.erase(from, elements.end());
        }
      }
    }
  }

  // ---- request bodies to pass on -------------------------------------------------------------

  // Whether the text holds an object, from its first bracket on (p_ is then past it).
  bool opensObject() {
    skipSpace();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    return true;
  }

  // The members of the top-level object, its opening bracket read: each scalar read into the
  // tree, each array or object written into a Written as Write would write it.
  bool parseForRelay(Value& out) {
    Stacks& stacks = threadStacks();
    StacksReset reset{stacks};
    auto& members = stacks.members;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out.data.emplace<Object>();
      return true;
    }
    for (;;) {
      Member& m = members.emplace_back();
      if (!parseKey(m.first)) return false;
      skipSpace();
      if (p_ == end_) return fail("unexpected end of JSON input");
      if (*p_ == '{' || *p_ == '[') {
        if (!writeMember(m.second.data.emplace<Written>().text)) return false;
      } else if (!parseScalar(m.second)) {
        return false;
      }
      skipSpace();
      if (p_ == end_) return fail("unexpected end of JSON input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return failAt("after a value");
      ++p_;
      break;
    }
    out.data.emplace<Object>(takeMembers(members, 0));
    return true;
  }

  // The written form of the top-level member's value at p_. While what is left of the body is
  // within what a thread keeps, it is written in the thread's buffer and copied out at its size;
  // past that (a body of megabytes) straight into `text`, sized for the rest of the body, so that
  // it is neither grown by copies nor copied again.
  bool writeMember(std::string& text) {
    const auto left = static_cast<std::size_t>(end_ - p_);
    if (left <= kKeptBytes) {
      Sink sink(threadStacks().written, Sink::Reuse{});
      if (!writeValue(sink)) return false;
      text.assign(sink.data(), sink.size());
      return true;
    }
    {
      Sink sink(text, left + left / 8);
      if (!writeValue(sink)) return false;
    }
    if (text.capacity() > 2 * text.size()) text.shrink_to_fit();
    return true;
  }

  // The array or object at p_, a top-level member's value, written into `out` as Write writes
  // what parseTree reads from it.
  bool writeValue(Sink& out) {
#if defined(KEST_JSON_AVX2)
    if (useAvx2()) return relayAvx2(out);
#endif
    return Relay<BasicScan>(*this, out).run();
  }

#if defined(KEST_JSON_AVX2)
  // Flattened: the walk, its string loop and the chunk scan become one function built for AVX2;
  // left to itself the compiler keeps the scan and the escape masks apart, as calls per chunk.
  // The coding-agent body 12 % faster for it.
  [[gnu::target(KEST_JSON_AVX2_TARGET), gnu::flatten]] bool relayAvx2(Sink& out) {
    return Relay<Avx2Scan>(*this, out).run();
  }
#endif

  // Writes a nested value as Write writes what parseTree reads from it, without building the
  // tree, in one pass that copies the text in runs: the output differs from the text only where
  // the writer writes something else (spaces between tokens left out; < > & U+2028 U+2029 and
  // \uXXXX in strings; a number not in its written form; an object's members out of key order,
  // put in order when it closes, the last of a repeated key kept), so the text is copied up to
  // there, the difference written, and the copy goes on after it. Strings are crossed by bit
  // masks, 64 bytes at a time, each chunk classified once, in order, for all the strings in it;
  // a string that only decoding can tell (another escape, invalid UTF-8) is decoded and quoted
  // again. run() gives false, with nothing written, on an error or nesting too deep: ParseBody
  // then says which.
  template <class Scan>
  class Relay {
   public:
    Relay(Parser& parser, Sink& out)
        : parser_(parser),
          stacks_(threadStacks()),
          out_(out),
          p_(reinterpret_cast<const unsigned char*>(parser.p_)),
          end_(reinterpret_cast<const unsigned char*>(parser.end_)),
          copied_(p_),
          startSize_(out.size()),
          openBase_(stacks_.opens.size()),
          placedBase_(stacks_.placed.size()),
          keysBase_(stacks_.keys.size()) {
      classify(p_);
    }

    // The array or object at the parser's p_, which is left after it.
    [[gnu::always_inline]] bool run() {
      auto& opens = stacks_.opens;
      auto& placed = stacks_.placed;
      for (;;) {
        // A value is expected here.
        skipSpaces();
        if (p_ == end_) return refuse();
        const unsigned char c = *p_;
        if (c == '{' || c == '[') {
          if (opens.size() - openBase_ + 2 > static_cast<std::size_t>(kMaxDepth)) {
            return refuse();
          }
          opens.push_back(Open{c == '{', outAt(p_), placed.size(), stacks_.keys.size()});
          ++p_;
          skipSpaces();
          if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
            ++p_;
            opens.pop_back();
          } else {
            if (c == '{' && !key()) return refuse();
            continue;
          }
        } else if (!(c == '"' ? string<false>() : scalar())) {
          return refuse();
        }
        // A value is complete: close the containers that end here.
        for (;;) {
          if (opens.size() == openBase_) {
            copyTo(p_);
            parser_.p_ = reinterpret_cast<const char*>(p_);
            return true;
          }
          const Open o = opens.back();
          if (o.isObject) placed.back().end = outAt(p_);
          skipSpaces();
          if (p_ == end_) return refuse();
          if (*p_ == ',') {
            ++p_;
            if (o.isObject && !key()) return refuse();
            break;
          }
          if (*p_ != (o.isObject ? '}' : ']')) return refuse();
          if (o.isObject) {
            copyTo(p_);
            parser_.putInOrder(out_, o);
            out_.put('}');
            copied_ = p_ + 1;
          }
          ++p_;
          opens.pop_back();
        }
      }
    }

   private:
    // An error: nothing written, and ParseBody reads the body again to say what it is.
    bool refuse() {
      out_.truncate(startSize_);
      stacks_.opens.resize(openBase_);
      stacks_.placed.resize(placedBase_);
      stacks_.keys.resize(keysBase_);
      return false;
    }

    // Where the text at `x` (at or after copied_) lands in the output.
    std::size_t outAt(const unsigned char* x) const {
      return out_.size() + static_cast<std::size_t>(x - copied_);
    }

    // The text from copied_ up to `x` into the output, in moves of a chunk while the text has
    // room for them.
    [[gnu::always_inline]] void copyTo(const unsigned char* x) {
      const auto n = static_cast<std::size_t>(x - copied_);
      out_.reserve(n + kChunk);
      char* dst = out_.at();
      if (static_cast<std::size_t>(end_ - copied_) >= n + kChunk) {
        for (std::size_t i = 0; i < n; i += kChunk) Scan::copy(dst + i, copied_ + i);
      } else {
        std::memcpy(dst, copied_, n);
      }
      out_.advance(n);
      copied_ = x;
    }

    static bool isSpace(unsigned char b) { return b == ' ' || b == '\n' || b == '\r' || b == '\t'; }

    // Spaces between tokens, left out of the output.
    [[gnu::always_inline]] void skipSpaces() {
      if (p_ == end_ || *p_ > ' ' || !isSpace(*p_)) return;  // most tokens follow no space
      copyTo(p_);
      while (p_ < end_ && isSpace(*p_)) ++p_;
      copied_ = p_;
    }

    // A member's key, its colon and the member's place.
    [[gnu::always_inline]] bool key() {
      skipSpaces();
      if (p_ == end_ || *p_ != '"') return false;
      const unsigned char* open = p_;
      Placed m;
      m.start = outAt(p_);
      m.keyAt = m.start + 1;
      if (!string<true>()) return false;
      m.keySize = outAt(p_) - 1 - m.keyAt;
      if (keyEscaped_) {
        // It does not read as it is written: compared as decoded.
        parser_.p_ = reinterpret_cast<const char*>(open);
        if (!parser_.parseString(stacks_.decoded)) return false;
        m.keyInOutput = false;
        m.keyAt = stacks_.keys.size();
        m.keySize = stacks_.decoded.size();
        stacks_.keys += stacks_.decoded;
      }
      skipSpaces();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      stacks_.placed.push_back(m);
      return true;
    }

    // The string whose opening quote is at p_, in the writer's form; p_ is left after it. Of a
    // key, keyEscaped_ tells whether it holds a backslash or what the writer escapes.
    template <bool kKey>
    [[gnu::always_inline]] bool string() {
      const unsigned char* const open = p_;
      const std::size_t start = outAt(open);
      const unsigned char* s = p_ + 1;
      std::uint64_t high = 0;
      std::uint64_t marked = 0;
      for (;;) {
        while (s >= at_ + kChunk) {
          if (!next()) return decode<kKey>(open, start);  // no closing quote
        }
        const auto m = static_cast<std::size_t>(s - at_);
        const std::uint64_t mine = ~firstBits(m);
        const std::uint64_t stops = (quotes_ | stops_) & mine;
        const auto k = stops ? static_cast<std::size_t>(std::countr_zero(stops)) : kChunk;
        high |= high_ & mine & firstBits(k + 1);  // through the stop, which may be E2
        if (kKey) marked |= backslashes_ & mine & firstBits(k);
        if (!stops) {
          s = at_ + kChunk;
          continue;
        }
        const unsigned char* x = at_ + k;
        if (quotes_ >> k & 1) {
          if (high && !Scan::valid(open + 1, static_cast<std::size_t>(x - open - 1))) {
            return decode<kKey>(open, start);
          }
          p_ = x + 1;
          if (kKey) keyEscaped_ = marked != 0;
          return true;
        }
        if (kKey) marked = 1;
        const unsigned char b = *x;
        if (escaped_ >> k & 1) {
          // \uXXXX, its backslash copied with the run before it.
          if (b != 'u') return decode<kKey>(open, start);
          copyTo(x);
          out_.reserve(16);
          char* dst = out_.at();
          char* const first = dst;
          const std::size_t after = putUnicodeEscape(dst, x, 0, static_cast<std::size_t>(end_ - x));
          if (after == 0) return decode<kKey>(open, start);
          out_.advance(static_cast<std::size_t>(dst - first));
          s = copied_ = x + after;
        } else if (b < 0x20) {
          return decode<kKey>(open, start);  // not allowed raw: the reader says so
        } else if (b == 0xE2) {
          // U+2028 and U+2029 escaped, every other character from E2 raw.
          s = x + 1;
          if (end_ - x >= 3 && x[1] == 0x80 && (x[2] & 0xFE) == 0xA8) {
            copyTo(x);
            out_.put(x[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
            s = copied_ = x + 3;
          }
        } else {
          copyTo(x);  // < > &, escaped as the writer escapes them
          out_.reserve(8);
          std::memcpy(out_.at(), b == '<' ? "\\u003c" : b == '>' ? "\\u003e" : "\\u0026", 6);
          out_.advance(6);
          s = copied_ = x + 1;
        }
      }
    }

    // The string at `open`, which lands at `start` in the output, decoded and quoted again, as
    // Write writes what it reads as.
    template <bool kKey>
    bool decode(const unsigned char* open, std::size_t start) {
      if (copied_ > open) {
        out_.truncate(start);
        copied_ = open;
      }
      copyTo(open);
      parser_.p_ = reinterpret_cast<const char*>(open);
      if (!parser_.parseString(stacks_.decoded)) return false;
      putQuoted(out_, stacks_.decoded);
      p_ = copied_ = reinterpret_cast<const unsigned char*>(parser_.p_);
      if (kKey) keyEscaped_ = true;
      return true;
    }

    // A number or a literal, read by the parser's own rules. A whole number and a literal are
    // written as they stand, so they stay in the run.
    [[gnu::always_inline]] bool scalar() {
      parser_.p_ = reinterpret_cast<const char*>(p_);
      const unsigned char c = *p_;
      if (c == 't' || c == 'f' || c == 'n') {
        if (!parser_.parseLiteral(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
      } else {
        NumberToken t;
        double d = 0;
        if (!parser_.parseNumber(t, d)) return false;
        if (!t.integral) {
          copyTo(p_);
          putNumber(out_, d);
          copied_ = reinterpret_cast<const unsigned char*>(parser_.p_);
        }
      }
      p_ = reinterpret_cast<const unsigned char*>(parser_.p_);
      return true;
    }

    // The masks of the chunk at `at`; chunks are classified in order, each once.
    [[gnu::always_inline]] void classify(const unsigned char* at) {
      at_ = at;
      std::size_t avail = 0;
      const RequoteScan c = Scan::requote(chunkAt(at, end_, pad_, ' ', avail));
      escaped_ = escapedBytes(c.backslashes, escapeCarry_);
      // Past the text's end (the last chunk's padding) nothing counts, not even a byte that a
      // backslash at the very end would escape.
      const std::uint64_t real = firstBits(avail);
      quotes_ = c.quotes & ~escaped_ & real;
      stops_ = ((c.special & ~escaped_) | (escaped_ & ~c.kept)) & real;
      high_ = c.high & real;
      backslashes_ = c.backslashes & real;
    }
    [[gnu::always_inline]] bool next() {
      if (end_ - at_ <= static_cast<std::ptrdiff_t>(kChunk)) return false;
      classify(at_ + kChunk);
      return true;
    }

    Parser& parser_;
    Stacks& stacks_;
    Sink& out_;
    const unsigned char* p_;
    const unsigned char* const end_;
    const unsigned char* copied_;  // the text before this is in the output
    const std::size_t startSize_, openBase_, placedBase_, keysBase_;
    bool keyEscaped_ = false;
    // The chunk at at_, by bit: unescaped quotes; what the writer writes otherwise or only
    // decoding can tell (< > & E2 and controls unescaped, the letters of escapes it does not
    // keep); the escaped bytes; bytes from 0x80; backslashes.
    const unsigned char* at_ = nullptr;
    std::uint64_t quotes_ = 0, stops_ = 0, escaped_ = 0, high_ = 0, backslashes_ = 0;
    std::uint64_t escapeCarry_ = 0;
    unsigned char pad_[2 * kChunk];
  };

  // The members of object `o`, which closes here, put in key order, of a repeated key the last
  // one kept; then taken off the stacks.
  void putInOrder(Sink& out, const Open& o) {
    Stacks& stacks = threadStacks();
    const Placed* m = stacks.placed.data() + o.firstMember;
    const std::size_t n = stacks.placed.size() - o.firstMember;
    auto key = [&](const Placed& x) {
      const char* base = x.keyInOutput ? out.data() : stacks.keys.data();
      return std::string_view(base + x.keyAt, x.keySize);
    };
    bool ordered = true;
    for (std::size_t i = 1; i < n && ordered; ++i) ordered = keyBefore(key(m[i - 1]), key(m[i]));
    if (!ordered && n == 2) {
      // Two members the other way round, as every message has its role before its content: the
      // first set aside, the second moved to the front, the first put after it.
      const Placed& a = m[0];
      const Placed& b = m[1];
      char* base = out.data();
      const std::size_t aSize = a.end - a.start, bSize = b.end - b.start;
      if (key(a) == key(b)) {
        std::memmove(base + a.start, base + b.start, bSize);  // the last of a repeated key kept
        out.truncate(a.start + bSize);
      } else {
        stacks.moved.assign(base + a.start, aSize);
        std::memmove(base + a.start, base + b.start, bSize);
        base[a.start + bSize] = ',';
        std::memcpy(base + a.start + bSize + 1, stacks.moved.data(), aSize);
      }
    } else if (!ordered) {
      std::uint32_t small[32];
      std::vector<std::uint32_t> large;
      std::uint32_t* order = stableOrder(
          n, [&](std::uint32_t a, std::uint32_t b) { return keyBefore(key(m[a]), key(m[b])); },
          small, large);
      // Of a run of equal keys the last one stays; the others are marked, before any text moves.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n && key(m[order[i + 1]]) == key(m[order[i]])) continue;
        order[kept++] = order[i];
      }
      const std::size_t from = o.start + 1;
      stacks.moved.assign(out.data() + from, out.size() - from);
      out.truncate(from);
      for (std::size_t i = 0; i < kept; ++i) {
        if (i) out.put(',');
        const Placed& x = m[order[i]];
        out.put(stacks.moved.data() + (x.start - from), x.end - x.start);
      }
    }
    stacks.placed.resize(o.firstMember);
    stacks.keys.resize(o.firstKey);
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
    for (bool more = true; more;) {
      items.emplace_back();
      if (!readShape(shape.element.front(), items.back(), depth)) return false;
      if (!next(']', more, "after an array element")) return false;
    }
    out = Value(std::move(items));
    return true;
  }

  // After an element or a member: true with `more` at a ',', true without it at `close`.
  bool next(char close, bool& more, const char* where) {
    skipSpace();
    more = p_ < end_ && *p_ == ',';
    if (more || (p_ < end_ && *p_ == close)) {
      ++p_;
      return true;
    }
    return failAt(where);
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
        if (text::EqualFold(shape.fields[i].first, key)) found = i;
      }
      if (found < shape.fields.size()) {
        // A later key for the same field replaces what an earlier one gave.
        if (!readShape(shape.fields[found].second, fields[found].second, depth)) return false;
      } else if (!skipValue(depth)) {
        return false;
      }
      bool more = false;
      if (!next('}', more, "after an object member")) return false;
      if (!more) break;
    }
    out = Value(std::move(fields));
    return true;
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

  // A value other than an object or array, read into `out`.
  bool parseScalar(Value& out) {
    char c = *p_;
    switch (c) {
      case '"':
        return parseString(out.data.emplace<std::string>());
      case 't':
        if (!parseLiteral("true")) return false;
        out.data = true;
        return true;
      case 'f':
        if (!parseLiteral("false")) return false;
        out.data = false;
        return true;
      case 'n':
        if (!parseLiteral("null")) return false;
        out.data = nullptr;
        return true;
      default: {
        NumberToken t;
        double d = 0;
        if (!parseNumber(t, d)) return false;
        if (t.integral) {
          out.data.emplace<Digits>().text.assign(t.text);
        } else {
          out.data = d;
        }
        return true;
      }
    }
  }

  // A number at p_: its token, and its value unless it is whole.
  // Kept out of line (as parseString is): the one-pass writer calls them where it meets a number
  // or a key to decode, and has every other call inlined.
  [[gnu::noinline]] bool parseNumber(NumberToken& t, double& d) {
    char c = *p_;
    if (c != '-' && (c < '0' || c > '9')) return failAt("looking for the beginning of a value");
    if (!parseNumberToken(t)) return false;
    // Integers are kept as written, yet one that no double can hold is refused all the same; up
    // to 308 digits it always fits (DBL_MAX has 309).
    if ((!t.integral || t.text.size() > 308) && !toDouble(t.text, d)) {
      return fail("number " + std::string(t.text) + " out of range");
    }
    return true;
  }

  bool parseLiteral(std::string_view word) {
    for (char w : word) {
      if (p_ == end_ || *p_ != w) return failAt("in a literal");
      ++p_;
    }
    return true;
  }

  bool parseLiteral(std::string_view word, Value& out, Value v) {
    if (!parseLiteral(word)) return false;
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

  // Numbers too large for a double are refused; numbers too small for one become zero.
  static bool toDouble(std::string_view text, double& d) {
    if (smallDouble(text, d)) return true;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc()) return true;
    std::string copy(text);
    d = std::strtod(copy.c_str(), nullptr);
    return d != HUGE_VAL && d != -HUGE_VAL;
  }

  // Most fractions in requests (a temperature, a penalty) have a few digits and a small
  // exponent. Then the digits taken as a whole number and the power of ten are both exact
  // doubles, and one multiplication or division rounds exactly as a full conversion does. False
  // when the number is not of that kind. `text` is a number as the grammar allows it.
  static bool smallDouble(std::string_view text, double& d) {
#if FLT_EVAL_METHOD == 0
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = text.data();
    const char* end = p + text.size();
    auto digit = [&] { return p < end && *p >= '0' && *p <= '9'; };
    bool negative = *p == '-';
    if (negative) ++p;
    std::uint64_t digits = 0;
    int significant = 0;  // digits from the first one that is not zero
    int scale = 0;
    for (; digit(); ++p) {
      digits = digits * 10 + static_cast<unsigned>(*p - '0');
      significant += digits != 0;
    }
    if (p < end && *p == '.') {
      for (++p; digit(); ++p) {
        digits = digits * 10 + static_cast<unsigned>(*p - '0');
        significant += digits != 0;
        --scale;
      }
    }
    // Below 10^15, well within the 2^53 that a double holds exactly.
    if (significant > 15) return false;
    if (p < end) {
      ++p;  // 'e' or 'E'
      bool down = *p == '-';
      if (*p == '-' || *p == '+') ++p;
      int exponent = 0;
      for (; digit(); ++p) {
        if (exponent > 100) return false;
        exponent = exponent * 10 + (*p - '0');
      }
      scale += down ? -exponent : exponent;
    }
    if (scale < -22 || scale > 22) return false;
    d = static_cast<double>(digits);
    d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
    if (negative) d = -d;
    return true;
#else
    (void)text;
    (void)d;
    return false;
#endif
  }

  // A string from its opening quote; escapes decoded, invalid UTF-8 replaced byte by byte.
  [[gnu::noinline]] bool parseString(std::string& out) {
#if defined(KEST_JSON_AVX2)
    if (useAvx2()) return parseStringAvx2(out);
#endif
    return parseStringWith<BasicScan>(out);
  }

#if defined(KEST_JSON_AVX2)
  [[gnu::target(KEST_JSON_AVX2_TARGET)]] bool parseStringAvx2(std::string& out) {
    return parseStringWith<Avx2Scan>(out);
  }
#endif

  // Built once per kind of scan; see parseString.
  template <class Scan>
  [[gnu::always_inline]] bool parseStringWith(std::string& out) {
    ++p_;  // '"'
    const auto* content = reinterpret_cast<const unsigned char*>(p_);
    const auto* p = content;
    const auto* end = reinterpret_cast<const unsigned char*>(end_);
    std::uint64_t high = 0;  // whether the string holds non-ASCII bytes
    // Most strings hold no escape: they are only looked through up to their closing quote and
    // then copied out whole, straight from the body.
    while (end - p >= static_cast<std::ptrdiff_t>(kChunk)) {
      ChunkScan c = Scan::template chunk<'"', '\\'>(p);
      if (!c.stops) {
        high |= c.high;
        p += kChunk;
        continue;
      }
      auto m = static_cast<std::size_t>(std::countr_zero(c.stops));
      high |= c.high & firstBits(m);
      p += m;
      if (*p != '"') break;
      auto n = static_cast<std::size_t>(p - content);
      if (high && !Scan::valid(content, n)) {
        p_ = reinterpret_cast<const char*>(content);
        return parseStringReplacing(out);
      }
      out.assign(reinterpret_cast<const char*>(content), n);
      p_ = reinterpret_cast<const char*>(p + 1);
      return true;
    }
    scratch_.clear();
    scratch_.put(reinterpret_cast<const char*>(content), static_cast<std::size_t>(p - content));
    return decodeString<Scan>(out, content, p, high);
  }

  // The rest of a string from p, its text so far in scratch_: escapes decoded a chunk at a time
  // into scratch_, which is copied out once at the closing quote.
  template <class Scan>
  [[gnu::always_inline]] bool decodeString(std::string& out, const unsigned char* content,
                                           const unsigned char* p, std::uint64_t high) {
    const auto* end = reinterpret_cast<const unsigned char*>(end_);
    unsigned char pad[2 * kChunk];
    for (;;) {
      std::size_t avail = 0;
      const unsigned char* chunk = chunkAt(p, end, pad, 'x', avail);
      ChunkScan c = Scan::template chunk<'"', '\\'>(chunk);
      // Room for the chunk's text, an escape reaching past it, and one more whole chunk.
      char* dst = scratch_.room(3 * kChunk);
      char* const first = dst;
      // The plain run before each stop, and the escapes among them. An escape may reach past
      // the chunk, into what follows it in the body or the copy.
      std::uint64_t stops = c.stops;
      std::size_t pos = 0;   // bytes of the chunk taken
      bool stopped = false;  // at a stop handled below: a quote, a control, a lone surrogate
      while (stops) {
        auto m = static_cast<std::size_t>(std::countr_zero(stops));
        Scan::copy(dst, chunk + pos);
        dst += m - pos;
        pos = m;
        if (chunk[m] != '\\') {
          stopped = true;
          break;
        }
        if (char plain = kUnescape.c[chunk[m + 1]]) {
          *dst++ = plain;
          pos = m + 2;
        } else {
          std::int32_t cp = chunk[m + 1] == 'u' ? hex4(chunk + m + 2) : -1;
          pos = m + 6;
          if (cp >= 0xD800 && cp < 0xDC00 && chunk[m + 6] == '\\' && chunk[m + 7] == 'u') {
            // A surrogate pair as JSON writes characters beyond the first 64K.
            std::int32_t low = hex4(chunk + m + 8);
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos = m + 12;
            }
          }
          if (cp < 0 || (cp >= 0xD800 && cp < 0xE000)) {
            // Not an escape, or a lone surrogate: parseEscape tells which.
            pos = m;
            stopped = true;
            break;
          }
          dst += encodeUtf8(dst, static_cast<std::uint32_t>(cp));
        }
        stops &= ~firstBits(pos);  // escaped bytes are no stops
      }
      if (!stopped && pos < avail) {
        Scan::copy(dst, chunk + pos);
        dst += avail - pos;
        pos = avail;
      }
      scratch_.advance(static_cast<std::size_t>(dst - first));
      high |= c.high & firstBits(pos);
      p += pos;
      if (!stopped) {
        if (p == end) {
          p_ = end_;
          return fail("unexpected end of JSON input");
        }
        continue;
      }
      if (*p == '"') {
        if (high && !Scan::valid(content, static_cast<std::size_t>(p - content))) {
          // Invalid UTF-8: the whole string again, byte by byte.
          p_ = reinterpret_cast<const char*>(content);
          return parseStringReplacing(out);
        }
        out.assign(scratch_.view());
        p_ = reinterpret_cast<const char*>(p + 1);
        return true;
      }
      p_ = reinterpret_cast<const char*>(p);
      if (*p < 0x20) return failAt("in string literal");
      if (!parseEscape()) return false;
      p = reinterpret_cast<const unsigned char*>(p_);
    }
  }

  // A string from p_, just after its opening quote, that holds invalid UTF-8: each byte that
  // starts no valid sequence becomes U+FFFD.
  bool parseStringReplacing(std::string& out) {
    scratch_.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(p_);
    const auto* end = reinterpret_cast<const unsigned char*>(end_);
    for (;;) {
      if (p == end) {
        p_ = end_;
        return fail("unexpected end of JSON input");
      }
      unsigned char b = *p;
      if (b == '"') {
        out.assign(scratch_.view());
        p_ = reinterpret_cast<const char*>(p + 1);
        return true;
      }
      if (b >= 0x80) {
        std::size_t len = utf8SequenceLength(p, end);
        if (len) {
          scratch_.put(reinterpret_cast<const char*>(p), len);
          p += len;
        } else {
          scratch_.put(kReplacement, 3);
          ++p;
        }
        continue;
      }
      if (b < 0x20) {
        p_ = reinterpret_cast<const char*>(p);
        return failAt("in string literal");
      }
      if (b == '\\') {
        p_ = reinterpret_cast<const char*>(p);
        if (!parseEscape()) return false;
        p = reinterpret_cast<const unsigned char*>(p_);
        continue;
      }
      scratch_.put(reinterpret_cast<const char*>(p), 1);
      ++p;
    }
  }

  bool readHex4(std::uint32_t& v) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail("unexpected end of JSON input");
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = kHexValue.v[static_cast<unsigned char>(*p_)];
      if (h < 0) return failAt("in \\u hexadecimal character escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++p_;
    }
    return true;
  }

  // An escape from its backslash at p_; what it stands for goes to scratch_.
  bool parseEscape() {
    ++p_;  // '\\'
    if (p_ == end_) return fail("unexpected end of JSON input");
    char c = *p_++;
    char* dst = scratch_.room(4);
    if (char plain = kUnescape.c[static_cast<unsigned char>(c)]) {
      *dst = plain;
      scratch_.advance(1);
      return true;
    }
    if (c != 'u') {
      --p_;
      return failAt("in string escape code");
    }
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
          scratch_.advance(encodeUtf8(dst, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
          return true;
        }
        if (!error_.empty()) return false;
        p_ = save;
      }
      cp = 0xFFFD;
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    scratch_.advance(encodeUtf8(dst, cp));
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
  Scratch& scratch_;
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

Result<Value> ParseValue(std::string_view text) {
  Parser parser(text);
  Value value;
  if (!parser.parseTree(value)) return Error{parser.error()};
  parser.skipSpace();
  if (!parser.atEnd()) {
    parser.failAt("after top-level value");
    return Error{parser.error()};
  }
  return value;
}

Result<Value> ParseBody(std::string_view text) {
  Result<Value> value = ParseValue(text);
  if (value.ok() && !value->isObject() && !value->isNull()) {
    return Error{"top-level value is not an object"};
  }
  return value;
}

Result<Value> ParseForRelay(std::string_view text) {
  Parser parser(text);
  if (!parser.opensObject()) return ParseBody(text);
  Value value;
  if (!parser.parseForRelay(value)) return ParseBody(text);  // which says what is wrong
  parser.skipSpace();
  if (!parser.atEnd()) return ParseBody(text);
  return value;
}

Result<Value> Read(std::string_view body, const Shape& shape) {
  Parser parser(body);
  Value value;
  if (!parser.readShape(shape, value, 0)) return Error{parser.error()};
  return value;
}

}  // namespace kest::json
