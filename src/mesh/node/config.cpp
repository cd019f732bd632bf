/*
 * Builds node configurations and turns raw settings into the durations the loops use. The
 * arithmetic saturates at kForever instead of wrapping, so a huge setting never becomes a short
 * period.
 */
#include "mesh/node/config.h"

#include <algorithm>
#include <limits>

namespace vyx::mesh::node {

MeshNodeConfig MeshNodeConfig::make(transport::SocketAddress bind_addr, Key32 psk) {
  MeshNodeConfig c;
  c.bind_addr = bind_addr;
  c.psk = psk;
  return c;
}

// Callable only on an rvalue: the configuration is moved through the chain, and the source is left
// moved-from.
MeshNodeConfig MeshNodeConfig::with_subnet_export(subnet::NamedSubnetExport e) && {
  subnet_exports.push_back(std::move(e));
  return std::move(*this);
}

MeshNodeConfig MeshNodeConfig::with_subnet_authority(subnet::SubnetAuthorityConfig a) && {
  subnet_authorities.push_back(std::move(a));
  return std::move(*this);
}

Duration from_millis(std::uint64_t ms) noexcept {
  // Milliseconds beyond what the duration holds (about 292 years) are as good as never.
  constexpr auto kLongest = static_cast<std::uint64_t>(kForever.count()) / 1'000'000;
  if (ms > kLongest) return kForever;
  return Duration(static_cast<Duration::rep>(ms * 1'000'000));
}

Duration saturating_mul(Duration a, std::uint64_t k) noexcept {
  // Also keeps k == 0 away from the division below; a negative duration counts as zero.
  if (a <= Duration::zero() || k == 0) return Duration::zero();
  const auto limit = static_cast<std::uint64_t>(kForever.count());
  const auto n = static_cast<std::uint64_t>(a.count());
  // Dividing the limit tests for overflow without performing the multiplication that would
  // overflow.
  if (n > limit / k) return kForever;
  return Duration(static_cast<Duration::rep>(n * k));
}

Duration loop_period(Duration configured) noexcept {
  if (configured <= Duration::zero()) return std::chrono::seconds(1);
  return configured;
}

Duration announcement_ttl(const MeshNodeConfig& config) noexcept {
  // Without periodic re-announcements the announce-on-change loop gives the default's 300 s.
  if (config.capability_reannounce_interval == kForever) return std::chrono::seconds(300);
  const Duration longer = std::max(config.capability_reannounce_interval, config.capability_announce_min_interval);
  // The defaults of 150 s and 10 s give 300 s; two intervals of 200 ms would give 400 ms and are
  // raised to 1 s. A minimum interval of kForever stays kForever.
  return std::max<Duration>(saturating_mul(longer, 2), std::chrono::seconds(1));
}

Duration sensing_beat(const MeshNodeConfig& config) noexcept {
  Duration beat = config.sensing_beat_interval;
  if (beat <= Duration::zero()) beat = std::chrono::milliseconds(50);
  // The cap comes after the fallback, so it binds the 50 ms as well: a beat of 0 with a maximum of
  // 20 ms gives 20 ms.
  if (config.sensing_max_interval > Duration::zero() && config.sensing_max_interval < beat) {
    beat = config.sensing_max_interval;
  }
  return beat;
}

}  // namespace vyx::mesh::node
