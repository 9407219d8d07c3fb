// The parts of a URL and of its authority, read as views into the caller's text. Only the shape
// is read here; which schemes, hosts and ports a caller takes, and what it says about the rest,
// stay with the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kest::http {

// "scheme://authority/path?query#fragment".
struct URL {
  std::string_view scheme;     // as written, unchecked: "HTTP", "https"
  std::string_view authority;  // "user@host:port", maybe empty
  std::string_view rest;       // from the first '/', '?' or '#' after the authority; maybe empty
};

// Cuts at the first "://" and after it at the first '/', '?' or '#'. None without "://".
std::optional<URL> SplitURL(std::string_view url);

// "host", "host:port", "[v6]", "[v6]:port".
struct HostPort {
  std::string_view host;                 // without the brackets; its characters are not checked
  std::optional<std::string_view> port;  // the digits after ':', maybe empty; absent without ':'
  bool bracketed = false;
};

// None when a '[' is not closed, something other than ":port" follows the ']', or the port holds
// anything but digits. Without brackets the host ends at the first ':'.
std::optional<HostPort> ParseHostPort(std::string_view text);

// "userinfo@hostport".
struct Authority : HostPort {
  std::optional<std::string_view> userinfo;  // absent without '@'
};

// The userinfo runs to the last '@', as browsers read it; the rest is read as ParseHostPort does.
std::optional<Authority> ParseAuthority(std::string_view authority);

// The URL that `reference` (a redirect's Location) names when read against the absolute URL
// `base`: a reference with a scheme stands alone, "//host/..." keeps the base's scheme, "/path"
// its authority, "?query" its path, and any other path is read from the base's folder; "." and
// ".." segments are removed, the fragment is dropped (it is never sent), and spaces, control
// bytes and bytes outside ASCII are percent-encoded. None when `base` has no scheme.
std::optional<std::string> ResolveReference(std::string_view base, std::string_view reference);

}  // namespace kest::http
