// Stop signals on POSIX: SIGINT and SIGTERM blocked and taken with sigwait.
#include <pthread.h>
#include <signal.h>

#include "base/signals.h"

namespace kest {

struct StopSignals::Queue {
  sigset_t set;
  pthread_t waiter;
};

StopSignals::StopSignals() : queue_(std::make_unique<Queue>()) {
  queue_->waiter = pthread_self();
  sigemptyset(&queue_->set);
  sigaddset(&queue_->set, SIGINT);
  sigaddset(&queue_->set, SIGTERM);
  // Threads inherit the mask, so a signal can only be taken by the Wait.
  pthread_sigmask(SIG_BLOCK, &queue_->set, nullptr);
}

StopSignals::~StopSignals() = default;

void StopSignals::Wait() const {
  int received = 0;
  while (sigwait(&queue_->set, &received) != 0) {
  }
}

// Directed at the waiting thread: the signal stays pending there even if a thread started before
// the mask would otherwise take a process-wide one.
void StopSignals::Wake() const { pthread_kill(queue_->waiter, SIGTERM); }

}  // namespace kest
