// The node's organisation operations: the authority it installs, the scoped announcements and
// consumer grants it keeps, and what an organisation client reads of it (the installed
// authority and the providers its two discovery planes offer for a capability).
#include <algorithm>
#include <set>

#include "core/clock.h"

#include "mesh/node/internal/discovery/queries.h"
#include "mesh/node/internal/org/consumer_grants.h"
#include "mesh/node/internal/node_state.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/org/slot_source.h"
#include "mesh/org/cert.h"
#include "mesh/org/scoped_state.h"

namespace vyx::mesh::node {

namespace {

using org_client::ProviderCandidate;

// Adds a candidate unless its provider is listed already.
void add_once(std::vector<ProviderCandidate>& out, std::set<identity::EntityId>& seen, const identity::EntityId& provider,
              const org::OrgId& owner, const org::OrgId& acting) {
  // The first entry for a provider wins: if P is added under org A and later comes up under org B,
  // only the A entry stays. The order in which callers scan their sources therefore decides which
  // owner is reported.
  if (!seen.insert(provider).second) return;
  out.push_back({provider, owner, owner == acting});
}

}  // namespace

std::shared_ptr<const org::NodeAuthority> MeshNode::node_authority() const { return state_->org.authority(); }

// Collects providers in two passes, first from owner records and then from records reached through
// held grants. Both passes share one seen set, so a provider found by both keeps its owner entry.
std::vector<ProviderCandidate> MeshNode::org_private_candidates(const org::CapabilityAuthorityId& capability,
                                                                const org::OrgId& acting_org,
                                                                std::span<const org::OrgCapabilityGrant> held,
                                                                std::uint64_t now_secs) const {
  // Declared outside the if so that the snapshot stays alive for floor_state, which only refers to
  // it.
  std::shared_ptr<const org::OrgRevocationState> floors;
  if (auto authority = state_->org.authority(); authority && authority->revocation_store()) {
    floors = authority->revocation_store()->snapshot();
  }
  // Stands in when there is no authority or no revocation store. Being static, it can be bound by
  // reference on any call.
  static const org::OrgRevocationState kNoFloors;
  const org::OrgRevocationState& floor_state = floors ? *floors : kNoFloors;
  const auto grants = state_->org.consumer_grants()->load();

  std::vector<ProviderCandidate> out;
  std::set<identity::EntityId> seen;
  // The record pointers are used only inside this callback; what the result needs is copied into
  // out before it returns.
  state_->org.scoped_discovery()->with_state([&](const org::ScopedDiscoveryState& s) {
    const auto& by_capability = s.index().owner_by_capability();
    if (auto keys = by_capability.find(capability); keys != by_capability.end()) {
      for (const auto& key : keys->second) {
        const auto* record = s.store().live_record(key);
        // Expiry is exclusive: a record with expires_at 100 is already skipped when now_secs is
        // 100.
        if (record == nullptr || record->expires_at <= now_secs) continue;
        // A generation equal to the floor still passes: with a floor of 5, generation 4 is dropped
        // and 5 is kept.
        if (floor_state.floor_for(record->org, record->provider) > record->generation) continue;
        // An owner-audience record is of the node's own organisation.
        if (!seen.insert(record->provider).second) continue;
        out.push_back({record->provider, record->org, true});
      }
    }
    // This leaves only the callback, so without a grant snapshot the owner candidates already
    // found are still returned.
    if (!grants) return;
    for (const auto& grant : held) {
      if (grant.capability != capability || !grant.has_right(org::kRightDiscover)) continue;
      // Holding a grant is not enough: its id must also be in the node's consumer grant snapshot,
      // and the lookup below uses the snapshot's copy of the grant, not the caller's.
      const auto* entry = grants->find(grant.grant_id);
      if (entry == nullptr) continue;
      for (const auto* record : s.store().find_capabilities_for_grant(entry->grant, now_secs, floor_state)) {
        add_once(out, seen, record->provider, record->org, acting_org);
      }
    }
  });
  return out;
}

std::vector<ProviderCandidate> MeshNode::org_public_candidates(std::string_view service,
                                                               const org::OrgId& acting_org) const {
  auto nodes = find_service_nodes(service);
  // std::unique removes only neighbouring duplicates, so the sort must come first: 7, 3, 7 becomes
  // 3, 7, 7 and then 3, 7. It also makes the result follow ascending node ids.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  std::vector<ProviderCandidate> out;
  std::set<identity::EntityId> seen;
  const auto& fold = *state_->announce.capability_fold();
  for (const std::uint64_t node : nodes) {
    const auto owner = fold.read([&](const auto& s) -> std::optional<fold::OwnerProjection> {
      auto publisher = s.by_publisher.find(node);
      if (publisher == s.by_publisher.end()) return std::nullopt;
      std::optional<fold::OwnerProjection> found;
      for (const auto& key : publisher->second) {
        auto it = s.entries.find(key);
        if (it == s.entries.end() || !it->second.payload.owner) continue;
        const auto& projected = *it->second.payload.owner;
        // A node's entries must agree on one owner. If one names member M under org A and another
        // names M under org B, the node yields no candidate at all; entries without an owner are
        // passed over and cause no conflict.
        if (found && (found->member != projected.member || found->org != projected.org)) return std::nullopt;
        found = projected;
      }
      return found;
    });
    if (!owner) continue;
    // Two nodes whose owner is the same member give one candidate, taken from the lower node id.
    add_once(out, seen, owner->member, org::OrgId(owner->org), acting_org);
  }
  return out;
}

bool MeshNode::ingest_scoped_announcement(const org::ScopedCapabilityAnnouncement& announcement,
                                          std::uint64_t sender) {
  (void)sender;  // the receive path has matched the provider with its sender where it must
  // Only the release flag of the outcome reaches the caller.
  return org_state::ingest_scoped_announcement(state_->org, announcement, org::current_timestamp()).release;
}

std::expected<void, org::OrgAuthorityError> MeshNode::install_node_authority_inner(
    std::shared_ptr<const org::NodeAuthority> authority) {
  auto outcome = state_->org.install_authority(state_->announce.capability_fold(),
                                                   state_->keys.identity->entity_id(), std::move(authority),
                                                   state_->config.sensing_owner_root);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Installing succeeds either way; the re-announcement follows only when the authority really
  // changed and the caller is running on a runtime.
  if (*outcome == org_state::InstallOutcome::kChanged && rt::Runtime::current()) {
    // The re-announcement runs outside every lock, once the node runs as a shared object.
    auto self = state_->lifecycle.self()->upgrade();
    if (self.state == lifecycle::SelfRef::State::kAlive) {
      const Duration ttl = announcement_ttl(state_->config);
      // The node and the duration are parameters, not captures, because a coroutine keeps its
      // parameters in its own frame while captures would die with this temporary lambda. The
      // shared_ptr also keeps the node alive until the announcement ends, and its result is
      // discarded.
      state_->announce.tasks().spawn([](std::shared_ptr<MeshNode> node, Duration t) -> rt::awaitable<void> {
        (void)co_await node->announce_from_baseline(t);
      }(std::move(self.node), ttl));
    }
  }
  return {};
}

std::optional<std::uint64_t> MeshNode::publish_consumer_grant_snapshot(org::ConsumerGrantSnapshot snapshot,
                                                                       std::optional<std::uint64_t> next) {
  return org_state::publish_consumer_grant_snapshot(state_->org, std::move(snapshot), next);
}

void MeshNode::note_consumer_grant_movement(org::NodeOrgRoutingRegistry& registry,
                                            const org::ConsumerGrantMovement& movement) {
  org_state::note_consumer_grant_movement(registry, movement);
}

std::expected<void, org::GrantAudienceInstallError> MeshNode::acquire_consumer_audience_lease(
    const org::LeaseId& lease_id, const org::OrgCapabilityGrant& grant, org::OrgAudienceSecret secret) {
  // The lease id is the handle for giving the lease back through release_consumer_audience_leases.
  // The secret is moved in, so the caller's object should not be used afterwards.
  return org_state::acquire_consumer_audience_lease(state_->org, lease_id, grant, std::move(secret), core::current_timestamp() / 1'000'000'000);
}

void MeshNode::release_consumer_audience_leases(std::span<const org::LeaseId> lease_ids) {
  org_state::release_consumer_audience_leases(state_->org, lease_ids);
}

AudienceLeaseGuard::~AudienceLeaseGuard() {
  // Leases are returned when the guard goes out of scope, on early exits too; a guard with a null
  // node_ releases nothing.
  if (node_) node_->release_consumer_audience_leases(leases_);
}

}  // namespace vyx::mesh::node
