#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/commands.h"

namespace kest::cmd {

namespace {

std::string llamaURL;
std::string ollamaURL;
std::string lmstudioURL;
std::string vllmURL;

void runScan(const std::vector<std::string>&) {
  std::cerr << "kest scan: команда ещё не готова\n";
  std::exit(1);
}

}  // namespace

void addScanCommand(cli::Command& root) {
  auto command = std::make_unique<cli::Command>(
      "scan", "Автообнаружение запущенных локальных моделей (llama.cpp, Ollama, vLLM, LM Studio)");
  command->aliases = {"models"};
  command->TextFlag(&llamaURL, "llama-url", "", "",
                    "URL сервера llama.cpp (по умолчанию: http://127.0.0.1:8080)");
  command->TextFlag(&ollamaURL, "ollama-url", "", "",
                    "URL сервера Ollama (по умолчанию: http://127.0.0.1:11434)");
  command->TextFlag(&lmstudioURL, "lmstudio-url", "", "",
                    "URL сервера LM Studio (по умолчанию: http://127.0.0.1:1234)");
  command->TextFlag(&vllmURL, "vllm-url", "", "",
                    "URL сервера vLLM (по умолчанию: http://127.0.0.1:8000)");
  command->action = runScan;
  root.Add(std::move(command));
}

}  // namespace kest::cmd
