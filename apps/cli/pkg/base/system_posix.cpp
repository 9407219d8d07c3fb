// The system calls of system.h on POSIX.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "base/system.h"

namespace kest {

void PrepareConsole() {}

void WriteAll(StdStream stream, std::string_view text) {
  const int fd = stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // A signal that arrives before any byte is written is no loss of the stream, so the same write
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take just part of the bytes; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

std::tm UtcTime(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  return utc;
}

}  // namespace kest
