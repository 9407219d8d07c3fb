#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/startup_guard.h"

namespace kest::cmd {

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>(
      "kest", "KestrelHub CLI — интеграция локальных моделей и каскадного шлюза");
  root->longHelp =
      "KestrelHub CLI (kest) — сверхбыстрая утилита для разработчиков:\n"
      "автообнаружение локальных LLM (Ollama, llama.cpp, vLLM, LM Studio),\n"
      "локальный OpenAI-совместимый шлюз и каскадный роутинг.";
  // The order of attaching is the order of suggestions for a mistyped command.
  addScanCommand(*root);
  addServeCommand(*root);
  addConnectCommand(*root);
  addSetupCommand(*root);
  addVersionCommand(*root);
  return root;
}

void Execute(int argc, char** argv) {
  startupGuard();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto root = NewRootCommand();
  if (cli::Execute(*root, args, std::cout, std::cerr) != 0) {
    std::cout.flush();
    std::exit(1);
  }
}

}  // namespace kest::cmd
