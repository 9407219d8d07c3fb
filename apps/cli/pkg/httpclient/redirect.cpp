// Following a redirect of the direct path, by libcurl's rules.
#include "httpclient/redirect.h"

#include "text/text.h"

namespace kest::httpclient {

namespace {

bool isCredential(std::string_view header) {
  return text::EqualFold(header, "Authorization") || text::EqualFold(header, "Cookie");
}

}  // namespace

Result<Request> followRedirect(const Request& first, const Request& current,
                               const Redirect& redirect, int hops,
                               std::chrono::milliseconds elapsed) {
  if (hops >= kMaxRedirects) {
    return Error{"Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"};
  }
  if (first.timeout.count() > 0 && elapsed >= first.timeout) {
    return Error{"Operation timed out after " + std::to_string(first.timeout.count()) +
                 " milliseconds"};
  }
  auto next = resolveLocation(current.url, redirect.location);
  if (!next) return next.error();

  Request out;
  out.url = std::move(*next);
  // A 303 always, and a 301 or 302 of a POST, make the next request a GET; a 307 or 308 asks
  // for the same request again elsewhere.
  if (redirect.status == 307 || redirect.status == 308) {
    out.method = current.method;
    out.body = current.body;
  }
  out.timeout = first.timeout.count() > 0 ? first.timeout - elapsed : first.timeout;
  out.connectTimeout = first.connectTimeout;
  const std::string origin = originOf(first.url);
  const bool sameOrigin = !origin.empty() && origin == originOf(out.url);
  for (const auto& header : first.headers) {
    if (sameOrigin || !isCredential(header.first)) out.headers.push_back(header);
  }
  return out;
}

}  // namespace kest::httpclient
