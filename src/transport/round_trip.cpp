/*
 * Keeps the estimate as the smaller of two window minima, with a lock-free early return for
 * samples that cannot change it.
 */
#include "transport/round_trip.h"

#include <algorithm>

namespace vyx::transport {

void SessionRoundTrip::sample(std::chrono::nanoseconds rtt, MonoInstant now) noexcept {
  // Clamped to 1 because 0 means "no sample" in these fields.
  const std::int64_t r = std::max<std::int64_t>(rtt.count(), 1);
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Most samples change nothing: no less than the estimate, within the window being filled.
  const std::int64_t known = estimate_ns_.load(std::memory_order_relaxed);
  if (known != 0 && r >= known && at < window_end_ns_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  // The window end is read again under the lock, since another thread may have started a new
  // window meanwhile.
  if (current_ns_ == 0 || at >= window_end_ns_.load(std::memory_order_relaxed)) {
    previous_ns_ = current_ns_;
    current_ns_ = r;
    window_end_ns_.store(at + std::chrono::nanoseconds(kWindow).count(), std::memory_order_relaxed);
  } else {
    current_ns_ = std::min(current_ns_, r);
  }
  estimate_ns_.store(previous_ns_ == 0 ? current_ns_ : std::min(previous_ns_, current_ns_), std::memory_order_relaxed);
}

}  // namespace vyx::transport
