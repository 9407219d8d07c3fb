// Appending to a std::string through a plain pointer, shared by the reader and the writer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace kest::json {

// std::string's own append and push_back are compiled into the standard library, so each small
// piece (a quote, an escape) costs a call. A Sink grows the string ahead instead, writes into it
// directly, and cuts it back to what was written when it is done. Only one Sink may work on a
// string at a time.
//
// Every byte that growing adds is zero-filled before it is written, so the string grows only a
// little ahead of what is written (its capacity still doubles), and a long piece is appended
// rather than copied over such room.
class Sink {
 public:
  explicit Sink(std::string& s, std::size_t expect = 0) : s_(s), pos_(s.size()) {
    s_.reserve(pos_ + expect);
  }
  // Writes over `s` from its start and leaves its size as it was, the result being the first
  // size() bytes: for a buffer that a thread reuses, whose room is then zero-filled once.
  struct Reuse {};
  Sink(std::string& s, Reuse) : s_(s), pos_(0), keep_(true) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    if (!keep_) s_.resize(pos_);
  }

  // Room for n more bytes; what `at` points to may then be written up to n bytes.
  void reserve(std::size_t n) {
    if (s_.size() - pos_ < n) grow(n);
  }
  char* at() { return s_.data() + pos_; }
  void advance(std::size_t n) { pos_ += n; }

  [[gnu::always_inline]] void put(char c) {
    reserve(1);
    s_[pos_++] = c;
  }
  void put(const char* p, std::size_t n) {
    if (s_.size() - pos_ < n) return append(p, n);
    std::memcpy(s_.data() + pos_, p, n);
    pos_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  // Written bytes so far (of the whole string).
  std::size_t size() const { return pos_; }
  // Drops what was written after `size`.
  void truncate(std::size_t size) { pos_ = size; }
  const char* data() const { return s_.data(); }
  char* data() { return s_.data(); }

 private:
  static constexpr std::size_t kAhead = 1024;

  // Kept out of line so that reserve, on every small write, stays a compare.
  [[gnu::noinline]] void grow(std::size_t n) {
    if (s_.capacity() < pos_ + n) s_.reserve(std::max(pos_ + n, 2 * s_.capacity()));
    s_.resize(std::max(pos_ + n, std::min(pos_ + kAhead, s_.capacity())));
  }
  [[gnu::noinline]] void append(const char* p, std::size_t n) {
    if (s_.capacity() < pos_ + n) s_.reserve(std::max(pos_ + n, 2 * s_.capacity()));
    s_.resize(pos_);
    s_.append(p, n);
    pos_ += n;
  }

  std::string& s_;
  std::size_t pos_;
  bool keep_ = false;
};

}  // namespace kest::json
