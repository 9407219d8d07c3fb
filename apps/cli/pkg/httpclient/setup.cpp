#include "httpclient/setup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "config/config.h"
#include "httpclient/curl_api.h"

namespace kest::httpclient {

namespace {

constexpr long kMaxRedirects = 10;

std::string env(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

// The host of an http(s) URL, without brackets or port, in lower case.
std::string hostOf(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return "";
  url.remove_prefix(start + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') {
    auto close = url.find(']');
    return lower(url.substr(1, close == std::string_view::npos ? url.npos : close - 1));
  }
  return lower(url.substr(0, url.find(':')));
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.size() > 10 && host.ends_with(".localhost")) return true;
  return host.starts_with("127.") &&
         std::all_of(host.begin(), host.end(), [](char c) { return std::isdigit(c) || c == '.'; });
}

// libcurl reads only the lower-case http_proxy, so the choice is made here, and loopback is
// always reached directly (also after a redirect there).
void applyProxy(CURL* easy, std::string_view url, bool https) {
  std::string proxy;
  if (!isLoopback(hostOf(url))) {
    proxy = https ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  }
  curl::setopt(easy, CURLOPT_PROXY, proxy.c_str());
  std::string noProxy = env("NO_PROXY", "no_proxy");
  if (!noProxy.empty()) noProxy += ",";
  noProxy += "localhost,127.0.0.0/8,::1";
  curl::setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
}

// Whether `line` starts with `prefix` (lower case), ignoring case.
bool startsWithFold(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Status configureEasy(CURL* easy, const Request& request, std::string_view body,
                     curl_slist*& headers, char* errorText) {
  auto schemeEnd = request.url.find("://");
  std::string scheme = lower(request.url.substr(0, schemeEnd));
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
  curl::setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl::setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  static const std::string userAgent = std::string("kest/") + config::kVersion;
  curl::setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
  curl::setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.timeout.count() > 0) curl::setopt(easy, CURLOPT_TIMEOUT_MS, request.timeout.count());
  if (request.connectTimeout.count() > 0) {
    curl::setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeout.count());
  }
  applyProxy(easy, request.url, scheme == "https");

  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (name.size() == 12 && startsWithFold(name, "content-type")) hasContentType = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl::api().slist_append(headers, line.c_str());
  }
  // Only the headers asked for: no "Accept: */*", no form content type, no 100-continue wait.
  headers = curl::api().slist_append(headers, "Accept:");
  headers = curl::api().slist_append(headers, "Expect:");
  if (!hasContentType) headers = curl::api().slist_append(headers, "Content-Type:");
  curl::setopt(easy, CURLOPT_HTTPHEADER, static_cast<void*>(headers));

  if (request.method == "POST" || !body.empty()) {
    // A null pointer would make libcurl read the body from a callback (stdin by default).
    curl::setopt(easy, CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
    curl::setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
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
  } else if (startsWithFold(line, "content-type:")) {
    auto value = line.substr(13);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    lineContentType_ = first == line.npos || last < first
                           ? ""
                           : std::string(value.substr(first, last - first + 1));
  } else if (startsWithFold(line, "location:")) {
    lineHasLocation_ = true;
  } else if (line == "\r\n" || line == "\n") {
    long s = lineStatus_;
    bool interim = s < 200;
    bool followed = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && lineHasLocation_;
    if (!interim && !followed) {
      status = s;
      contentType = lineContentType_;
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
