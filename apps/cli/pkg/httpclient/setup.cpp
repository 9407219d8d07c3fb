// One libcurl transfer set up from a Request, and the heads of its responses read.
#include "httpclient/setup.h"

#include "config/config.h"
#include "http/url.h"
#include "httpclient/curl_api.h"
#include "text/text.h"

namespace kest::httpclient {

namespace {

// The upper-case name first, as other programs read proxy variables.
std::string env(const char* upper, const char* lower) {
  std::string value = text::Env(upper);
  return value.empty() ? text::Env(lower) : value;
}

// The host of an http(s) URL, without brackets or port; none for an authority that libcurl
// refuses before it would reach a proxy.
std::string_view hostOf(std::string_view url) {
  auto parts = http::SplitURL(url);
  if (!parts) return {};
  auto authority = http::ParseAuthority(parts->authority);
  return authority ? authority->host : std::string_view();
}

// libcurl reads only the lower-case http_proxy, so the choice is made here, and loopback is
// always reached directly (also after a redirect there).
void applyProxy(CURL* easy, std::string_view url, bool https) {
  std::string proxy;
  if (!text::IsLoopbackHost(hostOf(url))) {
    proxy = https ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  }
  curl::setopt(easy, CURLOPT_PROXY, proxy.c_str());
  std::string noProxy = env("NO_PROXY", "no_proxy");
  if (!noProxy.empty()) noProxy += ",";
  noProxy += "localhost,127.0.0.0/8,::1";
  curl::setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
}

// A header line's value without the blanks around it and the line's end.
std::string valueOf(std::string_view value) {
  auto first = value.find_first_not_of(" \t");
  auto last = value.find_last_not_of(" \t\r\n");
  return first == value.npos || last < first ? ""
                                             : std::string(value.substr(first, last - first + 1));
}

}  // namespace

Status configureEasy(CURL* easy, const Request& request, long maxRedirects, curl_slist*& headers,
                     char* errorText) {
  auto schemeEnd = request.url.find("://");
  std::string scheme = text::ToLower(request.url.substr(0, schemeEnd));
  if (schemeEnd == std::string::npos || (scheme != "http" && scheme != "https")) {
    return Error{"unsupported protocol scheme in URL \"" + request.url + "\""};
  }

  curl::setopt(easy, CURLOPT_URL, request.url.c_str());
  curl::setopt(easy, CURLOPT_NOSIGNAL, 1L);
  errorText[0] = '\0';
  curl::setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl::setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl::setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl::setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
  static const std::string userAgent = std::string("kest/") + config::kVersion;
  curl::setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
  curl::setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.timeout.count() > 0) curl::setopt(easy, CURLOPT_TIMEOUT_MS, request.timeout.count());
  if (request.connectTimeout.count() > 0) {
    curl::setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeout.count());
  }
  applyProxy(easy, request.url, scheme == "https");

  // gzip is undone by this client, not by libcurl, which takes a compressed body that the
  // connection's end cuts short for a whole one.
  headers = curl::api().slist_append(headers, "Accept-Encoding: gzip");
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (name.size() == 12 && text::StartsWithFold(name, "content-type")) hasContentType = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl::api().slist_append(headers, line.c_str());
  }
  // Only the headers asked for: no "Accept: */*", no form content type, no 100-continue wait.
  headers = curl::api().slist_append(headers, "Accept:");
  headers = curl::api().slist_append(headers, "Expect:");
  if (!hasContentType) headers = curl::api().slist_append(headers, "Content-Type:");
  curl::setopt(easy, CURLOPT_HTTPHEADER, static_cast<void*>(headers));

  const Parts& body = request.body;
  if (request.method == "POST" || !body.empty()) {
    curl::setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (body.count() > 1) {
      // libcurl sends a body only whole: it keeps a copy of the parts joined.
      curl::setopt(easy, CURLOPT_COPYPOSTFIELDS, body.joined().c_str());
    } else {
      // A null pointer would make libcurl read the body from a callback (stdin by default).
      curl::setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.begin()->data());
    }
  }
  if (request.method == "HEAD") {
    curl::setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" && request.method != "POST") {
    curl::setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return Ok{};
}

void HeadReader::OnLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    lineStatus_ = sp == line.npos ? 0 : std::strtol(line.data() + sp + 1, nullptr, 10);
    lineHasLocation_ = false;
    lineContentType_.clear();
    lineCompressed_ = false;
  } else if (text::StartsWithFold(line, "content-type:")) {
    lineContentType_ = valueOf(line.substr(13));
  } else if (text::StartsWithFold(line, "content-encoding:")) {
    const std::string coding = valueOf(line.substr(17));
    lineCompressed_ = text::EqualFold(coding, "gzip") || text::EqualFold(coding, "x-gzip") ||
                      text::EqualFold(coding, "deflate");
  } else if (text::StartsWithFold(line, "location:")) {
    lineHasLocation_ = true;
  } else if (line == "\r\n" || line == "\n") {
    long s = lineStatus_;
    bool interim = s < 200;
    bool followed = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && lineHasLocation_;
    if (!interim && !followed) {
      status = s;
      contentType = lineContentType_;
      compressed = lineCompressed_;
      done = true;
    }
  }
}

void HeadReader::OnBody(CURL* easy) {
  if (done) return;
  curl::getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  done = true;
}

}  // namespace kest::httpclient
