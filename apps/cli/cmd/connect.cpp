#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "config/config.h"

namespace kest::cmd {

namespace {

std::string upstream;
std::string name;
std::string gateway;
std::string token;

void runConnect(const std::vector<std::string>&) {
  std::cerr << "kest connect: команда ещё не готова\n";
  std::exit(1);
}

}  // namespace

void addConnectCommand(cli::Command& root) {
  auto command = std::make_unique<cli::Command>(
      "connect", "Пробросить локальную модель в облако через туннель");
  command->aliases = {"tunnel"};
  command->TextFlag(&upstream, "upstream", "", "http://127.0.0.1:8080", "Локальный URL");
  command->TextFlag(&name, "name", "", "local/llama", "Имя модели в шлюзе");
  command->TextFlag(&gateway, "gateway", "", "", "URL шлюза KestrelHub");
  command->TextFlag(&token, "token", "", "", std::string("API токен ") + config::kHubDomain);
  command->action = runConnect;
  root.Add(std::move(command));
}

}  // namespace kest::cmd
