// The CPU count of cpus.h, its system-free part: reading the control groups' files.
#include "base/cpus.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace kest {

namespace {

// The numeric parse below must consume its whole input, so the newline that ends a file's text has
// to go first.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// The number must fill the whole text: "100000\n" gives 100000, while "max", "12x" and the empty
// text of an unreadable file give none.
std::optional<std::int64_t> integer(std::string_view text) {
  text = trimmed(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A quota or period of zero or less counts as no limit, which covers v1's -1 and keeps the
// division away from zero; 150000 over 100000 gives 1.5.
std::optional<double> ratio(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// A file's whole text; empty when it cannot be read.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A missing value means unlimited, not zero, so the other one wins.
std::optional<double> smaller(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// `path` and each of its ancestors up to the mount point, as directories under `mount`.
std::vector<std::string> groupAndAncestors(const std::string& mount, std::string_view path) {
  std::vector<std::string> dirs;
  std::string at(trimmed(path));
  while (!at.empty() && at.back() == '/') at.pop_back();
  // "/a/b" yields mount/a/b, mount/a and then the mount itself; a bare "/" was stripped to nothing
  // above and yields the mount alone.
  for (;;) {
    dirs.push_back(mount + at);
    const auto slash = at.rfind('/');
    if (slash == std::string::npos) break;
    at.resize(slash);
  }
  return dirs;
}

}  // namespace

std::optional<double> QuotaOfCpuMax(std::string_view cpuMax) {
  cpuMax = trimmed(cpuMax);
  const auto space = cpuMax.find(' ');
  if (space == std::string_view::npos || cpuMax.substr(0, space) == "max") return std::nullopt;
  return ratio(integer(cpuMax.substr(0, space)), integer(cpuMax.substr(space + 1)));
}

std::optional<double> QuotaOfCfs(std::string_view quotaUs, std::string_view periodUs) {
  return ratio(integer(quotaUs), integer(periodUs));
}

std::optional<double> CgroupQuota(std::string_view procSelfCgroup, const std::string& root) {
  std::optional<double> quota;
  std::istringstream lines{std::string(procSelfCgroup)};
  // Each line: "hierarchy-id:controllers:path"; v2's has id 0 and no controllers.
  for (std::string line; std::getline(lines, line);) {
    // Without any colon, first + 1 wraps to 0 and the second search fails too, so the line is
    // skipped. Colons after the second stay in the path.
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      for (const auto& dir : groupAndAncestors(root, path)) {
        // An ancestor's limit binds its descendants too, so the tightest one counts; a directory
        // without the file leaves the result as it was.
        quota = smaller(quota, QuotaOfCpuMax(readFile(dir + "/cpu.max")));
      }
      continue;
    }
    std::string_view list = controllers;
    bool cpu = false;
    // Names are compared whole, so "cpuset" or "cpuacct" does not pass for "cpu".
    while (!list.empty() && !cpu) {
      const auto comma = list.find(',');
      cpu = list.substr(0, comma) == "cpu";
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (!cpu) continue;
    // The hierarchy may be mounted under either name; a path that does not exist reads as empty
    // and adds no quota.
    for (const char* mount : {"/cpu,cpuacct", "/cpu"}) {
      for (const auto& dir : groupAndAncestors(root + mount, path)) {
        quota = smaller(quota, QuotaOfCfs(readFile(dir + "/cpu.cfs_quota_us"),
                                          readFile(dir + "/cpu.cfs_period_us")));
      }
    }
  }
  return quota;
}

int LoopCount(int affinity, std::optional<double> quota) {
  int count = std::max(1, affinity);
  // The small subtraction keeps rounding noise just above a whole number from adding a loop. With
  // 4 CPUs, a quota of 1.5 gives 2.
  if (quota) count = std::min(count, static_cast<int>(std::ceil(*quota - 1e-9)));
  // A quota so small that it rounds to 0 still gets one loop.
  return std::max(1, count);
}

}  // namespace kest
