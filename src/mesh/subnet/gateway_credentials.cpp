/*
 * Turns a list of encoded credential sets into one merged gateway context set, or the first error.
 * decode rejects malformed rights and windows for the entire list before verify_one checks set by
 * set, so the later window subtractions cannot wrap. A set signed through an issuer goes through
 * issuer_grant_ok, which ties the issuer to a root and the grant to the issuer; a direct set needs
 * a root as signer. Nothing is installed here: the caller gets the result, and the node view is
 * only read.
 */
#include "mesh/subnet/gateway_credentials.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace vyx::mesh::subnet {

namespace {

using E = SubnetProvisionError;
using Fail = std::unexpected<SubnetProvisionError>;

// Clamps at the maximum, so a not_after near the top of the range plus the skew stays far in the
// future instead of wrapping to a small number and reading as expired.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The decoding checks of one record's rights and window.
std::expected<void, E> decoded_record_ok(SubnetRights rights, std::uint64_t not_before, std::uint64_t not_after) {
  if (!rights.is_valid()) return Fail(E::InvalidRights);
  if (not_after <= not_before) return Fail(E::InvalidValidityWindow);
  return {};
}

std::expected<SubnetCredentialSet, E> decode(ByteView bytes) {
  auto set = SubnetCredentialSet::from_bytes(bytes);
  if (!set) return Fail(to_provision_error(set.error()));
  if (const auto* via = std::get_if<SubnetCredentialSet::ViaIssuer>(&set->parts)) {
    if (auto ok = decoded_record_ok(via->issuer.rights, via->issuer.not_before, via->issuer.not_after); !ok) {
      return Fail(ok.error());
    }
  }
  const SubnetGrant& g = set->grant();
  if (auto ok = decoded_record_ok(g.rights, g.not_before, g.not_after); !ok) return Fail(ok.error());
  return std::move(*set);
}

// now within [not_before - skew, not_after + skew).
std::expected<void, E> window_holds(std::uint64_t now, std::uint64_t not_before, std::uint64_t not_after) {
  // The skew is added to now, not taken from not_before, which would wrap for values below 60. A
  // window of 1000 to 2000 holds from 940 through 2059.
  if (add_sat(now, kGatewayGrantSkewSecs) < not_before) return Fail(E::NotYetValid);
  if (now >= add_sat(not_after, kGatewayGrantSkewSecs)) return Fail(E::Expired);
  return {};
}

std::expected<void, E> issuer_grant_ok(const SubnetIssuerGrant& issuer, const SubnetGrant& grant,
                                       const SubnetAuthorityConfig& authority, const GatewayNodeView& node) {
  if (issuer.authority != authority.authority) return Fail(E::WrongAuthority);
  if (issuer.topology_epoch != node.topology_epoch) return Fail(E::WrongTopologyEpoch);
  // The width test comes first, so no root signature is tried for an overlong issuer grant; both
  // failures read as IssuerNotAuthorized.
  const bool signed_by_root =
      issuer.not_after - issuer.not_before <= kMaxGrantWindowSecs &&
      std::any_of(authority.roots.begin(), authority.roots.end(),
                  [&](const Key32& root) { return issuer.verify_signature(root).has_value(); });
  if (!signed_by_root) return Fail(E::IssuerNotAuthorized);
  // This links the chain: the key the root approved must be the one that signed the grant, since
  // verify checks only against the grant's own signer field.
  if (grant.signer != issuer.subject) return Fail(E::IssuerNotAuthorized);
  if (auto ok = grant.verify(); !ok) return Fail(to_provision_error(ok.error()));
  if (!issuer.scope.is_global() && !issuer.scope.covers(grant.scope)) return Fail(E::ScopeNotAncestor);
  // A grant may narrow its issuer but not exceed it. With issuer bits 0b011, grant bits 0b101
  // leave 0b100 after the mask and are refused.
  const bool attenuated = (grant.rights.bits & ~issuer.rights.bits) == 0 && grant.not_before >= issuer.not_before &&
                          grant.not_after <= issuer.not_after;
  if (!attenuated) return Fail(E::IssuerAttenuationBroadened);
  if (auto ok = window_holds(node.now_secs, issuer.not_before, issuer.not_after); !ok) return ok;
  // A serial equal to the floor still passes; a floor on an ancestor of the issuer's scope counts
  // too.
  if (issuer.serial < node.floors->max_floor(authority.authority, node.topology_epoch, issuer.scope)) {
    return Fail(E::Revoked);
  }
  return {};
}

// A scope the node may be a gateway for: global always; a member scope must contain the
// node's subnet; any other scope must lie on the node's line (above or below it).
bool scope_fits(SubnetId scope, SubnetRights rights, SubnetId own) {
  if (scope.is_global()) return true;
  // For a node in a/b, a grant scoped to a/b/c is refused with MEMBER but accepted without it.
  if (rights.contains(SubnetRights::MEMBER)) return scope.covers(own);
  return own.is_global() || scope.covers(own) || own.covers(scope);
}

std::expected<VerifiedGatewayContext, E> verify_one(const SubnetCredentialSet& set, const SubnetAuthorityConfig& authority,
                                                   const GatewayNodeView& node) {
  const SubnetGrant& grant = set.grant();
  if (grant.subject != node.entity_id) return Fail(E::WrongSubject);
  if (grant.authority != authority.authority) return Fail(E::WrongAuthority);
  if (authority.roots.empty()) return Fail(E::UnknownAuthority);
  if (grant.topology_epoch != node.topology_epoch) return Fail(E::WrongTopologyEpoch);
  if (const auto* via = std::get_if<SubnetCredentialSet::ViaIssuer>(&set.parts)) {
    if (auto ok = issuer_grant_ok(via->issuer, grant, authority, node); !ok) return Fail(ok.error());
  } else {
    if (std::find(authority.roots.begin(), authority.roots.end(), grant.signer) == authority.roots.end()) {
      return Fail(E::IssuerNotAuthorized);
    }
    if (auto ok = grant.verify(); !ok) return Fail(to_provision_error(ok.error()));
  }
  if (auto ok = window_holds(node.now_secs, grant.not_before, grant.not_after); !ok) return Fail(ok.error());
  // verify already applies the fixed cap kMaxGrantWindowSecs; this is the authority's own
  // configured limit, measured without the skew.
  if (grant.not_after - grant.not_before > authority.maximum_grant_lifetime_secs) return Fail(E::LifetimeTooWide);
  if (grant.serial < node.floors->max_floor(authority.authority, node.topology_epoch, grant.scope)) {
    return Fail(E::Revoked);
  }
  if (!scope_fits(grant.scope, grant.rights, node.own_subnet)) return Fail(E::ScopeNotAncestor);
  return VerifiedGatewayContext{
      .authority = authority.authority,
      .subject = node.entity_id,
      .credential_set_hash = set.credential_set_hash(),
      .authorization_epoch = node.floors->auth_epoch(authority.authority),
      .not_after = grant.not_after,
      .own_subnet = node.own_subnet,
      .scope = grant.scope,
      .topology_epoch = grant.topology_epoch,
      .serial = grant.serial,
      .rights = grant.rights,
  };
}

}  // namespace

std::expected<std::shared_ptr<const VerifiedGatewayContextSet>, SubnetProvisionError> verify_gateway_credentials(
    std::span<const Bytes> sets, const GatewayNodeView& node) {
  std::vector<SubnetCredentialSet> decoded;
  decoded.reserve(sets.size());
  for (const Bytes& bytes : sets) {
    auto set = decode(bytes);
    if (!set) return Fail(set.error());
    decoded.push_back(std::move(*set));
  }
  if (decoded.empty()) return std::shared_ptr<const VerifiedGatewayContextSet>{};
  // Only the first set picks the authority; a later set naming another one is refused by
  // verify_one.
  const Key32& wanted = decoded.front().grant().authority;
  auto authority = std::find_if(node.authorities.begin(), node.authorities.end(),
                                [&](const SubnetAuthorityConfig& a) { return a.authority == wanted; });
  if (authority == node.authorities.end()) return Fail(E::UnknownAuthority);
  std::vector<VerifiedGatewayContext> contexts;
  contexts.reserve(decoded.size());
  for (const auto& set : decoded) {
    auto context = verify_one(set, *authority, node);
    if (!context) return Fail(context.error());
    contexts.push_back(std::move(*context));
  }
  // verify_one has already forced one authority and topology epoch, but it reads auth_epoch anew
  // for each set, so a floor applied between two sets surfaces here as MixedGatewayEpochs.
  auto merged = VerifiedGatewayContextSet::build(contexts);
  if (!merged) return Fail(to_provision_error(merged.error()));
  return std::move(*merged);
}

}  // namespace vyx::mesh::subnet
