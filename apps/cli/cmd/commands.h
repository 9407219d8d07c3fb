// The commands of kest, each declared on the tree by its own file.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli.h"

namespace kest::cmd {

void addScanCommand(cli::Command& root);
void addServeCommand(cli::Command& root);
void addConnectCommand(cli::Command& root);
void addSetupCommand(cli::Command& root);
void addVersionCommand(cli::Command& root);

// The usage line of a server URL flag: "URL сервера <server> (по умолчанию: <defaultURL>)".
std::string urlFlagUsage(std::string_view server, std::string_view defaultURL);

// The action of a command that sends HTTP requests: without libcurl it says so in one line on
// standard error and returns 1 before `action` starts.
cli::Action needsHTTP(cli::Action action);

}  // namespace kest::cmd
