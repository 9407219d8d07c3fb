// The CPUs this process may use on Linux: its affinity mask and its control groups' quota.
#include <sched.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/cpus.h"

namespace kest {

int UsableCPUs() {
  int affinity = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) affinity = CPU_COUNT(&set);
  if (affinity <= 0) affinity = static_cast<int>(std::thread::hardware_concurrency());
  std::ifstream in("/proc/self/cgroup");
  std::ostringstream groups;
  groups << in.rdbuf();
  return LoopCount(affinity, CgroupQuota(groups.str(), "/sys/fs/cgroup"));
}

}  // namespace kest
