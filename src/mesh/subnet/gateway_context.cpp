/*
 * Builds a gateway's merged rights, decides from them whether a hop between two peers' subnets may
 * pass, and stores peers' verified contexts and pending challenges. build sorts contexts by scope
 * and derives the index that rights_at searches; authorize_transition_counted combines that index
 * with a SubnetBoundarySet and two contexts such as get_for_session returns. The set does not
 * change after build, while the two stores do their compound updates inside one write callback per
 * peer.
 */
#include "mesh/subnet/gateway_context.h"

#include <algorithm>

namespace vyx::mesh::subnet {

SubnetBoundarySet SubnetBoundarySet::create(Key32 authority, std::uint32_t topology_epoch,
                                            std::vector<SubnetId> boundaries) {
  // std::unique drops only adjacent duplicates and is_boundary uses binary search, so both rest on
  // this sort.
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  return SubnetBoundarySet{std::move(boundaries), authority, topology_epoch};
}

bool SubnetBoundarySet::is_boundary(SubnetId s) const noexcept {
  return std::binary_search(boundaries.begin(), boundaries.end(), s);
}

std::expected<std::shared_ptr<const VerifiedGatewayContextSet>, SubnetAuthError> VerifiedGatewayContextSet::build(
    std::span<const VerifiedGatewayContext> contexts) {
  if (contexts.empty()) return std::unexpected(SubnetAuthError::InvalidFormat);
  const VerifiedGatewayContext& first = contexts.front();
  for (const auto& c : contexts) {
    if (c.authority != first.authority) return std::unexpected(SubnetAuthError::WrongAuthority);
    if (c.topology_epoch != first.topology_epoch || c.authorization_epoch != first.authorization_epoch) {
      return std::unexpected(SubnetAuthError::MixedGatewayEpochs);
    }
  }
  std::vector<VerifiedGatewayContext> merged(contexts.begin(), contexts.end());
  // Sorting puts equal scopes side by side for the merge below and leaves scope_index_ in the
  // order rights_at needs. Being stable, it lets the first context given for a scope supply the
  // merged entry's serial, hash and other fields.
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.scope < b.scope; });
  std::vector<VerifiedGatewayContext> out;
  for (auto& c : merged) {
    if (!out.empty() && out.back().scope == c.scope) {
      out.back().rights = out.back().rights | c.rights;
      // The merged rights last only as long as the shortest grant: with 500 and 300 the entry ends
      // at 300.
      out.back().not_after = std::min(out.back().not_after, c.not_after);
      continue;
    }
    // Tested only when a new scope is about to be added, so 40 contexts over 32 scopes still pass.
    if (out.size() == kMaxContexts) return std::unexpected(SubnetAuthError::TooManyGatewayContexts);
    out.push_back(std::move(c));
  }
  std::shared_ptr<VerifiedGatewayContextSet> set(new VerifiedGatewayContextSet());
  set->authority_ = first.authority;
  set->authorization_epoch_ = first.authorization_epoch;
  set->topology_epoch_ = first.topology_epoch;
  set->expires_at_ = out.front().not_after;
  for (const auto& c : out) {
    // One expiry serves the whole set, so the earliest scope to end makes every scope stale.
    set->expires_at_ = std::min(set->expires_at_, c.not_after);
    set->scope_index_.push_back(GatewayScopeEntry{c.scope, c.rights});
  }
  set->contexts_ = std::move(out);
  return std::shared_ptr<const VerifiedGatewayContextSet>(std::move(set));
}

std::optional<SubnetRights> VerifiedGatewayContextSet::rights_at(SubnetId subnet) const noexcept {
  auto it = std::lower_bound(scope_index_.begin(), scope_index_.end(), subnet,
                             [](const GatewayScopeEntry& e, SubnetId s) { return e.subnet < s; });
  if (it == scope_index_.end() || it->subnet != subnet) return std::nullopt;
  return it->rights;
}

std::expected<void, TransitionDenial> VerifiedGatewayContextSet::authorize_transition_counted(
    const VerifiedSubnetContext& ingress, const VerifiedSubnetContext& egress, const SubnetBoundarySet& boundaries,
    std::uint32_t topology_epoch, std::uint64_t authorization_epoch, std::uint64_t now_secs) const noexcept {
  using D = TransitionDenial;
  if (boundaries.authority != authority_ || boundaries.topology_epoch != topology_epoch) {
    return std::unexpected(D::StaleContext);
  }
  auto check_peer = [&](const VerifiedSubnetContext& c) -> std::expected<void, D> {
    // The expiry second itself is already too late: expires_at 100 passes at 99 and fails at 100.
    if (c.authority != authority_ || c.topology_epoch != topology_epoch ||
        c.authorization_epoch != authorization_epoch || now_secs >= c.expires_at) {
      return std::unexpected(D::StaleContext);
    }
    if (!c.rights.contains(SubnetRights::MEMBER)) return std::unexpected(D::NotMember);
    return {};
  };
  if (auto r = check_peer(ingress); !r) return r;
  if (auto r = check_peer(egress); !r) return r;
  // The set keeps the epochs it was built with, so after an epoch raise it is refused here until
  // rebuilt.
  if (!scope_index_.empty() &&
      (topology_epoch_ != topology_epoch || authorization_epoch_ != authorization_epoch || now_secs >= expires_at_)) {
    return std::unexpected(D::StaleContext);
  }

  const SubnetId c = SubnetId::common_ancestor(ingress.subnet, egress.subnet);
  bool crossed = false;
  for (const SubnetId start : {ingress.subnet, egress.subnet}) {
    // Climbs from each end up to but not including the common ancestor c. For siblings a/b and a/c
    // under a, it looks at a/b and a/c but not at a; for two peers in one subnet it looks at none,
    // and TRANSIT decides.
    for (SubnetId x = start; x != c;) {
      if (boundaries.is_boundary(x)) {
        const auto rights = rights_at(x);
        if (!rights || !rights->contains(SubnetRights::BOUNDARY)) return std::unexpected(D::BoundaryNotAuthorized);
        crossed = true;
      }
      if (x.is_global()) break;
      x = x.parent();
    }
  }
  if (crossed) return {};

  // rights_at matches a scope exactly, so a TRANSIT right held on an ancestor is found only by
  // walking up.
  for (SubnetId x = c;;) {
    if (const auto rights = rights_at(x); rights && rights->contains(SubnetRights::TRANSIT)) return {};
    if (x.is_global()) break;
    x = x.parent();
  }
  return std::unexpected(D::NoTransitRight);
}

// A peer has one slot, so a context from a new session replaces the earlier one.
void SubnetContextStore::insert(std::uint64_t peer, VerifiedSubnetContext context) {
  contexts_.write(peer, [&](auto& map) { map.insert_or_assign(peer, std::move(context)); });
}

std::optional<VerifiedSubnetContext> SubnetContextStore::get_for_session(std::uint64_t peer,
                                                                         std::uint64_t session_id) const {
  return contexts_.read(peer, [&](const VerifiedSubnetContext* c) -> std::optional<VerifiedSubnetContext> {
    if (!c || c->session_id != session_id) return std::nullopt;
    return *c;
  });
}

void SubnetContextStore::remove(std::uint64_t peer) { contexts_.erase(peer); }

std::size_t SubnetContextStore::remove_stale(const Key32& authority, std::uint64_t epoch) {
  std::vector<std::uint64_t> stale;
  contexts_.for_each_shard([&](const auto& map) {
    for (const auto& [peer, c] : map) {
      if (c.authority == authority && c.authorization_epoch < epoch) stale.push_back(peer);
    }
  });
  std::size_t removed = 0;
  for (const std::uint64_t peer : stale) {
    // Re-checked under the write lock: a context re-verified meanwhile stays.
    removed += contexts_.write(peer, [&](auto& map) {
      auto it = map.find(peer);
      if (it == map.end() || it->second.authority != authority || it->second.authorization_epoch >= epoch) return 0;
      map.erase(it);
      return 1;
    });
  }
  return removed;
}

void SubnetChallengeStore::insert(std::uint64_t peer, PendingSubnetChallenge challenge) {
  challenges_.write(peer, [&](auto& map) { map.insert_or_assign(peer, std::move(challenge)); });
}

// Find, move and erase share one write callback, so a challenge can be taken once; a second take
// gets nothing until another insert.
std::optional<PendingSubnetChallenge> SubnetChallengeStore::take(std::uint64_t peer) {
  return challenges_.write(peer, [&](auto& map) -> std::optional<PendingSubnetChallenge> {
    auto it = map.find(peer);
    if (it == map.end()) return std::nullopt;
    auto out = std::move(it->second);
    map.erase(it);
    return out;
  });
}

void SubnetChallengeStore::forget_peer(std::uint64_t peer) { challenges_.erase(peer); }

}  // namespace vyx::mesh::subnet
