#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/rt/runtime.h"
#include "core/rt/spin.h"
#include "support/self_exec.h"

namespace vyx::rt {
namespace {

namespace fs = std::filesystem;

int threads_now() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Run in a child moved into a control group: exits with the processors it counts, or with 200
// and more when a runtime of default options does not start one worker per processor counted.
TEST(ProcessorsChild, CountsInItsGroup) {
  const auto args = test::self_exec_args();
  if (!args) GTEST_SKIP() << "runs only as a child of ProcessorQuota";
  { std::ofstream((*args)[0] + "/cgroup.procs") << getpid() << '\n'; }
  const int counted = usable_processors();
  const int before = threads_now();
  int one = 0, all = 0;
  {
    RuntimeOptions options;
    options.worker_threads = 1;
    auto r = Runtime::create(options);
    if (!r) _exit(201);
    one = threads_now() - before;
  }
  {
    auto r = Runtime::create(RuntimeOptions{});
    if (!r) _exit(201);
    all = threads_now() - before;
  }
  _exit(all - one + 1 == counted ? counted : 200);
}

// A control group of the cpu controller this test may make: cgroup v1's, else v2's where the
// cpu controller can be enabled for groups below the top. Empty when neither (not root, say).
struct QuotaFs {
  fs::path top;
  bool v2 = false;
};

std::optional<QuotaFs> quota_fs() {
  std::error_code ec;
  if (fs::exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", ec) && access("/sys/fs/cgroup/cpu", W_OK) == 0) {
    return QuotaFs{"/sys/fs/cgroup/cpu", false};
  }
  if (fs::exists("/sys/fs/cgroup/cgroup.subtree_control", ec) && access("/sys/fs/cgroup", W_OK) == 0) {
    std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+cpu\n";
    std::ifstream in("/sys/fs/cgroup/cgroup.subtree_control");
    std::string controllers((std::istreambuf_iterator<char>(in)), {});
    if (controllers.find("cpu") != std::string::npos) return QuotaFs{"/sys/fs/cgroup", true};
  }
  return std::nullopt;
}

// A quota of `micros` of every 100,000 µs (none when negative).
bool set_quota(const QuotaFs& q, const fs::path& dir, long micros) {
  if (q.v2) {
    std::ofstream out(dir / "cpu.max");
    out << (micros < 0 ? std::string("max") : std::to_string(micros)) << " 100000\n";
    return static_cast<bool>(out.flush());
  }
  { std::ofstream(dir / "cpu.cfs_period_us") << "100000\n"; }
  std::ofstream out(dir / "cpu.cfs_quota_us");
  out << micros << '\n';
  return static_cast<bool>(out.flush());
}

// A process held to a few processors' time (a container's CPU limit) counts that many, rounded
// up, whether the quota is its own group's or a parent's, the smallest of them where both have
// one, and starts that many workers by default.
TEST(ProcessorQuota, AGroupsQuotaOrItsParentsLowersTheProcessorsCounted) {
  const auto q = quota_fs();
  if (!q) GTEST_SKIP() << "no control group of the cpu controller can be made here";
  const int affinity = usable_processors();
  struct Case {
    const char* name;
    long parent, child;  // µs of every 100,000; -1 none
    int expected;
  };
  const Case cases[] = {
      {"own quota of 1.5 processors", -1, 150'000, std::min(affinity, 2)},
      {"parent's quota of 3", 300'000, -1, std::min(affinity, 3)},
      {"both: the smaller", 300'000, 150'000, std::min(affinity, 2)},
      {"one of 0.2 processors", -1, 20'000, 1},
      {"none", -1, -1, affinity},
  };
  const fs::path parent = q->top / ("vyx-quota-" + std::to_string(getpid()));
  const fs::path child = parent / "inner";
  for (const auto& c : cases) {
    std::error_code ec;
    ASSERT_TRUE(fs::create_directories(child, ec)) << c.name << ": " << ec.message();
    if (q->v2) std::ofstream(parent / "cgroup.subtree_control") << "+cpu\n";
    ASSERT_TRUE(set_quota(*q, parent, c.parent)) << c.name;
    ASSERT_TRUE(set_quota(*q, child, c.child)) << c.name;
    const pid_t pid = test::spawn_self("ProcessorsChild.CountsInItsGroup", {child.string()});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    fs::remove(child, ec);
    fs::remove(parent, ec);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.expected) << c.name;
  }
}

// The quota files read where the mounts the texts name are: cgroup v2's and v1's, a container's
// mount whose top is its own group, a group outside every mount's top, escaped mount points.
TEST(ProcessorQuota, ReadsEachHierarchysFilesWhereItsMountShowsTheGroup) {
  const fs::path base = fs::temp_directory_path() / ("vyx-cg-" + std::to_string(getpid()));
  const auto write = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((base / rel).parent_path());
    std::ofstream(base / rel) << text;
  };
  write("v2/cpu.max", "max 100000\n");
  write("v2/app/cpu.max", "250000 100000\n");
  write("v2/app/inner/cpu.max", "max 100000\n");
  write("v1 cpu/cpu.cfs_quota_us", "-1\n");
  write("v1 cpu/cpu.cfs_period_us", "100000\n");
  write("v1 cpu/svc/cpu.cfs_quota_us", "50000\n");
  write("v1 cpu/svc/cpu.cfs_period_us", "100000\n");
  const std::string b = base.string();
  const std::string v2_mount = "30 20 0:26 / " + b + "/v2 rw,nosuid - cgroup2 cgroup2 rw\n";
  const std::string v2_container = "30 20 0:26 /app " + b + "/v2/app rw - cgroup2 cgroup2 rw\n";
  const std::string v1_mount = "31 20 0:27 / " + b + "/v1\\040cpu rw - cgroup cgroup rw,cpu,cpuacct\n";
  struct Case {
    const char* name;
    std::string groups, mountinfo;
    int expected;
  };
  const Case cases[] = {
      {"v2, a parent's quota of 2.5", "0::/app/inner\n", v2_mount, 3},
      {"v2, the group's own", "0::/app\n", v2_mount, 3},
      {"v2, the top has none", "0::/\n", v2_mount, 0},
      {"v2, a container's mount of its group", "0::/app/inner\n", v2_container, 3},
      {"v2, a group outside the mount", "0::/other\n", v2_container, 0},
      {"v1 under an escaped mount point", "4:cpu,cpuacct:/svc\n0::/\n", v1_mount + v2_mount, 1},
      {"v1 and v2: the smaller", "4:cpu,cpuacct:/svc\n0::/app\n", v1_mount + v2_mount, 1},
      {"v1's group without the cpu controller", "4:memory:/svc\n", v1_mount, 0},
      {"nothing readable", "garbage\n", "also garbage", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_quota_processors(c.groups, c.mountinfo), c.expected) << c.name;
  fs::remove_all(base);
}

}  // namespace
}  // namespace vyx::rt
