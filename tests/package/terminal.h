// An interactive shell on a pseudo-terminal, typed at as a person would, for tests of completion
// that must go through the shell's own line editor and its TAB key.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kest::test {

class Terminal {
 public:
  // Starts `program` with `args` on a new terminal, in an environment of `env` entries alone.
  Terminal(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env);
  ~Terminal();  // kills the program if it still runs
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Type(std::string_view keys);
  // Waits until what the terminal showed since the last Mark() holds `text`; false after `limit`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Starts a new stretch of output for WaitFor and Since.
  void Mark();
  // What the terminal showed since the last Mark(), carriage returns removed.
  std::string Since() const;

 private:
  void pump(int timeoutMs);
  int pid_ = -1;
  int fd_ = -1;
  std::string shown_;
  std::size_t mark_ = 0;
  bool closed_ = false;
};

}  // namespace kest::test
