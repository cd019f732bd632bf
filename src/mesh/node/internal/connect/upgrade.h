// The direct-path upgrade loop: once a second, while any is left, it looks for peers still
// reached through a relay and tries to replace each routed session by one made straight to the peer's
// announced public address. Only the node with the smaller id of a pair initiates; both NAT
// classes decide whether an attempt is worth it (else it is deferred 30 s or 300 s, jittered);
// failures back off exponentially; a peer with open data streams (any but the node's own
// subprotocol streams) is left alone for a second; a peer whose static key this node lacks (it
// answered the handshake) is left alone for good; at most one attempt runs per peer. A stale attempt never overwrites a
// session installed meanwhile: it installs only over the session it started from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "mesh/node/internal/connect/nat.h"

namespace vyx::mesh::node::connect {

struct ConnectUses;

inline constexpr std::chrono::seconds kDirectUpgradePeriod{1};

// Spawned by start_arc with the connect part's record held weakly: ends at once when the node
// is gone or auto_direct_upgrade is off; otherwise runs one pass a second until the stop. A pass that
// finds every peer it could upgrade already direct (or no peer at all) is the last until a
// peer session is installed: the next pass comes a second after that, so an idle node takes
// no wake-ups for this loop.
rt::awaitable<void> direct_upgrade_loop(std::weak_ptr<const ConnectUses> uses, rt::StopSignal stop);

// One pass (MeshNode::try_direct_upgrades): spawns an attempt for each relayed peer that is
// due, each holding the record; returns whether any peer this node could upgrade is still
// relayed.
bool try_direct_upgrades(const std::shared_ptr<const ConnectUses>& uses);

// The record operations, each under the entry's exclusive lock (the entry is created when
// absent): done; due again after `delay`; one more failure with its back-off.
void upgrade_record_done(UpgradeCache& cache, std::uint64_t peer);
void upgrade_record_defer(UpgradeCache& cache, std::uint64_t peer, std::chrono::nanoseconds delay);
void upgrade_record_failure(UpgradeCache& cache, std::uint64_t seed, std::uint64_t peer);

// Clears in_flight of the peer's entry when the attempt ends, however it ends.
class UpgradeAttemptGuard {
 public:
  UpgradeAttemptGuard(std::shared_ptr<UpgradeCache> cache, std::uint64_t peer) noexcept
      : cache_(std::move(cache)), peer_(peer) {}
  UpgradeAttemptGuard(UpgradeAttemptGuard&&) noexcept = default;
  UpgradeAttemptGuard(const UpgradeAttemptGuard&) = delete;
  ~UpgradeAttemptGuard();

 private:
  std::shared_ptr<UpgradeCache> cache_;
  std::uint64_t peer_;
};

}  // namespace vyx::mesh::node::connect
