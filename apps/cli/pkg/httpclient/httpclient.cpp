// The blocking client: one transfer per call, its body read as it arrives.
#include "httpclient/httpclient.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "httpclient/curl_api.h"
#include "httpclient/setup.h"

namespace kest::httpclient {

namespace {

using curl::api;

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

// Made by the first request; lives until the process ends.
Pool& pool() {
  static Pool* p = [] {
    auto* made = new Pool;
    made->share = api().share_init();
    curl::shareData(made->share, CURL_LOCK_DATA_CONNECT);
    curl::shareData(made->share, CURL_LOCK_DATA_DNS);
    curl::shareLocks(made->share, lockShared, unlockShared, made);
    return made;
  }();
  return *p;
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
    if (multi_ && easy_ && attached_) api().multi_remove_handle(multi_, easy_);
    if (easy_) api().easy_cleanup(easy_);
    if (multi_) api().multi_cleanup(multi_);
    if (headers_) api().slist_free_all(headers_);
  }

  Status Start(const Request& request);
  // Drives the transfer until the head of the final response has arrived or it has ended.
  Status AwaitHead();

  long status() const override { return head_.status; }
  const std::string& contentType() const override { return head_.contentType; }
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

  HeadReader head_;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;

  // What the last write callbacks delivered and Read has not handed out yet.
  std::string pending_;
  std::size_t pendingAt_ = 0;
};

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  static_cast<Transfer*>(self)->head_.OnLine(std::string_view(data, size * count));
  return size * count;
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->head_.OnBody(t->easy_);
  if (t->pendingAt_ == t->pending_.size()) {
    t->pending_.clear();
    t->pendingAt_ = 0;
  }
  t->pending_.append(data, size * count);
  return size * count;
}

Status Transfer::Start(const Request& request) {
  Pool& shared = pool();
  easy_ = curl::newEasy();
  multi_ = api().multi_init();
  if (!easy_ || !multi_) return Error{"cannot create an HTTP transfer"};
  curl::setopt(multi_, CURLMOPT_MAXCONNECTS, kPoolSize);

  // The caller may drop the request once Send returns, while the body may still be on its way.
  body_ = request.body;
  if (auto st = configureEasy(easy_, request, body_, headers_, errorText_); !st) return st;
  curl::setopt(easy_, CURLOPT_SHARE, static_cast<void*>(shared.share));
  curl::setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl::setopt(easy_, CURLOPT_HEADERDATA, static_cast<void*>(this));
  curl::setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl::setopt(easy_, CURLOPT_WRITEDATA, static_cast<void*>(this));

  cancelFd_ = request.cancelFd;
  if (api().multi_add_handle(multi_, easy_) != CURLM_OK) {
    return Error{"cannot start an HTTP transfer"};
  }
  attached_ = true;
  return Ok{};
}

Error Transfer::failure() const {
  if (cancelled_) return Error{"request cancelled: the client went away"};
  if (errorText_[0] != '\0') return Error{errorText_};
  return Error{api().easy_strerror(result_)};
}

Status Transfer::pump() {
  int running = 0;
  CURLMcode mc = api().multi_perform(multi_, &running);
  if (mc != CURLM_OK) return Error{api().multi_strerror(mc)};
  int queued = 0;
  while (CURLMsg* msg = api().multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  if (done_) {
    // A finished transfer leaves the multi handle now, so its connection is back in the pool
    // while the caller may still hold the response.
    api().multi_remove_handle(multi_, easy_);
    attached_ = false;
    return Ok{};
  }
  if (head_.done && pendingAt_ < pending_.size()) return Ok{};

  curl_waitfd extra{};
  unsigned extraCount = 0;
  if (cancelFd_ >= 0) {
    extra.fd = cancelFd_;
    extra.events = CURL_WAIT_POLLIN;
    extraCount = 1;
  }
  mc = api().multi_poll(multi_, extraCount ? &extra : nullptr, extraCount, kPollSliceMs, nullptr);
  if (mc != CURLM_OK) return Error{api().multi_strerror(mc)};
  if (extraCount && extra.revents) {
    char probe;
    ssize_t n = ::recv(cancelFd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      cancelled_ = true;
      api().multi_remove_handle(multi_, easy_);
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
  while (!head_.done && !done_) {
    if (auto st = pump(); !st) return st;
  }
  // A head that arrived counts even when the transfer then failed at once (a short body cut
  // off): the caller gets the response, and its reads give the bytes that came, then the error.
  if (done_ && result_ != CURLE_OK && !head_.done) return failure();
  head_.OnBody(easy_);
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

Status Load() { return curl::Load(); }

Result<std::string> Response::ReadAll() { return ReadAll(std::numeric_limits<std::size_t>::max()); }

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
  if (auto st = Load(); !st) return st.error();
  auto transfer = std::make_unique<Transfer>();
  if (auto st = transfer->Start(request); !st) return st.error();
  if (auto st = transfer->AwaitHead(); !st) return st.error();
  return std::unique_ptr<Response>(std::move(transfer));
}

}  // namespace kest::httpclient
