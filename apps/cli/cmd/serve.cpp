// kest serve: runs the local gateway and turns how it ended into an exit code.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/system.h"
#include "cmd/commands.h"
#include "detector/detector.h"
#include "server/server.h"

namespace kest::cmd {

namespace {

std::int64_t port;
std::string host;
detector::Addresses servers;
std::string apiKey;
std::vector<std::string> models;  // NAME=TARGET, as given
std::int64_t maxBodyMB;
std::int64_t threads;  // 0: one per CPU this process may use
const cli::Command* serveCommand = nullptr;

// A line as a logger writes it: local date and time, then the text.
std::string loggedLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  const std::tm local = LocalTime(now);
  // The stamp needs 19 characters and a terminating null, as in 2025/03/09 14:05:07.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(stamp) + " " + text + "\n";
}

// A number the parser took that the command cannot use, told in the parser's layout.
int badNumber(std::string_view flag, std::int64_t value, std::string_view why) {
  std::cerr << cli::UsageErrorText(*serveCommand, "invalid argument " +
                                                      cli::Quote(std::to_string(value)) +
                                                      " for \"--" + std::string(flag) +
                                                      "\" flag: " + std::string(why))
            << std::flush;
  return 1;
}

int runServe(const std::vector<std::string>&) {
  if (maxBodyMB <= 0) return badNumber("max-body-mb", maxBodyMB, "must be a positive integer");
  // More loops than a machine has CPUs only take turns.
  if (threads < 0 || threads > 1024) {
    return badNumber("threads", threads, "must be between 0 and 1024");
  }
  server::ServeOptions options;
  options.Host = host;
  options.Port = port;
  options.Servers = servers;
  options.APIKey = apiKey;
  for (const std::string& pair : models) options.Models.push_back(*server::ParseModelMapping(pair));
  // A limit too large to count in bytes is no limit.
  constexpr std::int64_t kLargestMB = std::numeric_limits<std::int64_t>::max() >> 20;
  options.MaxBody = static_cast<std::size_t>(std::min(maxBodyMB, kLargestMB)) << 20;
  options.Threads = static_cast<int>(threads);
  const server::RunOutcome served = server::Run(options);
  switch (served.failure) {
    case server::Failure::None:
      return 0;
    case server::Failure::Settings:
      // The environment's share of the command line, told as a flag's error would be.
      std::cerr << cli::UsageErrorText(*serveCommand, served.message) << std::flush;
      return 1;
    case server::Failure::Listener:
      std::cerr << loggedLine("Server error: " + served.message) << std::flush;
      return 1;
    case server::Failure::Shutdown:
      std::cerr << "Ошибка запуска сервера: " << served.message << "\n";
      return 1;
  }
  return 1;
}

}  // namespace

void addServeCommand(cli::Command& root) {
  auto command = std::make_unique<cli::Command>(
      "serve", "Запустить локальный OpenAI-совместимый шлюз с каскадом");
  command->aliases = {"proxy"};
  command->IntFlag(&port, "port", "p", 8000, "Порт шлюза");
  command->TextFlag(&apiKey, "api-key", "", "",
                    "Ключ шлюза, без которого запросы получают 401 (по умолчанию: KEST_API_KEY)");
  command->TextFlag(&host, "host", "", "127.0.0.1", "Хост");
  command->TextListFlag(&models, "model", "",
                        "Имя модели и её цель: ИМЯ=ЦЕЛЬ, где цель — модель локального сервера, "
                        "local/<провайдер> или cloud; можно несколько раз (по умолчанию: "
                        "KEST_MODELS)",
                        [](std::string_view pair) -> Status {
                          auto mapping = server::ParseModelMapping(pair);
                          if (!mapping) return mapping.error();
                          return Ok{};
                        });
  addServerURLFlags(*command, servers);
  command->IntFlag(&maxBodyMB, "max-body-mb", "", server::kDefaultMaxBodyMB,
                   "Наибольший размер тела запроса, МБ");
  command->IntFlag(&threads, "threads", "", 0,
                   "Число потоков шлюза (0: по числу процессоров, доступных процессу)");
  // Not needsHTTP: the gateway opens libcurl at the first request that needs it (the cloud step,
  // a server beyond loopback or over TLS), and an idle gateway never does.
  command->action = runServe;
  serveCommand = &root.Add(std::move(command));
}

}  // namespace kest::cmd
