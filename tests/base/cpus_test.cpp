// The loop count from the CPUs a process may use: its affinity, capped by the quota of its
// control groups, read from a tree of files as the kernel lays them out.
#include "base/cpus.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace kest {
namespace {

namespace fs = std::filesystem;

TEST(Cpus, QuotaFilesRead) {
  EXPECT_EQ(QuotaOfCpuMax("max 100000\n"), std::nullopt);
  EXPECT_EQ(QuotaOfCpuMax("200000 100000\n"), 2.0);
  EXPECT_EQ(QuotaOfCpuMax("150000 100000"), 1.5);
  EXPECT_EQ(QuotaOfCpuMax(""), std::nullopt);
  EXPECT_EQ(QuotaOfCpuMax("garbage"), std::nullopt);
  EXPECT_EQ(QuotaOfCfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(QuotaOfCfs("50000\n", "100000\n"), 0.5);
  EXPECT_EQ(QuotaOfCfs("", ""), std::nullopt);
}

TEST(Cpus, LoopsAreTheSmallerOfAffinityAndQuotaRoundedUp) {
  struct Case {
    int affinity;
    std::optional<double> quota;
    int loops;
  } cases[] = {
      {15, std::nullopt, 15}, {2, std::nullopt, 2}, {15, 2.0, 2},         {15, 1.5, 2},
      {15, 0.1, 1},           {2, 8.0, 2},          {0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoopCount(c.affinity, c.quota), c.loops) << c.affinity << " CPUs";
  }
}

// A control-group tree in a folder of its own, gone afterwards.
class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/kest-cgroup-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~Tree() { fs::remove_all(root_); }
  void Write(const std::string& file, const std::string& text) const {
    fs::create_directories(fs::path(root_ + file).parent_path());
    std::ofstream(root_ + file) << text;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(Cpus, QuotaOfTheGroupOrOfAnyAncestorCounts) {
  {
    // v2, in a container: the group is the namespace's root.
    Tree tree;
    tree.Write("/cpu.max", "200000 100000\n");
    EXPECT_EQ(CgroupQuota("0::/\n", tree.root()), 2.0);
  }
  {
    // v2: the tighter of the service's own and its slice's.
    Tree tree;
    tree.Write("/cpu.max", "max 100000\n");
    tree.Write("/system.slice/cpu.max", "300000 100000\n");
    tree.Write("/system.slice/kest.service/cpu.max", "max 100000\n");
    EXPECT_EQ(CgroupQuota("0::/system.slice/kest.service\n", tree.root()), 3.0);
  }
  {
    // v1: the cpu controller, mounted with cpuacct.
    Tree tree;
    tree.Write("/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "150000\n");
    tree.Write("/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(CgroupQuota("12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n", tree.root()), 1.5);
  }
  {
    // No quota anywhere, or no files at all.
    Tree tree;
    tree.Write("/user.slice/cpu.max", "max 100000\n");
    EXPECT_EQ(CgroupQuota("0::/user.slice\n", tree.root()), std::nullopt);
    EXPECT_EQ(CgroupQuota("", tree.root()), std::nullopt);
  }
}

TEST(Cpus, ThisProcessMayUseAtLeastOneAndNoMoreThanTheMachineHas) {
  const int cpus = UsableCPUs();
  EXPECT_GE(cpus, 1);
  EXPECT_LE(cpus, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace kest
