// Waiting in tests for what must happen, never for time to pass: a limit only bounds how long a
// failing test hangs.
#pragma once

#include <chrono>
#include <functional>
#include <future>

namespace kest::test {

// How long a test waits for something that must happen before it calls it lost. Long, since only
// a failing test spends it, and a loaded machine or a sanitizer build must not fail a good one.
inline constexpr std::chrono::seconds kPatience{30};

// True once `future` is ready; false when it is not within `limit`.
template <class Future>
bool Ready(const Future& future, std::chrono::milliseconds limit = kPatience) {
  return future.wait_for(limit) == std::future_status::ready;
}

// Checks `condition` again and again until it holds, for states that no event tells of (a port
// that accepts, a value another thread sets); false when it does not within `limit`.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience);

}  // namespace kest::test
