#pragma once

#include <cstdint>

namespace vyx::core {

// Nanoseconds on the monotonic clock (an arbitrary origin, never jumps): the clock for
// intervals that must not move with wall-clock changes.
std::uint64_t mono_ns() noexcept;

// The real-time clock since the Unix epoch: 0 for a reading before the epoch, saturating at
// 2^64 - 1 rather than wrapping.
std::uint64_t unix_secs() noexcept;
std::uint64_t unix_us() noexcept;
std::uint64_t unix_ns() noexcept;

// A real-time reading (seconds and nanoseconds, as the kernel gives it) converted to Unix
// nanoseconds with the rules above.
std::uint64_t unix_ns_from(std::int64_t secs, std::int64_t nanos) noexcept;

// The cached wall clock in Unix nanoseconds, for activity times read on every packet. Each
// thread keeps its last reading with the monotonic instant it was taken and reads the
// real-time clock again only on first use or once at least 1 ms of monotonic time has
// passed, so a value may be up to 1 ms stale.
std::uint64_t current_timestamp() noexcept;

}  // namespace vyx::core
