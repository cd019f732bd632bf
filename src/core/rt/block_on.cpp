#include "core/rt/block_on.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vyx::rt::detail {

void write_fatal_line(std::string_view line) noexcept {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  // One write, so that the line is not interleaved with other threads' output.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void abort_if_in_runtime(std::string_view line) noexcept {
  if (!in_runtime_context()) return;
  if (!line.empty()) write_fatal_line(line);
  std::abort();
}

}  // namespace vyx::rt::detail
