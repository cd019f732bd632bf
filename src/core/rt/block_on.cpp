#include "core/rt/block_on.h"

#include <cstdlib>

#include "core/abort.h"

namespace vyx::rt::detail {

void abort_if_in_runtime(std::string_view line) noexcept {
  if (!in_runtime_context()) return;
  if (!line.empty()) core::abort_with_line(line);
  std::abort();
}

}  // namespace vyx::rt::detail
