// A manual page in roff (the man macros) written from a command tree, so that the page and
// `--help` come from the same declarations and cannot disagree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace kest::manpage {

// A tagged paragraph: the term in bold, the text indented below it.
struct Item {
  std::string term;
  std::string text;
};

// A section of prose that the tree does not hold. In `paragraphs` and item texts, a span in
// backquotes (`kest serve`) is set in bold.
struct Section {
  std::string title;
  std::vector<std::string> paragraphs;
  std::vector<Item> items;
};

struct Page {
  std::string date;               // YYYY-MM-DD
  std::string source;             // "kest 0.2.0"
  std::string manual;             // the title of the manual, shown in the page header
  std::vector<Section> sections;  // after the commands
};

// Escapes plain text for a roff text line: backslashes, and hyphens, which roff would otherwise
// set as typographic hyphens that cannot be copied into a shell.
std::string Escape(std::string_view text);

// The whole page of section 1: name, synopsis and description from the root, then every listed
// command below it, depth first in the order of help, with its aliases and its flags (the help
// switch included) and their defaults, then `page.sections`. Help switches that the commands do
// not have yet are defined for the length of the call.
std::string Render(cli::Command& root, const Page& page);

}  // namespace kest::manpage
