// Start-up, announcement and shutdown of the gateway.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "server/gateway.h"

namespace kest::server {

namespace {

constexpr auto kDetectTimeout = std::chrono::milliseconds(1500);
constexpr auto kShutdownGrace = std::chrono::seconds(3);
constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr std::int64_t kDefaultPort = 8000;
constexpr std::string_view kDefaultLlamaURL = "http://127.0.0.1:8080";

// An empty variable counts as unset.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Every console line goes out at once: the gateway then blocks, and readers sit on a pipe.
void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string announcement(const ServeOptions& options, const detector::Models& startup,
                         const std::string& address) {
  std::string out = "\n📡 Шлюз запускается на http://" + address + "\n";
  const detector::DetectedLocalModel* llama = nullptr;
  for (const auto& model : startup) {
    if (model.Provider == "llama.cpp") {
      llama = &model;
      break;
    }
  }
  if (llama) {
    out += "  🟢 Локальный бэкенд: llama.cpp @ " + llama->BaseURL + " (" +
           llama->Name + ")\n";
  } else {
    out += "  ⚪ llama.cpp не обнаружена на " + options.LlamaURL +
           ". При запросах будет проверяться доступность.\n";
  }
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

// The listener's only way out on failure: a dated line and the end of the process, whatever the
// main thread is doing.
[[noreturn]] void failListener(const Error& error) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " Server error: " + error.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

CloudEndpoint DefaultCloud() {
  return {std::string("https://") + config::kOpenRouterHost + "/api/v1/chat/completions",
          config::kHubWebURL};
}

ServeOptions resolveOptions(ServeOptions options) {
  if (options.Host.empty()) options.Host = kDefaultHost;
  if (options.Port == 0) options.Port = kDefaultPort;
  if (options.LlamaURL.empty()) {
    options.LlamaURL = env("LLAMA_BASE_URL");
    if (options.LlamaURL.empty()) options.LlamaURL = kDefaultLlamaURL;
  }
  if (options.CloudAPIKey.empty()) options.CloudAPIKey = env("OPENROUTER_API_KEY");
  if (options.LlamaAPIKey.empty()) options.LlamaAPIKey = detector::LlamaAPIKey();
  return options;
}

Status Run(ServeOptions options) {
  options = resolveOptions(std::move(options));
  say("\n🚀 KestrelHub Local Gateway инициализация (Go Core)...\n");

  const detector::Models startup =
      detector::DetectAll(options.LlamaURL, "", "", "", kDetectTimeout);
  const std::string address = options.Host + ":" + std::to_string(options.Port);
  say(announcement(options, startup, address));

  httpserver::Server server(address, newGateway(startup, options, DefaultCloud()));

  // Blocked before any serving thread exists, so every thread inherits the mask and the signals
  // wait in the queue for sigwait. They stay blocked for good: a second signal changes nothing.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::thread listener([&server] {
    Status served = server.ListenAndServe();
    if (!served) failListener(served.error());
  });

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }

  say("\n🛑 KestrelHub Local Gateway остановлен.\n");
  Status result = server.Shutdown(std::chrono::steady_clock::now() + kShutdownGrace);
  // Serving ends as soon as the listening socket is shut, also when requests overran the
  // deadline; those keep running until the serve action ends the process.
  listener.join();
  return result;
}

}  // namespace kest::server
