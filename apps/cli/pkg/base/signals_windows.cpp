// Stop signals on Windows: the console's control events, handled on a thread the system starts,
// put into a queue that Wait reads.
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "base/signals.h"

namespace kest {

namespace {

// Process-wide, as the control handler is: it gets no context of its own.
std::mutex mu;
std::condition_variable arrived;
int pending = 0;

void post() {
  {
    std::lock_guard lock(mu);
    ++pending;
  }
  arrived.notify_all();
}

BOOL WINAPI onControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      post();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends as soon as this handler returns; holding it gives the graceful
      // shutdown the few seconds Windows allows before it ends the process anyway.
      post();
      Sleep(INFINITE);
      return TRUE;
  }
  return FALSE;
}

}  // namespace

struct StopSignals::Queue {};

StopSignals::StopSignals() : queue_(std::make_unique<Queue>()) {
  SetConsoleCtrlHandler(onControl, TRUE);
}

StopSignals::~StopSignals() = default;

void StopSignals::Wait() const {
  std::unique_lock lock(mu);
  arrived.wait(lock, [] { return pending > 0; });
  --pending;
}

void StopSignals::Wake() const { post(); }

}  // namespace kest
