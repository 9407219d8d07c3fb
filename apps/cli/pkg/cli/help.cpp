// Help and usage texts. Each section is built on its own; UsageText and HelpText join them.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace kest::cli {

namespace {

// Renders a command's help as plain text. The section builders return text without a final
// newline, and UsageText supplies the headings and blank lines between them and ends with one
// newline. HelpText puts the description on top, trimmed here so that exactly one blank line
// follows it. Lists are sorted through pointers, leaving the command's own order untouched.
std::string trimRight(std::string text) {
  while (!text.empty() && std::string_view(" \t\r\n\v\f").find(text.back()) != std::string::npos) {
    text.pop_back();
  }
  return text;
}

std::string padRight(std::string text, std::size_t width) {
  // Without the test, the unsigned subtraction would wrap for a text longer than the column.
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string flagHead(const Flag& flag) {
  // Six spaces match the width of `  -h, `, so long names line up with or without a one-letter
  // shorthand.
  std::string head =
      flag.shorthand.empty() ? "      --" + flag.name : "  -" + flag.shorthand + ", --" + flag.name;
  if (flag.type == FlagType::Text) head += " string";
  if (flag.type == FlagType::Int) head += " int";
  return head;
}

// Defaults that say nothing, an empty text, `0` or an unset switch, are left out.
std::string flagDefault(const Flag& flag) {
  switch (flag.type) {
    case FlagType::Text:
      return flag.defaultValue.empty() ? "" : " (default " + Quote(flag.defaultValue) + ")";
    case FlagType::Int:
      return flag.defaultValue == "0" ? "" : " (default " + flag.defaultValue + ")";
    case FlagType::Switch:
      return flag.defaultValue == "true" ? " (default true)" : "";
  }
  return "";
}

}  // namespace

std::string UseLine(const Command& command) {
  std::string rest;
  // The part from the first blank on is kept, blank included: `get <name>` at path `kest get`
  // gives `kest get <name> [flags]`.
  if (auto blank = command.use.find(' '); blank != std::string::npos) {
    rest = command.use.substr(blank);
  }
  return command.Path() + rest + " [flags]";
}

std::string CommandsSection(const Command& command) {
  std::size_t width = kMinCommandColumn;
  std::vector<const Command*> listed;
  for (const auto& child : command.Commands()) {
    // Measured before the filter, so unlisted children widen the column too.
    width = std::max(width, child->Name().size());
    if (child->IsListed()) listed.push_back(child.get());
  }
  std::sort(listed.begin(), listed.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  std::string text;
  for (const Command* child : listed) {
    // Each entry starts with the newline, so the list can directly follow its heading.
    text += "\n  " + padRight(child->Name(), width) + " " + child->shortHelp;
  }
  return text;
}

std::string FlagsSection(const Command& command) {
  std::vector<const Flag*> flags;
  for (const Flag& flag : command.Flags()) flags.push_back(&flag);
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::size_t column = 0;
  // The widest head sets the column for all: heads of 12 and 19 characters put both usage texts at
  // 19 plus the gap.
  for (const Flag* flag : flags) column = std::max(column, flagHead(*flag).size());
  column += kFlagUsageGap;
  std::string text;
  for (const Flag* flag : flags) {
    if (!text.empty()) text += '\n';
    text += padRight(flagHead(*flag), column) + flag->usage + flagDefault(*flag);
  }
  return text;
}

std::string UsageText(const Command& command) {
  const bool listsCommands = command.HasListedCommands();
  std::string text = "Usage:";
  // A command without an action cannot be run by itself, so only its `[command]` line is shown;
  // one with both gets both lines.
  if (command.action) text += "\n  " + UseLine(command);
  if (listsCommands) text += "\n  " + command.Path() + " [command]";
  if (!command.aliases.empty()) {
    text += "\n\nAliases:\n  " + command.Name();
    for (const auto& alias : command.aliases) text += ", " + alias;
  }
  if (listsCommands) text += "\n\nAvailable Commands:" + CommandsSection(command);
  if (!command.Flags().empty()) text += "\n\nFlags:\n" + FlagsSection(command);
  if (listsCommands) {
    text +=
        "\n\nUse \"" + command.Path() + " [command] --help\" for more information about a command.";
  }
  return text + "\n";
}

std::string HelpText(const Command& command) {
  std::string top = trimRight(command.longHelp.empty() ? command.shortHelp : command.longHelp);
  // Tested after trimming, so a description of mere whitespace also yields the usage alone.
  if (top.empty()) return UsageText(command);
  return top + "\n\n" + UsageText(command);
}

}  // namespace kest::cli
