/*
 * Polls on the caller's thread, sleeping briefly between checks.
 */
#include "support/wait.h"

#include <thread>

namespace kest::test {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Tested only after the condition fails, so a zero limit still checks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kest::test
