// The command tree of kest.
#pragma once

namespace kest::cmd {

// Runs the command line: picks one command, fills its flags and runs its action once. Returns
// after the action or after help; on a command-line error prints it and exits with code 1.
void Execute(int argc, char** argv);

}  // namespace kest::cmd
