// Start-up, announcement and shutdown of the gateway.
// clang-format off
#include "server/gateway.h"  // first: it brings <utility> before Asio's awaitable.hpp
// clang-format on

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address_v6.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
// After a standard header, which tells whether the C library is glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/limits.h"
#include "base/signals.h"
#include "base/system.h"
#include "config/config.h"
#include "server/routes.h"
#include "text/text.h"

namespace kest::server {

namespace {

using detector::Kind;

constexpr auto kDetectTimeout = std::chrono::milliseconds(1500);
constexpr auto kShutdownGrace = std::chrono::seconds(3);
constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr std::int64_t kDefaultPort = 8000;
constexpr auto kTrimAfterIdle = std::chrono::seconds(5);
// Freed memory up to this much stays at the top of a heap.
constexpr int kKeepInHeap = 64 << 20;
// Blocks from this size are mapped apart and unmapped when freed: only bodies of megabytes, which
// a loop thread's heap would otherwise hold until the gateway next falls idle (a client sending
// one to every loop held the limit and a half per loop).
constexpr int kMapFrom = 4 << 20;

// Every console line goes out at once: the gateway then blocks, and readers sit on a pipe.
void say(std::string_view text) { WriteStdout(text); }

// One line per local server found, in the existing form and named by its first model: the
// llama.cpp servers first, then the others, each in the order of the detection.
std::string backendLines(const detector::Models& startup) {
  const std::string_view llamaProvider = detector::KindOf(Kind::LlamaCpp).provider;
  std::string out;
  std::vector<const detector::DetectedLocalModel*> shown;
  auto print = [&](bool llama) {
    for (const auto& model : startup) {
      if ((model.Provider == llamaProvider) != llama) continue;
      bool seen = std::any_of(shown.begin(), shown.end(), [&](const auto* s) {
        return s->Provider == model.Provider && s->BaseURL == model.BaseURL;
      });
      if (seen) continue;
      shown.push_back(&model);
      out += "  🟢 Локальный бэкенд: " + model.Provider + " @ " + model.BaseURL +
             " (" + model.Name + ")\n";
    }
  };
  print(true);
  print(false);
  return out;
}

// The configured llama.cpp addresses where no server answered: all of them, or the default one
// that users know when none is configured and none answered.
std::vector<std::string> llamaNotFound(const ServeOptions& options,
                                       const detector::Models& startup) {
  const detector::ServerKind& llama = detector::KindOf(Kind::LlamaCpp);
  auto found = [&](std::string_view base) {
    return std::any_of(startup.begin(), startup.end(), [&](const auto& m) {
      return m.Provider == llama.provider && m.BaseURL == base;
    });
  };
  bool anyLlama = std::any_of(startup.begin(), startup.end(),
                              [&](const auto& m) { return m.Provider == llama.provider; });
  const std::vector<std::string>& urls = options.Servers[Kind::LlamaCpp];
  std::vector<std::string> missing;
  for (const std::string& url : urls) {
    if (!url.empty() && !found(detector::cleanURL(url))) missing.push_back(url);
  }
  if (urls.empty() && !anyLlama) missing.emplace_back(llama.defaults.front());
  return missing;
}

// One line per name mapped, in the order of the names: the servers that its target reaches now,
// or that none serves it yet.
std::string mappingLines(const Gateway& g) {
  std::string out;
  for (const auto& [name, target] : g.models) {
    out += "  🔀 Модель " + name + " → ";
    if (target == kCloudTarget) {
      out += "облако OpenRouter\n";
      continue;
    }
    const Plan plan = planFor(g.routes, target, target);
    if (!plan.known) {
      out += target + ": сервер не обнаружен. При запросах будет проверяться доступность.\n";
      continue;
    }
    std::string where;
    for (const Step& step : plan.steps) {
      const LocalServer& s = plan.table->servers[step.server];
      where += (where.empty() ? "" : ", ") + std::string(s.provider) + " @ " + s.base;
    }
    out += target + " (" + where + ")\n";
  }
  return out;
}

std::string announcement(const Gateway& g, const std::string& address) {
  const ServeOptions& options = g.options;
  const detector::Models& startup = g.startup;
  std::string out = "\n📡 Шлюз запускается на http://" + address + "\n";
  out += backendLines(startup);
  for (const std::string& url : llamaNotFound(options, startup)) {
    out +=
        "  ⚪ llama.cpp не обнаружена на " + url + ". При запросах будет проверяться доступность.\n";
  }
  out += mappingLines(g);
  if (!options.CloudAPIKey.empty()) {
    out +=
        "  ☁️  Облачный Fallback активен (OpenRouter API Key "
        "настроен)\n";
  } else {
    out +=
        "  ℹ️  Облачный Fallback отключен (OPENROUTER_API_KEY не "
        "задан)\n";
  }
  out += "\n💡 Подключение в IDE (Cursor / VS Code / Zed):\n";
  out += "   Base URL: http://" + address + "/v1\n";
  out += "   API Key:  quay-house-pin\n\n";
  return out;
}

// Said on standard error, so that output read by scripts stays as it is.
std::string openGatewayWarning(std::string_view host) {
  return "⚠️  Шлюз слушает " + std::string(host) +
         " без ключа: любой, кто достучится до порта, может тратить вашу локальную модель и "
         "облачный ключ. Задайте ключ: --api-key <ключ> или KEST_API_KEY.\n";
}

// A burst of connections leaves memory in the allocator for the next burst; it goes back to the
// system only once the gateway has been idle for a while. The allocator's own habit of handing
// memory back as soon as a free leaves enough at the top of a heap, and of mapping blocks from
// 128 KB apart, cost every request a page-table change that the other loop threads had to be
// interrupted for.
void keepFreedMemory(httpserver::Server& server) {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, kKeepInHeap);
  mallopt(M_MMAP_THRESHOLD, kMapFrom);
  server.OnIdle(kTrimAfterIdle, [] { malloc_trim(0); });
#else
  (void)server;
#endif
}

// A list variable's entries: separated by commas, blanks around each dropped, empty ones skipped.
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> entries;
  while (!list.empty()) {
    std::size_t comma = std::min(list.find(','), list.size());
    std::string_view entry = text::TrimBlanks(list.substr(0, comma));
    if (!entry.empty()) entries.emplace_back(entry);
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return entries;
}

// KEST_MODELS's pairs after the given ones, for the names that those do not have.
Status addModelsFromEnv(std::vector<ModelMapping>& models) {
  const std::size_t given = models.size();
  for (const std::string& pair : splitList(text::Env("KEST_MODELS"))) {
    auto mapping = ParseModelMapping(pair);
    if (!mapping) {
      return Error{"invalid KEST_MODELS entry \"" + pair + "\": " + mapping.error().message};
    }
    auto named = [&](const ModelMapping& m) { return m.name == mapping->name; };
    if (std::none_of(models.begin(), models.begin() + given, named)) {
      models.push_back(std::move(*mapping));
    }
  }
  return Ok{};
}

// A duration in whole milliseconds from the environment; 0 when unset or not a positive number.
std::chrono::milliseconds millisFromEnv(const char* name) {
  const std::string value = text::Env(name);
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc() || end != value.data() + value.size() || ms <= 0) return {};
  return std::chrono::milliseconds(ms);
}

}  // namespace

void WriteStdout(std::string_view line) {
  // Straight to the descriptor, one write a line: stdio's lock would make the loop threads wait
  // for each other on every request. Everything serve prints comes through here, so nothing is
  // left in stdio's buffer to come out of order.
  WriteAll(StdStream::Out, line);
}

Result<ModelMapping> ParseModelMapping(std::string_view pair) {
  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return Error{"no \"=\" between NAME and TARGET"};
  ModelMapping mapping{std::string(text::TrimBlanks(pair.substr(0, eq))),
                       std::string(text::TrimBlanks(pair.substr(eq + 1)))};
  if (mapping.name.empty()) return Error{"empty NAME before \"=\""};
  if (mapping.target.empty()) return Error{"empty TARGET after \"=\""};
  return mapping;
}

Result<ServeOptions> resolveOptions(ServeOptions options) {
  if (options.Host.empty()) options.Host = kDefaultHost;
  if (options.Port == 0) options.Port = kDefaultPort;
  for (std::size_t k = 0; k < detector::kKindCount; ++k) {
    const std::string_view env = detector::ServerKinds()[k].env;
    std::vector<std::string>& urls = options.Servers.urls[k];
    if (urls.empty() && !env.empty()) urls = splitList(text::Env(std::string(env).c_str()));
  }
  if (options.CloudAPIKey.empty()) options.CloudAPIKey = text::Env("OPENROUTER_API_KEY");
  if (options.APIKey.empty()) options.APIKey = text::Env("KEST_API_KEY");
  if (options.LlamaAPIKey.empty()) options.LlamaAPIKey = detector::LlamaAPIKey();
  if (options.HeadTimeout.count() <= 0) options.HeadTimeout = millisFromEnv("KEST_HEAD_TIMEOUT_MS");
  if (options.BodyTimeout.count() <= 0) options.BodyTimeout = millisFromEnv("KEST_BODY_TIMEOUT_MS");
  if (Status models = addModelsFromEnv(options.Models); !models) return models.error();
  return options;
}

RunOutcome Run(ServeOptions options) { return runWith(std::move(options), DefaultCloud()); }

RunOutcome runWith(ServeOptions given, CloudEndpoint cloud) {
  auto resolved = resolveOptions(std::move(given));
  if (!resolved) return {Failure::Settings, resolved.error().message};
  ServeOptions& options = *resolved;
  say("\n🚀 KestrelHub Local Gateway инициализация (Go Core)...\n");

  detector::Models startup = detector::DetectAll(options.Servers, kDetectTimeout);
  // An IPv6 address given without its brackets gets them, so that the port stays apart in the
  // URLs the announcement shows.
  boost::system::error_code notV6;
  boost::asio::ip::make_address_v6(options.Host, notV6);
  const bool bare = !notV6;
  const std::string address =
      (bare ? "[" + options.Host + "]" : options.Host) + ":" + std::to_string(options.Port);
  const bool open = options.APIKey.empty() && !listensOnLoopback(options.Host);
  const std::string host = options.Host;
  auto gateway = prepareGateway(std::move(startup), std::move(options), std::move(cloud));
  say(announcement(*gateway, address));
  if (open) WriteAll(StdStream::Err, openGatewayWarning(host));

  httpserver::Limits limits;
  limits.maxBody = gateway->options.MaxBody;
  if (gateway->options.HeadTimeout.count() > 0) limits.headTimeout = gateway->options.HeadTimeout;
  if (gateway->options.BodyTimeout.count() > 0) limits.bodyTimeout = gateway->options.BodyTimeout;
  // Before the server counts its connections from the limit: each client holds a descriptor.
  RaiseOpenFileLimit();
  const int threads = gateway->options.Threads;
  httpserver::Server server(address, newGateway(std::move(gateway)), threads, limits);
  keepFreedMemory(server);

  // Blocked before any serving thread exists, so every thread inherits the mask.
  const StopSignals stopSignals;

  // A failed listener wakes the wait as a signal would; the failure is read after the wake.
  std::atomic<bool> listenerFailed{false};
  Error listenerError;
  std::thread listener([&] {
    Status served = server.ListenAndServe();
    if (!served) {
      listenerError = served.error();
      listenerFailed.store(true);
      stopSignals.Wake();
    }
  });

  stopSignals.Wait();
  if (listenerFailed.load()) {
    listener.join();
    return {Failure::Listener, listenerError.message};
  }

  say("\n🛑 KestrelHub Local Gateway остановлен.\n");
  Status result = server.Shutdown(std::chrono::steady_clock::now() + kShutdownGrace);
  // Serving ends as soon as the listening socket is shut, also when requests overran the
  // deadline; those keep running until the command line's run ends the process.
  listener.join();
  if (!result) return {Failure::Shutdown, result.error().message};
  return {};
}

}  // namespace kest::server
