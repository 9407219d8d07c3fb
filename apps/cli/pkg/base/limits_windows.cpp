// The open-file limit on Windows: sockets are bounded by memory there, not by a limit to raise.
#include "base/limits.h"

namespace kest {

void RaiseOpenFileLimit() {}

std::size_t OpenFileLimit() { return 0; }

}  // namespace kest
