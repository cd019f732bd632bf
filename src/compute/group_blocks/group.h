// The building blocks of daemon groups (replica, fork and standby groups): the coordinator with
// its members and the load balancer that routes events among them, spread placement over
// capable nodes, deterministic replica identities, fork lineage records, the group error, and
// the standby group's event buffer with the tap that fills it.
//
// The coordinator has no lock of its own: its owner serialises member changes. Routing may run
// on any number of threads at once and beside member changes (the load balancer is internally
// synchronised); every routed event holds a slot on its member until its lease is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "compute/daemon/causal.h"
#include "compute/daemon/tap.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/filter.h"
#include "mesh/fold/fold_fwd.h"
#include "mesh/fold/loadbalance.h"
#include "mesh/identity/entity_keypair.h"

namespace vyx::compute::group_blocks {

using daemon::CausalEvent;
using daemon::CausalLink;
using mesh::fold::EndpointId;

struct GroupError {
  // The last three are the group types' own: a runtime not started (or shut down), a kind
  // without factory, and a runtime or factory failure passed through.
  enum class Kind : std::uint8_t {
    NoHealthyMember,
    PlacementFailed,
    RegistryFailed,
    InvalidConfig,
    NotReady,
    FactoryNotFound,
    Daemon,
  };
  Kind kind = Kind::NoHealthyMember;
  std::string text;

  friend bool operator==(const GroupError&, const GroupError&) = default;
};
// "no-healthy-member", "placement-failed", "registry-failed", "invalid-config", "not-ready",
// "factory-not-found", "daemon".
std::string_view kind_word(GroupError::Kind k) noexcept;
// The kind word, then ": " and the text when there is one.
std::string message(const GroupError& e);

// Why the last take-over of a member (its re-creation elsewhere, or its promotion, after a
// node went away) failed: the error, the node that went away, and when, by the wall clock.
struct TakeOverFailure {
  GroupError error;
  std::uint64_t failed_node = 0;
  std::chrono::system_clock::time_point at;
};

struct GroupMember {
  EndpointId endpoint{};
  std::uint64_t origin_hash = 0;
  std::uint64_t node = 0;
  std::uint8_t index = 0;
  bool healthy = true;
  // Set by a take-over that failed for this member; a later one that succeeds clears it.
  std::optional<TakeOverFailure> last_error;
};

// Where groups place members: the node's capability index, its own capabilities and id.
struct Scheduler {
  std::shared_ptr<mesh::fold::CapabilityFoldHandle> fold;
  mesh::capability::CapabilitySet local;
  std::uint64_t local_node = 0;
};

enum class PlacementKind : std::uint8_t { OnlyCapable = 0, Local = 1, OneOfSeveral = 2 };
struct Placement {
  std::uint64_t node = 0;
  PlacementKind kind = PlacementKind::Local;
};

// One routed event's member and its slot there; dropping the lease gives the slot back.
struct RouteLease {
  std::uint64_t origin_hash = 0;
  std::optional<mesh::fold::LoadBalancer::Claim> slot;
};

class GroupCoordinator {
 public:
  explicit GroupCoordinator(mesh::fold::BalanceStrategy strategy);

  static std::expected<Placement, GroupError> place_with_spread(const Scheduler& scheduler,
                                                                const mesh::capability::CapabilityFilter& filter,
                                                                const std::set<std::uint64_t>& avoid);
  void add_member(GroupMember member);
  std::vector<std::uint8_t> members_on_node(std::uint64_t node) const;
  // Moves the member and makes it healthy; a take-over failure it carried is cleared.
  void update_member_placement(std::uint8_t index, std::uint64_t node, const EndpointId& endpoint);
  std::optional<GroupMember> remove_last();
  void set_member_health(std::uint8_t index, mesh::fold::EndpointHealth health);
  // Sets the member's take-over failure; nothing clears it.
  void set_take_over_failure(std::uint8_t index, std::optional<TakeOverFailure> failure);

  // The member that should handle the next event. Nothing when none can be chosen; a slot
  // taken for an endpoint that names no member is given back at once.
  std::optional<RouteLease> route_event(const mesh::fold::RequestContext& context);

  const std::vector<GroupMember>& members() const noexcept { return members_; }
  mesh::fold::LoadBalancer& balancer() noexcept { return *balancer_; }

 private:
  struct IdHash {
    std::size_t operator()(const EndpointId& id) const noexcept;
  };
  std::vector<GroupMember> members_;
  std::unique_ptr<mesh::fold::LoadBalancer> balancer_;
  std::unordered_map<EndpointId, std::uint64_t, IdHash> endpoint_origins_;
};

// The same key pair for the same seed and index on every node.
mesh::identity::EntityKeypair derive_replica_keypair(const std::array<std::uint8_t, 32>& group_seed, std::uint8_t index);

struct ForkRecord {
  std::optional<std::uint64_t> from_snapshot_seq;
  std::uint64_t original_origin = 0;
  std::uint64_t forked_origin = 0;
  std::uint64_t fork_seq = 0;
  CausalLink genesis_link;

  friend bool operator==(const ForkRecord&, const ForkRecord&) = default;
};
// XXH3-64 of original_origin (8 LE), fork_seq (8 LE) and "fork".
std::uint64_t fork_parent_hash(std::uint64_t original_origin, std::uint64_t fork_seq) noexcept;
struct Fork {
  mesh::identity::EntityKeypair keypair;
  ForkRecord record;
  daemon::ChainHead head;
};
Fork fork_entity(std::uint64_t parent_origin, std::uint64_t fork_seq);
bool verify_fork_record(const ForkRecord& record) noexcept;

// The standby group's record of its active member's deliveries, each numbered by its place in
// the group's run of deliveries (1, 2, ...; numbers are never reused, also across trims). It
// holds at most `capacity` events: past that deliveries are refused before the daemon sees them
// and counted, so nothing acknowledged is missing from it.
struct EventBuffer {
  static constexpr std::size_t kDefaultCapacity = 65'536;
  explicit EventBuffer(std::size_t cap = kDefaultCapacity) : capacity(cap) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::deque<CausalEvent> events;  // guarded by mutex; events[i] is number first + i
  std::uint64_t first = 1;         // guarded by mutex
  std::uint64_t dropped = 0;       // guarded by mutex; deliveries refused, only grows

  // The number of the newest event recorded (first - 1 when none is held). Under mutex.
  std::uint64_t last() const noexcept { return first + events.size() - 1; }
  // Drops the events numbered up to `number` (at most last()). Under mutex.
  void trim_through(std::uint64_t number);
  // Copies of the events numbered after `number`, in order. Under mutex.
  std::vector<CausalEvent> after(std::uint64_t number) const;
};

// Attached to the active member's host: refuses what the full buffer cannot hold (the text
// names the group and the capacity) and records what the daemon accepts. It lets go once
// released or once the buffer is gone (the group dropped).
class BufferTap final : public daemon::DeliveryTap {
 public:
  BufferTap(const std::shared_ptr<EventBuffer>& buffer, std::uint32_t group_id) : buffer_(buffer), group_id_(group_id) {}
  std::expected<Admit, daemon::DaemonError> admit(const CausalEvent& event) override;
  void delivered(const CausalEvent& event) override;
  // Release it under the host's lock, so that no delivery it admitted is still unrecorded.
  void release() noexcept { released_.store(true, std::memory_order_release); }

 private:
  std::weak_ptr<EventBuffer> buffer_;
  std::uint32_t group_id_;
  std::atomic<bool> released_{false};
};

}  // namespace vyx::compute::group_blocks
