#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "server/server.h"

namespace kest::cmd {

namespace {

std::int64_t port;
std::string host;
std::string llamaURL;

void runServe(const std::vector<std::string>&) {
  server::ServeOptions options;
  options.Host = host;
  options.Port = port;
  options.LlamaURL = llamaURL;
  Status served = server::Run(options);
  if (!served) {
    std::cerr << "Ошибка запуска сервера: " << served.error().message << "\n";
    std::exit(1);
  }
}

}  // namespace

void addServeCommand(cli::Command& root) {
  auto command = std::make_unique<cli::Command>(
      "serve", "Запустить локальный OpenAI-совместимый шлюз с каскадом");
  command->aliases = {"proxy"};
  command->IntFlag(&port, "port", "p", 8000, "Порт шлюза");
  command->TextFlag(&host, "host", "", "127.0.0.1", "Хост");
  command->TextFlag(&llamaURL, "llama-url", "", "",
                    "URL сервера llama.cpp (по умолчанию: http://127.0.0.1:8080)");
  command->action = runServe;
  root.Add(std::move(command));
}

}  // namespace kest::cmd
