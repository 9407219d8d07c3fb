// Small text rules that several modules share: ASCII case, UTF-8 code points, control
// characters, host names and the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kest::text {

// --- ASCII case: protocol words (schemes, header names, field names) ------------------------
// Only A-Z and a-z change; every other byte, UTF-8 included, stays as it is.

// Inline: they run for every byte of header names on the gateway's path.
constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// Without the blanks (spaces and tabs) at either end.
std::string_view TrimBlanks(std::string_view s);
bool StartsWithFold(std::string_view s, std::string_view prefix);

// --- UTF-8 -----------------------------------------------------------------------------------

// One decoded character: its code point and byte length. A byte that starts no valid sequence
// (a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF, a sequence
// cut short) decodes as code point -1 of length 1, so each such byte counts once.
struct Rune {
  std::int32_t code;
  std::size_t size;
};
Rune DecodeRune(std::string_view s, std::size_t at = 0);

// Characters in `s`, each invalid byte counted as one.
std::size_t RuneCount(std::string_view s);

// --- Control characters ----------------------------------------------------------------------
// Unicode's category Cc: the bytes 0x00-0x1F and 0x7F, and U+0080-U+009F, which UTF-8 writes as
// C2 80 ... C2 9F. Terminals act on all of them.

// The byte length of the control character that starts at `at` (1 or 2); 0 for any other.
// Inline: it runs for every byte of the header values that the gateway sends.
constexpr std::size_t ControlAt(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x20 || b == 0x7F) return 1;
  if (b != 0xC2 || at + 1 >= s.size()) return 0;
  const auto next = static_cast<unsigned char>(s[at + 1]);
  return next >= 0x80 && next <= 0x9F ? 2 : 0;
}

// Appends `s` with each control character written as one space: text from a request on its way
// into a console line or a header, where it could end the line, move the cursor or clear the
// screen. Text without any is appended as it stands, at no cost beyond the append.
void AppendWithoutControls(std::string& out, std::string_view s);

// --- Hosts -----------------------------------------------------------------------------------

// Whether a host name (without brackets or port, in any case) names this machine's loopback:
// localhost and its subdomains, ::1, or 127.0.0.0/8 in four-part dotted-decimal form. Shorter
// forms such as 127.1 are left out: browsers never send them in an Origin, and libcurl's
// no-proxy list does not match them either.
bool IsLoopbackHost(std::string_view host);

// Whether `host` is an IPv4 address in four-part dotted-decimal form, the only form that
// browsers send.
bool IsIPv4(std::string_view host);

// --- Environment -----------------------------------------------------------------------------

// The value of a variable; an empty one counts as unset and gives empty text.
std::string Env(const char* name);

}  // namespace kest::text
