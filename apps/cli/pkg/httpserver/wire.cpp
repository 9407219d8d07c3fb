// HTTP/1.1 wire pieces: header names and values as they go out, reason phrases, dates.
#include "httpserver/wire.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "base/system.h"
#include "text/text.h"

namespace kest::httpserver {

namespace {

// Builds the text parts of an HTTP/1.1 message head: canonical header names, cleaned header
// values, reason phrases and GMT dates. Two 256-entry tables worked out at compile time, one for
// letter case and one for token characters, let a header name be checked and converted in a single
// pass. Header values are first trimmed at both ends by the two blank helpers and then copied
// without controls. The functions keep no state between calls, and the two that fill a caller's
// string replace what it held.
constexpr bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, so one range test covers both: 'A' (0x41)
  // becomes 'a' (0x61), while '@' (0x40) becomes '`' (0x60) and stays outside.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Each byte in lower case ([0]) and upper case ([1]).
constexpr auto kCased = [] {
  std::array<std::array<char, 256>, 2> table{};
  for (int c = 0; c < 256; ++c) {
    table[0][c] = text::ToLower(static_cast<char>(c));
    table[1][c] = text::ToUpper(static_cast<char>(c));
  }
  return table;
}();

// A table, since every header name of every answer is checked byte by byte.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = isTokenChar(static_cast<unsigned char>(c));
  return table;
}();

// The byte length of a space or control character at the start, or at the end, of a header
// value; 0 for none. Control characters go as the blanks do there, as CR and LF always have.
std::size_t leadingBlank(std::string_view s) {
  if (s.empty()) return 0;
  // The result is a byte count rather than a flag, since U+0080 to U+009F take two bytes in UTF-8
  // and must be removed whole.
  return s.front() == ' ' ? 1 : text::ControlAt(s, 0);
}
std::size_t trailingBlank(std::string_view s) {
  if (s.empty()) return 0;
  // One-byte blanks are tried first; then a control that starts two bytes from the end, such as
  // U+0085 (C2 85), gives 2.
  if (s.back() == ' ' || text::ControlAt(s, s.size() - 1) == 1) return 1;
  return s.size() >= 2 && text::ControlAt(s, s.size() - 2) == 2 ? 2 : 0;
}

}  // namespace

// `name` must not point into `out`: the output is written while the name is read, and a refused
// name is copied again from it.
bool canonicalHeaderNameTo(std::string& out, std::string_view name) {
  // One pass that checks and converts; a name that is no token is taken back as it came.
  out.resize(name.size());
  const auto* src = reinterpret_cast<const unsigned char*>(name.data());
  char* dst = out.data();
  // An empty name is no token, and the loop below would not find that out.
  bool token = !name.empty();
  std::size_t upper = 1;  // the case of the next letter: 1 upper, 0 lower
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = src[i];
    // A bad byte clears the flag but does not stop the loop, which keeps the pass free of an early
    // exit.
    token &= kTokenChars[c];
    dst[i] = kCased[upper][c];
    // The comparison gives 1 after a hyphen and 0 after any other byte, so "X-API" becomes
    // "X-Api".
    upper = c == '-';
  }
  // By now `out` holds the converted bytes, for example "X y" for "x y", so the original is put
  // back.
  if (!token) out.assign(name);
  return token;
}

// Trimming comes before controls are replaced, or those at the ends would remain as spaces: "\r\n
// a\nb " gives "a b". A value of nothing but blanks gives an empty string. `value` must not view
// `out`, which is cleared before the copy.
void sanitizeHeaderValueTo(std::string& out, std::string_view value) {
  while (std::size_t n = leadingBlank(value)) value.remove_prefix(n);
  while (std::size_t n = trailingBlank(value)) value.remove_suffix(n);
  out.clear();
  text::AppendWithoutControls(out, value);
}

// The views returned point at string literals, so they stay valid for the whole run.
std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Unlisted codes, such as 306 or 299, end here; the caller gets an empty view, not an error.
    default:
      return "";
  }
}

std::string httpDate(std::chrono::system_clock::time_point when) {
  // Written by hand: strftime's day and month names follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Indexed by tm_mon, which counts from 0, as kDays is by tm_wday with Sunday as 0.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  // Broken down in UTC because the text ends in a fixed "GMT".
  const std::tm tm = UtcTime(t);
  char buf[64];
  // tm_year counts from 1900, so 106 prints as 2006. With a four-digit year the text is 29
  // characters, well within the buffer.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace kest::httpserver
