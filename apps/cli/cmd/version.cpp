// kest version: prints the version.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "config/config.h"

namespace kest::cmd {

namespace {

// Prints one line with config::kVersion to standard output and returns 0; the action is attached
// without needsHTTP, so the command runs even where libcurl cannot be loaded.
int runVersion(const std::vector<std::string>&) {
  std::cout << "kest version " << config::kVersion << " (Go build)\n";
  return 0;
}

}  // namespace

void addVersionCommand(cli::Command& root) {
  auto command = std::make_unique<cli::Command>("version", "Показать версию утилиты");
  command->action = runVersion;
  root.Add(std::move(command));
}

}  // namespace kest::cmd
