/*
 * Limits publish rates with token buckets. The gate finds or creates the bucket for a channel's
 * hash, then asks it for credit; each bucket refills from the elapsed time under its own mutex.
 */
#include "mesh/channel/rate_limiter.h"

#include <algorithm>

namespace vyx::mesh::channel {

namespace {
constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
}

PacketRateLimiter::PacketRateLimiter(std::uint32_t rate_pps, Clock::time_point now)
    : rate_pps_(rate_pps), credit_(std::uint64_t{rate_pps} * kNanosPerSec), last_(now) {}

bool PacketRateLimiter::try_acquire(Clock::time_point now, std::uint32_t packets) {
  // This return also keeps the refill below from dividing by zero.
  if (rate_pps_ == 0) return false;
  const std::uint64_t capacity = std::uint64_t{rate_pps_} * kNanosPerSec;
  const std::uint64_t cost = std::uint64_t{packets} * kNanosPerSec;
  std::lock_guard lock(mu_);
  // A time at or before last_ adds no credit, which keeps the unsigned elapsed value from wrapping
  // when callers arrive out of order.
  if (now > last_) {
    const auto elapsed = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
    // Refill: rate_pps packets per second is rate_pps packet-nanoseconds per nanosecond.
    // A long idle time fills the bucket; guard the product against overflow.
    const std::uint64_t room = capacity - credit_;
    // At 100 packets per second, an empty bucket gains 50 packets in half a second.
    credit_ = elapsed >= room / rate_pps_ + 1 ? capacity : std::min(capacity, credit_ + elapsed * rate_pps_);
    last_ = now;
  }
  if (credit_ < cost) return false;
  credit_ -= cost;
  return true;
}

bool PublishRateGate::admit(const ChannelConfig& config, Clock::time_point now, std::uint32_t packets) {
  if (!config.max_rate_pps) return true;
  const std::uint32_t rate = *config.max_rate_pps;
  const std::uint64_t key = config.name.hash();
  auto bucket = buckets_.read(key, [&](const std::shared_ptr<PacketRateLimiter>* b) {
    return b && (*b)->rate_pps() == rate ? *b : nullptr;
  });
  if (!bucket) {
    bucket = buckets_.write(key, [&](auto& map) {
      auto& slot = map[key];
      // Checked again because another thread may have installed a matching bucket since the read.
      if (!slot || slot->rate_pps() != rate) slot = std::make_shared<PacketRateLimiter>(rate, now);
      return slot;
    });
  }
  return bucket->try_acquire(now, packets);
}

}  // namespace vyx::mesh::channel
