#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "transport/address.h"

namespace vyx::transport {

// A plain copy of the traversal counters. punches_failed is derived (attempted - succeeded,
// never below 0), so it may fall while a punch is in flight; the cause counters also count
// failures before mediation and do not add up to it.
struct TraversalStatsSnapshot {
  std::uint64_t punches_attempted = 0;
  std::uint64_t punches_succeeded = 0;
  std::uint64_t punches_failed = 0;
  std::uint64_t relay_fallbacks = 0;
  std::uint64_t port_mapping_renewals = 0;
  std::uint64_t upgrades_attempted = 0;
  std::uint64_t upgrades_succeeded = 0;
  std::uint64_t upgrades_deferred_busy = 0;
  std::uint64_t punch_timeouts = 0;
  std::uint64_t punch_rejections = 0;
  std::uint64_t rendezvous_no_relay = 0;
  bool port_mapping_active = false;
  std::optional<SocketAddress> port_mapping_external;
  friend bool operator==(const TraversalStatsSnapshot&, const TraversalStatsSnapshot&) = default;
};

// One node's NAT traversal counters, shared by the traversal procedures. Counters only grow,
// except port_mapping_renewals, which restarts at 0 with each newly installed mapping.
struct TraversalStats {
  std::atomic<std::uint64_t> punches_attempted{0};
  std::atomic<std::uint64_t> punches_succeeded{0};
  std::atomic<std::uint64_t> relay_fallbacks{0};
  std::atomic<std::uint64_t> port_mapping_renewals{0};
  std::atomic<std::uint64_t> upgrades_attempted{0};
  std::atomic<std::uint64_t> upgrades_succeeded{0};
  std::atomic<std::uint64_t> upgrades_deferred_busy{0};
  std::atomic<std::uint64_t> punch_timeouts{0};
  std::atomic<std::uint64_t> punch_rejections{0};
  std::atomic<std::uint64_t> rendezvous_no_relay{0};
  std::atomic<bool> port_mapping_active{false};

  // The externally mapped address while a port mapping is installed.
  void set_port_mapping_external(std::optional<SocketAddress> address);
  std::optional<SocketAddress> port_mapping_external() const;

  // Reads each counter once; not atomic as a whole.
  TraversalStatsSnapshot snapshot() const;

 private:
  std::atomic<std::shared_ptr<const SocketAddress>> external_;
};

}  // namespace vyx::transport
