#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/sharded_map.h"
#include "mesh/channel/channel_config.h"

namespace vyx::mesh::channel {

// A token bucket of packets: it holds at most `rate_pps` packets of credit (one second's
// worth, the largest burst) and refills continuously at `rate_pps` per second. It starts
// full. A rate of 0 admits nothing. Thread-safe.
class PacketRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  PacketRateLimiter(std::uint32_t rate_pps, Clock::time_point now);

  // Takes `packets` of credit if there is that much; otherwise takes nothing.
  bool try_acquire(Clock::time_point now, std::uint32_t packets = 1);

  std::uint32_t rate_pps() const noexcept { return rate_pps_; }

 private:
  const std::uint32_t rate_pps_;
  std::mutex mu_;
  // Credit in packet-nanoseconds (packets * 1e9), so refills never lose fractions.
  std::uint64_t credit_;
  Clock::time_point last_;
};

// Admission of publishes on channels that set max_rate_pps: one bucket per channel hash,
// created on first use and rebuilt when the channel's configured rate changes. Channels
// without a rate cap are always admitted.
class PublishRateGate {
 public:
  using Clock = PacketRateLimiter::Clock;

  bool admit(const ChannelConfig& config, Clock::time_point now, std::uint32_t packets = 1);
  bool admit(const ChannelConfig& config, std::uint32_t packets = 1) { return admit(config, Clock::now(), packets); }

 private:
  core::ShardedMap<std::uint64_t, std::shared_ptr<PacketRateLimiter>, std::hash<std::uint64_t>> buckets_;
};

// The text a refused publish reports.
inline constexpr std::string_view kPublishRateLimitedMessage = "channel: publish rate limit exceeded";

}  // namespace vyx::mesh::channel
