// The providers of a protected service that this node's discovery state offers an
// organisation client, before its credentials decide which of them it may call.
#pragma once

#include "mesh/identity/entity_id.h"
#include "mesh/org/ids.h"

namespace vyx::mesh::node::org_client {

struct ProviderCandidate {
  identity::EntityId provider;
  org::OrgId org;         // the provider's owner organisation
  bool same_org = false;  // `org` is the acting organisation
  friend bool operator==(const ProviderCandidate&, const ProviderCandidate&) = default;
};

}  // namespace vyx::mesh::node::org_client
