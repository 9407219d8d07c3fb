// Where a request goes by the model it names: the table built from a detection, the plan of one
// request, and detection again for a model that appears after start-up.
// clang-format off
#include "server/routing.h"  // first: it brings <utility> before Asio's awaitable.hpp
// clang-format on

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace kest::server {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

using detector::Kind;

// Each request of a detection after start-up, as at start-up.
constexpr std::chrono::milliseconds kDetectTimeout{1500};
// How long a request for a model no server had waits for a detection to find it: a client that
// always names an unknown model is never held up for long.
constexpr std::chrono::milliseconds kRediscoveryPatience{500};

Upstream localUpstream(const LocalServer& server, std::string_view path,
                       const TableSettings& settings) {
  Upstream up;
  up.provider = server.provider;
  up.url = server.base + std::string(path);
  up.direct = httpclient::PrepareDirect(up.url);
  up.headers = {{"Content-Type", "application/json"}};
  // llama-server's own key; no other server ever sees it.
  if (server.kind == Kind::LlamaCpp && !settings.llamaAPIKey.empty()) {
    up.headers.emplace_back("Authorization", "Bearer " + settings.llamaAPIKey);
  }
  return up;
}

template <class T>
void addOnce(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Builds one table; servers are found by kind and base URL.
class TableBuilder {
 public:
  TableBuilder(const TableSettings& settings, const RoutingTable* previous)
      : settings_(settings), previous_(previous) {}

  std::size_t server(Kind kind, const std::string& base) {
    for (std::size_t i = 0; i < table_.servers.size(); ++i) {
      if (table_.servers[i].kind == kind && table_.servers[i].base == base) return i;
    }
    LocalServer s;
    s.kind = kind;
    s.provider = detector::KindOf(kind).provider;
    s.base = base;
    s.inFlight = counterOf(kind, base);
    for (std::string_view path : settings_.paths) {
      s.upstreams.push_back(localUpstream(s, path, settings_));
    }
    table_.servers.push_back(std::move(s));
    firstOnline_.push_back(false);
    return table_.servers.size() - 1;
  }

  void add(const detector::DetectedLocalModel& record) {
    std::size_t i =
        server(detector::KindOfProvider(record.Provider).value_or(Kind::LlamaCpp), record.BaseURL);
    addOnce(table_.byModel[record.Name], i);
    addOnce(table_.byProvider["local/" + std::string(table_.servers[i].provider)], i);
    // The first model online, else the first listed.
    LocalServer& s = table_.servers[i];
    if (s.firstModel.empty() || (!firstOnline_[i] && record.Status == "online")) {
      s.firstModel = record.Name;
      firstOnline_[i] = record.Status == "online";
    }
  }

  RoutingTable& table() { return table_; }

 private:
  std::shared_ptr<std::atomic<int>> counterOf(Kind kind, const std::string& base) {
    if (previous_) {
      for (const LocalServer& s : previous_->servers) {
        if (s.kind == kind && s.base == base) return s.inFlight;
      }
    }
    return std::make_shared<std::atomic<int>>(0);
  }

  const TableSettings& settings_;
  const RoutingTable* previous_;
  RoutingTable table_;
  std::vector<bool> firstOnline_;
};

// The llama.cpp servers of the default path when none is configured: whichever default address
// answered, else both, so that a server started later on either is still reached.
std::vector<std::string> defaultLlamaBases(const detector::Models& found) {
  const detector::ServerKind& llama = detector::KindOf(Kind::LlamaCpp);
  std::vector<std::string> defaults;
  for (std::string_view url : llama.defaults) defaults.push_back(detector::cleanURL(url));
  for (const std::string& base : defaults) {
    for (const auto& record : found) {
      if (record.Provider == llama.provider && record.BaseURL == base) return {base};
    }
  }
  return defaults;
}

}  // namespace

bool worthRediscovery(std::string_view model) {
  return !model.starts_with("kest/") && !model.starts_with("local/");
}

RoutingTable routingTable(const TableSettings& settings, const detector::Models& found,
                          const RoutingTable* previous) {
  TableBuilder build(settings, previous);
  RoutingTable& table = build.table();

  // The default path, tried again on every request whether its servers were found or not.
  bool defaults = settings.llamaURLs.empty();
  for (const std::string& url : settings.llamaURLs) {
    if (url.empty()) {
      defaults = true;
      continue;
    }
    addOnce(table.llama, build.server(Kind::LlamaCpp, detector::cleanURL(url)));
    table.llamaShown += (table.llamaShown.empty() ? "" : ", ") + url;
  }
  if (defaults) {
    for (const std::string& base : defaultLlamaBases(found)) {
      addOnce(table.llama, build.server(Kind::LlamaCpp, base));
    }
    // Messages name the address that users know.
    if (table.llamaShown.empty()) {
      table.llamaShown = detector::KindOf(Kind::LlamaCpp).defaults.front();
    }
  }

  for (const auto& record : found) build.add(record);
  return std::move(table);
}

Rediscovery::Rediscovery(detector::Addresses where, TableSettings settings,
                         std::shared_ptr<const RoutingTable> startup, Clock::duration interval)
    : where_(std::move(where)),
      settings_(std::move(settings)),
      interval_(interval),
      latest_(std::move(startup)) {}

httpserver::Task<std::shared_ptr<const RoutingTable>> Rediscovery::Refresh(
    std::shared_ptr<Rediscovery> self, Clock::duration patience) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, patience);
  bool start = false;
  {
    std::lock_guard lock(self->mu_);
    const auto now = Clock::now();
    if (!self->running_ && (!self->lastStart_ || now - *self->lastStart_ >= self->interval_)) {
      self->running_ = start = true;
      self->lastStart_ = now;
    }
    if (!self->running_) co_return self->latest_;
    self->waiting_.push_back(timer);
  }
  if (start) asio::co_spawn(executor, detect(self), asio::detached);
  // Ends when the detection does (it cancels the timer) or when patience runs out. The timer
  // is registered before this wait begins, and a cancel comes through this loop, so it cannot
  // come before the wait.
  boost::system::error_code ended;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
  std::lock_guard lock(self->mu_);
  std::erase(self->waiting_, timer);
  co_return self->latest_;
}

httpserver::Task<> Rediscovery::detect(std::shared_ptr<Rediscovery> self) {
  detector::Models found = co_await detector::Detect(self->where_, kDetectTimeout);
  std::shared_ptr<const RoutingTable> previous;
  {
    std::lock_guard lock(self->mu_);
    previous = self->latest_;
  }
  auto table =
      std::make_shared<const RoutingTable>(routingTable(self->settings_, found, previous.get()));
  std::lock_guard lock(self->mu_);
  self->latest_ = std::move(table);
  self->running_ = false;
  for (auto& timer : self->waiting_) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  self->waiting_.clear();
}

Plan knownPlan(const RoutingTable& table, std::string_view model) {
  if (auto it = table.byModel.find(model); it != table.byModel.end()) {
    return Plan{&table, &it->second};
  }
  if (auto it = table.byProvider.find(model); it != table.byProvider.end()) {
    return Plan{&table, &it->second, true};
  }
  return Plan{&table, nullptr};
}

httpserver::Task<Plan> rediscoveredPlan(std::shared_ptr<Rediscovery> later,
                                        std::string_view model) {
  std::shared_ptr<const RoutingTable> latest =
      co_await Rediscovery::Refresh(std::move(later), kRediscoveryPatience);
  auto it = latest->byModel.find(model);
  if (it == latest->byModel.end()) co_return Plan{latest.get(), nullptr};
  const RoutingTable* table = latest.get();
  co_return Plan{table, &it->second, false, std::move(latest)};
}

Plan defaultPlan(const RoutingTable& table) { return Plan{&table, &table.llama}; }

}  // namespace kest::server
