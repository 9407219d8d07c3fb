// Redirects read with libcurl's own URL parser, so that the direct path follows them exactly as
// libcurl follows the rest.
#include <curl/curl.h>

#include "httpclient/curl_api.h"
#include "httpclient/redirect.h"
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

 private:
  CURLU* handle_;
};

}  // namespace

Result<std::string> resolveLocation(const std::string& current, const std::string& location) {
  if (auto loaded = Load(); !loaded) return loaded.error();
  Url next;
  if (!next.Set(current, 0) || !next.Set(location, CURLU_URLENCODE | CURLU_ALLOW_SPACE)) {
    return Error{"cannot follow the redirect to \"" + location + "\""};
  }
  return next.Get(CURLUPART_URL);
}

std::string originOf(const std::string& url) {
  if (!Load()) return "";
  Url u;
  if (!u.Set(url, 0)) return "";
  return text::ToLower(u.Get(CURLUPART_SCHEME)) + "://" + text::ToLower(u.Get(CURLUPART_HOST)) +
         ":" + u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace kest::httpclient
