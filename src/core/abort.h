#pragma once

#include <string_view>

namespace vyx::core {

// Ending the process when a broken invariant leaves no sound way on. Every line goes to
// standard error in one write (so that it is not interleaved with other threads' output), with
// a newline added where it lacks one, and the process aborts.

// Writes `line` to standard error, newline-terminated, in one write.
void write_stderr_line(std::string_view line) noexcept;

// Writes `line` as it stands and aborts.
[[noreturn]] void abort_with_line(std::string_view line) noexcept;

// "FATAL: <what>": the process cannot go on (a library that cannot set itself up, a random
// source that fails, a runtime used against its rules).
[[noreturn]] void fatal(std::string_view what) noexcept;

// "BUG: <what>": a call no input can cause, only a programming error.
[[noreturn]] void bug(std::string_view what) noexcept;

}  // namespace vyx::core
