// Where a request goes by the model it names: the table built from a detection, the plan of one
// request, and the table kept up to date while servers come and go.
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

std::atomic<std::uint64_t> nextID{1};

// This thread's copy of the latest table of one gateway.
struct HeldTable {
  std::uint64_t owner = 0;
  std::uint64_t version = 0;
  std::shared_ptr<const RoutingTable> table;
};
thread_local HeldTable held;

// Slots of InFlightCount handed out so far, one per thread that counted.
std::atomic<std::size_t> slotsTaken{0};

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
  std::shared_ptr<InFlightCount> counterOf(Kind kind, const std::string& base) {
    if (previous_) {
      for (const LocalServer& s : previous_->servers) {
        if (s.kind == kind && s.base == base) return s.inFlight;
      }
    }
    return std::make_shared<InFlightCount>();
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

bool worthRediscovery(std::string_view name) {
  return !name.starts_with("kest/") && !name.starts_with("local/");
}

void InFlightCount::add(int n) {
  thread_local const std::size_t slot = slotsTaken.fetch_add(1, std::memory_order_relaxed);
  slots_[slot % kSlots].n.fetch_add(n, std::memory_order_relaxed);
}

int InFlightCount::get() const {
  const std::size_t used = std::min(slotsTaken.load(std::memory_order_relaxed), kSlots);
  int total = 0;
  for (std::size_t i = 0; i < used; ++i) total += slots_[i].n.load(std::memory_order_relaxed);
  return total;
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
  for (std::size_t i = 0; i < table.servers.size(); ++i) {
    if (table.servers[i].kind != Kind::LlamaCpp) table.others.push_back(i);
  }
  return std::move(table);
}

namespace {

// The servers of one group as steps, the least busy first, then the others in order; each told
// `model`, or with `ownFirst` its own first model.
void addGroup(Plan& plan, const std::vector<std::size_t>& servers, std::string_view model,
              bool ownFirst) {
  if (servers.empty()) return;
  const RoutingTable& t = *plan.table;
  const std::size_t first = leastBusy(
      servers.size(), [&](std::size_t i) { return t.servers[servers[i]].inFlight->get(); });
  auto step = [&](std::size_t i) {
    const std::size_t s = servers[i];
    plan.steps.push_back({s, ownFirst ? std::string_view(t.servers[s].firstModel) : model});
  };
  step(first);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i != first) step(i);
  }
}

}  // namespace

Plan planFor(std::shared_ptr<const RoutingTable> table, std::string_view name,
             std::string_view model) {
  Plan plan{std::move(table)};
  const RoutingTable& t = *plan.table;
  if (auto it = t.byModel.find(name); it != t.byModel.end()) {
    plan.known = true;
    addGroup(plan, it->second, model, false);
  } else if (auto it = t.byProvider.find(name); it != t.byProvider.end()) {
    plan.known = true;
    addGroup(plan, it->second, {}, true);
  } else {
    addGroup(plan, t.llama, model, false);
    addGroup(plan, t.others, {}, true);
  }
  return plan;
}

std::string shownServers(const Plan& plan) {
  const RoutingTable& t = *plan.table;
  std::string shown = plan.known ? "" : t.llamaShown;
  for (const Step& step : plan.steps) {
    const LocalServer& s = t.servers[step.server];
    if (!plan.known && s.kind == Kind::LlamaCpp) continue;
    if (!shown.empty()) shown += ", ";
    shown += s.base;
  }
  return shown;
}

LiveTable::LiveTable(detector::Addresses where, TableSettings settings,
                     std::shared_ptr<const RoutingTable> startup, Clock::duration interval)
    : id_(nextID.fetch_add(1)),
      where_(std::move(where)),
      settings_(std::move(settings)),
      interval_(interval),
      nextStart_((Clock::now() + interval).time_since_epoch().count()),
      latest_(std::move(startup)) {}

std::shared_ptr<const RoutingTable> LiveTable::Current(const std::shared_ptr<LiveTable>& self,
                                                       const asio::any_io_executor& executor) {
  if (Clock::now().time_since_epoch().count() >= self->nextStart_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(self->mu_);
    self->startLocked(self, executor, false);
  }
  if (held.owner != self->id_ || held.version != self->version_.load(std::memory_order_acquire)) {
    std::lock_guard lock(self->mu_);
    auto copy = std::make_shared<RoutingTable>(*self->latest_);
    // Each request takes a reference to its step's direct target: shared by the copies, it
    // would be one count that every loop writes.
    for (LocalServer& server : copy->servers) {
      for (Upstream& up : server.upstreams) {
        if (up.direct) up.direct = httpclient::PrepareDirect(up.url);
      }
    }
    held = {self->id_, self->version_.load(std::memory_order_relaxed), std::move(copy)};
  }
  return held.table;
}

bool LiveTable::startLocked(const std::shared_ptr<LiveTable>& self,
                            const asio::any_io_executor& executor, bool waiting) {
  const auto now = Clock::now();
  const bool due = now.time_since_epoch().count() >= nextStart_.load(std::memory_order_relaxed);
  if (!running_ && (due || (waiting && !startedOne_))) {
    running_ = startedOne_ = true;
    nextStart_.store((now + interval_).time_since_epoch().count(), std::memory_order_relaxed);
    asio::co_spawn(executor, detect(self), asio::detached);
  }
  return running_;
}

httpserver::Task<std::shared_ptr<const RoutingTable>> LiveTable::Refresh(
    std::shared_ptr<LiveTable> self, Clock::duration patience) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, patience);
  {
    std::lock_guard lock(self->mu_);
    if (!self->startLocked(self, executor, true)) co_return self->latest_;
    self->waiting_.push_back(timer);
  }
  // Ends when the detection does (it cancels the timer) or when patience runs out. The timer
  // is registered before this wait begins, and a cancel comes through this loop, so it cannot
  // come before the wait.
  boost::system::error_code ended;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
  std::lock_guard lock(self->mu_);
  std::erase(self->waiting_, timer);
  co_return self->latest_;
}

httpserver::Task<> LiveTable::detect(std::shared_ptr<LiveTable> self) {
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
  self->version_.fetch_add(1, std::memory_order_release);
  self->running_ = false;
  for (auto& timer : self->waiting_) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  self->waiting_.clear();
}

}  // namespace kest::server
