// The command-line parser over arbitrary argument vectors: no crash, no hang, and the exit code
// is 0 or 1. The tree has kest's shape (aliases, text, integer and switch flags, an argument
// rule) with actions that do nothing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace {

std::unique_ptr<kest::cli::Command> newTree(std::string& text, std::int64_t& number) {
  auto root = std::make_unique<kest::cli::Command>("kest", "root");
  root->longHelp = "long\nhelp";
  auto scan = std::make_unique<kest::cli::Command>("scan", "scan");
  scan->aliases = {"models"};
  scan->TextFlag(&text, "llama-url", "", "", "url");
  scan->action = [](const std::vector<std::string>&) { return 0; };
  auto serve = std::make_unique<kest::cli::Command>("serve", "serve");
  serve->aliases = {"proxy"};
  serve->IntFlag(&number, "port", "p", 8000, "port");
  serve->TextFlag(&text, "host", "", "127.0.0.1", "host");
  serve->action = [](const std::vector<std::string>&) { return 0; };
  auto setup = std::make_unique<kest::cli::Command>("setup [cursor|vscode|zed|env|all]", "setup");
  setup->maxArgs = 1;
  setup->validArgs = {"cursor", "vscode", "zed", "env", "all"};
  setup->IntFlag(&number, "port", "p", 8000, "port");
  setup->action = [](const std::vector<std::string>&) { return 0; };
  root->Add(std::move(scan));
  root->Add(std::move(serve));
  root->Add(std::move(setup));
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are the input split at NUL bytes.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (args.size() == 32) break;
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (size == 0) args.clear();
  std::string text;
  std::int64_t number = 0;
  auto root = newTree(text, number);
  std::ostringstream out, err;
  int code = kest::cli::Execute(*root, args, out, err);
  if (code != 0 && code != 1) std::abort();
  // A second run on the same tree must behave the same: Execute leaves the tree as it found it.
  std::ostringstream out2, err2;
  if (kest::cli::Execute(*root, args, out2, err2) != code) std::abort();
  return 0;
}
