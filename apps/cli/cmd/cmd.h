// The command tree of kest.
#pragma once

#include <memory>

#include "cli/cli.h"

namespace kest::cmd {

// The root command with every command of kest attached (not yet `help` and `completion`, which
// the command line's run adds). The manual page is written from the same tree.
std::unique_ptr<cli::Command> NewRootCommand();

// Runs the command line: picks one command, fills its flags and runs its action once, then ends
// the process with the action's exit code (0 after help, 1 after a command-line error). The only
// place where kest exits.
[[noreturn]] void Execute(int argc, char** argv);

}  // namespace kest::cmd
