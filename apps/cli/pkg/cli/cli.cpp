// The command tree: choosing a command, parsing its flags, and the one place that prints
// errors and picks the exit code.
#include "cli/cli.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/tree.h"
#include "text/text.h"

namespace kest::cli {

// --- Command ------------------------------------------------------------------------------

Command::Command(std::string use, std::string shortHelp)
    : use(std::move(use)), shortHelp(std::move(shortHelp)) {}

// This command owns the child through the vector. The returned reference leads to the heap object
// itself, so it stays valid when later additions move the pointers in the vector.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Matches by address, not by name, and hands ownership back to the caller, who destroys the
// command by dropping the result. Null when `child` is not a direct child.
std::unique_ptr<Command> Command::Remove(const Command& child) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [&](const auto& c) { return c.get() == &child; });
  if (it == children_.end()) return nullptr;
  std::unique_ptr<Command> removed = std::move(*it);
  children_.erase(it);
  removed->parent_ = nullptr;
  return removed;
}

void Command::TextFlag(std::string* target, std::string name, std::string shorthand,
                       std::string defaultValue, std::string usage) {
  *target = defaultValue;
  // The three trailing pointers are text, integer and on. Only the one that fits the type is set,
  // and setFlag picks which to write through by the type alone.
  flags_.push_back(Flag{std::move(name), std::move(shorthand), FlagType::Text, std::move(usage),
                        std::move(defaultValue), target, nullptr, nullptr});
}

void Command::IntFlag(std::int64_t* target, std::string name, std::string shorthand,
                      std::int64_t defaultValue, std::string usage) {
  *target = defaultValue;
  flags_.push_back(Flag{std::move(name), std::move(shorthand), FlagType::Int, std::move(usage),
                        std::to_string(defaultValue), nullptr, target, nullptr});
}

void Command::SwitchFlag(bool* target, std::string name, std::string shorthand, std::string usage) {
  *target = false;
  flags_.push_back(Flag{std::move(name), std::move(shorthand), FlagType::Switch, std::move(usage),
                        "false", nullptr, nullptr, target});
}

void Command::TextListFlag(std::vector<std::string>* target, std::string name,
                           std::string shorthand, std::string usage,
                           std::function<Status(std::string_view)> check) {
  target->clear();
  // The type is Text but `text` stays null, so code that stores a value has to look at `list`
  // first, as setFlag does.
  Flag flag{std::move(name), std::move(shorthand), FlagType::Text, std::move(usage), ""};
  flag.list = target;
  flag.check = std::move(check);
  flags_.push_back(std::move(flag));
}

void Command::RemoveFlag(std::string_view name) {
  std::erase_if(flags_, [&](const Flag& f) { return f.name == name; });
}

// Without a blank, find gives npos and substr keeps the whole text: "help [command]" gives "help",
// "help" gives itself.
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::Path() const { return parent_ ? parent_->Path() + " " + Name() : Name(); }

// The pointer leads into flags_, so adding or removing a flag can leave it dangling.
const Flag* Command::FindFlag(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Flag* Command::FindShorthand(std::string_view letter) const {
  for (const Flag& f : flags_) {
    // A flag without a letter has an empty shorthand; the first test keeps an empty `letter` from
    // matching it.
    if (!f.shorthand.empty() && f.shorthand == letter) return &f;
  }
  return nullptr;
}

// Children are tried in attach order, each by name and then by aliases, so an earlier child's
// alias wins over a later child's name.
Command* Command::FindChild(std::string_view nameOrAlias) const {
  for (const auto& child : children_) {
    if (child->Name() == nameOrAlias) return child.get();
    for (const auto& alias : child->aliases) {
      if (alias == nameOrAlias) return child.get();
    }
  }
  return nullptr;
}

// Calls itself down the tree through HasListedCommands: a group without an action is listed only
// while something below it is.
bool Command::IsListed() const { return !hidden && (action || HasListedCommands()); }

bool Command::HasListedCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsListed(); });
}

bool Command::EnsureHelpFlag() {
  if (FindFlag("help")) return false;
  // If another flag already uses "h", help gets its long form alone. SwitchFlag also resets
  // helpRequested_, so a request from an earlier run does not linger.
  SwitchFlag(&helpRequested_, "help", FindShorthand("h") ? "" : "h", "help for " + Name());
  return true;
}

// --- Choosing the command -----------------------------------------------------------------

namespace {

// Before a command is chosen its flags are unknown, so "--name" and "-x" written without "="
// are taken to consume the next argument, switches included.
bool mayTakeValue(std::string_view arg) {
  // The value is already inside the argument, as in "--port=80".
  if (arg.find('=') != std::string_view::npos) return false;
  if (arg.size() > 2 && arg.substr(0, 2) == "--") return true;
  // Counts characters, not bytes, so a letter outside ASCII still counts as one. "-p" may take a
  // value; the group "-vp" is taken not to.
  return arg.size() >= 2 && arg[0] == '-' && arg[1] != '-' && text::RuneCount(arg.substr(1)) == 1;
}

// Index of the first command word, or npos. With {"--dir", "x", "build"} the flag skips "x" and
// the result is 2. An empty argument counts as a word; a lone "-" is passed over.
std::size_t commandWordIndex(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return std::string::npos;
    if (arg.empty() || arg[0] != '-') return i;
    if (mayTakeValue(arg)) {
      // With at most one argument left, that one counts as the flag's value and no command word
      // remains: {"--dir", "build"} gives npos.
      if (args.size() - i - 1 <= 1) return std::string::npos;
      ++i;
    }
  }
  return std::string::npos;
}

// Length in bytes of the first character, so that a letter of several bytes is cut from the group
// whole.
std::size_t letterLength(std::string_view group) { return text::DecodeRune(group).size; }

std::string flagNames(const Flag& flag) {
  return flag.shorthand.empty() ? "--" + flag.name : "-" + flag.shorthand + ", --" + flag.name;
}

// Converts `value` by the flag's type and stores it in the caller's variable. A refused value
// leaves that variable as it was; for a list, the check runs before the append.
Status setFlag(const Flag& flag, std::string_view value) {
  auto invalid = [&](const Error& why) {
    return Error{"invalid argument " + Quote(value) + " for " + Quote(flagNames(flag)) +
                 " flag: " + why.message};
  };
  switch (flag.type) {
    case FlagType::Text:
      if (flag.list) {
        if (flag.check) {
          if (Status checked = flag.check(value); !checked) return invalid(checked.error());
        }
        flag.list->emplace_back(value);
      } else {
        *flag.text = std::string(value);
      }
      break;
    case FlagType::Int: {
      auto number = ParseInt(value);
      if (!number) return invalid(number.error());
      *flag.integer = *number;
      break;
    }
    case FlagType::Switch: {
      auto on = ParseBool(value);
      if (!on) return invalid(on.error());
      *flag.on = *on;
      break;
    }
  }
  return Ok{};
}

}  // namespace

// With a root that has "remote", which has "add", {"--dir", "x", "remote", "add", "y"} loses index
// 2 twice and ends at "add" with {"--dir", "x", "y"}.
Found findCommand(Command& root, std::vector<std::string> args) {
  Command* command = &root;
  while (!command->Commands().empty()) {
    std::size_t at = commandWordIndex(args);
    if (at == std::string::npos) break;
    Command* child = command->FindChild(args[at]);
    if (!child) {
      // Only the root reports an unknown word. Further down, the word may be a positional argument
      // of the command reached, so it stays in `args`.
      if (command->Parent() == nullptr) {
        std::string word = args[at];
        return Found{command, std::move(args), std::move(word)};
      }
      break;
    }
    // Only the command's name goes. Flags written before it stay and are later parsed against the
    // last command chosen, not against its parents.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(at));
    command = child;
  }
  return Found{command, std::move(args), std::nullopt};
}

// One pass from left to right, in which flags and positional arguments may mix. Targets are
// written along the way, so flags ahead of a faulty one keep their new values when an error is
// returned.
Result<std::vector<std::string>> parseFlags(const Command& command,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    // An empty argument and a lone "-" are positional.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return Error{"bad flag syntax: " + arg};
      }
      std::size_t eq = body.find('=');
      std::string name(body.substr(0, eq));
      const Flag* flag = command.FindFlag(name);
      if (!flag) return Error{"unknown flag: --" + name};
      std::string value;
      // "--name=" gives an empty value, which is not the same as a missing one.
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (flag->type == FlagType::Switch) {
        // A switch does not look at the next argument: "--quiet false" turns it on and leaves
        // "false" positional, while "--quiet=false" turns it off.
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, even with a leading dash, and ++i
        // keeps the loop from reading it again.
        value = args[++i];
      } else {
        return Error{"flag needs an argument: --" + name};
      }
      if (auto set = setFlag(*flag, value); !set) return set.error();
      continue;
    }
    // One-letter flags, possibly several behind one dash.
    std::string_view group = std::string_view(arg).substr(1);
    // If v is a switch and p takes a number, "-vp80" sets v to "true", goes on to p and gives it
    // "80". "-vp=80" and "-vp 80" do the same.
    for (std::size_t pos = 0; pos < group.size();) {
      std::size_t len = letterLength(group.substr(pos));
      std::string_view letter = group.substr(pos, len);
      pos += len;
      const Flag* flag = command.FindShorthand(letter);
      if (!flag) {
        return Error{"unknown shorthand flag: " + QuoteRune(letter) + " in -" + std::string(group)};
      }
      std::string value;
      // Only a bare switch lets the next letter be read as a flag. In the other cases the value
      // has used up the rest of the group or the next argument.
      bool groupEnds = true;
      if (pos < group.size() && group[pos] == '=') {
        value = group.substr(pos + 1);
      } else if (flag->type == FlagType::Switch) {
        value = "true";
        groupEnds = false;
      } else if (pos < group.size()) {
        value = group.substr(pos);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Error{"flag needs an argument: " + QuoteRune(letter) + " in -" + std::string(group)};
      }
      if (auto set = setFlag(*flag, value); !set) return set.error();
      if (groupEnds) break;
    }
  }
  return positional;
}

// --- Running ------------------------------------------------------------------------------

namespace {

// What is attached to the tree for one call of Execute and taken off again afterwards, so the
// caller's tree looks the same before and after.
class Session {
 public:
  // Has to run before findCommand, or the attached commands would not be found. A command of the
  // caller with the same name is kept in place of the built-in one. The completion commands count
  // only as the very first argument.
  Session(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
      : root_(root) {
    if (!root.FindChild("completion")) attach(newCompletionCommand(root, out));
    if (!root.FindChild("help")) attach(newHelpCommand(root, out, err));
    if (!args.empty() && (args[0] == kCompleteCommand || args[0] == kCompleteNoDescCommand) &&
        !root.FindChild(args[0])) {
      attach(newCompleteCommand(root, out, args[0] == kCompleteCommand));
    }
  }

  ~Session() {
    // Flags come off before commands: a recorded pointer may lead to an attached command, which
    // the next loop destroys.
    for (auto& [command, flag] : addedHelpFlags_) command->RemoveFlag(flag);
    for (auto it = attached_.rbegin(); it != attached_.rend(); ++it) root_.Remove(**it);
  }

  // A copy would take the same commands off twice, and the help action holds `this`.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void ensureHelpFlag(Command& command) {
    // Only flags added here are recorded, so a help flag that the caller defined survives the
    // destructor.
    if (command.EnsureHelpFlag()) addedHelpFlags_.emplace_back(&command, "help");
  }

 private:
  void attach(std::unique_ptr<Command> command) {
    attached_.push_back(&root_.Add(std::move(command)));
  }

  std::unique_ptr<Command> newHelpCommand(Command& root, std::ostream& out, std::ostream& err) {
    auto help = std::make_unique<Command>("help [command]", "Help about any command");
    help->longHelp = "Help provides help for any command in the application.\nSimply type " +
                     root.Name() + " help [path to command] for full details.";
    // The captured `this` and references stay good because the help command is removed with the
    // session, before Execute returns.
    help->action = [this, &root, &out, &err](const std::vector<std::string>& words) {
      Found found = findCommand(root, words);
      if (found.unknownWord) {
        std::string topics;
        for (const auto& word : words) {
          if (!topics.empty()) topics += ' ';
          topics += QuoteRaw(word);
        }
        err << "Unknown help topic [" << topics << "]\n" << UsageText(root);
        return 0;
      }
      // Execute adds the help flag only to the command it runs, here "help" itself, so the command
      // being described needs its own.
      ensureHelpFlag(*found.command);
      out << HelpText(*found.command);
      return 0;
    };
    return help;
  }

  Command& root_;
  // Not owners: the root holds these commands until the destructor removes them.
  std::vector<Command*> attached_;
  std::vector<std::pair<Command*, std::string>> addedHelpFlags_;
};

// With suggestions the message ends in a newline, so the one Execute adds leaves an empty line
// after the list.
std::string unknownCommandMessage(const Command& command, const std::string& word) {
  std::string message = "unknown command " + Quote(word) + " for " + Quote(command.Path());
  std::vector<std::string> names = Suggestions(command, word);
  if (!names.empty()) {
    message += "\n\nDid you mean this?\n";
    for (const auto& name : names) message += "\t" + name + "\n";
  }
  return message;
}

}  // namespace

std::string UsageErrorText(const Command& command, std::string_view message) {
  const std::string line = "Error: " + std::string(message) + "\n";
  return line + UsageText(command) + "\n" + line;
}

int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  // Lives until Execute returns, since `command` may be one of the commands it attached; every
  // return path then restores the tree.
  Session session(root, args, out, err);

  Found found = findCommand(root, args);
  Command& command = *found.command;
  if (found.unknownWord) {
    std::string message = unknownCommandMessage(command, *found.unknownWord);
    err << "Error: " << message << "\n"
        << "Run '" << command.Path() << " --help' for usage.\n"
        << "Error: " << message << "\n";
    return 1;
  }

  auto usageError = [&](const std::string& message) {
    err << UsageErrorText(command, message);
    return 1;
  };

  // Must come before parsing, or "--help" would be an unknown flag.
  session.ensureHelpFlag(command);
  std::vector<std::string> positional = found.args;
  // With parsing disabled, "--help" too is passed on to the action.
  if (!command.disableFlagParsing) {
    auto parsed = parseFlags(command, found.args);
    if (!parsed) return usageError(parsed.error().message);
    positional = std::move(*parsed);
    // Help wins over the argument count and the action, but a parse error anywhere in the
    // arguments has already returned.
    if (command.HelpRequested()) {
      out << HelpText(command);
      return 0;
    }
  }
  // A command that only groups others shows its help and succeeds; its flags were parsed first, so
  // a bad one is still an error.
  if (!command.action) {
    out << HelpText(command);
    return 0;
  }
  if (command.maxArgs != kAnyArgs &&
      positional.size() > static_cast<std::size_t>(command.maxArgs)) {
    return usageError("accepts at most " + std::to_string(command.maxArgs) + " arg(s), received " +
                      std::to_string(positional.size()));
  }
  return command.action(positional);
}

}  // namespace kest::cli
