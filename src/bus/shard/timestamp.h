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

// The time-stamp counter's scale as a 32.32 factor of nanoseconds per tick, from readings of
// the monotonic clock (`mono`, nanoseconds) and of the counter (`ticks`) span_ns apart; 0 when
// either did not advance. Each end is the monotonic reading most tightly bracketed by two
// counter readings, so that a thread preempted between its reads does not skew the scale.
std::uint64_t calibrate_tsc_scale(std::uint64_t (*mono)(), std::uint64_t (*ticks)(), std::uint64_t span_ns);

// Insertion timestamps of one shard: nanoseconds since the shard was created, never the same
// value twice. The compare-and-swap on last keeps them strictly increasing even when two
// threads reach one generator or the clock has not moved.
//
// Beside last the generator keeps `stored`, the count of timestamps that went to events stored
// in the shard's ring, which is also the ring's tail: a push takes its timestamp and its slot
// in one 16-byte compare-and-swap of the pair (claim), so that the ring's order is the order of
// its timestamps without a lock around the two. Timestamps that stored nothing (a push that
// found the ring full) move last alone.
class TimestampGenerator {
 public:
  TimestampGenerator() noexcept : base_(ShardClock::raw()) {}

  std::uint64_t next() noexcept { return next(ShardClock::raw()); }

  // The same, from a clock reading (ShardClock::raw) the caller took a moment before: a push
  // reads the clock before it reaches its shard.
  std::uint64_t next(std::uint64_t now) noexcept {
    for (;;) {
      auto last = pair_.last.load(std::memory_order_acquire);
      const auto candidate = after(last, now);
      if (pair_.last.compare_exchange_weak(last, candidate, std::memory_order_acq_rel)) return candidate;
      __builtin_ia32_pause();
    }
  }

  // What a thread expects the pair to hold on its next claim: what its last claim on the same
  // generator left, which holds as long as no other thread claimed since.
  struct Guess {
    std::uint64_t last = 0;
    std::uint64_t count = 0;
  };

  // A timestamp and, when stored - `floor` is below `limit`, the slot count that goes with it
  // (stored before the claim; stored then grows by one). With no room the timestamp is still
  // taken and `slot` is empty. `floor` is the ring's head as the caller last read it: it only
  // grows, so an old reading errs towards "full".
  struct Claim {
    std::uint64_t ts = 0;
    bool stored = false;
    std::uint64_t slot = 0;
  };
  Claim claim(std::uint64_t now, std::uint64_t floor, std::uint64_t limit, Guess& guess) noexcept {
    // The pair is not read before the first compare-and-swap: a load would fetch the line
    // shared, and the compare-and-swap would then wait for the other processors a second time
    // to own it (a write prefetch does not stop that here: 8 threads claiming on 8 lines ran a
    // quarter slower for it). The first try takes the caller's guess; a wrong one fails,
    // fetching the line owned with the values found, and the next try follows at once, before
    // another processor takes it away. The clock is scaled before, so that only a few
    // instructions come between the tries.
    const auto elapsed = elapsed_ns(now);
    std::uint64_t last = guess.last;
    std::uint64_t count = guess.count;
    for (;;) {
      const auto candidate = after_elapsed(last, elapsed);
      const bool room = count - floor < limit;
      const auto next_count = room ? count + 1 : count;
      if (cas_pair(last, count, candidate, next_count)) {
        guess = {candidate, next_count};
        return {candidate, room, count};
      }
    }
  }

  // How many timestamps went to stored events: the ring's tail.
  std::uint64_t stored() const noexcept { return pair_.stored.load(std::memory_order_acquire); }
  const std::atomic<std::uint64_t>& stored_count() const noexcept { return pair_.stored; }

  // What a timestamp taken now would be at least (the clock's nanoseconds since the
  // generator's start): an event's age is this less its timestamp.
  std::uint64_t elapsed_ns(std::uint64_t now = ShardClock::raw()) const noexcept {
    return now > base_ ? ShardClock::to_ns(now - base_) : 0;
  }

  // For tests of exhaustion: the last timestamp handed out.
  void set_last_for_test(std::uint64_t v) noexcept { pair_.last.store(v); }

 private:
  // The timestamp after `last` for a clock reading; fatal when the space is used up.
  std::uint64_t after(std::uint64_t last, std::uint64_t now) const { return after_elapsed(last, elapsed_ns(now)); }
  // The same from the clock's nanoseconds since the start.
  std::uint64_t after_elapsed(std::uint64_t last, std::uint64_t elapsed) const {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (last == kMax) [[unlikely]] core::fatal("TimestampGenerator: timestamp space exhausted (u64::MAX)");
    const auto candidate = elapsed > last + 1 ? elapsed : last + 1;
    if (candidate == kMax) [[unlikely]] {
      core::fatal("TimestampGenerator: timestamp space exhausted (would return u64::MAX); last=" +
                  std::to_string(last) + ", now=" + std::to_string(elapsed));
    }
    return candidate;
  }

  // One locked compare-and-swap of (last, stored); on failure the two hold what was found.
  // The processor keeps the pair's 8-byte halves atomic for plain loads as well.
  bool cas_pair(std::uint64_t& last, std::uint64_t& count, std::uint64_t new_last, std::uint64_t new_count) noexcept {
    bool ok;
    asm volatile("lock cmpxchg16b %1"
                 : "=@ccz"(ok), "+m"(pair_), "+a"(last), "+d"(count)
                 : "b"(new_last), "c"(new_count)
                 : "memory");
    return ok;
  }

  // last and stored, written by every push, together (the compare-and-swap needs them 16-byte
  // aligned) on a line that holds nothing else: base, which a push reads before it asks for
  // the pair's line, and whatever the shard keeps after the generator are on the next one. A
  // push that read either from the pair's line would fetch it shared, wait, and then wait again
  // for the compare-and-swap to own it; the drain, which reads the shard's id for each event it
  // takes from a lane, would pull the line away from the producers as often.
  struct alignas(64) Pair {
    std::atomic<std::uint64_t> last{0};
    std::atomic<std::uint64_t> stored{0};
  };
  Pair pair_;
  std::uint64_t base_;
};

}  // namespace vyx::bus
