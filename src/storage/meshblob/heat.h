#pragma once

// Heat: an exponentially decaying read count. Each read adds 1 and the value halves every
// half-life. The same counter serves the per-origin heat of data gravity and the blob heat
// registry a mesh blob store may keep for the chunks it reads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "storage/blob/error.h"

namespace vyx::meshblob {

using HeatClock = std::chrono::steady_clock;

// Values below this decay to exactly 0.
inline constexpr double kHeatFloor = 2.220446049250313e-16;  // 2^-52
// Counters more than this many half-lives stale are zeroed without computing the power.
inline constexpr double kHeatStaleHalfLives = 64.0;

struct HeatCounter {
  std::optional<double> last_emitted;  // what was last reported to a heat sink
  HeatClock::time_point last_update;
  std::chrono::nanoseconds half_life{0};
  double value = 0.0;

  HeatCounter(HeatClock::time_point now, std::chrono::nanoseconds half_life) : last_update(now), half_life(half_life) {}

  // Brings the value to `now`: value * 2^-(elapsed / half_life), 0 below 2^-52 or after more
  // than 64 half-lives. A zero half-life or value only moves the clock.
  void decay_to(HeatClock::time_point now);
  // One read: decays to `now`, then adds 1.
  void note(HeatClock::time_point now) {
    decay_to(now);
    value += 1.0;
  }
};

// Heat counters keyed by blob or chunk hash, at most `capacity` of them (0: unbounded); a new
// hash beyond the capacity evicts the least recently touched one. Not synchronised: its owner
// keeps it behind one mutex held for a batch of updates.
class BlobHeatRegistry {
 public:
  explicit BlobHeatRegistry(std::size_t capacity) : capacity_(capacity) {}

  // The hash's counter, created (value 0, nothing emitted) when absent; every call makes the
  // hash the most recently touched.
  HeatCounter& entry_mut(const blob::Hash32& hash, std::chrono::nanoseconds half_life, HeatClock::time_point now);

  std::size_t size() const noexcept { return counters_.size(); }
  const HeatCounter* find(const blob::Hash32& hash) const;

 private:
  std::size_t capacity_;
  std::unordered_map<blob::Hash32, HeatCounter, blob::Hash32Hash> counters_;
  std::unordered_map<blob::Hash32, std::uint64_t, blob::Hash32Hash> touched_at_;
  std::map<std::uint64_t, blob::Hash32> by_touch_;
  std::uint64_t next_touch_ = 0;
};

}  // namespace vyx::meshblob
