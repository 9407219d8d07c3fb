// The client on the event loop: libcurl's multi socket interface driven by Asio. Each io_context
// has one multi handle, so its connection cache needs no locks; curl's sockets are watched by
// waits on the loop, its timer is a steady_timer, and easy handles are reset and reused.
#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "httpclient/cancel_link.h"
#include "httpclient/curl_api.h"
#include "httpclient/httpclient.h"
#include "httpclient/inflater.h"
#include "httpclient/remote.h"
#include "httpclient/setup.h"

namespace kest::httpclient {

namespace {

namespace asio = boost::asio;
using curl::api;

// Idle connections one loop keeps. libcurl's default (four per transfer attached at the time)
// would close connections whenever a burst of requests ends.
constexpr long kConnectionsPerLoop = 64;
// Easy handles one loop keeps for reuse; more are freed when their transfers end.
constexpr std::size_t kIdleHandlesPerLoop = 64;

using Clock = asio::steady_timer::clock_type;

// One of libcurl's sockets, watched on the loop. The descriptor is released, never closed:
// the socket is libcurl's.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::io_context& context, curl_socket_t s) : descriptor(context), fd(s) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits, as libcurl last asked
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

class AsyncTransfer;

// The multi handle of one io_context, with what drives it.
class Multi {
 public:
  explicit Multi(asio::io_context& context);
  ~Multi() { Shutdown(); }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Ends everything when the io_context goes away; later calls are refused.
  void Shutdown();
  bool closed() const { return multi_ == nullptr; }
  // libcurl's callbacks must not add or remove transfers; work that would is posted instead.
  bool insideCurl() const { return depth_ > 0; }
  asio::io_context& context() { return context_; }

  CURL* TakeEasy();
  void GiveBack(CURL* easy);
  bool Add(CURL* easy);
  void Remove(CURL* easy);

 private:
  static int onSocket(CURL*, curl_socket_t s, int what, void* self, void* socketData);
  static int onTimer(CURLM*, long ms, void* self);
  void armTimer(Clock::time_point at);

  // False when the socket cannot be watched, which fails its transfer.
  bool watch(curl_socket_t s, Watch* w, int what);
  void forget(curl_socket_t s);
  void arm(Watch& w, asio::posix::descriptor_base::wait_type type);
  void act(curl_socket_t s, int events);
  // Hands finished transfers their outcome.
  void collect();

  asio::io_context& context_;
  CURLM* multi_ = nullptr;
  // libcurl's one timer: when it wants to be called (none when unset), the moment the steady
  // timer is armed for (never later than the deadline), and whether a call "at once" is posted.
  std::optional<asio::steady_timer> timer_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> armed_;
  bool runPosted_ = false;
  int attached_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::vector<CURL*> idle_;
  int depth_ = 0;
};

// The io_context's own copy of the multi handle: Asio makes one per io_context on first use and
// shuts it down with the io_context, before the objects it watches are gone.
class LoopService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopService(asio::io_context& context)
      : service(context), multi(std::make_shared<Multi>(context)) {}
  void shutdown() override { multi->Shutdown(); }
  // Shared with the transfers, which may outlive the service's shutdown by a little.
  std::shared_ptr<Multi> multi;
};

class AsyncTransfer final : public AsyncResponse {
 public:
  explicit AsyncTransfer(std::shared_ptr<Multi> multi)
      : multi_(std::move(multi)),
        event_(multi_->context(), asio::steady_timer::clock_type::time_point::max()) {}
  AsyncTransfer(const AsyncTransfer&) = delete;
  AsyncTransfer& operator=(const AsyncTransfer&) = delete;
  ~AsyncTransfer() override;

  // Follows at most `maxRedirects` redirects.
  Status Start(const Request& request, long maxRedirects, CancelSignal* cancel);
  // Waits until the head of the final response has come or the transfer has ended.
  asio::awaitable<Status> AwaitHead();

  long status() const override { return head_.status; }
  const std::string& contentType() const override { return head_.contentType; }
  asio::awaitable<Result<std::size_t>> Read(char* buffer, std::size_t size) override;
  bool finished() const override {
    return done_ && !cancelled_ && result_ == CURLE_OK && !more() &&
           (!inflater_ || inflater_->ended());
  }
  bool ready() override { return more(); }

  // From the multi handle: the transfer is over, with this outcome.
  void Finished(CURLcode result);
  // The client went away: ends the transfer now, its connection closed; inside one of
  // libcurl's callbacks, as soon as that has returned.
  void Cancel();

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);

  // The timer never expires; cancelling it is how the multi handle's callbacks wake the one
  // coroutine that waits on this transfer.
  asio::awaitable<void> wait();
  void wake() {
    if (waiting_) event_.cancel();
  }
  void detach();
  void abort();
  // Lets libcurl deliver again once the held piece has been handed out.
  void resume();
  Error failure() const;
  // Once the final head is known: a compressed body gets its inflater, which a Read that waits
  // for the first bytes finds when they come.
  void startBody() {
    if (head_.compressed && !inflater_) inflater_ = std::make_unique<Inflater>();
  }
  // Whether a Read can give bytes without waiting.
  bool more() const { return inflater_ ? inflater_->hasMore() : heldAt_ < held_.size(); }
  asio::awaitable<Result<std::size_t>> readInflated(char* buffer, std::size_t size);

  std::shared_ptr<Multi> multi_;
  asio::steady_timer event_;
  bool waiting_ = false;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errorText_[CURL_ERROR_SIZE] = {};
  Link<AsyncTransfer> link_{this};
  HeadReader head_;

  bool attached_ = false;
  bool paused_ = false;
  bool done_ = false;
  bool cancelled_ = false;
  CURLcode result_ = CURLE_OK;

  // A Read waiting for bytes: the write callback copies straight into its buffer.
  char* readerBuffer_ = nullptr;
  std::size_t readerSize_ = 0;
  std::size_t delivered_ = 0;
  // What a write callback delivered beyond that, not handed out yet: one piece at most, since
  // the next callback pauses the transfer while this one is held.
  std::string held_;
  std::size_t heldAt_ = 0;
  // For a compressed body: the held piece is its input, handed out inflated.
  std::unique_ptr<Inflater> inflater_;
};

// --- Multi ---------------------------------------------------------------------------------

Multi::Multi(asio::io_context& context) : context_(context), timer_(std::in_place, context) {
  multi_ = api().multi_init();
  if (!multi_) return;
  curl::setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
  curl::setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl::setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
  curl::setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  curl::setopt(multi_, CURLMOPT_MAXCONNECTS, kConnectionsPerLoop);
}

void Multi::Shutdown() {
  timer_.reset();
  if (!multi_) return;
  for (auto& [s, w] : watches_) {
    w->closed = true;
    w->descriptor.release();
  }
  watches_.clear();
  for (CURL* easy : idle_) api().easy_cleanup(easy);
  idle_.clear();
  // Transfers still attached are let go by libcurl here; their owners free the easy handles.
  CURLM* multi = std::exchange(multi_, nullptr);
  api().multi_cleanup(multi);
}

CURL* Multi::TakeEasy() {
  if (idle_.empty()) return api().easy_init();
  CURL* easy = idle_.back();
  idle_.pop_back();
  return easy;
}

void Multi::GiveBack(CURL* easy) {
  if (closed() || idle_.size() >= kIdleHandlesPerLoop) {
    api().easy_cleanup(easy);
    return;
  }
  api().easy_reset(easy);
  idle_.push_back(easy);
}

bool Multi::Add(CURL* easy) {
  if (api().multi_add_handle(multi_, easy) != CURLM_OK) return false;
  attached_++;
  return true;
}

void Multi::Remove(CURL* easy) {
  if (closed()) return;
  depth_++;
  api().multi_remove_handle(multi_, easy);
  depth_--;
  if (--attached_ == 0 && armed_) {
    // With no transfer left, a wait armed for an old deadline would only keep the loop from
    // running out of work.
    armed_.reset();
    deadline_.reset();
    timer_->cancel();
  }
}

int Multi::onSocket(CURL*, curl_socket_t s, int what, void* self, void* socketData) {
  auto* m = static_cast<Multi*>(self);
  if (m->closed()) return 0;
  if (what == CURL_POLL_REMOVE) {
    m->forget(s);
    return 0;
  }
  return m->watch(s, static_cast<Watch*>(socketData), what) ? 0 : -1;
}

bool Multi::watch(curl_socket_t s, Watch* w, int what) {
  if (!w) {
    // A watch left on this number belongs to a socket libcurl closed without saying so; it goes
    // first, so that its release cannot unregister the new socket.
    forget(s);
    auto made = std::make_shared<Watch>(context_, s);
    boost::system::error_code ec;
    made->descriptor.assign(s, ec);
    if (ec) return false;
    w = made.get();
    watches_.emplace(s, std::move(made));
    api().multi_assign(multi_, s, w);
  }
  w->wanted = what;
  if ((what & CURL_POLL_IN) && !w->reading) arm(*w, asio::posix::descriptor_base::wait_read);
  if ((what & CURL_POLL_OUT) && !w->writing) arm(*w, asio::posix::descriptor_base::wait_write);
  return true;
}

void Multi::forget(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  std::shared_ptr<Watch> w = std::move(it->second);
  watches_.erase(it);
  w->closed = true;
  // Pending waits finish as aborted; they hold the watch until then.
  w->descriptor.release();
}

void Multi::arm(Watch& w, asio::posix::descriptor_base::wait_type type) {
  const bool read = type == asio::posix::descriptor_base::wait_read;
  const int bit = read ? CURL_POLL_IN : CURL_POLL_OUT;
  (read ? w.reading : w.writing) = true;
  w.descriptor.async_wait(
      type, [this, w = w.shared_from_this(), read, bit](const boost::system::error_code& ec) {
        (read ? w->reading : w->writing) = false;
        if (w->closed || ec == asio::error::operation_aborted || !(w->wanted & bit)) return;
        int events = ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        act(w->fd, events);
        // Waits fire once; libcurl still wanting the event means waiting again.
        bool pending = read ? w->reading : w->writing;
        if (!w->closed && (w->wanted & bit) && !pending) {
          arm(*w, read ? asio::posix::descriptor_base::wait_read
                       : asio::posix::descriptor_base::wait_write);
        }
      });
}

int Multi::onTimer(CURLM*, long ms, void* self) {
  auto* m = static_cast<Multi*>(self);
  if (m->closed()) return 0;
  if (ms < 0) {
    // The armed wait is left to run out: cancelling and re-arming it for every transfer would
    // reprogram the kernel's timer each time.
    m->deadline_.reset();
    return 0;
  }
  if (ms == 0) {
    // "At once" (every new transfer asks it) needs no timer at all.
    m->deadline_.reset();
    if (!m->runPosted_) {
      m->runPosted_ = true;
      asio::post(m->context_, [m] {
        m->runPosted_ = false;
        if (!m->closed()) m->act(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  m->deadline_ = Clock::now() + std::chrono::milliseconds(ms);
  // An earlier wait already armed fires first and then waits on to the deadline.
  if (!m->armed_ || *m->armed_ > *m->deadline_) m->armTimer(*m->deadline_);
  return 0;
}

void Multi::armTimer(Clock::time_point at) {
  armed_ = at;
  timer_->expires_at(at);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec || closed()) return;
    armed_.reset();
    if (!deadline_) return;
    if (Clock::now() < *deadline_) {
      armTimer(*deadline_);
      return;
    }
    deadline_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Multi::act(curl_socket_t s, int events) {
  int running = 0;
  depth_++;
  api().multi_socket_action(multi_, s, events, &running);
  depth_--;
  collect();
}

void Multi::collect() {
  int left = 0;
  while (CURLMsg* msg = api().multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message is gone once its handle leaves the multi handle.
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    char* owner = nullptr;
    curl::getinfo(easy, CURLINFO_PRIVATE, &owner);
    if (owner) reinterpret_cast<AsyncTransfer*>(owner)->Finished(result);
  }
}

// --- AsyncTransfer -------------------------------------------------------------------------

AsyncTransfer::~AsyncTransfer() {
  if (easy_) {
    // Removing an unfinished transfer makes libcurl close its connection instead of handing a
    // half-read one back to the pool.
    if (attached_) multi_->Remove(easy_);
    multi_->GiveBack(easy_);
  }
  if (headers_) api().slist_free_all(headers_);
}

Status AsyncTransfer::Start(const Request& request, long maxRedirects, CancelSignal* cancel) {
  easy_ = multi_->TakeEasy();
  if (!easy_) return Error{"cannot create an HTTP transfer"};
  if (auto st = configureEasy(easy_, request, maxRedirects, headers_, errorText_); !st) return st;
  curl::setopt(easy_, CURLOPT_PRIVATE, static_cast<void*>(this));
  curl::setopt(easy_, CURLOPT_HEADERFUNCTION, &AsyncTransfer::onHeader);
  curl::setopt(easy_, CURLOPT_HEADERDATA, static_cast<void*>(this));
  curl::setopt(easy_, CURLOPT_WRITEFUNCTION, &AsyncTransfer::onBody);
  curl::setopt(easy_, CURLOPT_WRITEDATA, static_cast<void*>(this));

  if (cancel && !connectCancel(*cancel, link_)) return cancelledError();
  if (!multi_->Add(easy_)) return Error{"cannot start an HTTP transfer"};
  attached_ = true;
  return Ok{};
}

asio::awaitable<void> AsyncTransfer::wait() {
  waiting_ = true;
  boost::system::error_code ec;
  co_await event_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiting_ = false;
}

asio::awaitable<Status> AsyncTransfer::AwaitHead() {
  while (!head_.done && !done_) co_await wait();
  // A head that arrived counts even when the transfer then failed at once (a short body cut
  // off): the caller gets the response, and its reads give the bytes that came, then the error.
  if (cancelled_ || (done_ && result_ != CURLE_OK && !head_.done)) co_return failure();
  head_.OnBody(easy_);
  co_return Ok{};
}

std::size_t AsyncTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<AsyncTransfer*>(self);
  t->head_.OnLine(std::string_view(data, size * count));
  if (t->head_.done) {
    t->startBody();
    t->wake();
  }
  return size * count;
}

std::size_t AsyncTransfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<AsyncTransfer*>(self);
  std::size_t n = size * count;
  t->head_.OnBody(t->easy_);
  t->startBody();
  if (t->inflater_) {
    if (t->inflater_->hasInput()) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->held_.assign(data, n);
    t->inflater_->Feed(t->held_.data(), n);
    t->wake();
    return n;
  }
  if (t->heldAt_ < t->held_.size()) {
    // libcurl keeps this piece and offers it again once Read has resumed the transfer.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->held_.clear();
  t->heldAt_ = 0;
  std::size_t direct = 0;
  if (t->readerBuffer_) {
    direct = std::min(n, t->readerSize_);
    std::memcpy(t->readerBuffer_, data, direct);
    t->delivered_ = direct;
    t->readerBuffer_ = nullptr;
  }
  t->held_.append(data + direct, n - direct);
  t->wake();
  return n;
}

void AsyncTransfer::resume() {
  if (!paused_ || !attached_) return;
  paused_ = false;
  // This may call onBody at once with the piece libcurl kept.
  api().easy_pause(easy_, CURLPAUSE_CONT);
}

void AsyncTransfer::detach() {
  if (!attached_) return;
  attached_ = false;
  multi_->Remove(easy_);
}

void AsyncTransfer::Finished(CURLcode result) {
  done_ = true;
  result_ = result;
  // Leaving the multi handle now puts the connection back in the pool while the caller may
  // still hold the response.
  detach();
  wake();
}

void AsyncTransfer::Cancel() {
  if (!multi_->insideCurl()) {
    abort();
    return;
  }
  asio::post(multi_->context(), [to = link_.handle()] {
    if (*to) (*to)->abort();
  });
}

void AsyncTransfer::abort() {
  if (cancelled_) return;
  cancelled_ = true;
  done_ = true;
  held_.clear();
  heldAt_ = 0;
  detach();
  wake();
}

Error AsyncTransfer::failure() const {
  if (cancelled_) return cancelledError();
  if (errorText_[0] != '\0') return Error{errorText_};
  return Error{api().easy_strerror(result_)};
}

asio::awaitable<Result<std::size_t>> AsyncTransfer::readInflated(char* buffer, std::size_t size) {
  for (;;) {
    if (cancelled_) co_return failure();
    if (inflater_->hasMore()) {
      auto n = inflater_->Inflate(buffer, size);
      if (!inflater_->hasInput()) resume();
      if (!n || *n > 0) co_return n;
      continue;
    }
    if (done_) {
      if (result_ != CURLE_OK) co_return failure();
      if (!inflater_->ended()) co_return Error{kCutOff};
      co_return std::size_t{0};
    }
    resume();
    if (!inflater_->hasMore()) co_await wait();
  }
}

asio::awaitable<Result<std::size_t>> AsyncTransfer::Read(char* buffer, std::size_t size) {
  for (;;) {
    // A compressed body is known from its head, which may complete while this Read waits.
    if (inflater_) co_return co_await readInflated(buffer, size);
    if (cancelled_) co_return failure();
    if (heldAt_ < held_.size()) {
      std::size_t n = std::min(size, held_.size() - heldAt_);
      std::memcpy(buffer, held_.data() + heldAt_, n);
      heldAt_ += n;
      if (heldAt_ == held_.size()) resume();
      co_return n;
    }
    if (done_) {
      if (result_ != CURLE_OK) co_return failure();
      co_return std::size_t{0};
    }
    resume();
    if (heldAt_ < held_.size()) continue;
    readerBuffer_ = buffer;
    readerSize_ = size;
    delivered_ = 0;
    co_await wait();
    readerBuffer_ = nullptr;
    if (delivered_ > 0) co_return std::exchange(delivered_, 0);
  }
}

}  // namespace

Status Load() { return curl::Load(); }

asio::awaitable<Result<std::unique_ptr<AsyncResponse>>> SendRemote(asio::io_context& loop,
                                                                   const Request& request,
                                                                   int maxRedirects,
                                                                   CancelSignal* cancel) {
  // Only here is libcurl needed: a command that talks to loopback alone never loads it.
  if (auto st = Load(); !st) co_return st.error();
  auto& service = asio::use_service<LoopService>(loop);
  if (service.multi->closed()) co_return Error{"the event loop is shutting down"};

  auto transfer = std::make_unique<AsyncTransfer>(service.multi);
  if (auto st = transfer->Start(request, maxRedirects, cancel); !st) co_return st.error();
  if (auto st = co_await transfer->AwaitHead(); !st) co_return st.error();
  co_return std::unique_ptr<AsyncResponse>(std::move(transfer));
}

}  // namespace kest::httpclient
