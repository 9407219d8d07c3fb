// The open-file limit, which bounds how many connections the gateway can hold at once.
#pragma once

#include <cstddef>

namespace kest {

// Raises this process's soft limit on open files to its hard limit, the most it may take without
// privileges. Nothing on Windows, which has no such limit on sockets.
void RaiseOpenFileLimit();

// The soft limit on open files in force now; 0 when there is none.
std::size_t OpenFileLimit();

}  // namespace kest
