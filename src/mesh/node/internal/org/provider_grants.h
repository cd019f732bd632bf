// The provider grants this node holds: each grant another organisation was given on one of this
// node's services, with the audience secret its envelopes are sealed for. Immutable once
// published and replaced whole; composition walks it in grant-id order.
//
// Installing a grant (install_provider_grant_audience) checks it against the node's installed
// authority and the clock, then publishes a snapshot with one record more under the
// provider-grant lock; the identical grant again changes nothing. A new record wakes the
// node's announcement, so that services served for that audience are sealed for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "mesh/identity/entity_id.h"
#include "mesh/org/authority.h"
#include "mesh/org/grant.h"
#include "mesh/org/grant_registry.h"

namespace vyx::mesh::node::announce {
class AnnounceState;
}

namespace vyx::mesh::node::org_state {
class OrgState;
}

namespace vyx::mesh::org {

struct ProviderGrantSnapshot {
  GrantAudienceRecords records;
};

}  // namespace vyx::mesh::org

namespace vyx::mesh::node::org_state {

enum class GrantInstall : std::uint8_t { kPublished, kAlreadyInstalled };

// The checks, in order: an installed authority, the grant with its secret at `now_secs` under
// the authority's skew (signature and structure, clock, DISCOVER, binding, secret), the issuer
// against the owner organisation, the target against `self`, then room under the grant id.
std::expected<GrantInstall, org::GrantAudienceInstallError> install_provider_grant(OrgState& org,
                                                                                   const identity::EntityId& self,
                                                                                   const org::OrgCapabilityGrant& grant,
                                                                                   org::OrgAudienceSecret secret,
                                                                                   std::uint64_t now_secs);

// The same at the current time, for the node's entity `self`; a published record wakes the
// node's announcement (announce's change signal: the org part only raises it).
std::expected<GrantInstall, org::GrantAudienceInstallError> install_provider_grant_audience(
    OrgState& org, const announce::AnnounceState& announce, const identity::EntityId& self,
    const org::OrgCapabilityGrant& grant, org::OrgAudienceSecret secret);

}  // namespace vyx::mesh::node::org_state
