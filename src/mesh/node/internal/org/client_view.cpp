// What an organisation client reads of the node: the installed authority and the providers
// its two discovery planes offer for a capability.
#include <algorithm>
#include <set>

#include "mesh/node/internal/discovery/queries.h"
#include "mesh/node/internal/node_state.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/org/scoped_state.h"

namespace vyx::mesh::node {

namespace {

using org_client::ProviderCandidate;

// Adds a candidate unless its provider is listed already.
void add_once(std::vector<ProviderCandidate>& out, std::set<identity::EntityId>& seen, const identity::EntityId& provider,
              const org::OrgId& owner, const org::OrgId& acting) {
  // The first sighting wins: a provider found again through another grant or node keeps the owner
  // it was first listed with.
  if (!seen.insert(provider).second) return;
  out.push_back({provider, owner, owner == acting});
}

}  // namespace

std::shared_ptr<const org::NodeAuthority> MeshNode::node_authority() const { return state_->org.authority(); }

std::vector<ProviderCandidate> MeshNode::org_private_candidates(const org::CapabilityAuthorityId& capability,
                                                                const org::OrgId& acting_org,
                                                                std::span<const org::OrgCapabilityGrant> held,
                                                                std::uint64_t now_secs) const {
  std::shared_ptr<const org::OrgRevocationState> floors;
  // `floors` keeps the snapshot alive while `floor_state` refers to it. Without an authority or a
  // revocation store the empty state stands in.
  if (auto authority = state_->org.authority(); authority && authority->revocation_store()) {
    floors = authority->revocation_store()->snapshot();
  }
  static const org::OrgRevocationState kNoFloors;
  const org::OrgRevocationState& floor_state = floors ? *floors : kNoFloors;
  const auto grants = state_->org.consumer_grants()->load();

  std::vector<ProviderCandidate> out;
  std::set<identity::EntityId> seen;
  state_->org.scoped_discovery()->with_state([&](const org::ScopedDiscoveryState& s) {
    const auto& by_capability = s.index().owner_by_capability();
    if (auto keys = by_capability.find(capability); keys != by_capability.end()) {
      for (const auto& key : keys->second) {
        const auto* record = s.store().live_record(key);
        // The expiry second itself is already too late: a record expiring at 100 is dropped when
        // now_secs is 100.
        if (record == nullptr || record->expires_at <= now_secs) continue;
        // A generation equal to the floor still passes: floor 5 drops generation 4 and keeps 5.
        if (floor_state.floor_for(record->org, record->provider) > record->generation) continue;
        // An owner-audience record is of the node's own organisation.
        if (!seen.insert(record->provider).second) continue;
        out.push_back({record->provider, record->org, true});
      }
    }
    // Leaves just the callback; the owner-audience candidates gathered so far are still returned.
    if (!grants) return;
    for (const auto& grant : held) {
      if (grant.capability != capability || !grant.has_right(org::kRightDiscover)) continue;
      // A grant the caller holds counts only if the node's snapshot has a record under its id, and
      // the search then uses the node's copy of the grant, not the caller's.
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
  // std::unique removes only adjacent repeats, so the sort must come first. It also makes the
  // result follow ascending node ids.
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
        // A node is listed only when its entries agree on one owner. Entries without an owner are
        // passed over, so X, none, X gives X, while X followed by Y gives nothing and the node is
        // left out.
        if (found && (found->member != projected.member || found->org != projected.org)) return std::nullopt;
        found = projected;
      }
      return found;
    });
    if (!owner) continue;
    // Nodes that project the same member collapse into one candidate, taken from the lowest node
    // id.
    add_once(out, seen, owner->member, org::OrgId(owner->org), acting_org);
  }
  return out;
}

}  // namespace vyx::mesh::node
