#include "transport/traversal/stats.h"

namespace vyx::transport {

void TraversalStats::set_port_mapping_external(std::optional<SocketAddress> address) {
  external_.store(address ? std::make_shared<const SocketAddress>(*address) : nullptr);
}

std::optional<SocketAddress> TraversalStats::port_mapping_external() const {
  const auto p = external_.load();
  return p ? std::optional<SocketAddress>(*p) : std::nullopt;
}

TraversalStatsSnapshot TraversalStats::snapshot() const {
  TraversalStatsSnapshot s;
  s.punches_attempted = punches_attempted.load(std::memory_order_relaxed);
  s.punches_succeeded = punches_succeeded.load(std::memory_order_relaxed);
  s.punches_failed = s.punches_attempted > s.punches_succeeded ? s.punches_attempted - s.punches_succeeded : 0;
  s.relay_fallbacks = relay_fallbacks.load(std::memory_order_relaxed);
  s.port_mapping_renewals = port_mapping_renewals.load(std::memory_order_relaxed);
  s.upgrades_attempted = upgrades_attempted.load(std::memory_order_relaxed);
  s.upgrades_succeeded = upgrades_succeeded.load(std::memory_order_relaxed);
  s.upgrades_deferred_busy = upgrades_deferred_busy.load(std::memory_order_relaxed);
  s.punch_timeouts = punch_timeouts.load(std::memory_order_relaxed);
  s.punch_rejections = punch_rejections.load(std::memory_order_relaxed);
  s.rendezvous_no_relay = rendezvous_no_relay.load(std::memory_order_relaxed);
  s.port_mapping_active = port_mapping_active.load(std::memory_order_relaxed);
  s.port_mapping_external = port_mapping_external();
  return s;
}

}  // namespace vyx::transport
