// Redirects read by RFC 3986's rules: Windows has no URL parser of libcurl's kind, and these
// rules give what libcurl gives for every Location that servers send.
#include "http/url.h"
#include "httpclient/redirect.h"
#include "text/text.h"

namespace kest::httpclient {

Result<std::string> resolveLocation(const std::string& current, const std::string& location) {
  auto next = http::ResolveReference(current, location);
  auto parts = next ? http::SplitURL(*next) : std::nullopt;
  if (!parts || parts->authority.empty()) {
    return Error{"cannot follow the redirect to \"" + location + "\""};
  }
  return std::move(*next);
}

std::string originOf(const std::string& url) {
  auto parts = http::SplitURL(url);
  auto authority = parts ? http::ParseAuthority(parts->authority) : std::nullopt;
  if (!authority) return "";
  const std::string scheme = text::ToLower(parts->scheme);
  std::string port(authority->port.value_or(""));
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + text::ToLower(authority->host) + ":" + port;
}

}  // namespace kest::httpclient
