/*
 * Judges an announcement by its certificate and its opened payload in two separate calls that keep
 * no state, each returning the code of the first test that fails.
 */
#include "mesh/org/scoped_ingest.h"

#include <algorithm>

#include "mesh/capability/capability_set.h"

namespace vyx::mesh::org {

ScopedCheck verify_provider_membership(const ScopedCapabilityAnnouncement& ann, const OrgId& expected_org,
                                       const ProviderCheckContext& context) noexcept {
  const OrgMembershipCert& cert = ann.provider_cert;
  if (cert.member != ann.provider || cert.org != expected_org) return ScopedCheck::ProviderNotMember;
  // Skew limit, window limits, organisation key, strict signature, then the clock.
  if (!cert.is_valid_at_with_skew(context.now_secs, context.skew_secs)) return ScopedCheck::InvalidCertificate;
  // A generation equal to the floor still passes: with a floor of 5, generation 4 is refused and 5
  // is accepted.
  if (cert.generation < context.floors.floor_for(expected_org, ann.provider)) {
    return ScopedCheck::BelowRevocationFloor;
  }
  return ScopedCheck::Accepted;
}

ScopedCheck descriptor_binds_grant_capability(ByteView payload, const CapabilityAuthorityId& bound) {
  const auto set = capability::CapabilitySet::from_bytes(payload);
  if (!set || set->tags.size() != 1 || !set->metadata.empty()) return ScopedCheck::NotSingleCanonicalTag;
  // Parsing is not enough: the payload must equal its own re-encoding byte for byte and in length,
  // so any other spelling of the same set that the parser tolerates is refused.
  const Bytes canonical = set->to_bytes_compact();
  if (!std::equal(canonical.begin(), canonical.end(), payload.begin(), payload.end())) {
    return ScopedCheck::NotSingleCanonicalTag;
  }
  return CapabilityAuthorityId::for_tag(set->tag_texts().front()) == bound ? ScopedCheck::Accepted
                                                                           : ScopedCheck::WrongCapability;
}

}  // namespace vyx::mesh::org
