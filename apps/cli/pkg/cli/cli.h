// A tree of commands with typed flags, generated help, usage errors and shell completion.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kest::cli {

// An action receives the positional arguments of its command, with every flag removed, and
// returns the process's exit code; only the command line's run turns it into an exit.
using Action = std::function<int(const std::vector<std::string>& args)>;

enum class FlagType { Text, Int, Switch };

struct Flag {
  std::string name;       // long form, without the dashes
  std::string shorthand;  // one letter, or empty
  FlagType type = FlagType::Text;
  std::string usage;
  std::string defaultValue;  // as text: "" / "0" / "false" count as no default in help
  std::string* text = nullptr;
  std::int64_t* integer = nullptr;
  bool* on = nullptr;
  // A repeatable text flag: each occurrence appends its value here instead of setting `text`.
  std::vector<std::string>* list = nullptr;
  // Rejects a value of a list flag with the reason shown in the "invalid argument" message.
  std::function<Status(std::string_view value)> check = {};
};

// Accepts any number of positional arguments.
inline constexpr int kAnyArgs = -1;

class Command {
 public:
  Command(std::string use, std::string shortHelp);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;  // first word is the name; the rest appears in usage lines
  std::vector<std::string> aliases;
  std::string shortHelp;
  std::string longHelp;
  int maxArgs = kAnyArgs;
  bool hidden = false;
  bool disableFlagParsing = false;     // every argument reaches the action untouched
  std::vector<std::string> validArgs;  // completion candidates for positional arguments
  Action action;

  // Attaches a subcommand; the order of attaching is the order of suggestions.
  Command& Add(std::unique_ptr<Command> child);
  std::unique_ptr<Command> Remove(const Command& child);

  // Each flag writes to a variable of the caller, which is set to the default right away.
  void TextFlag(std::string* target, std::string name, std::string shorthand,
                std::string defaultValue, std::string usage);
  void IntFlag(std::int64_t* target, std::string name, std::string shorthand,
               std::int64_t defaultValue, std::string usage);
  void SwitchFlag(bool* target, std::string name, std::string shorthand, std::string usage);
  // A text flag that may be given many times; shown in help like a text flag without a default.
  // `check`, when given, turns a value away as the parser turns away a malformed number.
  void TextListFlag(std::vector<std::string>* target, std::string name, std::string shorthand,
                    std::string usage, std::function<Status(std::string_view)> check = nullptr);

  std::string Name() const;
  std::string Path() const;  // names from the root, joined by blanks
  const Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  const std::vector<Flag>& Flags() const { return flags_; }
  const Flag* FindFlag(std::string_view name) const;
  const Flag* FindShorthand(std::string_view letter) const;
  Command* FindChild(std::string_view nameOrAlias) const;
  // Subcommands shown in help and suggestions: not hidden, and with an action or children.
  bool IsListed() const;
  bool HasListedCommands() const;
  void RemoveFlag(std::string_view name);
  // Defines --help/-h ("help for <name>") unless the command has it already; true if it did.
  bool EnsureHelpFlag();
  bool HelpRequested() const { return helpRequested_; }

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  bool helpRequested_ = false;
};

// --- Texts, each a pure function --------------------------------------------------------------

inline constexpr std::size_t kMinCommandColumn = 11;  // width of the name field in command lists
inline constexpr std::size_t kFlagUsageGap = 3;       // blanks after the longest flag head

std::string HelpText(const Command& command);
std::string UsageText(const Command& command);
std::string CommandsSection(const Command& command);
std::string FlagsSection(const Command& command);
std::string UseLine(const Command& command);
// What a usage error prints: the message, the command's usage block and an empty line, the
// message again. An action prints it for a setting that the parser could not see.
std::string UsageErrorText(const Command& command, std::string_view message);

// A text in double quotes with backslash escapes; a rune in single quotes.
std::string Quote(std::string_view text);
std::string QuoteRune(std::string_view letter);
// `text` in backquotes when that can be written so, else Quote(text).
std::string QuoteRaw(std::string_view text);

// --- Pieces of the parser -----------------------------------------------------------------

// Optional sign, then decimal digits, or digits after 0x/0o/0b (either case) or a leading 0;
// single underscores between digits; within 64 signed bits. The error is the description
// shown in "invalid argument" messages.
Result<std::int64_t> ParseInt(std::string_view text);
Result<bool> ParseBool(std::string_view text);

// Insertions, deletions and replacements, letters compared without regard to case.
int EditDistance(std::string_view a, std::string_view b);
// Listed subcommands of `parent`, in attach order, whose names are close to `typed`.
std::vector<std::string> Suggestions(const Command& parent, std::string_view typed);

// --- Completion ---------------------------------------------------------------------------

enum class Shell { Bash, Zsh, Fish, PowerShell };

// The script that completes `program` by calling `program __complete <words...> <current>`.
std::string CompletionScript(Shell shell, std::string_view program, bool descriptions);
// The candidates for the last word of `words` (the words after the program name): one per
// line, followed by a tab and its description when `descriptions` is on.
std::string Complete(Command& root, const std::vector<std::string>& words, bool descriptions);

// --- Running ------------------------------------------------------------------------------

// Attaches `help` and `completion` (and `__complete` when it is called) for the length of the
// call, picks the command, parses its flags and runs it. Help goes to `out`, errors to `err`.
// Returns the action's exit code, 0 after help, or 1 after a command-line error.
int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);

}  // namespace kest::cli
