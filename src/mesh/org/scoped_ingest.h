// The two checks the ingest of sealed org-scoped announcements makes before it stores one: the
// provider's membership certificate, and for a grant audience, that the opened payload declares
// exactly the one capability the grant covers. Both are pure functions that answer with a
// one-byte code, which the ingest counts as its rejection reason.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "mesh/org/ids.h"
#include "mesh/org/revocation.h"
#include "mesh/org/scoped_ann.h"

namespace vyx::mesh::org {

enum class ScopedCheck : std::uint8_t {
  Accepted = 255,
  ProviderNotMember = 3,  // the certificate does not bind this provider to the expected organisation
  InvalidCertificate = 4,  // window, signature, time, or a skew allowance over the limit
  BelowRevocationFloor = 5,  // the certificate's generation is below the floor of (org, provider)
  NotSingleCanonicalTag = 15,  // the payload is not one canonical single-tag capability set
  WrongCapability = 16,  // the payload's capability is not the one the grant binds
};

struct ProviderCheckContext {
  std::uint64_t now_secs = 0;
  std::uint64_t skew_secs = 0;  // at most kMaxTokenClockSkewSecs
  const OrgRevocationState& floors;
};

// Whether the announcement's certificate admits its provider into `expected_org` now: the node's
// own organisation for the owner audience, the grant's issuer for a grant audience.
ScopedCheck verify_provider_membership(const ScopedCapabilityAnnouncement& ann, const OrgId& expected_org,
                                       const ProviderCheckContext& context) noexcept;

// Whether the opened payload of a grant-audience announcement is the canonical compact encoding
// of a capability set of exactly one tag and no metadata, whose capability id is `bound`.
ScopedCheck descriptor_binds_grant_capability(ByteView payload, const CapabilityAuthorityId& bound);

}  // namespace vyx::mesh::org
