// The root command, and Execute: the one place that runs the command line and exits.
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/system.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/startup_guard.h"
#include "detector/detector.h"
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

void addServerURLFlags(cli::Command& command, detector::Addresses& where) {
  // Every one is a list, shown in help like a text flag without a default.
  for (std::size_t k = 0; k < detector::kKindCount; ++k) {
    const detector::ServerKind& row = detector::ServerKinds()[k];
    command.TextListFlag(&where.urls[k], std::string(row.flag), "",
                         urlFlagUsage(row.shown, row.defaults.front()));
  }
}

namespace {

bool needsLibcurl(const std::function<std::vector<std::string>()>& urls) {
  if (!urls) return true;
  for (const std::string& url : urls()) {
    if (!httpclient::PrepareDirect(url)) return true;
  }
  return false;
}

}  // namespace

cli::Action needsHTTP(cli::Action action, std::function<std::vector<std::string>()> urls) {
  // libcurl is opened here rather than at start-up, so help, version and setup never wait for
  // it; and only for a request that needs it, so a scan of loopback servers never does.
  return
      [action = std::move(action), urls = std::move(urls)](const std::vector<std::string>& args) {
        if (needsLibcurl(urls)) {
          if (Status loaded = httpclient::Load(); !loaded) {
            std::cerr << loaded.error().message << "\n";
            return 1;
          }
        }
        return action(args);
      };
}

void Execute(int argc, char** argv) {
  PrepareConsole();
  startupGuard();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto root = NewRootCommand();
  const int code = cli::Execute(*root, args, std::cout, std::cerr);
  std::cout.flush();
  std::exit(code);
}

}  // namespace kest::cmd
