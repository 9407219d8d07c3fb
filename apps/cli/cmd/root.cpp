// The root command, and Execute: the one place that runs the command line and exits.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/startup_guard.h"
#include "httpclient/httpclient.h"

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

std::string urlFlagUsage(std::string_view server, std::string_view defaultURL) {
  return "URL сервера " + std::string(server) + " (по умолчанию: " + std::string(defaultURL) + ")";
}

cli::Action needsHTTP(cli::Action action) {
  // libcurl is opened here rather than at start-up, so help, version and setup never wait for it.
  return [action = std::move(action)](const std::vector<std::string>& args) {
    if (Status loaded = httpclient::Load(); !loaded) {
      std::cerr << loaded.error().message << "\n";
      return 1;
    }
    return action(args);
  };
}

void Execute(int argc, char** argv) {
  startupGuard();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto root = NewRootCommand();
  const int code = cli::Execute(*root, args, std::cout, std::cerr);
  std::cout.flush();
  std::exit(code);
}

}  // namespace kest::cmd
