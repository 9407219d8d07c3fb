// A program started from a desktop on these systems gets a terminal or a log of its own, so there
// is nothing to guard against.
#include "cmd/startup_guard.h"

namespace kest::cmd {

void startupGuard() {}

}  // namespace kest::cmd
