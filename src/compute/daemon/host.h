// One hosted daemon: the daemon object bound to its identity, the tip of its own chain, what
// it has observed of other chains, the channel subscriptions it holds and its settings. A host
// is used only under its registry cell's mutex (registry.h), which serialises every call on
// the daemon.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "compute/daemon/causal.h"
#include "compute/daemon/daemon.h"
#include "compute/daemon/snapshot.h"
#include "compute/daemon/tap.h"
#include "mesh/identity/entity_keypair.h"

namespace vyx::compute::daemon {

struct DaemonHostConfig {
  std::uint64_t auto_snapshot_interval = 0;
  std::uint32_t max_log_entries = 10'000;

  friend bool operator==(const DaemonHostConfig&, const DaemonHostConfig&) = default;
};

// The subscriptions of one daemon by (publisher, channel); shared with whoever re-binds them.
class BindingTable {
 public:
  void put(SubscriptionBinding binding);
  void remove(std::uint64_t publisher, std::string_view channel);
  std::vector<SubscriptionBinding> list() const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::string>, SubscriptionBinding> map_;  // guarded by mutex_
};

struct HostStats {
  std::uint64_t processed = 0;
  std::uint64_t emitted = 0;
  std::uint64_t failed = 0;
};

class DaemonHost {
 public:
  // At plain genesis.
  static DaemonHost create(std::unique_ptr<MeshDaemon> daemon, mesh::identity::EntityKeypair keypair,
                           DaemonHostConfig config);
  // Continuing a fork's head; RestoreFailed when the head names another origin.
  static std::expected<DaemonHost, DaemonError> from_fork(std::unique_ptr<MeshDaemon> daemon,
                                                          mesh::identity::EntityKeypair keypair, ChainHead head,
                                                          DaemonHostConfig config);
  // Rebuilt from a snapshot of the same identity: the daemon's state restored, the chain
  // continued from the snapshot's link, the bindings decoded.
  static std::expected<DaemonHost, DaemonError> from_snapshot(std::unique_ptr<MeshDaemon> daemon,
                                                              mesh::identity::EntityKeypair keypair,
                                                              const StateSnapshot& snapshot, DaemonHostConfig config);

  std::uint64_t origin_hash() const noexcept { return keypair_.origin_hash(); }
  const mesh::identity::EntityKeypair& keypair() const noexcept { return keypair_; }
  MeshDaemon& daemon() noexcept { return *daemon_; }
  const MeshDaemon& daemon() const noexcept { return *daemon_; }
  const ChainHead& head() const noexcept { return head_; }
  const ObservedHorizon& horizon() const noexcept { return horizon_; }
  const std::shared_ptr<BindingTable>& bindings() const noexcept { return bindings_; }
  std::vector<SubscriptionBinding> bindings_snapshot() const { return bindings_->list(); }
  const DaemonHostConfig& config() const noexcept { return config_; }
  const HostStats& stats() const noexcept { return stats_; }

  // One delivery: enters the event into the horizon, runs the daemon and chains its outputs.
  std::expected<std::vector<CausalEvent>, DaemonError> deliver(const CausalEvent& event);
  // The same, appending the emitted events to `events`: the error, or nothing.
  std::optional<DaemonError> deliver_into(const CausalEvent& event, std::vector<CausalEvent>& events);
  // The daemon's state as a snapshot; nothing for a stateless daemon; the daemon's error when it
  // keeps state but could not give it.
  std::expected<std::optional<StateSnapshot>, DaemonError> snapshot();
  // Takes over another daemon's snapshot (a standby following its active member): the daemon
  // restores the state, the host takes the snapshot's chain position and bindings. Nothing
  // changes when the restore or the bindings fail.
  std::expected<void, DaemonError> adopt(const StateSnapshot& snapshot);
  // Taps see deliveries from the next one on, in the order attached; a tap goes when it says
  // Detach or the host goes.
  void attach_tap(std::shared_ptr<DeliveryTap> tap) { taps_.push_back(std::move(tap)); }

 private:
  DaemonHost(std::unique_ptr<MeshDaemon> daemon, mesh::identity::EntityKeypair keypair, ChainHead head,
             DaemonHostConfig config);

  mesh::identity::EntityKeypair keypair_;
  std::unique_ptr<MeshDaemon> daemon_;
  ChainHead head_;
  ObservedHorizon horizon_;
  std::shared_ptr<BindingTable> bindings_;
  DaemonHostConfig config_;
  HostStats stats_;
  std::vector<std::shared_ptr<DeliveryTap>> taps_;
};

}  // namespace vyx::compute::daemon
