// How many CPUs this process may use: the loop threads of the gateway are as many, not one per
// CPU of the machine, so that a process pinned to two CPUs (taskset, a container's cpuset) or
// held to two by a CPU quota (docker --cpus 2, systemd's CPUQuota) does not run fifteen loops
// that take turns on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kest {

// The CPUs of this process's affinity mask, capped by the CPU quota of its control groups where
// one is set (rounded up); at least 1.
int UsableCPUs();

// --- The pieces, apart from the system, for tests -----------------------------------------

// A quota in CPUs from cgroup v2's cpu.max ("max 100000": none; "200000 100000": 2).
std::optional<double> QuotaOfCpuMax(std::string_view cpuMax);
// A quota in CPUs from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1: none).
std::optional<double> QuotaOfCfs(std::string_view quotaUs, std::string_view periodUs);

// The smallest quota in force for a process whose /proc/self/cgroup reads `procSelfCgroup`, the
// control groups mounted at `root` (normally /sys/fs/cgroup): its own group's and every
// ancestor's, v2 or v1.
std::optional<double> CgroupQuota(std::string_view procSelfCgroup, const std::string& root);

// The number of loops for `affinity` CPUs under `quota`: the smaller, the quota rounded up, at
// least 1.
int LoopCount(int affinity, std::optional<double> quota);

}  // namespace kest
