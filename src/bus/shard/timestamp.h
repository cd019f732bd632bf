#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "core/abort.h"

namespace vyx::bus {

// The shards' monotonic clock: the processor's time-stamp counter scaled to nanoseconds where
// it is invariant (constant and non-stop), which is cheaper to read than the operating
// system's clock; the operating system's monotonic clock elsewhere. The scale is calibrated
// once per process against the monotonic clock.
class ShardClock {
 public:
  static std::uint64_t raw() noexcept;                   // a reading in clock units
  static std::uint64_t to_ns(std::uint64_t units) noexcept;  // a span of units in nanoseconds
  static bool uses_tsc() noexcept;
};

// Insertion timestamps of one shard: nanoseconds since the shard was created, never the same
// value twice. The compare-and-swap on last keeps them strictly increasing even when two
// threads reach one generator or the clock has not moved.
class TimestampGenerator {
 public:
  TimestampGenerator() noexcept : base_(ShardClock::raw()) {}

  std::uint64_t next() noexcept { return next(ShardClock::raw()); }

  // The same, from a clock reading (ShardClock::raw) the caller took a moment before: a push
  // reads the clock before it takes its shard's lock.
  std::uint64_t next(std::uint64_t now) noexcept {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (;;) {
      const std::uint64_t elapsed = now > base_ ? ShardClock::to_ns(now - base_) : 0;
      auto last = last_.load(std::memory_order_acquire);
      if (last == kMax) core::fatal("TimestampGenerator: timestamp space exhausted (u64::MAX)");
      const auto candidate = elapsed > last + 1 ? elapsed : last + 1;
      if (candidate == kMax) {
        core::fatal("TimestampGenerator: timestamp space exhausted (would return u64::MAX); last=" +
                       std::to_string(last) + ", now=" + std::to_string(elapsed));
      }
      if (last_.compare_exchange_weak(last, candidate, std::memory_order_acq_rel)) return candidate;
      __builtin_ia32_pause();
    }
  }

  // What a timestamp taken now would be at least (the clock's nanoseconds since the
  // generator's start): an event's age is this less its timestamp.
  std::uint64_t elapsed_ns(std::uint64_t now = ShardClock::raw()) const noexcept {
    return now > base_ ? ShardClock::to_ns(now - base_) : 0;
  }

  // For tests of exhaustion: the last timestamp handed out.
  void set_last_for_test(std::uint64_t v) noexcept { last_.store(v); }

 private:
  // last, written by every timestamp, comes first, so that it shares a line with what the
  // shard's push writes before it; base is only read.
  std::atomic<std::uint64_t> last_{0};
  std::uint64_t base_;
};

}  // namespace vyx::bus
