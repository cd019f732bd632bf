/*
 * Decays read counts by their half-life and keeps them per hash. The registry holds three
 * containers in step: the counters, the tick of each hash's last touch, and an ordered map from
 * tick to hash whose first entry is the next to be evicted.
 */
#include "storage/meshblob/heat.h"

#include <cmath>
#include <limits>

namespace vyx::meshblob {

void HeatCounter::decay_to(HeatClock::time_point now) {
  if (half_life.count() <= 0 || value == 0.0) {
    last_update = now;
    return;
  }
  // A `now` before the last update counts as no time elapsed, since a negative exponent would make
  // the value grow.
  const auto elapsed = now > last_update ? now - last_update : HeatClock::duration::zero();
  const double x = std::chrono::duration<double>(elapsed).count() / std::chrono::duration<double>(half_life).count();
  if (x > kHeatStaleHalfLives) {
    value = 0.0;
  } else {
    // With a half-life of 10 s and 20 s elapsed, x is 2 and a value of 8 becomes 2.
    value *= std::exp2(-x);
    if (value < kHeatFloor) value = 0.0;
  }
  last_update = now;
}

HeatCounter& BlobHeatRegistry::entry_mut(const blob::Hash32& hash, std::chrono::nanoseconds half_life,
                                         HeatClock::time_point now) {
  if (capacity_ != 0 && counters_.size() >= capacity_ && !counters_.contains(hash) && !by_touch_.empty()) {
    const auto oldest = by_touch_.begin();
    counters_.erase(oldest->second);
    touched_at_.erase(oldest->second);
    by_touch_.erase(oldest);
  }
  const std::uint64_t tick = next_touch_;
  if (next_touch_ != std::numeric_limits<std::uint64_t>::max()) ++next_touch_;
  auto [at, fresh] = touched_at_.try_emplace(hash, tick);
  if (!fresh) {
    by_touch_.erase(at->second);
    at->second = tick;
  }
  by_touch_[tick] = hash;
  // An existing counter keeps the half-life it was created with; the argument matters only for a
  // new one.
  return counters_.try_emplace(hash, now, half_life).first->second;
}

const HeatCounter* BlobHeatRegistry::find(const blob::Hash32& hash) const {
  auto it = counters_.find(hash);
  return it == counters_.end() ? nullptr : &it->second;
}

}  // namespace vyx::meshblob
