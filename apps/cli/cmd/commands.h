// The commands of kest, each declared on the tree by its own file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "detector/detector.h"

namespace kest::cmd {

void addScanCommand(cli::Command& root);
void addServeCommand(cli::Command& root);
void addConnectCommand(cli::Command& root);
void addSetupCommand(cli::Command& root);
void addVersionCommand(cli::Command& root);

// The usage line of a server URL flag: "URL сервера <server> (по умолчанию: <defaultURL>)".
std::string urlFlagUsage(std::string_view server, std::string_view defaultURL);

// The local servers' addresses as scan and serve take them, one repeatable flag per kind of
// server (--llama-url, --ollama-url, --lmstudio-url, --vllm-url), written into `where`.
void addServerURLFlags(cli::Command& command, detector::Addresses& where);

// The action of a command that sends HTTP requests: without libcurl it says so in one line on
// standard error and returns 1 before `action` starts. With `urls` (asked when the action runs,
// once the flags are read: the URLs the action will send to), libcurl is needed only when one of
// them has no direct route; without, always.
cli::Action needsHTTP(cli::Action action, std::function<std::vector<std::string>()> urls = nullptr);

}  // namespace kest::cmd
