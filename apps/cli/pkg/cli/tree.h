// Pieces of the command tree shared by the files of this module.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace kest::cli {

inline constexpr char kCompleteCommand[] = "__complete";
inline constexpr char kCompleteNoDescCommand[] = "__completeNoDesc";

struct Found {
  Command* command;               // the command reached
  std::vector<std::string> args;  // every argument but the names of commands
  std::optional<std::string>
      unknownWord;  // set when the root was given a word it has no command for
};

// Walks down from `root` by the first word of the arguments that is neither a flag nor, as far
// as can be told without knowing the flags, a flag's value.
Found findCommand(Command& root, std::vector<std::string> args);

// Sets the flags of `command` from `args`; returns the positional arguments.
Result<std::vector<std::string>> parseFlags(const Command& command,
                                            const std::vector<std::string>& args);

std::unique_ptr<Command> newCompletionCommand(const Command& root, std::ostream& out);
std::unique_ptr<Command> newCompleteCommand(Command& root, std::ostream& out, bool descriptions);

}  // namespace kest::cli
