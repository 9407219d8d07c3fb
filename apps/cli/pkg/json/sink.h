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
class Sink {
 public:
  explicit Sink(std::string& s, std::size_t expect = 0) : s_(s), pos_(s.size()) { reserve(expect); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { s_.resize(pos_); }

  // Room for n more bytes; what `at` points to may then be written up to n bytes.
  void reserve(std::size_t n) {
    if (s_.size() - pos_ < n) grow(n);
  }
  char* at() { return s_.data() + pos_; }
  void advance(std::size_t n) { pos_ += n; }

  void put(char c) {
    reserve(1);
    s_[pos_++] = c;
  }
  void put(const char* p, std::size_t n) {
    reserve(n);
    std::memcpy(s_.data() + pos_, p, n);
    pos_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  // Written bytes so far (of the whole string).
  std::size_t size() const { return pos_; }
  // Drops what was written after `size`.
  void truncate(std::size_t size) { pos_ = size; }
  const char* data() const { return s_.data(); }

 private:
  // Kept out of line so that reserve, on every small write, stays a compare.
  [[gnu::noinline]] void grow(std::size_t n) { s_.resize(std::max(pos_ + n, 2 * s_.size())); }

  std::string& s_;
  std::size_t pos_;
};

}  // namespace kest::json
