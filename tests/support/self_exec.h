#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vyx::test {

// A child process that does real work (allocates, starts a runtime or threads) while this test
// program has threads of its own. A forked copy of a threaded process may only make
// async-signal-safe calls until it execs (a lock another thread held at the fork, the
// allocator's say, stays held in the copy for good), so the child is this program started
// afresh with posix_spawn, everything it needs built beforehand, running one test that does the
// work. It gets this program's environment without GTEST_* (which could shard its one test
// away, repeat it, or have it write over this program's report), and the descriptors not marked
// close-on-exec.

// What the child gets besides that.
struct SelfSpawn {
  std::vector<std::string> env;           // NAME=value each, added
  std::vector<std::pair<int, int>> dups;  // {from, to}: `from` of this process is `to` in the child
  std::vector<int> close;                 // closed in the child (the parent's ends of pipes)
  bool quiet_stderr = false;              // standard error to /dev/null too (standard output always)
};

// Starts this program with `--gtest_filter=<filter>`. Returns the pid, or -1.
pid_t spawn_self_filtered(const std::string& filter, const SelfSpawn& setup);

// Starts this program running only `test` ("Suite.Name"), which reads `args` with
// self_exec_args(). Returns the pid, or -1.
pid_t spawn_self(const std::string& test, const std::vector<std::string>& args, const std::vector<int>& close_in_child = {});

// In the running test: the arguments spawn_self started it with, or nothing when it was not so
// started (the test then skips: it only runs as such a child).
std::optional<std::vector<std::string>> self_exec_args();

}  // namespace vyx::test
