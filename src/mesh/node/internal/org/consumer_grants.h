// The consumer grants this node holds, and the audience leases that keep them. Each record is
// a grant with the audience secret that opens what providers seal for it; the node keeps its
// records in one immutable snapshot, replaced whole, which the org-scoped ingest, the routing
// slot source and the organisation client read without locks. Every publication carries a
// new generation (or none once the counter is at its limit), and the org routing registry is
// told which grant moved.
//
// Records are counted by audience leases: binding an organisation client acquires one lease
// per grant and dropping the binding's AudienceLeaseGuard releases them; a record leaves the
// snapshot with the last lease that added it. Lock order: the lease table (held for the whole
// handling of one lease id), then the consumer-grant generation, released before the routing
// registry is told.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "mesh/node/lease_id.h"
#include "mesh/org/grant.h"
#include "mesh/org/grant_registry.h"

namespace vyx::mesh::org {

class NodeOrgRoutingRegistry;

// One grant this node holds as a consumer, with the secret of its audience. `serial` is
// unique per record within the node: a grant installed again under the same id is another
// record.
struct ConsumerGrantEntry {
  OrgCapabilityGrant grant;
  std::shared_ptr<const OrgAudienceSecret> secret;
  std::uint64_t serial = 0;

  const Bytes32& audience_id() const noexcept { return secret->audience_id(); }
};

struct ConsumerGrantSnapshot {
  // None when it was published with the generation counter at its limit.
  std::optional<std::uint64_t> generation;
  std::map<Bytes32, std::shared_ptr<const ConsumerGrantEntry>> by_grant_id;

  const ConsumerGrantEntry* find(const Bytes32& grant_id) const {
    auto it = by_grant_id.find(grant_id);
    return it == by_grant_id.end() ? nullptr : it->second.get();
  }
};

// A consumer grant that moved between two publications, as the routing registry hears it.
struct ConsumerGrantMovement {
  bool no_generation = false;  // the publication had no valid generation
  std::uint64_t generation = 0;
  Bytes32 grant_id{};
  Bytes32 audience_id{};
};

// One lease id's holders; `record` names the record its first acquisition added (none when the
// grant was already held).
struct LeaseEntry {
  std::optional<std::pair<Bytes32, std::uint64_t>> record;  // grant id, record serial
  std::uint64_t count = 0;
};

struct LeaseIdHash {
  std::size_t operator()(const LeaseId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | id[i];
    return h;
  }
};

// The node's audience leases, behind one mutex (taken before the consumer-grant generation's).
class OrgAudienceLeases {
 public:
  using Table = std::unordered_map<LeaseId, LeaseEntry, LeaseIdHash>;
  // Calls `fn(table, next_serial)` under the mutex; returns what it returns.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(leases_, next_serial_);
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return leases_.empty();
  }

 private:
  mutable std::mutex mutex_;
  Table leases_;                  // guarded by mutex_
  std::uint64_t next_serial_ = 0;  // guarded by mutex_
};

}  // namespace vyx::mesh::org

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::mesh::node::org_state {

class OrgState;

// A published generation below this is valid; at it the counter stays and publications carry
// none.
inline constexpr std::uint64_t kConsumerGrantGenerationLimit = std::numeric_limits<std::uint64_t>::max() - 1;

// The generation after `current`, or none at the limit.
std::optional<std::uint64_t> next_consumer_grant_generation(std::uint64_t current) noexcept;

// Publishes `snapshot` with `next` written into it; the caller holds the consumer grants'
// lock, which is raised to `next` when one is given. Readers holding the old
// snapshot keep it. Returns the generation written.
std::optional<std::uint64_t> publish_consumer_grant_snapshot(OrgState& org, org::ConsumerGrantSnapshot snapshot,
                                                             std::optional<std::uint64_t> next);

// Withdraws and queues the registry's slots of the movement's grant audience built under an
// older generation (all that are not exempt when it has none); wakes the supervisor when work
// is queued.
void note_consumer_grant_movement(org::NodeOrgRoutingRegistry& registry, const org::ConsumerGrantMovement& movement);

// Acquires one lease on `grant` for `lease_id`: a lease id already held only gains a holder;
// otherwise the grant is checked against the installed authority at `now_secs` (signature and
// structure, the clock, DISCOVER, its binding, the secret, the grantee being this node's
// organisation) and, when the node holds no record for it yet, a record is added and published.
std::expected<void, org::GrantAudienceInstallError> acquire_consumer_audience_lease(
    OrgState& org, const org::LeaseId& lease_id, const org::OrgCapabilityGrant& grant, org::OrgAudienceSecret secret,
    std::uint64_t now_secs);

// Releases one holder of each lease id in order; the last holder of a lease that added a record
// removes it from the snapshot, unless the grant was installed again meanwhile. Unknown ids
// and repeated releases change nothing.
void release_consumer_audience_leases(OrgState& org, std::span<const org::LeaseId> lease_ids);

}  // namespace vyx::mesh::node::org_state

namespace vyx::mesh::node {

// The leases one organisation client binding acquired; the last reference to it releases them
// all, then lets the node go.
class AudienceLeaseGuard {
 public:
  AudienceLeaseGuard(std::shared_ptr<MeshNode> node, std::vector<org::LeaseId> leases)
      : node_(std::move(node)), leases_(std::move(leases)) {}
  ~AudienceLeaseGuard();
  AudienceLeaseGuard(const AudienceLeaseGuard&) = delete;
  AudienceLeaseGuard& operator=(const AudienceLeaseGuard&) = delete;

  const std::vector<org::LeaseId>& leases() const noexcept { return leases_; }

 private:
  std::shared_ptr<MeshNode> node_;
  std::vector<org::LeaseId> leases_;
};

}  // namespace vyx::mesh::node
