// The building blocks of daemon groups (replica, fork and standby groups): the coordinator with
// its members and the load balancer that routes events among them, spread placement over
// capable nodes, deterministic replica identities, fork lineage records, the group error, and
// the standby group's buffering observer.
//
// The coordinator has no lock of its own: its owner serialises member changes. Routing may run
// on any number of threads at once and beside member changes (the load balancer is internally
// synchronised); every routed event holds a slot on its member until its lease is dropped.
#pragma once

#include <cstdint>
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
#include "mesh/capability/capability_set.h"
#include "mesh/capability/filter.h"
#include "mesh/fold/fold_fwd.h"
#include "mesh/fold/loadbalance.h"
#include "mesh/identity/entity_keypair.h"

namespace vyx::compute::group {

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

struct GroupMember {
  EndpointId endpoint{};
  std::uint64_t origin_hash = 0;
  std::uint64_t node = 0;
  std::uint8_t index = 0;
  bool healthy = true;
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
  void update_member_placement(std::uint8_t index, std::uint64_t node, const EndpointId& endpoint);
  std::optional<GroupMember> remove_last();
  void set_member_health(std::uint8_t index, mesh::fold::EndpointHealth health);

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

// The standby group's record of its active member's deliveries. It holds at most `capacity`
// events: past that the newest are refused and counted, so what it keeps is always an unbroken
// run from the last emptying.
struct EventBuffer {
  static constexpr std::size_t kDefaultCapacity = 65'536;
  explicit EventBuffer(std::size_t cap = kDefaultCapacity) : capacity(cap) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::vector<CausalEvent> events;  // guarded by mutex
  std::uint64_t dropped = 0;        // guarded by mutex; only grows
};
// Appends a copy of every event it is shown, while the buffer lives (it holds it weakly) and
// has room.
std::function<void(const CausalEvent&)> make_buffer_observer(const std::shared_ptr<EventBuffer>& buffer);

}  // namespace vyx::compute::group
