#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vyx::test {

// A child process that does real work (allocates, starts a runtime or threads) while this test
// program has threads of its own. A forked copy of a threaded process may only make
// async-signal-safe calls until it execs (a lock another thread held at the fork stays held in
// the copy for good), so the child is this program started afresh with posix_spawn, running one
// test that does the work. Descriptors not marked close-on-exec are inherited.

// Starts this program running only `test` ("Suite.Name"), which reads `args` with
// self_exec_args(). `close_in_child` are descriptors the child must not keep (the parent's ends
// of pipes). Its standard output goes to /dev/null. Returns the pid, or -1.
pid_t spawn_self(const std::string& test, const std::vector<std::string>& args, const std::vector<int>& close_in_child = {});

// In the running test: the arguments it was started with by spawn_self, or nothing when it was
// not (the test then skips: it only runs as such a child).
std::optional<std::vector<std::string>> self_exec_args();

}  // namespace vyx::test
