#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace vyx::test {

// Runs `f` in a child process whose address space may grow by at most `extra` bytes past what
// it maps at the fork, and tells whether `f` returned true there: false when it ran out
// (an allocation refused, or a crash) or returned false. The child does nothing but `f`, so
// `f` must not need the parent's other threads.
template <class F>
bool runs_within(std::size_t extra, F&& f) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::size_t mapped_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) mapped_kib = std::stoull(line.substr(7));
    }
    const rlim_t cap = mapped_kib * 1024 + extra;
    const rlimit limit{cap, cap};
    bool ok = mapped_kib != 0 && ::setrlimit(RLIMIT_AS, &limit) == 0;
    try {
      ok = ok && f();
    } catch (...) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vyx::test
