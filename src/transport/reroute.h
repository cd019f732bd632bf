#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/sharded_map.h"
#include "transport/address.h"
#include "transport/routing_table.h"

namespace vyx::transport {

// The mesh node's current knowledge of a peer, as the reroute policy needs it.
struct PeerSnapshot {
  SocketAddress address;
  std::optional<SocketAddress> second_address;
  std::uint64_t session_generation = 0;  // generation of the peer's current session
};

using PeerAddressMap = core::ShardedMap<std::uint64_t, SocketAddress, std::hash<std::uint64_t>>;
using PeerSnapshotFn = std::function<std::optional<PeerSnapshot>(std::uint64_t node_id)>;
// Whether the node's last failure or recovery event still has this sequence.
using VerdictCheckFn = std::function<bool(std::uint64_t node_id, std::uint64_t event_sequence)>;

// Applies the failure detector's verdicts to the routing table: a failed peer loses every
// candidate that depends on it, a recovered peer gets its direct route back. Both run while
// connections and advertisements keep changing the table, so every change is conditional on
// the destination's generation (observe, re-check the verdict, apply if unchanged, at most 4
// attempts per destination); stale verdicts and vanished destinations end the work silently.
class ReroutePolicy {
 public:
  static constexpr int kAttemptsPerDestination = 4;

  ReroutePolicy(std::shared_ptr<RoutingTable> table, std::shared_ptr<const PeerAddressMap> peer_addresses);

  // Builder step, before the policy is shared; replaces an earlier function.
  ReroutePolicy& with_peer_snapshot(PeerSnapshotFn fn);
  // The first installation wins; later ones are ignored.
  void set_verdict_check(VerdictCheckFn fn);

  // 0 stands for "not given", for the incarnation and the sequence alike.
  void apply_failure(std::uint64_t node_id, std::uint64_t incarnation, std::uint64_t event_sequence);
  void apply_recovery(std::uint64_t node_id, std::uint64_t incarnation, std::uint64_t event_sequence);

  // Failure applications that changed at least one destination's effective route.
  std::uint64_t reroutes() const noexcept { return reroutes_.load(); }
  // Recovery applications that installed a route.
  std::uint64_t recoveries() const noexcept { return recoveries_.load(); }

 private:
  bool snapshot_stale(const std::optional<PeerSnapshot>& snapshot, std::uint64_t incarnation) const;
  bool verdict_stale(std::uint64_t node_id, std::uint64_t event_sequence) const;

  std::shared_ptr<RoutingTable> table_;
  std::shared_ptr<const PeerAddressMap> peer_addresses_;
  PeerSnapshotFn peer_snapshot_;
  std::atomic<std::shared_ptr<const VerdictCheckFn>> verdict_check_;
  std::atomic<std::uint64_t> reroutes_{0};
  std::atomic<std::uint64_t> recoveries_{0};
};

}  // namespace vyx::transport
