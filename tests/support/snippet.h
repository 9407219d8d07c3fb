// The file that `kest setup` prints under one of its headings, as a user would paste it.
#pragma once

#include <string>

namespace kest::test {

// The lines under "   В `file`:" with the printout's indentation of three blanks taken off: every
// line so indented and the empty lines among them, up to the first line that is neither. Empty
// when no such heading was printed.
inline std::string Snippet(const std::string& out, const std::string& file) {
  const std::string heading = "   В " + file + ":\n";
  std::size_t at = out.find(heading);
  if (at == std::string::npos) return "";
  at += heading.size();
  std::string snippet, blanks;
  for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = out.substr(at, end - at);
    if (line.empty()) {
      blanks += "\n";
    } else if (line.rfind("   ", 0) == 0) {
      snippet += blanks + line.substr(3) + "\n";
      blanks.clear();
    } else {
      break;
    }
  }
  return snippet;
}

}  // namespace kest::test
