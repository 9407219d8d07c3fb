// Waiting for SIGINT or SIGTERM, the two ways a user or a script stops a running command.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace kest {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts afterwards, so a
// signal sent at any moment waits in the queue for Wait instead of killing the process. They
// stay blocked for good: a second signal changes nothing.
class StopSignals {
 public:
  StopSignals() : waiter_(pthread_self()) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }

  // Returns once one of the two signals arrived (or Wake was called).
  void Wait() const {
    int received = 0;
    while (sigwait(&set_, &received) != 0) {
    }
  }

  // Ends the Wait of the thread that made this object, from any thread, as a stop signal would;
  // a Wake before the Wait stays pending until it.
  void Wake() const { pthread_kill(waiter_, SIGTERM); }

 private:
  sigset_t set_;
  pthread_t waiter_;
};

}  // namespace kest
