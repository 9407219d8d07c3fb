// The manual page in roff, written from the command tree and the sections given.
#include "manpage/manpage.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace kest::manpage {

namespace {

// Source lines are kept to this many characters for whoever reads the page's source; roff fills
// the text anyway.
constexpr std::size_t kLineChars = 80;

constexpr std::string_view kNameTitle = "ИМЯ";
constexpr std::string_view kSynopsisTitle = "СИНТАКСИС";
constexpr std::string_view kDescriptionTitle = "ОПИСАНИЕ";
constexpr std::string_view kCommandsTitle = "КОМАНДЫ";
constexpr std::string_view kAliasesLabel = "Псевдонимы: ";
constexpr std::string_view kDefaultLabel = " (по умолчанию ";

std::string bold(std::string_view roff) { return "\\fB" + std::string(roff) + "\\fR"; }
std::string italic(std::string_view roff) { return "\\fI" + std::string(roff) + "\\fR"; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A macro argument in double quotes: inside one, '"' can only be written as \(dq.
std::string quoted(std::string_view roff) {
  std::string out = "\"";
  for (char c : roff) out += c == '"' ? std::string("\\(dq") : std::string(1, c);
  return out + "\"";
}

std::string argument(std::string_view text) { return quoted(Escape(text)); }

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Escaped text with each span in backquotes set in bold; a lone backquote stays as it is.
std::string withMarkup(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t open = text.find('`');
    std::size_t close = open == std::string_view::npos ? open : text.find('`', open + 1);
    if (close == std::string_view::npos) {
      out += Escape(text);
      break;
    }
    out += Escape(text.substr(0, open)) + bold(Escape(text.substr(open + 1, close - open - 1)));
    text.remove_prefix(close + 1);
  }
  return out;
}

// Roff text lines of at most kLineChars each (a longer word stays whole). A line that would
// begin with a control character is guarded by \&, so text never reads as a request.
std::string fill(std::string_view roff) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < roff.size();) {
    std::size_t end = roff.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = roff.size();
    if (end > at) words.push_back(roff.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> lines;
  for (std::string_view word : words) {
    if (!lines.empty() && characters(lines.back()) + 1 + characters(word) <= kLineChars) {
      lines.back() += " " + std::string(word);
    } else {
      lines.emplace_back(word);
    }
  }
  std::string out;
  for (const std::string& line : lines) {
    if (line[0] == '.' || line[0] == '\'') out += "\\&";
    out += line + "\n";
  }
  return out;
}

// Paragraphs are separated by empty lines in the source texts.
std::vector<std::string_view> paragraphsOf(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find("\n\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(at, end - at);
    if (part.find_first_not_of(" \n") != std::string_view::npos) out.push_back(part);
    at = end + 2;
  }
  return out;
}

std::string plainParagraphs(std::string_view text) {
  std::string out;
  for (std::string_view part : paragraphsOf(text)) {
    out += (out.empty() ? "" : ".PP\n") + fill(Escape(part));
  }
  return out;
}

std::vector<cli::Command*> listedChildren(const cli::Command& command) {
  std::vector<cli::Command*> listed;
  for (const auto& child : command.Commands()) {
    if (child->IsListed()) listed.push_back(child.get());
  }
  std::sort(listed.begin(), listed.end(),
            [](const cli::Command* a, const cli::Command* b) { return a->Name() < b->Name(); });
  return listed;
}

// Depth first, each level in the order of help: by name.
void collect(const cli::Command& command, std::vector<cli::Command*>& out) {
  for (cli::Command* child : listedChildren(command)) {
    out.push_back(child);
    collect(*child, out);
  }
}

// The usage line of a command that runs, split into its path and the rest, as help prints it.
std::string synopsisLine(const cli::Command& command) {
  std::string path = command.Path();
  return bold(Escape(path)) + Escape(cli::UseLine(command).substr(path.size()));
}

std::string heading(const cli::Command& command) {
  return command.action ? cli::UseLine(command) : command.Path() + " [command]";
}

std::string flagHead(const cli::Flag& flag) {
  std::string head = bold(Escape("--" + flag.name));
  if (!flag.shorthand.empty()) head = bold(Escape("-" + flag.shorthand)) + ", " + head;
  if (flag.type == cli::FlagType::Text) head += " " + italic("string");
  if (flag.type == cli::FlagType::Int) head += " " + italic("int");
  return head;
}

// The same defaults that help shows: none for empty text, 0 and off.
std::string flagDefault(const cli::Flag& flag) {
  switch (flag.type) {
    case cli::FlagType::Text:
      return flag.defaultValue.empty()
                 ? ""
                 : std::string(kDefaultLabel) + cli::Quote(flag.defaultValue) + ")";
    case cli::FlagType::Int:
      return flag.defaultValue == "0" ? "" : std::string(kDefaultLabel) + flag.defaultValue + ")";
    case cli::FlagType::Switch:
      return flag.defaultValue == "true" ? std::string(kDefaultLabel) + "true)" : "";
  }
  return "";
}

std::string flagItems(const cli::Command& command) {
  std::vector<const cli::Flag*> flags;
  for (const cli::Flag& flag : command.Flags()) flags.push_back(&flag);
  std::sort(flags.begin(), flags.end(),
            [](const cli::Flag* a, const cli::Flag* b) { return a->name < b->name; });
  std::string out;
  for (const cli::Flag* flag : flags) {
    out += ".TP\n" + flagHead(*flag) + "\n" + fill(Escape(flag->usage + flagDefault(*flag)));
  }
  return out;
}

std::string commandEntry(const cli::Command& command) {
  std::string out = ".SS " + argument(heading(command)) + "\n";
  out += plainParagraphs(command.longHelp.empty() ? command.shortHelp : command.longHelp);
  if (!command.aliases.empty()) {
    std::string names = bold(Escape(command.Name()));
    for (const auto& alias : command.aliases) names += ", " + bold(Escape(alias));
    out += ".PP\n" + fill(Escape(kAliasesLabel) + names + ".");
  }
  return out + flagItems(command);
}

std::string section(const Section& s) {
  std::string out = ".SH " + argument(s.title) + "\n";
  bool first = true;
  for (const auto& paragraph : s.paragraphs) {
    out += (first ? "" : ".PP\n") + fill(withMarkup(paragraph));
    first = false;
  }
  for (const auto& item : s.items) {
    out += ".TP\n" + bold(Escape(item.term)) + "\n" + fill(withMarkup(item.text));
  }
  return out;
}

// Defines the help switch on every command for the life of the object, as a run of the command
// line does on the command it picks, and takes off again what it added.
class HelpSwitches {
 public:
  explicit HelpSwitches(const std::vector<cli::Command*>& commands) {
    for (cli::Command* command : commands) {
      if (command->EnsureHelpFlag()) added_.push_back(command);
    }
  }
  ~HelpSwitches() {
    for (cli::Command* command : added_) command->RemoveFlag("help");
  }
  HelpSwitches(const HelpSwitches&) = delete;
  HelpSwitches& operator=(const HelpSwitches&) = delete;

 private:
  std::vector<cli::Command*> added_;
};

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '`':
        out += "\\(ga";
        break;
      case '\'':
        out += "\\(aq";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Render(cli::Command& root, const Page& page) {
  std::vector<cli::Command*> commands;
  collect(root, commands);
  std::vector<cli::Command*> all = commands;
  all.insert(all.begin(), &root);
  HelpSwitches helpSwitches(all);

  std::string out =
      ".\\\" -*- coding: UTF-8 -*-\n"
      ".\\\" Written from the command tree at build time: change the commands, not this file.\n";
  // The date is left as it is: a linter reads it, and "\-" is no date.
  out += ".TH " + argument(upper(root.Name())) + " 1 " + quoted(page.date) + " " +
         argument(page.source) + " " + argument(page.manual) + "\n";

  out += ".SH " + argument(kNameTitle) + "\n" +
         fill(Escape(root.Name()) + " \\- " + Escape(root.shortHelp));

  out += ".SH " + argument(kSynopsisTitle) + "\n";
  std::vector<std::string> synopsis;
  if (root.action) synopsis.push_back(synopsisLine(root));
  if (root.HasListedCommands()) synopsis.push_back(bold(Escape(root.Path())) + " [command]");
  for (const cli::Command* command : commands) {
    if (command->action) synopsis.push_back(synopsisLine(*command));
  }
  for (std::size_t i = 0; i < synopsis.size(); ++i) {
    out += (i ? ".br\n" : "") + fill(synopsis[i]);
  }

  out += ".SH " + argument(kDescriptionTitle) + "\n" +
         plainParagraphs(root.longHelp.empty() ? root.shortHelp : root.longHelp) + flagItems(root);

  if (!commands.empty()) {
    out += ".SH " + argument(kCommandsTitle) + "\n";
    for (const cli::Command* command : commands) out += commandEntry(*command);
  }
  for (const Section& s : page.sections) out += section(s);
  return out;
}

}  // namespace kest::manpage
