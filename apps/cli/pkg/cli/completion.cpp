// Shell completion: the scripts, and the hidden command that they call back for candidates.
//
// Protocol: a script runs `<program> __complete <words before the cursor...> <current word>`
// (or `__completeNoDesc`) and reads one candidate per line, each optionally followed by a tab
// and a description. The candidates already match the current word.
#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/tree.h"

namespace kest::cli {

namespace {

// Turns the command tree into shell completion from two sides: it fills in a script template per
// shell, and it answers the calls those scripts make back. The `completion` command prints
// CompletionScript; the hidden command prints Complete, which finds the command reached, replays
// the remaining arguments to learn what the cursor stands on, picks one source of candidates and
// filters it by prefix. Both commands keep references to the root and the output stream, so these
// must outlive them.
struct Candidate {
  std::string word;
  std::string description;
};

// A name usable inside shell function names.
std::string identifier(std::string_view program) {
  // The cast matters: std::isalnum is undefined for a negative char. `my-tool` becomes `my_tool`.
  std::string id;
  for (char c : program) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would never end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// COMPREPLY holds bare words, so this script asks for candidates without descriptions whatever the
// caller chose; it has no COMMAND placeholder. The current word is passed even when empty, because
// Complete takes the last argument as the word being typed.
constexpr std::string_view kBashScript = R"(# bash completion for PROGRAM
#
# Load it into the current shell with
#   source <(PROGRAM completion bash)
# or save it as /etc/bash_completion.d/PROGRAM.

__ID_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local -a before=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local out line
    out=$(PROGRAM __completeNoDesc "${before[@]}" "$cur" 2>/dev/null) || return 0
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n $line && $line == "$cur"* ]] && COMPREPLY+=("$line")
    done <<< "$out"
    return 0
}

complete -F __ID_complete PROGRAM
)";

// _describe splits an entry at its first unescaped colon, so colons in the name are escaped first:
// `a:b` with description `text` becomes `a\:b:text`. The closing test tells an autoloaded file,
// which must complete at once, from a sourced one, which only registers the function.
constexpr std::string_view kZshScript = R"(#compdef PROGRAM
# zsh completion for PROGRAM
#
# Load it into the current shell with
#   source <(PROGRAM completion zsh)
# or save it as _PROGRAM in a directory of $fpath.

__ID_complete() {
    local -a lines candidates
    local line name
    lines=("${(@f)$(PROGRAM COMMAND "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null)}")
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        name=${name//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            candidates+=("$name:${line#*$'\t'}")
        else
            candidates+=("$name")
        fi
    done
    (( ${#candidates} )) && _describe -t PROGRAM-words 'PROGRAM' candidates
}

if [[ "${funcstack[1]}" == "_PROGRAM" ]]; then
    __ID_complete "$@"
else
    compdef __ID_complete PROGRAM
fi
)";

// Fish itself understands a tab between candidate and description, so the output passes through
// unchanged. The first token is the program name and is dropped. Erasing earlier completions keeps
// a second load from adding to them.
constexpr std::string_view kFishScript = R"(# fish completion for PROGRAM
#
# Load it into the current shell with
#   PROGRAM completion fish | source
# or save it as ~/.config/fish/completions/PROGRAM.fish.

function __ID_complete
    set -l before (commandline -opc)
    set -e before[1]
    set -l current (commandline -ct)
    PROGRAM COMMAND $before "$current" 2>/dev/null
end

complete -c PROGRAM -e
complete -c PROGRAM -f -a '(__ID_complete)'
)";

// A partly typed word is already among the command elements, but an empty one is not and must be
// appended; otherwise Complete would take the last finished word as the current one.
// CompletionResult rejects an empty tooltip, so the word stands in for a missing description.
constexpr std::string_view kPowerShellScript = R"(# powershell completion for PROGRAM
#
# Load it into the current shell with
#   PROGRAM completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName 'PROGRAM' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $words = @()
    foreach ($element in ($CommandAst.CommandElements | Select-Object -Skip 1)) {
        if ($element.Extent.StartOffset -ge $CursorPosition) { break }
        $words += $element.Extent.Text
    }
    if ($WordToComplete -eq '') {
        # Older versions drop empty arguments on their way to a native program.
        if ($PSVersionTable.PSVersion -lt [version]'7.3' -or $PSNativeCommandArgumentPassing -eq 'Legacy') {
            $words += '""'
        } else {
            $words += ''
        }
    }
    foreach ($line in (& PROGRAM COMMAND @words 2>$null)) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $description = if ($parts.Count -gt 1) { $parts[1] } else { $parts[0] }
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $description)
    }
}
)";

std::string shellName(Shell shell) {
  switch (shell) {
    case Shell::Bash:
      return "bash";
    case Shell::Zsh:
      return "zsh";
    case Shell::Fish:
      return "fish";
    case Shell::PowerShell:
      return "powershell";
  }
  return "";
}

// The pointers refer to the command's own flags, so its flag set must not change while they are in
// use.
std::vector<const Flag*> sortedFlags(const Command& command) {
  std::vector<const Flag*> flags;
  for (const Flag& flag : command.Flags()) flags.push_back(&flag);
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return flags;
}

// Null, an unknown flag, counts as taking no value.
bool takesValue(const Flag* flag) { return flag && flag->type != FlagType::Switch; }

// The listed subcommands of `command` by name, as help lists them.
std::vector<Candidate> commandCandidates(const Command& command) {
  std::vector<const Command*> children;
  for (const auto& child : command.Commands()) {
    if (child->IsListed()) children.push_back(child.get());
  }
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  std::vector<Candidate> candidates;
  for (const Command* child : children) candidates.push_back({child->Name(), child->shortHelp});
  return candidates;
}

// The help command that a run of the command line attaches to the root.
bool isHelpCommand(const Command& root, const Command& command) {
  // The parent is checked too, so a `help` deeper in the tree is completed like any other command.
  return command.Parent() == &root && command.Name() == "help";
}

}  // namespace

std::string CompletionScript(Shell shell, std::string_view program, bool descriptions) {
  std::string_view script = kBashScript;
  if (shell == Shell::Zsh) script = kZshScript;
  if (shell == Shell::Fish) script = kFishScript;
  if (shell == Shell::PowerShell) script = kPowerShellScript;
  std::string text(script);
  // PROGRAM is filled in last, so a program name that happens to contain one of the other
  // placeholders is left intact. For `my-tool`, `__ID_complete` becomes `__my_tool_complete`.
  text = replaceAll(text, "COMMAND", descriptions ? kCompleteCommand : kCompleteNoDescCommand);
  text = replaceAll(text, "__ID_", "__" + identifier(program) + "_");
  return replaceAll(text, "PROGRAM", program);
}

// The last word is the one being typed and the rest is context. The result is empty when there is
// nothing to offer.
std::string Complete(Command& root, const std::vector<std::string>& words, bool descriptions) {
  std::string current = words.empty() ? "" : words.back();
  std::vector<std::string> before(words.begin(), words.empty() ? words.end() : words.end() - 1);
  Found found = findCommand(root, before);
  if (found.unknownWord) return "";
  Command& command = *found.command;
  // The help switch exists while a command runs; define it for the candidates and take it off.
  struct HelpFlag {
    Command& command;
    bool added;
    ~HelpFlag() {
      // Runs on each way out below, early returns included. A flag that EnsureHelpFlag did not
      // report as added stays.
      if (added) command.RemoveFlag("help");
    }
  } helpFlag{command, command.EnsureHelpFlag()};

  // Collect the positional arguments given so far and tell whether the current word is the value
  // of a flag, which has no candidates.
  std::vector<std::string> positional;
  bool awaitingValue = false;
  bool flagsEnded = false;
  for (const std::string& arg : found.args) {
    // Tested first, since a pending value may look like anything: in `--name --` the `--` is the
    // value and does not end the flags.
    if (awaitingValue) {
      awaitingValue = false;
    } else if (flagsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
    } else if (arg == "--") {
      flagsEnded = true;
    } else if (arg[1] == '-') {
      // `--name=x` carries its value already; `--name` makes the next word its value if the flag
      // takes one.
      awaitingValue =
          arg.find('=') == std::string::npos && takesValue(command.FindFlag(arg.substr(2)));
    } else {
      awaitingValue = takesValue(command.FindShorthand(arg.substr(1)));
    }
  }
  if (awaitingValue) return "";

  std::vector<Candidate> candidates;
  if (!flagsEnded && !current.empty() && current[0] == '-') {
    for (const Flag* flag : sortedFlags(command)) {
      candidates.push_back({"--" + flag->name, flag->usage});
      // `-` offers both forms, `--` only the long ones; for `-h` the prefix filter below drops
      // `--help`.
      if (!flag->shorthand.empty() && current.rfind("--", 0) != 0) {
        candidates.push_back({"-" + flag->shorthand, flag->usage});
      }
    }
  } else if (isHelpCommand(root, command)) {
    // The words of `help` are a path of commands, so each completes as a command name does
    // after the path before it: `kest help <TAB>` offers what `kest <TAB>` offers.
    Found topic = findCommand(root, positional);
    // Leftover arguments mean the path went past the last known command, so nothing is offered.
    if (!topic.unknownWord && topic.args.empty()) candidates = commandCandidates(*topic.command);
  } else if (positional.empty() && command.HasListedCommands()) {
    candidates = commandCandidates(command);
  } else if (command.maxArgs == kAnyArgs ||
             positional.size() < static_cast<std::size_t>(command.maxArgs)) {
    // With maxArgs 1 and one positional argument given, 1 < 1 fails and nothing is offered.
    for (const auto& arg : command.validArgs) candidates.push_back({arg, ""});
  }

  std::string out;
  for (const Candidate& c : candidates) {
    // An empty current word is a prefix of everything, so all candidates pass.
    if (c.word.rfind(current, 0) != 0) continue;
    out += c.word;
    if (descriptions && !c.description.empty()) out += "\t" + c.description;
    out += "\n";
  }
  return out;
}

std::unique_ptr<Command> newCompletionCommand(const Command& root, std::ostream& out) {
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  for (Shell shell : {Shell::Bash, Shell::Zsh, Shell::Fish, Shell::PowerShell}) {
    std::string name = shellName(shell);
    auto command =
        std::make_unique<Command>(name, "Generate the autocompletion script for " + name);
    // The flag writes through a raw pointer, and the action's shared copy keeps the bool alive as
    // long as the action. Each shell gets its own.
    auto noDescriptions = std::make_shared<bool>(false);
    command->SwitchFlag(noDescriptions.get(), "no-descriptions", "",
                        "disable completion descriptions");
    // The root's name and the switch are read when the action runs, not when the command is built.
    command->action = [shell, noDescriptions, &root, &out](const std::vector<std::string>&) {
      out << CompletionScript(shell, root.Name(), !*noDescriptions);
      return 0;
    };
    completion->Add(std::move(command));
  }
  return completion;
}

std::unique_ptr<Command> newCompleteCommand(Command& root, std::ostream& out, bool descriptions) {
  auto complete = std::make_unique<Command>(
      kCompleteCommand, "Request shell completion choices for the specified command line");
  complete->aliases = {kCompleteNoDescCommand};
  complete->hidden = true;
  // The words belong to the line being completed, so a `--help` among them must reach Complete as
  // plain text.
  complete->disableFlagParsing = true;
  // `descriptions` is fixed at construction; the action does not see which of the two names was
  // used.
  complete->action = [&root, &out, descriptions](const std::vector<std::string>& words) {
    out << Complete(root, words, descriptions);
    return 0;
  };
  return complete;
}

}  // namespace kest::cli
