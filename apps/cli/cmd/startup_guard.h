// Refuses to run when the program was started from the Windows desktop instead of a console.
#pragma once

namespace kest::cmd {

#ifdef _WIN32
void startupGuard();
#else
inline void startupGuard() {}
#endif

}  // namespace kest::cmd
