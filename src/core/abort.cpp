#include "core/abort.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vyx::core {

namespace {

[[noreturn]] void abort_with(std::string_view prefix, std::string_view what) noexcept {
  std::string line;
  line.reserve(prefix.size() + what.size() + 1);
  line.append(prefix).append(what);
  abort_with_line(line);
}

}  // namespace

void write_stderr_line(std::string_view line) noexcept {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void abort_with_line(std::string_view line) noexcept {
  write_stderr_line(line);
  std::abort();
}

void fatal(std::string_view what) noexcept { abort_with("FATAL: ", what); }

void bug(std::string_view what) noexcept { abort_with("BUG: ", what); }

}  // namespace vyx::core
