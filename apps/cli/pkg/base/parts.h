// Bytes in parts that follow one another, none of them copied: a request body sent as written in
// different places, without joining them first.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kest {

class Parts {
 public:
  static constexpr std::size_t kMax = 7;

  Parts() = default;
  // One part; none when `whole` is empty.
  Parts(std::string_view whole) { add(whole); }
  Parts(const std::string& whole) : Parts(std::string_view(whole)) {}
  Parts(const char* whole) : Parts(std::string_view(whole)) {}

  // False, with nothing added, when there is no room for another part. An empty one takes none.
  bool add(std::string_view part) {
    if (part.empty()) return true;
    if (count_ == kMax) return false;
    parts_[count_++] = part;
    return true;
  }

  const std::string_view* begin() const { return parts_.data(); }
  const std::string_view* end() const { return parts_.data() + count_; }
  std::size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t size() const {
    std::size_t n = 0;
    for (std::string_view p : *this) n += p.size();
    return n;
  }
  // The parts in one string, for what takes a body only whole.
  std::string joined() const {
    std::string s;
    s.reserve(size());
    for (std::string_view p : *this) s += p;
    return s;
  }

 private:
  std::array<std::string_view, kMax> parts_{};
  std::size_t count_ = 0;
};

}  // namespace kest
