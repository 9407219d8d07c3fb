// kest scan: finds the local inference servers and reports what they serve.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "detector/detector.h"
#include "text/text.h"

namespace kest::cmd {

namespace {

detector::Addresses servers;  // the URLs given for each kind; none: its defaults

// Width of the provider column inside its brackets.
constexpr std::size_t kProviderWidth = 10;

std::string statusIcon(const std::string& status) {
  if (status == "busy") return "🟡";
  if (status == "offline") return "⚪";
  return "🟢";
}

// Left-aligned in a field of `width` characters (code points), never cut.
std::string padRight(const std::string& s, std::size_t width) {
  const std::size_t chars = text::RuneCount(s);
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

// Thousands of tokens, rounded half to even like printf's "%.0f": 1536 -> 2, 2560 -> 2.
std::string kiloTokens(std::int64_t tokens) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(tokens) / 1024.0);
  return buf;
}

std::string nothingFoundText() {
  return "\u26A0\uFE0F  Локальные модели не обнаружены.\n"
         "Проверьте, запущены ли:\n"
         "  • llama.cpp сервер:   llama-server -m <model.gguf> --port 8080\n"
         "  • Ollama:             ollama serve (порт 11434)\n"
         "  • LM Studio / vLLM:   (порты 1234 / 8000)\n\n"
         "💡 Если llama.cpp работает на другом порту, укажите: kest scan --llama-url "
         "http://127.0.0.1:YOUR_PORT\n\n";
}

std::string reportText(const detector::Models& models) {
  std::string out = "✨ Найдено моделей: " + std::to_string(models.size()) +
                    " (стоимость генерации: 0 ₽)\n\n";
  for (const auto& m : models) {
    out += statusIcon(m.Status) + " [" + padRight(m.Provider, kProviderWidth) + "] \033[1m" +
           m.Name + "\033[0m\n";
    out += "   └─ URL:    " + m.BaseURL + "\n";
    out += "   └─ Статус: " + text::ToUpper(m.Status) + "\n";
    if (m.SlotsTotal) {
      out += "   └─ Слоты:  " + std::to_string(m.SlotsAvailable.value_or(0)) + "/" +
             std::to_string(*m.SlotsTotal) + " свободных\n";
    }
    if (m.ContextLength) out += "   └─ Контекст: " + kiloTokens(*m.ContextLength) + "k токенов\n";
    out += "\n";
  }
  out += "🚀 Чтобы запустить локальный шлюз с каскадом:\n";
  out += "   \033[36mkest serve --port 8000\033[0m\n\n";
  return out;
}

int runScan(const std::vector<std::string>&) {
  // Shown before detection, which can take seconds, so the wait is not silent.
  std::cout << "\n🔍 KestrelHub CLI: сканирование локального контура...\n\n" << std::flush;
  detector::Models models = detector::DetectAll(servers, std::chrono::milliseconds(0));
  std::cout << (models.empty() ? nothingFoundText() : reportText(models)) << std::flush;
  return 0;
}

}  // namespace

void addScanCommand(cli::Command& root) {
  auto command = std::make_unique<cli::Command>(
      "scan", "Автообнаружение запущенных локальных моделей (llama.cpp, Ollama, vLLM, LM Studio)");
  command->aliases = {"models"};
  addServerURLFlags(*command, servers);
  command->action = needsHTTP(runScan, [] { return detector::AskedURLs(servers); });
  root.Add(std::move(command));
}

}  // namespace kest::cmd
