// The URL and authority reader.
#include "http/url.h"

#include <algorithm>
#include <cctype>

namespace kest::http {

// Cuts URLs into parts and resolves a reference, such as a redirect's Location, against a base
// URL. Splitting and authority parsing stand apart from resolving, which has its own cutter, keeps
// absent parts distinct from empty ones, and joins the chosen parts at the end. Text that doesn't
// fit gives an empty optional. Searches that find nothing return npos, which is clamped to the
// text's size so that the following substr takes everything.
std::optional<URL> SplitURL(std::string_view url) {
  std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view after = url.substr(separator + 3);
  std::size_t end = std::min(after.find_first_of("/?#"), after.size());
  return URL{url.substr(0, separator), after.substr(0, end), after.substr(end)};
}

std::optional<HostPort> ParseHostPort(std::string_view text) {
  HostPort out;
  std::string_view after;  // what follows the host: nothing or ":port"
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    after = text.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
  } else {
    // The first colon ends the host, so a bare "::1" leaves "::1" as the rest, whose port ":1"
    // fails the digit check. IPv6 hosts need their brackets.
    std::size_t colon = std::min(text.find(':'), text.size());
    out.host = text.substr(0, colon);
    after = text.substr(colon);
  }
  if (!after.empty()) {
    std::string_view port = after.substr(1);
    // Only the characters are checked, not the range, and an empty port passes: "host:" is
    // accepted.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    out.port = port;
  }
  return out;
}

std::optional<Authority> ParseAuthority(std::string_view authority) {
  std::optional<std::string_view> userinfo;
  // The last "@" divides, so "a@b@host" has the userinfo "a@b".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  auto hostPort = ParseHostPort(authority);
  if (!hostPort) return std::nullopt;
  return Authority{*hostPort, userinfo};
}

namespace {

// A URI reference cut as RFC 3986 cuts it; absent parts differ from empty ones.
struct Reference {
  std::optional<std::string_view> scheme, authority, query;
  std::string_view path;
};

Reference cut(std::string_view s) {
  Reference r;
  s = s.substr(0, s.find('#'));
  // A colon after a "/" or "?" belongs to the path or query: "a/b:c" has no scheme.
  std::size_t colon = s.find_first_of(":/?");
  if (colon != std::string_view::npos && colon > 0 && s[colon] == ':' &&
      std::isalpha(static_cast<unsigned char>(s[0]))) {
    r.scheme = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    std::size_t end = std::min(s.find_first_of("/?"), s.size());
    r.authority = s.substr(0, end);
    s.remove_prefix(end);
  }
  std::size_t question = std::min(s.find('?'), s.size());
  r.path = s.substr(0, question);
  // "p?" gets a present but empty query, so the "?" survives the joining.
  if (question < s.size()) r.query = s.substr(question + 1);
  return r;
}

// "a/./b/../c" becomes "a/c"; a ".." above the root stays at the root.
std::string removeDots(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment written: for "/a/b/../c", "/a/b" shrinks to "/a", then "/c"
      // follows. With nothing written yet, nothing is erased.
      out.erase(std::min(out.rfind('/'), out.size()));
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from 1 keeps the leading "/" with its segment and takes at least one character,
      // so the loop ends.
      std::size_t next = std::min(in.find('/', 1), in.size());
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// What a request line cannot carry as it is.
std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";  // as libcurl writes them
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // "%" passes unchanged, so existing escapes are not encoded twice; a space becomes "%20".
    if (b <= 0x20 || b >= 0x7f) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> ResolveReference(std::string_view base, std::string_view reference) {
  const Reference b = cut(base);
  if (!b.scheme) return std::nullopt;
  // Blanks around a Location are no part of it.
  while (!reference.empty() && (reference.front() == ' ' || reference.front() == '\t')) {
    reference.remove_prefix(1);
  }
  while (!reference.empty() && (reference.back() == ' ' || reference.back() == '\t')) {
    reference.remove_suffix(1);
  }
  Reference r = cut(reference);
  std::string path;
  if (r.scheme) {
    path = removeDots(r.path);
  } else {
    r.scheme = b.scheme;
    if (r.authority) {
      path = removeDots(r.path);
    } else {
      r.authority = b.authority;
      if (r.path.empty()) {
        path = b.path;
        if (!r.query) r.query = b.query;
      } else if (r.path.starts_with('/')) {
        path = removeDots(r.path);
      } else {
        // The reference replaces what follows the base's last "/": "/a/b" with "c" gives "/a/c".
        std::string merged = b.authority && b.path.empty()
                                 ? "/"
                                 : std::string(b.path.substr(0, b.path.rfind('/') + 1));
        merged += r.path;
        path = removeDots(merged);
      }
    }
  }
  std::string out(*r.scheme);
  out += ':';
  if (r.authority) {
    out += "//";
    out += *r.authority;
  }
  out += path;
  if (r.query) {
    out += '?';
    out += *r.query;
  }
  return encode(out);
}

}  // namespace kest::http
