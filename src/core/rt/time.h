// Time inside tasks: sleeping, deadlines around operations, periodic ticks. Every duration is a
// std::chrono type; negative durations count as zero and durations too long for the steady
// clock are cut to the longest it can express.
#pragma once

#include "core/rt/error.h"
#include "core/rt/join_handle.h"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <ratio>

namespace vyx::rt {

namespace detail {

using Clock = std::chrono::steady_clock;

template <class Rep, class Period>
Clock::duration to_clock(std::chrono::duration<Rep, Period> d) {
  if (d <= d.zero()) return Clock::duration::zero();
  using Wide = std::chrono::duration<long double, std::nano>;
  if (Wide(d) >= Wide(Clock::duration::max())) return Clock::duration::max();
  // Rounded up: a wait never ends before the time asked for.
  return std::chrono::ceil<Clock::duration>(d);
}

// t + d (d not negative), held at the clock's last instant rather than wrapping.
inline Clock::time_point saturating_add(Clock::time_point t, Clock::duration d) noexcept {
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

awaitable<void> sleep_for(Clock::duration d);

// Runs `inner` on a strand of its own under a deadline of `d`. Returns once `inner` has
// finished: true when the deadline cancelled it first. Cancellation of the caller is passed on
// to `inner`, and the caller still waits for it to finish.
awaitable<bool> run_with_deadline(Clock::duration d, awaitable<void> inner);

template <class T>
struct Outcome {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
};

template <class T>
awaitable<void> capture(awaitable<T> op, Outcome<T>& out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
}

}  // namespace detail

// Suspends the calling task for `d`. Cancellation ends the wait with operation_aborted.
template <class Rep, class Period>
awaitable<void> sleep(std::chrono::duration<Rep, Period> d) {
  return detail::sleep_for(detail::to_clock(d));
}

awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// The steady clock's now + `d`, held at its last instant for a `d` too long to add (a deadline
// that never comes rather than one that wrapped into the past).
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) {
  return detail::saturating_add(detail::Clock::now(), detail::to_clock(d));
}

namespace detail {

// timeout's body for a limit in the clock's own unit, so that each result type has one frame
// whatever duration type its callers name.
template <class T>
awaitable<std::expected<T, TimedOut>> timeout_for(Clock::duration limit, awaitable<T> op) {
  Outcome<T> out;
  const bool expired = co_await run_with_deadline(limit, capture(std::move(op), out));
  if (out.value) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, TimedOut>{};
    } else {
      co_return std::move(*out.value);
    }
  }
  if (expired) co_return std::unexpected(TimedOut{});
  std::rethrow_exception(out.error);
}

}  // namespace detail

// Runs `op` with a time limit. When the limit passes first, `op` is cancelled (it sees
// operation_aborted at its current wait) and, once it has finished, TimedOut is returned; a
// value that `op` produced anyway wins. Exceptions of `op` are rethrown. Cancelling the caller
// cancels `op`.
template <class Rep, class Period, class T>
awaitable<std::expected<T, TimedOut>> timeout(std::chrono::duration<Rep, Period> limit, awaitable<T> op) {
  return detail::timeout_for(detail::to_clock(limit), std::move(op));
}

// What an Interval does after ticks were missed because the loop ran late.
enum class MissedTick : std::uint8_t {
  Skip,   // drop the missed ticks; the next one is the next multiple of the period on schedule
  Delay,  // tick once now, then one full period after this tick
  Burst,  // deliver every missed tick at once until back on schedule
};

// Ticks every `period`; the first tick completes at once. Owned by one loop: not for
// concurrent use. The timer binds to the executor of the task of the first `tick()`.
// A period of zero or less is raised to one millisecond, so a loop cannot spin on it.
class Interval {
 public:
  template <class Rep, class Period>
  explicit Interval(std::chrono::duration<Rep, Period> period, MissedTick missed = MissedTick::Skip)
      : Interval(detail::to_clock(period), missed, 0) {}
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  // Waits for the next tick and returns the time it was scheduled for.
  awaitable<std::chrono::steady_clock::time_point> tick();
  // The next tick comes one full period from now.
  void reset();
  std::chrono::steady_clock::duration period() const noexcept;

 private:
  struct Impl;
  Interval(detail::Clock::duration period, MissedTick missed, int);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyx::rt
