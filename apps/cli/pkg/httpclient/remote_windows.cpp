// The Windows build's remote side: WinHTTP, the system's own HTTP client with its certificate
// store, in its asynchronous mode. WinHTTP calls back on threads of its own; each call back is
// posted to the loop that sent the request, so a transfer's state is only ever touched there, as
// on Linux. What libcurl does for the Linux build is done here the same way: proxies from the
// same environment variables (never for loopback), gzip undone as the direct path undoes it,
// redirects followed by the rules of redirect.h, a piece held at most while nobody reads.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "http/url.h"
#include "httpclient/cancel_link.h"
#include "httpclient/inflater.h"
#include "httpclient/redirect.h"
#include "httpclient/remote.h"
#include "text/text.h"

namespace kest::httpclient {

namespace {

namespace asio = boost::asio;
using Clock = asio::steady_timer::clock_type;

constexpr std::size_t kReadSize = 16 * 1024;

// --- WinHTTP, opened at the first request that needs it --------------------------------------
// Like libcurl on Linux, it is not linked: most runs talk to loopback alone and never need it.

struct Api {
  decltype(&::WinHttpOpen) Open;
  decltype(&::WinHttpSetStatusCallback) SetStatusCallback;
  decltype(&::WinHttpConnect) Connect;
  decltype(&::WinHttpOpenRequest) OpenRequest;
  decltype(&::WinHttpSetOption) SetOption;
  decltype(&::WinHttpSetTimeouts) SetTimeouts;
  decltype(&::WinHttpSendRequest) SendRequest;
  decltype(&::WinHttpReceiveResponse) ReceiveResponse;
  decltype(&::WinHttpQueryHeaders) QueryHeaders;
  decltype(&::WinHttpQueryDataAvailable) QueryDataAvailable;
  decltype(&::WinHttpReadData) ReadData;
  decltype(&::WinHttpCloseHandle) CloseHandle;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);

struct Loaded {
  Api api;
  std::string error;
};

const Loaded& loaded() {
  static const Loaded once = [] {
    Loaded l;
    // From the system folder only, never from the current or the program's folder.
    HMODULE dll = ::LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
      l.error = "cannot open winhttp.dll (error " + std::to_string(::GetLastError()) + ")";
      return l;
    }
    bool all = true;
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          reinterpret_cast<void*>(::GetProcAddress(dll, name)));
      all = all && fn;
    };
    Api& a = l.api;
    find(a.Open, "WinHttpOpen");
    find(a.SetStatusCallback, "WinHttpSetStatusCallback");
    find(a.Connect, "WinHttpConnect");
    find(a.OpenRequest, "WinHttpOpenRequest");
    find(a.SetOption, "WinHttpSetOption");
    find(a.SetTimeouts, "WinHttpSetTimeouts");
    find(a.SendRequest, "WinHttpSendRequest");
    find(a.ReceiveResponse, "WinHttpReceiveResponse");
    find(a.QueryHeaders, "WinHttpQueryHeaders");
    find(a.QueryDataAvailable, "WinHttpQueryDataAvailable");
    find(a.ReadData, "WinHttpReadData");
    find(a.CloseHandle, "WinHttpCloseHandle");
    if (!all) l.error = "winhttp.dll lacks a function kest needs";
    return l;
  }();
  return once;
}

const Api& api() { return loaded().api; }

// The session whose requests go through `proxy` ("host:port"; empty: none), made at its first
// request and kept for the life of the process, with its pool of connections that every loop
// shares. A proxy is a session's setting because Wine takes it for a whole session only; the
// environment that names the proxies stays the same while the process runs.
Result<HINTERNET> sessionFor(const std::wstring& proxy) {
  static std::mutex mu;
  static std::map<std::wstring, HINTERNET> sessions;
  std::lock_guard lock(mu);
  if (auto it = sessions.find(proxy); it != sessions.end()) return it->second;
  const Api& a = api();
  const std::string agent = std::string("kest/") + config::kVersion;
  const std::wstring wideAgent(agent.begin(), agent.end());
  HINTERNET session =
      proxy.empty() ? a.Open(wideAgent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                    : a.Open(wideAgent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!session || a.SetStatusCallback(session, onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                      0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    if (session) a.CloseHandle(session);
    return Error{"cannot start WinHTTP (error " + std::to_string(::GetLastError()) + ")"};
  }
  sessions.emplace(proxy, session);
  return session;
}

// --- Text between UTF-8 and WinHTTP's wide strings -------------------------------------------

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Header lines are bytes: each goes as the character of the same number, which WinHTTP writes
// back as that byte.
std::wstring widenBytes(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (char c : s) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// --- Proxies from the environment --------------------------------------------------------------

// The upper-case name first, as other programs read proxy variables.
std::string env(const char* upper, const char* lower) {
  std::string value = text::Env(upper);
  return value.empty() ? text::Env(lower) : value;
}

// Whether NO_PROXY names `host`, as libcurl reads it: "*" names every host, other entries (comma
// separated, a leading dot ignored) a host and the names under it.
bool noProxyFor(std::string_view host, std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = std::min(list.find(','), list.size());
    std::string_view entry = list.substr(0, comma);
    list.remove_prefix(std::min(comma + 1, list.size()));
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty() || entry.size() > host.size()) continue;
    std::string_view tail = host.substr(host.size() - entry.size());
    if (text::EqualFold(tail, entry) &&
        (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

struct Proxy {
  std::wstring hostPort;  // empty: none
  std::wstring user, password;
};

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    int value = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16).ptr == s.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The proxy for a request to `host`: HTTPS_PROXY for https, HTTP_PROXY for http, never for
// loopback or a host that NO_PROXY names. WinHTTP speaks plain HTTP to a proxy only.
Result<Proxy> proxyFor(std::string_view host, bool https) {
  Proxy proxy;
  if (text::IsLoopbackHost(host)) return proxy;
  std::string url = https ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (url.empty() || noProxyFor(host, env("NO_PROXY", "no_proxy"))) return proxy;
  std::string_view rest = url;
  if (auto parts = http::SplitURL(url)) {
    if (!text::EqualFold(parts->scheme, "http")) {
      return Error{"unsupported proxy scheme in \"" + url + "\": this build speaks http:// only"};
    }
    rest = parts->authority;
  } else {
    rest = rest.substr(0, std::min(rest.find('/'), rest.size()));
  }
  auto authority = http::ParseAuthority(rest);
  if (!authority || authority->host.empty()) return Error{"cannot read the proxy \"" + url + "\""};
  std::string hostPort(rest.substr(authority->userinfo ? authority->userinfo->size() + 1 : 0));
  if (!authority->port || authority->port->empty()) {
    if (authority->port) hostPort.pop_back();  // the ':' of an empty port
    hostPort += ":1080";                       // libcurl's default proxy port
  }
  proxy.hostPort = wide(hostPort);
  if (authority->userinfo) {
    std::string_view info = *authority->userinfo;
    std::size_t colon = std::min(info.find(':'), info.size());
    proxy.user = wide(percentDecoded(info.substr(0, colon)));
    if (colon < info.size()) proxy.password = wide(percentDecoded(info.substr(colon + 1)));
  }
  return proxy;
}

// --- One transfer --------------------------------------------------------------------------

// What a call back hands the loop: the status and, for some, a number (bytes, or an error code).
struct Event {
  DWORD status = 0;
  DWORD value = 0;
};

class WinTransfer;

// What WinHTTP's threads reach of a transfer: the buffers it reads and writes, which must
// outlive every operation under way, and the way back to the loop. WinHTTP holds one reference
// from the opening of the request handle until it says that handle is closing.
struct Bridge {
  std::mutex mu;
  WinTransfer* transfer = nullptr;  // null once the transfer has gone or ended: nothing is posted
  asio::io_context* loop = nullptr;
  std::string body;  // sent from here: the caller's bytes may go before WinHTTP is done
  std::array<char, kReadSize> buffer;
};

void deliver(const std::shared_ptr<Bridge>& bridge, Event event);

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (!context) return;  // a connect handle: only request handles carry a bridge
  auto* held = reinterpret_cast<std::shared_ptr<Bridge>*>(context);
  Event event{status, 0};
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last call for this handle.
      delete held;
      return;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      event.value = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      event.value = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      event.value = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    default:
      return;
  }
  deliver(*held, event);
}

class WinTransfer final : public AsyncResponse {
 public:
  explicit WinTransfer(asio::io_context& loop)
      : event_(loop, Clock::time_point::max()),
        deadline_(loop),
        connectDeadline_(loop),
        bridge_(std::make_shared<Bridge>()) {
    bridge_->loop = &loop;
  }
  WinTransfer(const WinTransfer&) = delete;
  WinTransfer& operator=(const WinTransfer&) = delete;
  ~WinTransfer() override { close(); }

  Status Start(const Request& request, CancelSignal* cancel);
  // Waits until the head of the answer has come or the transfer has ended.
  asio::awaitable<Status> AwaitHead();
  // What the answer asks to be followed, if it is a redirect.
  std::optional<Redirect> redirect() const;

  long status() const override { return status_; }
  const std::string& contentType() const override { return contentType_; }
  asio::awaitable<Result<std::size_t>> Read(char* buffer, std::size_t size) override;
  bool finished() const override { return ended_ && !failure_ && !more(); }
  bool ready() override { return !failure_ && more(); }

  // On the loop: what WinHTTP said.
  void On(const Event& event);
  // The client went away: the transfer ends now, its connection closed.
  void Cancel() { fail(cancelledError()); }

 private:
  asio::awaitable<void> wait();
  void wake() {
    if (waiting_) event_.cancel();
  }
  // Ends the transfer with `error`, unless it has ended already.
  void fail(Error error);
  void failWith(DWORD code);
  // Lets WinHTTP go: no call back reaches this transfer any more.
  void close();
  void readHead();
  // Asks WinHTTP for the next piece, unless one is asked for already or held.
  void askForMore();
  void endOfBody();
  // Whether the bridge's buffer holds bytes not taken yet.
  bool holding() const { return compressed_ ? compressed_->hasInput() : heldAt_ < heldEnd_; }
  // Whether a Read can give bytes without waiting.
  bool more() const { return compressed_ ? compressed_->hasMore() : heldAt_ < heldEnd_; }
  std::optional<std::string> header(DWORD query) const;

  asio::steady_timer event_;  // never expires: cancelling it wakes the one waiting coroutine
  asio::steady_timer deadline_;
  asio::steady_timer connectDeadline_;
  bool waiting_ = false;
  std::shared_ptr<Bridge> bridge_;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  DWORD_PTR context_ = 0;  // what the request handle's call backs carry: WinHTTP's bridge reference
  Link<WinTransfer> link_{this};
  std::string host_;
  std::string port_;

  bool head_ = false;  // a HEAD request: its answer has no body, whatever its length says
  bool connected_ = false;
  bool headDone_ = false;
  bool asking_ = false;  // a query or read of WinHTTP's is under way
  bool ended_ = false;   // the whole body has come
  std::optional<Error> failure_;
  long status_ = 0;
  std::string contentType_;
  std::optional<std::string> location_;
  std::optional<std::uint64_t> contentLength_;
  std::uint64_t received_ = 0;
  // The piece in the bridge's buffer not handed out yet.
  std::size_t heldAt_ = 0;
  std::size_t heldEnd_ = 0;
  std::unique_ptr<Inflater> compressed_;
};

void deliver(const std::shared_ptr<Bridge>& bridge, Event event) {
  std::lock_guard lock(bridge->mu);
  if (!bridge->transfer) return;
  asio::post(*bridge->loop, [bridge, event] {
    // Only the loop clears the pointer, so reading it here needs no lock.
    if (bridge->transfer) bridge->transfer->On(event);
  });
}

// Texts as close to libcurl's as the codes allow, so that both builds say the same of a failure.
std::string describe(DWORD code, const std::string& host, const std::string& port) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Failed to connect to " + host + " port " + port + ": Couldn't connect to server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host: " + host;
    case ERROR_WINHTTP_TIMEOUT:
      return "Operation timed out";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Connection was reset or closed by " + host;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Invalid answer from " + host;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "TLS connection to " + host + " failed: the certificate was not accepted";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return "URL rejected: Malformed input to a URL function";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return kCancelled;
    default:
      return "WinHTTP error " + std::to_string(code) + " talking to " + host;
  }
}

Status WinTransfer::Start(const Request& request, CancelSignal* cancel) {
  auto parts = http::SplitURL(request.url);
  const bool https = parts && text::EqualFold(parts->scheme, "https");
  if (!parts || (!https && !text::EqualFold(parts->scheme, "http"))) {
    return Error{"unsupported protocol scheme in URL \"" + request.url + "\""};
  }
  auto authority = http::ParseAuthority(parts->authority);
  if (!authority || authority->host.empty()) {
    return Error{"URL rejected: Bad hostname in \"" + request.url + "\""};
  }
  host_ = authority->host;
  port_ = authority->port && !authority->port->empty() ? std::string(*authority->port)
                                                       : (https ? "443" : "80");
  unsigned port = 0;
  std::from_chars(port_.data(), port_.data() + port_.size(), port);
  if (port == 0 || port > 65535) return Error{"URL rejected: Port number was not a decimal number"};
  std::string_view target = parts->rest.substr(0, parts->rest.find('#'));
  std::string path =
      target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  auto proxy = proxyFor(host_, https);
  if (!proxy) return proxy.error();
  if (cancel && !connectCancel(*cancel, link_)) return cancelledError();

  auto session = sessionFor(proxy->hostPort);
  if (!session) return session.error();
  const Api& a = api();
  connect_ = a.Connect(*session, wide(host_).c_str(), static_cast<INTERNET_PORT>(port), 0);
  if (!connect_) return Error{describe(::GetLastError(), host_, port_)};
  const std::wstring method = widenBytes(request.method);
  // The target goes as the caller wrote it: the redirect rules already encoded what needs it.
  const DWORD flags = (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                      WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  request_ = a.OpenRequest(connect_, method.c_str(), widenBytes(path).c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!request_) return Error{describe(::GetLastError(), host_, port_)};
  {
    // From here on WinHTTP holds the bridge until it closes the handle.
    auto* held = new std::shared_ptr<Bridge>(bridge_);
    context_ = reinterpret_cast<DWORD_PTR>(held);
    if (!a.SetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context_, sizeof context_)) {
      delete held;
      return Error{describe(::GetLastError(), host_, port_)};
    }
    std::lock_guard lock(bridge_->mu);
    bridge_->transfer = this;
  }

  // Redirects are followed by redirect.h's rules, which keep credentials to their origin;
  // cookies are not kept from one request to the next, as libcurl keeps none.
  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  a.SetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
  if (!proxy->user.empty()) {
    a.SetOption(request_, WINHTTP_OPTION_PROXY_USERNAME, proxy->user.data(),
                static_cast<DWORD>(proxy->user.size()));
    a.SetOption(request_, WINHTTP_OPTION_PROXY_PASSWORD, proxy->password.data(),
                static_cast<DWORD>(proxy->password.size()));
  }
  head_ = request.method == "HEAD";
  // WinHTTP's own limits (30 s for each read, 90 s for the head) would end a long stream of a
  // model that thinks: only the caller's limits apply, kept by this transfer's timers.
  const auto timeout = request.timeout;
  const auto connectTimeout = request.connectTimeout;
  const int connectLimit =
      connectTimeout.count() > 0 ? static_cast<int>(connectTimeout.count()) : 0;
  a.SetTimeouts(request_, connectLimit, connectLimit, 0, 0);
  DWORD forever = INFINITE;
  a.SetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &forever, sizeof forever);

  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    headers += widenBytes(name) + L": " + widenBytes(value) + L"\r\n";
  }
  headers += L"Accept-Encoding: gzip\r\n";
  bridge_->body = request.body.joined();
  const DWORD size = static_cast<DWORD>(bridge_->body.size());
  if (!a.SendRequest(request_, headers.c_str(), static_cast<DWORD>(headers.size()),
                     size ? bridge_->body.data() : WINHTTP_NO_REQUEST_DATA, size, size, context_)) {
    return Error{describe(::GetLastError(), host_, port_)};
  }

  auto self = link_.handle();
  if (timeout.count() > 0) {
    deadline_.expires_after(timeout);
    deadline_.async_wait([self, ms = timeout.count()](const boost::system::error_code& ec) {
      if (ec || !*self) return;
      (*self)->fail(Error{"Operation timed out after " + std::to_string(ms) + " milliseconds"});
    });
  }
  if (connectTimeout.count() > 0) {
    connectDeadline_.expires_after(connectTimeout);
    connectDeadline_.async_wait([self,
                                 ms = connectTimeout.count()](const boost::system::error_code& ec) {
      if (ec || !*self || (*self)->connected_) return;
      (*self)->fail(Error{"Connection timed out after " + std::to_string(ms) + " milliseconds"});
    });
  }
  return Ok{};
}

void WinTransfer::On(const Event& event) {
  const Api& a = api();
  switch (event.status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      // Connected, through a proxy's tunnel and TLS where there are: the connect limit is over.
      connected_ = true;
      connectDeadline_.cancel();
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      connected_ = true;
      connectDeadline_.cancel();
      if (!a.ReceiveResponse(request_, nullptr)) failWith(::GetLastError());
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      readHead();
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      if (event.value == 0) {
        asking_ = false;
        endOfBody();
      } else if (!a.ReadData(request_, bridge_->buffer.data(),
                             std::min<DWORD>(event.value, kReadSize), nullptr)) {
        failWith(::GetLastError());
      }
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      asking_ = false;
      if (event.value == 0) {
        endOfBody();
        break;
      }
      received_ += event.value;
      if (compressed_) {
        compressed_->Feed(bridge_->buffer.data(), event.value);
      } else {
        heldAt_ = 0;
        heldEnd_ = event.value;
      }
      wake();
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      failWith(event.value);
      break;
  }
}

std::optional<std::string> WinTransfer::header(DWORD query) const {
  DWORD bytes = 0;
  api().QueryHeaders(request_, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                     &bytes, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (!api().QueryHeaders(request_, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                          WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(bytes / sizeof(wchar_t));
  return narrow(value);
}

void WinTransfer::readHead() {
  DWORD code = 0;
  DWORD size = sizeof code;
  api().QueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                     WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
  status_ = static_cast<long>(code);
  contentType_ = header(WINHTTP_QUERY_CONTENT_TYPE).value_or("");
  location_ = header(WINHTTP_QUERY_LOCATION);
  const bool bodyless = head_ || status_ == 204 || status_ == 304;
  if (auto length = bodyless ? std::nullopt : header(WINHTTP_QUERY_CONTENT_LENGTH)) {
    std::uint64_t n = 0;
    auto end = length->data() + length->size();
    if (std::from_chars(length->data(), end, n).ptr == end) contentLength_ = n;
  }
  if (auto coding = header(WINHTTP_QUERY_CONTENT_ENCODING)) {
    if (text::EqualFold(*coding, "gzip") || text::EqualFold(*coding, "x-gzip") ||
        text::EqualFold(*coding, "deflate")) {
      compressed_ = std::make_unique<Inflater>();
    }
  }
  headDone_ = true;
  // The first piece is asked for at once, as libcurl reads on while the caller looks at the
  // head; a redirect's body is never read.
  if (!redirect()) askForMore();
  wake();
}

std::optional<Redirect> WinTransfer::redirect() const {
  const bool moved =
      status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
  if (!moved || !location_ || location_->empty()) return std::nullopt;
  return Redirect{static_cast<unsigned>(status_), *location_};
}

void WinTransfer::askForMore() {
  if (asking_ || ended_ || failure_ || holding() || !request_) return;
  asking_ = true;
  if (!api().QueryDataAvailable(request_, nullptr)) failWith(::GetLastError());
}

void WinTransfer::endOfBody() {
  if (contentLength_ && received_ < *contentLength_) {
    fail(Error{kCutOff});
    return;
  }
  ended_ = true;
  deadline_.cancel();
  // The whole answer has been read: WinHTTP keeps the connection for the next request.
  close();
  wake();
}

void WinTransfer::failWith(DWORD code) { fail(Error{describe(code, host_, port_)}); }

void WinTransfer::fail(Error error) {
  if (failure_ || ended_) return;
  failure_ = std::move(error);
  asking_ = false;
  deadline_.cancel();
  connectDeadline_.cancel();
  close();
  wake();
}

void WinTransfer::close() {
  if (request_) {
    {
      std::lock_guard lock(bridge_->mu);
      bridge_->transfer = nullptr;
    }
    // An unfinished answer's connection is closed with the handle, never pooled half-read.
    api().CloseHandle(std::exchange(request_, nullptr));
  }
  if (connect_) api().CloseHandle(std::exchange(connect_, nullptr));
}

asio::awaitable<void> WinTransfer::wait() {
  waiting_ = true;
  boost::system::error_code ec;
  co_await event_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiting_ = false;
}

asio::awaitable<Status> WinTransfer::AwaitHead() {
  while (!headDone_ && !failure_) co_await wait();
  if (failure_) co_return *failure_;
  co_return Ok{};
}

asio::awaitable<Result<std::size_t>> WinTransfer::Read(char* buffer, std::size_t size) {
  for (;;) {
    if (failure_) co_return *failure_;
    if (compressed_ && compressed_->hasMore()) {
      auto n = compressed_->Inflate(buffer, size);
      if (!n) {
        fail(n.error());
        co_return n.error();
      }
      if (!compressed_->hasInput()) askForMore();
      if (*n > 0) co_return *n;
      continue;
    }
    if (heldAt_ < heldEnd_) {
      std::size_t n = std::min(size, heldEnd_ - heldAt_);
      std::memcpy(buffer, bridge_->buffer.data() + heldAt_, n);
      heldAt_ += n;
      // The buffer is free again: the next piece is read while the caller relays this one.
      if (heldAt_ == heldEnd_) askForMore();
      co_return n;
    }
    if (ended_) {
      if (compressed_ && !compressed_->ended()) co_return Error{kCutOff};
      co_return std::size_t{0};
    }
    askForMore();
    co_await wait();
  }
}

}  // namespace

Status Load() {
  const Loaded& l = loaded();
  if (!l.error.empty()) return Error{l.error};
  return Ok{};
}

asio::awaitable<Result<std::unique_ptr<AsyncResponse>>> SendRemote(asio::io_context& loop,
                                                                   const Request& request,
                                                                   int maxRedirects,
                                                                   CancelSignal* cancel) {
  if (auto st = Load(); !st) co_return st.error();
  // WinHTTP follows no redirect itself: each hop is a transfer of its own, made by the same
  // rules as the direct path's.
  const int before = kMaxRedirects - maxRedirects;
  const auto start = Clock::now();
  const Request* current = &request;
  std::optional<Request> redirected;
  for (int hops = 0;; hops++) {
    auto transfer = std::make_unique<WinTransfer>(loop);
    if (auto st = transfer->Start(*current, cancel); !st) co_return st.error();
    if (auto st = co_await transfer->AwaitHead(); !st) co_return st.error();
    auto redirect = transfer->redirect();
    if (!redirect) co_return std::unique_ptr<AsyncResponse>(std::move(transfer));
    transfer.reset();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    auto next = followRedirect(request, *current, *redirect, before + hops, elapsed);
    if (!next) co_return next.error();
    redirected = std::move(*next);
    current = &*redirected;
  }
}

}  // namespace kest::httpclient
