/*
 * Turns peer failure and recovery verdicts into conditional edits of the routing table. Both paths
 * resolve the peer's address, drop an outdated verdict, then write against the generation they
 * observed, so a concurrent change makes the write fail instead of being overwritten. The peer
 * snapshot is taken once per call, while the verdict check is asked again before each removal.
 */
#include "transport/reroute.h"

namespace vyx::transport {

ReroutePolicy::ReroutePolicy(std::shared_ptr<RoutingTable> table, std::shared_ptr<const PeerAddressMap> peer_addresses)
    : table_(std::move(table)), peer_addresses_(std::move(peer_addresses)) {}

ReroutePolicy& ReroutePolicy::with_peer_snapshot(PeerSnapshotFn fn) {
  peer_snapshot_ = std::move(fn);
  return *this;
}

// The exchange succeeds only while the pointer is still null. The pointer is atomic, so installing
// can overlap verdicts being applied.
void ReroutePolicy::set_verdict_check(VerdictCheckFn fn) {
  std::shared_ptr<const VerdictCheckFn> none;
  verdict_check_.compare_exchange_strong(none, std::make_shared<const VerdictCheckFn>(std::move(fn)));
}

// Any mismatch counts: incarnation 5 is stale against session 6 and against 4. Without a snapshot
// there is nothing to compare, so the verdict stands.
bool ReroutePolicy::snapshot_stale(const std::optional<PeerSnapshot>& snapshot, std::uint64_t incarnation) const {
  // The peer already runs a newer session than the one the verdict was about.
  return snapshot && incarnation != 0 && incarnation != snapshot->session_generation;
}

bool ReroutePolicy::verdict_stale(std::uint64_t node_id, std::uint64_t event_sequence) const {
  if (event_sequence == 0) return false;
  const auto check = verdict_check_.load();
  return check && !(*check)(node_id, event_sequence);
}

void ReroutePolicy::apply_failure(std::uint64_t node_id, std::uint64_t incarnation, std::uint64_t event_sequence) {
  const auto address = peer_addresses_->read(
      node_id, [](const SocketAddress* a) { return a ? std::optional<SocketAddress>(*a) : std::nullopt; });
  if (!address) return;
  const std::optional<PeerSnapshot> snapshot = peer_snapshot_ ? peer_snapshot_(node_id) : std::nullopt;
  if (snapshot_stale(snapshot, incarnation) || verdict_stale(node_id, event_sequence)) return;

  bool any_changed = false;
  for (const std::uint64_t dest : table_->destinations_through(node_id, *address)) {
    for (int attempt = 0; attempt < kAttemptsPerDestination; ++attempt) {
      const auto seen = table_->observe(dest);
      if (!seen) break;
      // Checked after the observe, so a table change from then on fails the conditional removal
      // below.
      if (snapshot_stale(snapshot, incarnation) || verdict_stale(node_id, event_sequence)) {
        // Removals already made for earlier destinations still count as one reroute.
        if (any_changed) reroutes_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (table_->generation_wrapped()) break;
      const auto r = table_->remove_failed_candidates_if_unchanged(dest, seen->generation, node_id, *address);
      if (!r) continue;  // changed under us: observe again
      if (r->effective_changed()) any_changed = true;
      break;
    }
  }
  if (any_changed) reroutes_.fetch_add(1, std::memory_order_relaxed);
}

void ReroutePolicy::apply_recovery(std::uint64_t node_id, std::uint64_t incarnation, std::uint64_t event_sequence) {
  std::optional<SocketAddress> address;
  if (peer_snapshot_) {
    if (const auto snapshot = peer_snapshot_(node_id)) {
      if (snapshot_stale(snapshot, incarnation)) return;
      address = snapshot->address;
    }
  }
  // The snapshot's address takes precedence; the address map serves only when no snapshot was
  // available.
  if (!address) {
    address = peer_addresses_->read(
        node_id, [](const SocketAddress* a) { return a ? std::optional<SocketAddress>(*a) : std::nullopt; });
  }
  if (!address) return;
  if (verdict_stale(node_id, event_sequence)) return;

  const auto seen = table_->observe(node_id);
  // The live direct route already uses this address, so nothing is installed or counted.
  if (seen && seen->direct.present && seen->direct.live && seen->direct.next_hop == *address) return;
  if (table_->generation_wrapped()) return;
  // Tried once, without a retry: if the table changed meanwhile, that change stays and no recovery
  // is counted.
  const auto r = table_->install_metered_if_unchanged(node_id, seen ? seen->generation : 0, std::nullopt, *address, 1);
  if (r) recoveries_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vyx::transport
