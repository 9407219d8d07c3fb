// The system calls of system.h on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "base/system.h"

namespace kest {

namespace {

// A console shows UTF-8 only when told so, and the colour codes only with terminal processing on.
void prepareConsoleHandle(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return;  // not a console
  SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace

void PrepareConsole() {
  prepareConsoleHandle(STD_OUTPUT_HANDLE);
  prepareConsoleHandle(STD_ERROR_HANDLE);
  // The C runtime's text mode would turn every "\n" into "\r\n"; the output is the same bytes
  // as on Linux. A console moves to a new line on "\n" alone.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void WriteAll(StdStream stream, std::string_view text) {
  const int fd = stream == StdStream::Out ? 1 : 2;
  while (!text.empty()) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(text.size(), 1u << 30));
    int n = _write(fd, text.data(), chunk);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void NameThisThread(const char*) {}

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

std::tm UtcTime(std::time_t when) {
  std::tm utc{};
  gmtime_s(&utc, &when);
  return utc;
}

}  // namespace kest
