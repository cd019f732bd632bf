/*
 * Prints, then aborts without unwinding.
 */
#include "bus/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace vyx::bus {

void fatal_internal(std::string_view what) noexcept {
  // A string_view need not be null-terminated, hence the precision.
  std::fprintf(stderr, "FATAL: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vyx::bus
