// The URL and authority reader.
#include "http/url.h"

#include <algorithm>

namespace kest::http {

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
    std::size_t colon = std::min(text.find(':'), text.size());
    out.host = text.substr(0, colon);
    after = text.substr(colon);
  }
  if (!after.empty()) {
    std::string_view port = after.substr(1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    out.port = port;
  }
  return out;
}

std::optional<Authority> ParseAuthority(std::string_view authority) {
  std::optional<std::string_view> userinfo;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  auto hostPort = ParseHostPort(authority);
  if (!hostPort) return std::nullopt;
  return Authority{*hostPort, userinfo};
}

}  // namespace kest::http
