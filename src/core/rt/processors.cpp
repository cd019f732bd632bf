// How many processors' worth of time this process may use: its affinity mask, lowered by a CPU
// quota of the control groups it runs in (a container's "--cpus", a service's CPUQuota). A
// process limited to two processors' time on a 16-processor machine that ran 16 workers, each
// allowed to spin, used its quota up in spins and was then held off for the rest of each period.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/rt/spin.h"

namespace vyx::rt {

namespace {

// A small file of /proc or /sys read whole; empty when it cannot be read.
std::string read_small_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::optional<long long> number(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Mount points in /proc/self/mountinfo write a space, tab, newline and backslash as octal.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto d = s.substr(i + 1, 3);
      if (std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// A cgroup file system's mount: where it is and which of the hierarchy's groups it shows as its
// top (a container's is often its own group).
struct CgroupMount {
  std::string point;
  std::string root;
};

// The directory of the group at `path` (as /proc/self/cgroup names it) under `mount`, or none
// when the mount does not show that group (the group lies outside the mount's root).
std::optional<std::string> group_dir(const CgroupMount& mount, std::string_view path) {
  if (mount.root == "/") return mount.point + std::string(path == "/" ? "" : path);
  if (path == mount.root) return mount.point;
  if (path.starts_with(mount.root) && path.size() > mount.root.size() && path[mount.root.size()] == '/') {
    return mount.point + std::string(path.substr(mount.root.size()));
  }
  return std::nullopt;
}

// The smallest quota, in processors rounded up, of the group at `dir` and of each group above
// it up to the mount's top; 0 for none. `quota_of` reads one group's (0 for none).
template <typename QuotaOf>
int smallest_quota(std::string dir, const std::string& top, QuotaOf quota_of) {
  int best = 0;
  for (;;) {
    const int q = quota_of(dir);
    if (q > 0 && (best == 0 || q < best)) best = q;
    if (dir.size() <= top.size()) return best;
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash < top.size()) return best;
    dir.resize(std::max(slash, top.size()));
  }
}

int processors_of(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<int>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// cgroup v2: "max 100000" (none) or "<quota> <period>" in microseconds.
int v2_quota(const std::string& dir) {
  const std::string text = read_small_file(dir + "/cpu.max");
  const auto parts = split(text, ' ');
  if (parts.size() != 2 || parts[0] == "max") return 0;
  const auto quota = number(parts[0]);
  const auto period = number(parts[1]);
  return quota && period ? processors_of(*quota, *period) : 0;
}

// cgroup v1: the quota (-1: none) and period in microseconds, in two files.
int v1_quota(const std::string& dir) {
  const auto quota = number(read_small_file(dir + "/cpu.cfs_quota_us"));
  if (!quota || *quota <= 0) return 0;
  const auto period = number(read_small_file(dir + "/cpu.cfs_period_us"));
  return period ? processors_of(*quota, *period) : 0;
}

bool has_token(std::string_view list, std::string_view token) {
  for (const auto t : split(list, ',')) {
    if (t == token) return true;
  }
  return false;
}

}  // namespace

int cpu_quota_processors() noexcept {
  return cpu_quota_processors(read_small_file("/proc/self/cgroup"), read_small_file("/proc/self/mountinfo"));
}

int cpu_quota_processors(std::string_view groups, std::string_view mountinfo) noexcept {
  try {
    std::optional<CgroupMount> v2, v1;
    for (const auto line : split(mountinfo, '\n')) {
      const std::size_t dash = line.find(" - ");
      if (dash == std::string_view::npos) continue;
      const auto before = split(line.substr(0, dash), ' ');
      const auto after = split(line.substr(dash + 3), ' ');
      if (before.size() < 5 || after.size() < 3) continue;
      CgroupMount m{unescape(before[4]), unescape(before[3])};
      if (after[0] == "cgroup2" && !v2) {
        v2 = std::move(m);
      } else if (after[0] == "cgroup" && !v1 && has_token(after[2], "cpu")) {
        v1 = std::move(m);
      }
    }
    int best = 0;
    const auto take = [&best](int q) {
      if (q > 0 && (best == 0 || q < best)) best = q;
    };
    // Each line: "<id>:<controllers>:<path>"; v2's has id 0 and no controllers.
    for (const auto line : split(groups, '\n')) {
      const std::size_t a = line.find(':');
      const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
      if (b == std::string_view::npos) continue;
      const auto controllers = line.substr(a + 1, b - a - 1);
      const auto path = line.substr(b + 1);
      if (controllers.empty() && line.substr(0, a) == "0" && v2) {
        if (auto dir = group_dir(*v2, path)) take(smallest_quota(*dir, v2->point, v2_quota));
      } else if (v1 && has_token(controllers, "cpu")) {
        if (auto dir = group_dir(*v1, path)) take(smallest_quota(*dir, v1->point, v1_quota));
      }
    }
    return best;
  } catch (...) {
    return 0;
  }
}

int affinity_processors() noexcept {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  if (n <= 0) n = 1;
  return n;
}

int usable_processors() noexcept {
  const int n = affinity_processors();
  const int quota = cpu_quota_processors();
  return quota > 0 ? std::min(n, quota) : n;
}

}  // namespace vyx::rt
