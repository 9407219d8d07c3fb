// Shared text rules: ASCII case, UTF-8 decoding, loopback host names, the environment.
#include "text/text.h"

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

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithFold(a, b);
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // Most bytes compared are equal as they stand, eight at a time; only the others need folding.
  std::size_t i = 0;
  for (; i + 8 <= prefix.size(); i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, s.data() + i, 8);
    std::memcpy(&y, prefix.data() + i, 8);
    if (x != y) break;
  }
  for (; i < prefix.size(); ++i) {
    if (s[i] != prefix[i] && ToLower(s[i]) != ToLower(prefix[i])) return false;
  }
  return true;
}

Rune DecodeRune(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || at + len > s.size()) return {-1, 1};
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
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isLoopbackIPv4(std::string_view host) {
  int parts = 0;
  std::string_view first;
  for (;;) {
    auto dot = host.find('.');
    auto part = host.substr(0, dot);
    if (!isDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == "127";
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  const std::string h = ToLower(host);
  if (h == "localhost" || h == "::1") return true;
  if (h.size() > 10 && h.ends_with(".localhost")) return true;
  return isLoopbackIPv4(h);
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace kest::text
