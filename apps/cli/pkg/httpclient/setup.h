// libcurl's side of the client: one easy handle set up from a Request, and the reading of
// response heads.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "httpclient/httpclient.h"

namespace kest::httpclient {

// Sets up `easy` for `request`: URL (http and https only), no signals, redirects, gzip offered,
// User-Agent, proxies from the environment (never for loopback), headers, time limits, method.
// At most `maxRedirects` redirects are followed. A body of one part is handed to libcurl without a
// copy and must outlive the transfer (one of several parts is copied, joined); `headers` receives
// the header list, which the caller frees after the transfer; `errorText` (CURL_ERROR_SIZE bytes)
// receives libcurl's error message. Callbacks are the caller's.
Status configureEasy(CURL* easy, const Request& request, long maxRedirects, curl_slist*& headers,
                     char* errorText);

// Follows the header lines of all responses of a transfer (interim 1xx, followed redirects,
// the final one) and keeps the status and Content-Type of the final one.
struct HeadReader {
  long status = 0;
  std::string contentType;
  bool compressed = false;  // gzip or deflate, which the reader undoes
  bool done = false;        // the final response's head is complete

  void OnLine(std::string_view line);
  // Body bytes only come for the final response, so its head is complete even when no header
  // line said so (a response of HTTP/0.9 style, or a callback order libcurl may choose).
  void OnBody(CURL* easy);

 private:
  long lineStatus_ = 0;
  bool lineHasLocation_ = false;
  bool lineCompressed_ = false;
  std::string lineContentType_;
};

}  // namespace kest::httpclient
