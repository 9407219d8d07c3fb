#include "httpclient/httpclient.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/config.h"

namespace kest::httpclient {

namespace {

constexpr long kMaxRedirects = 10;
// How long one wait for socket activity may last; curl shortens it to its own timers.
constexpr int kPollSliceMs = 1000;
// Idle connections the shared pool keeps. Each transfer has a multi handle of its own, whose
// default (four per transfer) would make concurrent requests throw connections away.
constexpr long kPoolSize = 64;

// --- The process-wide pool -----------------------------------------------------------------

struct Pool {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Pool*>(user)->locks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<Pool*>(user)->locks[data].unlock();
}

// libcurl's global set-up is not thread-safe, so the first request of the process does it once;
// the pool lives until the process ends.
Pool& pool() {
  static std::once_flag once;
  static Pool* p = nullptr;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    p = new Pool;
    p->share = curl_share_init();
    curl_share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(p->share, CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(p->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl_share_setopt(p->share, CURLSHOPT_USERDATA, p);
  });
  return *p;
}

// --- Proxies -------------------------------------------------------------------------------

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  std::string noProxy = env("NO_PROXY", "no_proxy");
  if (!noProxy.empty()) noProxy += ",";
  noProxy += "localhost,127.0.0.0/8,::1";
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
}

// --- One transfer --------------------------------------------------------------------------

class Transfer final : public Response {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() override {
    // An unfinished transfer is removed mid-way, which makes libcurl close its connection
    // instead of handing a half-read one back to the pool.
    if (multi_ && easy_ && attached_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  Status Start(const Request& request);
  // Drives the transfer until the head of the final response has arrived or it has ended.
  Status AwaitHead();

  long status() const override { return status_; }
  const std::string& contentType() const override { return contentType_; }
  Result<std::size_t> Read(char* buffer, std::size_t size) override;

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);

  // One round of work: lets libcurl move the transfer on, then waits for activity.
  Status pump();
  Error failure() const;

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool attached_ = false;
  std::string body_;  // kept alive for libcurl while it sends
  char errorText_[CURL_ERROR_SIZE] = {};

  int cancelFd_ = -1;
  bool cancelled_ = false;

  long lineStatus_ = 0;
  bool lineHasLocation_ = false;
  std::string lineContentType_;
  long status_ = 0;
  std::string contentType_;
  bool headDone_ = false;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;

  // What the last write callbacks delivered and Read has not handed out yet.
  std::string pending_;
  std::size_t pendingAt_ = 0;
};

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    t->lineStatus_ = sp == line.npos ? 0 : std::strtol(line.data() + sp + 1, nullptr, 10);
    t->lineHasLocation_ = false;
    t->lineContentType_.clear();
  } else if (line.size() > 13 && lower(line.substr(0, 13)) == "content-type:") {
    auto value = line.substr(13);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    t->lineContentType_ = first == line.npos || last < first
                              ? ""
                              : std::string(value.substr(first, last - first + 1));
  } else if (line.size() > 9 && lower(line.substr(0, 9)) == "location:") {
    t->lineHasLocation_ = true;
  } else if (line == "\r\n" || line == "\n") {
    long s = t->lineStatus_;
    bool interim = s < 200;
    bool followed =
        (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && t->lineHasLocation_;
    if (!interim && !followed) {
      t->status_ = s;
      t->contentType_ = t->lineContentType_;
      t->headDone_ = true;
    }
  }
  return size * count;
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (!t->headDone_) {
    // Body bytes only come for the final response; its head has surely been seen.
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    t->status_ = code;
    t->headDone_ = true;
  }
  if (t->pendingAt_ == t->pending_.size()) {
    t->pending_.clear();
    t->pendingAt_ = 0;
  }
  t->pending_.append(data, size * count);
  return size * count;
}

Status Transfer::Start(const Request& request) {
  std::string scheme = lower(request.url.substr(0, request.url.find("://")));
  if (request.url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    return Error{"unsupported protocol scheme in URL \"" + request.url + "\""};
  }

  Pool& shared = pool();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) return Error{"cannot create an HTTP transfer"};
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kPoolSize);

  curl_easy_setopt(easy_, CURLOPT_SHARE, shared.share);
  curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  static const std::string userAgent = std::string("kest/") + config::kVersion;
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.timeout.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.connectTimeout.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
  }
  applyProxy(easy_, request.url, scheme == "https");

  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (lower(name) == "content-type") hasContentType = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  // Only the headers asked for: no "Accept: */*", no form content type, no 100-continue wait.
  headers_ = curl_slist_append(headers_, "Accept:");
  headers_ = curl_slist_append(headers_, "Expect:");
  if (!hasContentType) headers_ = curl_slist_append(headers_, "Content-Type:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

  if (request.method == "POST" || !request.body.empty()) {
    body_ = request.body;
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

  cancelFd_ = request.cancelFd;
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
    return Error{"cannot start an HTTP transfer"};
  attached_ = true;
  return Ok{};
}

Error Transfer::failure() const {
  if (cancelled_) return Error{"request cancelled: the client went away"};
  if (errorText_[0] != '\0') return Error{errorText_};
  return Error{curl_easy_strerror(result_)};
}

Status Transfer::pump() {
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi_, &running);
  if (mc != CURLM_OK) return Error{curl_multi_strerror(mc)};
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  if (done_) {
    // A finished transfer leaves the multi handle now, so its connection is back in the pool
    // while the caller may still hold the response.
    curl_multi_remove_handle(multi_, easy_);
    attached_ = false;
    return Ok{};
  }
  if (headDone_ && pendingAt_ < pending_.size()) return Ok{};

  curl_waitfd extra{};
  unsigned extraCount = 0;
  if (cancelFd_ >= 0) {
    extra.fd = cancelFd_;
    extra.events = CURL_WAIT_POLLIN;
    extraCount = 1;
  }
  mc = curl_multi_poll(multi_, extraCount ? &extra : nullptr, extraCount, kPollSliceMs, nullptr);
  if (mc != CURLM_OK) return Error{curl_multi_strerror(mc)};
  if (extraCount && extra.revents) {
    char probe;
    ssize_t n = ::recv(cancelFd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      cancelled_ = true;
      curl_multi_remove_handle(multi_, easy_);
      attached_ = false;
      done_ = true;
      result_ = CURLE_ABORTED_BY_CALLBACK;
    } else if (n > 0) {
      // The client sent more (a pipelined request): that is no hang-up, and watching it further
      // would wake this loop at once every time.
      cancelFd_ = -1;
    }
  }
  return Ok{};
}

Status Transfer::AwaitHead() {
  while (!headDone_ && !done_) {
    if (auto st = pump(); !st) return st;
  }
  // A head that arrived counts even when the transfer then failed at once (a short body cut
  // off): the caller gets the response, and its reads give the bytes that came, then the error.
  if (done_ && result_ != CURLE_OK && !headDone_) return failure();
  if (!headDone_) {
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    headDone_ = true;
  }
  return Ok{};
}

Result<std::size_t> Transfer::Read(char* buffer, std::size_t size) {
  for (;;) {
    if (pendingAt_ < pending_.size()) {
      std::size_t n = std::min(size, pending_.size() - pendingAt_);
      std::memcpy(buffer, pending_.data() + pendingAt_, n);
      pendingAt_ += n;
      return n;
    }
    if (done_) {
      if (result_ != CURLE_OK) return failure();
      return std::size_t{0};
    }
    if (auto st = pump(); !st) return st.error();
  }
}

}  // namespace

Result<std::string> Response::ReadAll() {
  std::string out;
  char buffer[16384];
  for (;;) {
    auto n = Read(buffer, sizeof buffer);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

Result<std::string> Response::ReadAll(std::size_t limit) {
  std::string out;
  char buffer[16384];
  for (;;) {
    auto n = Read(buffer, sizeof buffer);
    if (!n) return n.error();
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Error{"response body larger than the limit"};
    out.append(buffer, *n);
  }
}

Result<std::unique_ptr<Response>> Send(const Request& request) {
  auto transfer = std::make_unique<Transfer>();
  if (auto st = transfer->Start(request); !st) return st.error();
  if (auto st = transfer->AwaitHead(); !st) return st.error();
  return std::unique_ptr<Response>(std::move(transfer));
}

}  // namespace kest::httpclient
