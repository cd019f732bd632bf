// Replica, fork and standby groups: several daemons of one kind, hosted in one compute runtime
// (in this process) as a unit. Each member is recorded as placed on a capable node, the
// members of one operation on pairwise different nodes; that record is what node failure and
// recovery act on.
//
// - A replica group's member i has the identity derived from the group seed and i; its events
//   are routed through the group's load balancer. A failed node's members are re-created
//   elsewhere under the same identities, with fresh state.
// - A fork group forks its members from one point of a parent's chain: fresh identities, each
//   with a lineage record, each chain starting at the fork sentinel. Otherwise a replica group.
// - A standby group keeps one active member and standbys that follow it by snapshot; the
//   active member's deliveries are buffered until every standby is synced past them (past the
//   bound they are refused, never dropped once accepted), and a promotion replays to the new
//   active member what it has not seen, then syncs every standby from it.
//
// Every operation holds the group lock for its whole body (factory calls and registrations
// included); routing holds it only while it chooses. A spawn or fork that fails part way
// unregisters what it registered. `follow_peers` lets the group act on the node failures and
// recoveries its runtime's failure detector reports, on the runtime's blocking pool; with no
// caller there to be told, a take-over that fails for a member leaves why on the member's
// record (`GroupMember::last_error`), as it does when the host calls on_node_failure itself.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compute/group_blocks/group.h"
#include "compute/runtime/runtime.h"

namespace vyx::compute::hosted_groups {

using daemon::CausalEvent;
using daemon::DaemonHostConfig;
using group_blocks::GroupError;
using group_blocks::GroupMember;
using mesh::fold::BalanceStrategy;
using mesh::fold::RequestContext;

using Seed = std::array<std::uint8_t, 32>;

// Builds one member daemon with the kind's registered constructor; an error text ends the
// operation as a Daemon error.
using MemberBuilder =
    std::function<std::expected<std::unique_ptr<daemon::MeshDaemon>, std::string>(const daemon::DaemonConstructor&)>;

struct GroupOptions {
  DaemonHostConfig host_config;
  // Empty: call the constructor; a daemon it does not give is an error.
  MemberBuilder build;
};

// "round-robin", "least-connections", "random", "consistent-hash", "least-load"; any other
// name is InvalidConfig "unknown lb strategy '<name>'".
std::expected<BalanceStrategy, GroupError> parse_strategy(std::string_view name);
// The low 32 bits of XXH3-64 of the seed.
std::uint32_t group_id_of(const Seed& seed) noexcept;

struct GroupHealth {
  enum class Status : std::uint8_t { Healthy, Degraded, Dead };
  Status status = Status::Dead;
  std::uint8_t healthy = 0;  // capped at 255
  std::uint8_t total = 0;    // capped at 255
};
GroupHealth health_of(const std::vector<GroupMember>& members) noexcept;

// What the three group types share: the runtime, the kind, the options, the coordinator and
// the group lock.
class GroupBase : public std::enable_shared_from_this<GroupBase> {
 public:
  virtual ~GroupBase() = default;
  GroupBase(const GroupBase&) = delete;
  GroupBase& operator=(const GroupBase&) = delete;

  const std::string& kind() const noexcept { return kind_; }
  std::vector<GroupMember> members() const;
  std::size_t member_count() const;
  std::size_t healthy_count() const;
  GroupHealth health() const;

  // From now on the group acts by itself on the peers its runtime's failure detector declares
  // failed or hears from again, as on_node_failure / on_node_recovery would, while it lives.
  void follow_peers();

 protected:
  GroupBase(runtime::DaemonRuntime runtime, std::string kind, GroupOptions options, BalanceStrategy strategy);

  struct Factory {
    std::shared_ptr<const daemon::DaemonConstructor> constructor;
  };
  // NotReady unless the runtime is started; FactoryNotFound without a constructor for the kind.
  static std::expected<Factory, GroupError> ready_factory(const runtime::DaemonRuntime& runtime, const std::string& kind);
  std::expected<Factory, GroupError> factory() const;
  // The factory a take-over builds members with: NotReady once the runtime is stopping (its
  // node shut down included), else as factory().
  std::expected<Factory, GroupError> taking_factory() const;
  // Records `e` as member `index`'s last take-over failure, `node` having gone (group lock
  // held).
  void note_failure(std::uint8_t index, std::uint64_t node, const GroupError& e);
  // Puts a re-created member's host in place of its old one. NotReady, and the host taken out
  // again, when the runtime began to stop meanwhile: its shutdown may have missed it.
  std::expected<void, GroupError> put_back(daemon::DaemonHost host);
  std::expected<std::unique_ptr<daemon::MeshDaemon>, GroupError> build(const Factory& f) const;
  // Asks a throw-away daemon of the kind what its members need.
  std::expected<mesh::capability::CapabilityFilter, GroupError> requirements(const Factory& f) const;
  std::expected<group_blocks::Placement, GroupError> place(const mesh::capability::CapabilityFilter& filter,
                                                    const std::set<std::uint64_t>& used) const;
  // Registers `host` and appends it as member `index` on `node` (group lock held).
  std::expected<void, GroupError> register_member(daemon::DaemonHost host, std::uint64_t node, std::uint8_t index);
  // Takes out members from `first` on again and unregisters them: a failed spawn leaves
  // nothing behind (group lock held).
  void roll_back_from(std::size_t first);
  std::set<std::uint64_t> member_nodes() const;  // group lock held
  // Marks the members on `node` healthy again whose daemons are still registered.
  void mark_recovered(std::uint64_t node);  // group lock held

  // What a followed peer change does: the group's own failure and recovery handling.
  virtual void node_failed(std::uint64_t node) = 0;
  virtual void node_recovered(std::uint64_t node) = 0;

  runtime::DaemonRuntime runtime_;
  std::string kind_;
  GroupOptions options_;
  mutable std::mutex mutex_;
  group_blocks::GroupCoordinator coordinator_;  // mutex_

 private:
  std::mutex watch_mutex_;
  runtime::PeerWatchHandle watch_;  // watch_mutex_
};

// Replica and fork groups: members routed through the load balancer, resized, and re-created
// under their identities when their node fails.
class RoutedGroup : public GroupBase {
 public:
  // The member for the next event, holding a slot there until the lease is dropped:
  // NoHealthyMember when none can take it.
  std::expected<group_blocks::RouteLease, GroupError> route_event(const RequestContext& context = {});
  struct Delivered {
    std::uint64_t origin_hash = 0;
    std::vector<CausalEvent> outputs;
  };
  // Routes `event` and delivers it through the runtime; the slot is given back when the
  // delivery returns. A delivery failure is a Daemon error with the runtime's message.
  std::expected<Delivered, GroupError> deliver(const CausalEvent& event, const RequestContext& context = {});

  // Grows with new members (the nodes of the current ones avoided; members added before a
  // failure stay) or removes members from the highest index down, unregistering them.
  std::expected<void, GroupError> scale_to(std::uint8_t n);
  // Re-creates the members recorded on `node` elsewhere, each under its own identity and with
  // fresh state; returns their indexes. Members that cannot be placed, or that the factory
  // gives no daemon for, stay unhealthy on `node` for a later call to retry; a factory failure
  // is returned (after the other members are handled) as its Daemon error. Every member it
  // could not re-create carries why in its record (`last_error`), whoever called it: the
  // group following its peers as well. A runtime that is stopping re-creates nothing
  // (NotReady).
  std::expected<std::vector<std::uint8_t>, GroupError> on_node_failure(std::uint64_t node);
  void on_node_recovery(std::uint64_t node);

 protected:
  using GroupBase::GroupBase;

  // Builds member `index`'s host: a new identity when `fresh`, else the member's own. Nothing
  // (without error) when the member cannot be rebuilt and is left as it is.
  struct Built {
    daemon::DaemonHost host;
    // Called once the member is registered (fork groups keep their lineage entry).
    std::function<void()> commit;
  };
  virtual std::expected<std::optional<Built>, GroupError> build_member(std::uint8_t index, bool fresh,
                                                                       const Factory& f) = 0;
  virtual void drop_last_entry() {}
  virtual std::string_view count_name() const = 0;
  std::expected<void, GroupError> grow(std::uint8_t from, std::uint8_t to, const Factory& f, std::set<std::uint64_t> used);

  void node_failed(std::uint64_t node) override { (void)on_node_failure(node); }
  void node_recovered(std::uint64_t node) override { on_node_recovery(node); }

  std::uint8_t target_count_ = 0;  // mutex_
};

class ReplicaGroup final : public RoutedGroup {
 public:
  static std::expected<std::shared_ptr<ReplicaGroup>, GroupError> spawn(runtime::DaemonRuntime runtime, std::string kind,
                                                                       std::uint8_t replica_count, const Seed& seed,
                                                                       BalanceStrategy strategy, GroupOptions options = {});
  std::uint32_t group_id() const noexcept { return group_id_; }

  ReplicaGroup(runtime::DaemonRuntime runtime, std::string kind, const Seed& seed, BalanceStrategy strategy,
               GroupOptions options);

 private:
  std::expected<std::optional<Built>, GroupError> build_member(std::uint8_t index, bool fresh, const Factory& f) override;
  std::string_view count_name() const override { return "replica_count"; }

  Seed seed_;
  std::uint32_t group_id_;
};

class ForkGroup final : public RoutedGroup {
 public:
  static std::expected<std::shared_ptr<ForkGroup>, GroupError> fork(runtime::DaemonRuntime runtime, std::string kind,
                                                                   std::uint64_t parent_origin, std::uint64_t fork_seq,
                                                                   std::uint8_t fork_count, BalanceStrategy strategy,
                                                                   GroupOptions options = {});
  std::uint64_t parent_origin() const noexcept { return parent_origin_; }
  std::uint64_t fork_seq() const noexcept { return fork_seq_; }
  std::vector<group_blocks::ForkRecord> fork_records() const;
  // True when every member's lineage record holds.
  bool verify_lineage() const;

  ForkGroup(runtime::DaemonRuntime runtime, std::string kind, std::uint64_t parent_origin, std::uint64_t fork_seq,
            BalanceStrategy strategy, GroupOptions options);

 private:
  struct Entry {
    group_blocks::ForkRecord record;
    mesh::identity::EntityKeypair keypair;
    std::uint8_t index = 0;
  };
  std::expected<std::optional<Built>, GroupError> build_member(std::uint8_t index, bool fresh, const Factory& f) override;
  void drop_last_entry() override;
  std::string_view count_name() const override { return "fork_count"; }

  std::uint64_t parent_origin_;
  std::uint64_t fork_seq_;
  std::vector<Entry> entries_;  // mutex_
};

class StandbyGroup final : public GroupBase {
 public:
  enum class Role : std::uint8_t { Active, Standby };

  // Member 0 starts active; the others are unsynced standbys. The buffer keeps at most
  // `buffer_capacity` events: past that a delivery to the active member is refused.
  static std::expected<std::shared_ptr<StandbyGroup>, GroupError> spawn(
      runtime::DaemonRuntime runtime, std::string kind, std::uint8_t member_count, const Seed& seed,
      GroupOptions options = {}, std::size_t buffer_capacity = group_blocks::EventBuffer::kDefaultCapacity);

  // Makes the best-synced healthy standby active, replaying the buffered events it has not
  // seen, then syncs every standby from it (a failed restore leaves that standby as it was,
  // unreported); returns its origin hash.
  std::expected<std::uint64_t, GroupError> promote();
  // Restores every standby from a snapshot of the active member; returns its through_seq.
  std::expected<std::uint64_t, GroupError> sync_standbys();
  // Marks the members on `node` unhealthy, promotes a standby when the active member is among
  // them (its origin hash is returned), re-creates the others elsewhere and syncs the standbys
  // from the active member, as a promotion does. A member the factory gives no daemon for
  // stays unhealthy where it was and the factory's error is returned once the rest is done.
  // As for routed groups, each member the take-over failed for carries why in its record: one
  // it could not re-create, the active member when no standby could take its place, the new
  // active member when a buffered event could not be replayed to it, and a standby that could
  // not be synced from it (a stateless active member is no failure).
  std::expected<std::optional<std::uint64_t>, GroupError> on_node_failure(std::uint64_t node);
  void on_node_recovery(std::uint64_t node);

  std::optional<Role> member_role(std::uint8_t index) const;
  std::optional<std::uint64_t> synced_through(std::uint8_t index) const;
  std::uint8_t active_index() const;
  std::uint64_t active_origin() const;
  bool active_healthy() const;
  std::size_t buffered_event_count() const;
  // Deliveries the full buffer refused since the group was spawned.
  std::uint64_t dropped_event_count() const;
  std::uint32_t group_id() const noexcept { return group_id_; }

  StandbyGroup(runtime::DaemonRuntime runtime, std::string kind, const Seed& seed, GroupOptions options,
               std::size_t buffer_capacity);

 private:
  struct Record {
    std::optional<std::chrono::steady_clock::time_point> last_sync;
    std::uint64_t synced_through = 0;
    mesh::identity::EntityKeypair keypair;
    bool standby = true;
    std::uint8_t index = 0;
    // The number of the last buffered delivery the member's state holds (0: none, also for a
    // member re-created with fresh state). The active member holds every one.
    std::uint64_t applied = 0;
  };
  std::optional<std::uint8_t> choose_candidate() const;  // mutex_ held
  // The new active member's origin hash, and the first failure to replay a buffered event to
  // it (mutex_ held).
  struct Promoted {
    std::uint64_t origin = 0;
    std::optional<GroupError> replay_failure;
  };
  Promoted promote_locked(std::uint8_t candidate);  // mutex_ held
  // Restores the standbys from a snapshot of the active member and trims the buffer to what a
  // standby still lacks. The first failure stops the loop when `stop_at_failure`, else it is
  // skipped. The snapshot's through_seq, or the failure (the restores before it stay).
  struct Synced {
    std::optional<std::uint64_t> through_seq;
    std::optional<std::string> failure;
    // Every standby whose restore failed, with the failure, in index order.
    std::vector<std::pair<std::uint8_t, std::string>> failed;
  };
  std::expected<Synced, GroupError> sync_locked(bool stop_at_failure);  // mutex_ held
  // Attaches a new tap to `origin`'s host, the active member (mutex_ held).
  void follow_active(std::uint64_t origin);
  void node_failed(std::uint64_t node) override { (void)on_node_failure(node); }
  void node_recovered(std::uint64_t node) override { on_node_recovery(node); }

  std::uint32_t group_id_;
  std::vector<Record> records_;  // mutex_
  std::uint8_t active_ = 0;       // mutex_
  std::shared_ptr<group_blocks::EventBuffer> buffer_;
  std::shared_ptr<group_blocks::BufferTap> tap_;  // mutex_: on the active member's host
};

}  // namespace vyx::compute::hosted_groups
