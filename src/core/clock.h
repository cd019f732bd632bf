#pragma once

#include <atomic>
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

// An activity stamp: the cached wall-clock reading of current_timestamp for display, and the
// monotonic reading it was checked against, from which idle times are measured so that a step
// of the wall clock neither ages a live peer or stream nor keeps a dead one young.
struct ActivityStamp {
  std::uint64_t wall_ns = 0;
  std::uint64_t mono_ns = 0;
};
ActivityStamp current_activity_stamp() noexcept;

// While one lives on a thread, the activity that thread stamps (ActivityTime::touch) takes the
// reading made when it began instead of reading the clock each time: a receive thread's batch,
// whose packets arrived together and are taken in within a few milliseconds, which idle times
// measured in seconds do not see. An activity made or touched after that reading keeps its own
// (a stream the batch opened stays the most recent). Nested scopes keep the outer reading.
class ActivityBatch {
 public:
  ActivityBatch() noexcept;
  ~ActivityBatch();
  ActivityBatch(const ActivityBatch&) = delete;
  ActivityBatch& operator=(const ActivityBatch&) = delete;

 private:
  bool outer_;
};

// The monotonic instant of a wall-clock activity time `wall_ns` given by a caller, placed as far
// before (or after) the monotonic reading `now` as it lies before (after) the wall reading: the
// instant a stamp set by value stands for, 0 when it would fall before the monotonic origin.
std::uint64_t mono_of_wall(std::uint64_t wall_ns, ActivityStamp now) noexcept;

// The last activity of a session or a stream, read and written from any thread: the wall-clock
// time to show, and the monotonic one idle times are measured from. Starts at its creation.
class ActivityTime {
 public:
  ActivityTime() noexcept { store(current_activity_stamp()); }
  // Now.
  void touch() noexcept;
  // The wall-clock time `ns`, as long before now as it lies before the wall clock's reading.
  void set_wall_ns(std::uint64_t ns) noexcept;
  std::uint64_t wall_ns() const noexcept { return wall_.load(std::memory_order_relaxed); }
  std::uint64_t mono_ns() const noexcept { return mono_.load(std::memory_order_relaxed); }
  // Monotonic nanoseconds since the activity (0 for one stamped ahead of now).
  std::uint64_t idle_ns() const noexcept;

 private:
  void store(ActivityStamp now) noexcept {
    wall_.store(now.wall_ns, std::memory_order_relaxed);
    mono_.store(now.mono_ns, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> wall_{0};
  std::atomic<std::uint64_t> mono_{0};
};

}  // namespace vyx::core
