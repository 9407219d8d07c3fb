// kest connect: checks the local llama.cpp server and announces a tunnel of it.
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/signals.h"
#include "cmd/commands.h"
#include "config/config.h"
#include "detector/detector.h"
#include "text/text.h"

namespace kest::cmd {

namespace {

std::string upstream;
std::string name;
std::string gateway;
std::string token;

constexpr std::string_view kDefaultName = "local/llama";
constexpr std::chrono::milliseconds kProbeTimeout{2000};

// The first of the texts that is not empty, or empty text.
std::string firstSet(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (!c.empty()) return std::string(c);
  }
  return "";
}

// Where llama.cpp listens unless told otherwise: the first of its defaults.
std::string_view defaultUpstream() {
  return detector::KindOf(detector::Kind::LlamaCpp).defaults.front();
}

// The llama.cpp server that connect checks.
std::string upstreamURL() { return firstSet({upstream, defaultUpstream()}); }

int runConnect(const std::vector<std::string>&) {
  const std::string up = upstreamURL();
  const std::string model = firstSet({name, kDefaultName});
  // The environment is read only when the flag is empty.
  const std::string hub = firstSet(
      {gateway, gateway.empty() ? text::Env("KESTRELHUB_GATEWAY") : "", config::kHubBaseURL});
  const bool hasToken = !token.empty() || !text::Env("KESTRELHUB_API_KEY").empty();

  std::cout << "\n🔗 KestrelHub Reverse Tunnel Agent (Go)\n";
  std::cout << "   Upstream: " << up << "\n";
  std::cout << "   Model:    " << model << "\n";
  std::cout << "   Gateway:  " << hub << "\n\n";
  std::cout << "⏳ Проверка доступности локальной модели...\n" << std::flush;

  auto found = detector::DetectLlama(up, kProbeTimeout);
  if (!found || !found->has_value()) {
    std::cout << "❌ Ошибка: не удалось подключиться к " << up
              << ". Убедитесь, что llama.cpp запущена.\n"
              << std::flush;
    return 1;
  }
  const detector::DetectedLocalModel& llama = **found;
  std::cout << "🟢 Локальная модель активна: " << llama.Name << "\n";
  if (llama.SlotsTotal) {
    std::cout << "   Слоты: " << llama.SlotsAvailable.value_or(0) << "/" << *llama.SlotsTotal
              << " свободных\n";
  }

  if (hasToken) {
    // Blocked before the tunnel lines are written, so a signal sent as soon as the user (or a
    // script) sees them waits for us instead of killing the process.
    const StopSignals stopSignals;
    std::cout << "\n🚀 Подключение туннеля к " << hub << "...\n";
    std::cout << "📡 WSS Туннель активен. Локальная модель доступна для запросов из вашего "
                 "аккаунта.\n";
    std::cout << "Нажмите Ctrl+C для отключения.\n\n" << std::flush;
    stopSignals.Wait();
    std::cout << "\n🛑 Туннель отключен.\n" << std::flush;
    return 0;
  }

  std::cout << "\n\u26A0\uFE0F  KESTRELHUB_API_KEY не указан.\n";
  std::cout << "Для публикации модели в облачном шлюзе " << config::kHubDomain
            << " укажите токен:\n";
  std::cout << "   \033[36mkest connect --token " << config::kHubExampleToken << "\033[0m\n\n";
  std::cout << "\u2139\uFE0F  В локальном автономном режиме используйте: \033[36mkest "
               "serve\033[0m\n\n"
            << std::flush;
  return 0;
}

}  // namespace

void addConnectCommand(cli::Command& root) {
  auto command = std::make_unique<cli::Command>(
      "connect", "Пробросить локальную модель в облако через туннель");
  command->aliases = {"tunnel"};
  command->TextFlag(&upstream, "upstream", "", std::string(defaultUpstream()), "Локальный URL");
  command->TextFlag(&name, "name", "", "local/llama", "Имя модели в шлюзе");
  command->TextFlag(&gateway, "gateway", "", "", "URL шлюза KestrelHub");
  command->TextFlag(&token, "token", "", "", std::string("API токен ") + config::kHubDomain);
  command->action = needsHTTP(runConnect, [] { return std::vector<std::string>{upstreamURL()}; });
  root.Add(std::move(command));
}

}  // namespace kest::cmd
