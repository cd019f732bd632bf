#pragma once

#include <cstdio>
#include <cstdlib>

namespace vyx::mesh::identity {

// A broken invariant that no input can cause: the operation cannot go on, so the process
// stops with a line that starts "BUG: " (or names the violated limit).
[[noreturn]] inline void bug(const char* what) noexcept {
  std::fprintf(stderr, "BUG: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vyx::mesh::identity
