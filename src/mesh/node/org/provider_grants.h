// The provider grants this node holds: each grant another organisation was given on one of this
// node's services, with the audience secret its envelopes are sealed for. Immutable once
// published and replaced whole; composition walks it in grant-id order.
#pragma once

#include "mesh/org/grant_registry.h"

namespace vyx::mesh::org {

struct ProviderGrantSnapshot {
  GrantAudienceRecords records;
};

}  // namespace vyx::mesh::org
