/*
 * Records the subnet grants callers present and answers which subnets a caller has proven. present
 * runs its checks in a fixed order, then stores the grant's window under the caller's node id;
 * verified_axes reads those windows back for the current time. The two meet in held_, which mu_
 * guards: exclusively for present, shared for readers.
 */
#include "mesh/fold/credentials.h"

#include <algorithm>

#include "core/clock.h"
#include "core/ct_equal.h"

namespace vyx::mesh::fold {

std::string_view message(CredentialRefusal r) noexcept {
  switch (r) {
    case CredentialRefusal::Unbound: return "grant names no trusted subnet";
    case CredentialRefusal::BadSignature: return "grant signature or window invalid";
    case CredentialRefusal::NotMember: return "grant carries no membership right";
    case CredentialRefusal::WrongSubject: return "grant subject is not the presenting caller";
    case CredentialRefusal::OutsideWindow: return "grant is not valid now";
  }
  return "";
}

std::expected<void, CredentialRefusal> SubnetGrantCredentials::present(
    const identity::EntityId& caller, const subnet::SubnetGrant& grant, std::uint64_t now_secs) {
  // The first binding with this authority and scope decides; signers of a later duplicate are not
  // consulted.
  auto binding = std::find_if(bindings_.begin(), bindings_.end(), [&](const auto& b) {
    return core::ct_equal(b.authority, grant.authority) && b.scope == grant.scope;
  });
  if (binding == bindings_.end()) return std::unexpected(CredentialRefusal::Unbound);
  const bool trusted = std::any_of(binding->signers.begin(), binding->signers.end(),
                                   [&](const auto& s) { return core::ct_equal(s, grant.signer); });
  // The signature is verified only for a listed signer, and both failures give the same refusal.
  if (!trusted || !grant.verify()) return std::unexpected(CredentialRefusal::BadSignature);
  if (!grant.rights.contains(subnet::SubnetRights::MEMBER)) {
    return std::unexpected(CredentialRefusal::NotMember);
  }
  if (!core::ct_equal(grant.subject, caller.bytes())) {
    return std::unexpected(CredentialRefusal::WrongSubject);
  }
  // The window is half open: with not_before 100 and not_after 200, times 100 to 199 pass and 200
  // is refused.
  if (now_secs < grant.not_before || now_secs >= grant.not_after) {
    return std::unexpected(CredentialRefusal::OutsideWindow);
  }
  std::unique_lock lock(mu_);
  auto& held = held_[identity::node_id_of(caller)];
  // Readers hold only the shared lock and skip ended grants, so they are dropped here, for this
  // caller alone.
  std::erase_if(held, [&](const Held& h) { return h.not_after <= now_secs; });
  held.push_back({binding->listed_as, grant.not_before, grant.not_after});
  return {};
}

VerifiedCallerAxes SubnetGrantCredentials::verified_axes(std::uint64_t caller_node_id) const {
  return verified_axes_at(caller_node_id, core::unix_secs());
}

VerifiedCallerAxes SubnetGrantCredentials::verified_axes_at(std::uint64_t caller_node_id,
                                                            std::uint64_t now_secs) const {
  VerifiedCallerAxes out;
  std::shared_lock lock(mu_);
  auto it = held_.find(caller_node_id);
  if (it == held_.end()) return out;
  for (const Held& h : it->second) {
    if (now_secs < h.not_before || now_secs >= h.not_after) continue;
    // A grant presented again or renewed early leaves several entries with one listed_as; the
    // search keeps the result distinct.
    if (std::find(out.subnets.begin(), out.subnets.end(), h.listed_as) == out.subnets.end()) {
      out.subnets.push_back(h.listed_as);
    }
  }
  return out;
}

}  // namespace vyx::mesh::fold
