#pragma once

#include <string_view>

namespace vyx::bus {

// Ends the process after writing "FATAL: <what>" to standard error: for internal invariants
// whose breach leaves no sound way on (a ring built with a bad capacity, timestamp space
// exhausted). Configuration validation keeps them from occurring.
[[noreturn]] void fatal_internal(std::string_view what) noexcept;

}  // namespace vyx::bus
