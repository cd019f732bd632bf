// The consumer grants this node holds: per grant id the grant and the audience secret that
// opens what providers seal for it. Immutable once published; replaced whole.
#pragma once

#include <map>
#include <memory>

#include "mesh/org/grant.h"

namespace vyx::mesh::org {

struct ConsumerGrantEntry {
  OrgCapabilityGrant grant;
  std::shared_ptr<const OrgAudienceSecret> secret;
};

struct ConsumerGrantSnapshot {
  std::map<Bytes32, ConsumerGrantEntry> by_grant_id;

  const ConsumerGrantEntry* find(const Bytes32& grant_id) const {
    auto it = by_grant_id.find(grant_id);
    return it == by_grant_id.end() ? nullptr : &it->second;
  }
};

}  // namespace vyx::mesh::org
