// The CPUs this process may use on Windows: its affinity mask (no control groups there).
#include <windows.h>

#include <bitset>
#include <thread>

#include "base/cpus.h"

namespace kest {

int UsableCPUs() {
  DWORD_PTR process = 0, system = 0;
  int affinity = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    affinity = static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  }
  if (affinity <= 0) affinity = static_cast<int>(std::thread::hardware_concurrency());
  return LoopCount(affinity, std::nullopt);
}

}  // namespace kest
