// Refuses to run when the program was started from the Windows desktop instead of a console.
#pragma once

namespace kest::cmd {

// Ends the process when the desktop shell started it; does nothing on other systems.
void startupGuard();

}  // namespace kest::cmd
