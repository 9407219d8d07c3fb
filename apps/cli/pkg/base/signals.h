// Waiting for a stop: SIGINT or SIGTERM, the two ways a user or a script stops a running command.
// On a Windows console, Ctrl+C and Ctrl+Break arrive as the interrupt, and closing the console,
// logging off and shutting down as termination.
#pragma once

#include <memory>

namespace kest {

// From its making on, a stop sent at any moment waits in a queue for Wait instead of killing the
// process, in the calling thread and every thread it starts afterwards. This holds for good: a
// second stop changes nothing.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Returns once a stop arrived (or Wake was called).
  void Wait() const;

  // Ends the Wait of the thread that made this object, from any thread, as a stop signal would;
  // a Wake before the Wait stays pending until it.
  void Wake() const;

 private:
  struct Queue;
  std::unique_ptr<Queue> queue_;
};

}  // namespace kest
