// Redirects that the direct path meets, followed as libcurl follows them: each hop is sent once,
// by whichever path fits it, and never again from the start.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "httpclient/httpclient.h"

namespace kest::httpclient {

// Redirects followed for one request, at most; one more fails it.
inline constexpr int kMaxRedirects = 10;

// What a redirect answer said: its status (301, 302, 303, 307 or 308) and its Location as sent.
struct Redirect {
  unsigned status = 0;
  std::string location;
};

// The request that follows `redirect`, the answer to `current`. `first` is the request as its
// caller made it, `hops` the redirects followed before this one, `elapsed` the time since `first`
// went out. Made as libcurl makes it: the Location resolved against the current URL; after 301, 302
// and 303 a GET without a body, after 307 and 308 the same method and body; Authorization and
// Cookie headers only for the first request's scheme, host and port; of the time limit what is
// left. Fails past kMaxRedirects, once the time is up, and for a Location that libcurl cannot read.
Result<Request> followRedirect(const Request& first, const Request& current,
                               const Redirect& redirect, int hops,
                               std::chrono::milliseconds elapsed);

// The two readings of URLs that following takes, by each system's own client: libcurl's URL
// parser on Linux (loaded for it), RFC 3986's rules on Windows.
// The URL that `location` leads to from `current`; an error for a Location that cannot be read.
Result<std::string> resolveLocation(const std::string& current, const std::string& location);
// What credentials are bound to: "scheme://host:port" in lower case, the scheme's own port when
// none is written; empty for a URL that cannot be read.
std::string originOf(const std::string& url);

}  // namespace kest::httpclient
