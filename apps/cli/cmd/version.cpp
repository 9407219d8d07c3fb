#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "config/config.h"

namespace kest::cmd {

namespace {

void runVersion(const std::vector<std::string>&) {
  std::cout << "kest version " << config::kVersion << " (Go build)\n";
}

}  // namespace

void addVersionCommand(cli::Command& root) {
  auto command = std::make_unique<cli::Command>("version", "Показать версию утилиты");
  command->action = runVersion;
  root.Add(std::move(command));
}

}  // namespace kest::cmd
