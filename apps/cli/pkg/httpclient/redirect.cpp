// Following a redirect of the direct path, with libcurl's own URL parser and its rules.
#include "httpclient/redirect.h"

#include <curl/curl.h>

#include "httpclient/curl_api.h"
#include "text/text.h"

namespace kest::httpclient {

namespace {

using curl::api;

// One of libcurl's URL handles.
class Url {
 public:
  Url() : handle_(api().url()) {}
  ~Url() {
    if (handle_) api().url_cleanup(handle_);
  }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // Sets the URL, or resolves a relative one against the URL held.
  bool Set(const std::string& url, unsigned flags) {
    return handle_ && api().url_set(handle_, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK;
  }
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (!handle_ || api().url_get(handle_, part, &out, flags) != CURLUE_OK) return "";
    std::string text(out);
    api().free(out);
    return text;
  }
  // What credentials are bound to: scheme, host and port (HTTP's own when none is written).
  std::string Origin() const {
    return text::ToLower(Get(CURLUPART_SCHEME)) + "://" + text::ToLower(Get(CURLUPART_HOST)) + ":" +
           Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }

 private:
  CURLU* handle_;
};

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
  if (auto loaded = Load(); !loaded) return loaded.error();
  Url next;
  if (!next.Set(current.url, 0) ||
      !next.Set(redirect.location, CURLU_URLENCODE | CURLU_ALLOW_SPACE)) {
    return Error{"cannot follow the redirect to \"" + redirect.location + "\""};
  }

  Request out;
  out.url = next.Get(CURLUPART_URL);
  // A 303 always, and a 301 or 302 of a POST, make the next request a GET; a 307 or 308 asks
  // for the same request again elsewhere.
  if (redirect.status == 307 || redirect.status == 308) {
    out.method = current.method;
    out.body = current.body;
  }
  out.timeout = first.timeout.count() > 0 ? first.timeout - elapsed : first.timeout;
  out.connectTimeout = first.connectTimeout;
  Url origin;
  const bool sameOrigin = origin.Set(first.url, 0) && origin.Origin() == next.Origin();
  for (const auto& header : first.headers) {
    if (sameOrigin || !isCredential(header.first)) out.headers.push_back(header);
  }
  return out;
}

}  // namespace kest::httpclient
