#pragma once

#include <cstdint>

#include "core/sharded_map.h"
#include "mesh/identity/entity_id.h"

namespace vyx::mesh::identity {

// Per issuer, the lowest issuer generation still accepted; an issuer never seen has floor 0.
// Floors only rise. Shared by reference counting between every component that verifies
// tokens; a revocation is visible to every verification that starts after it returns.
class RevocationRegistry {
 public:
  RevocationRegistry() = default;
  RevocationRegistry(const RevocationRegistry&) = delete;
  RevocationRegistry& operator=(const RevocationRegistry&) = delete;

  std::uint32_t floor(const EntityId& issuer) const;
  // Raises the issuer's floor to `generation`; a value not above the floor changes nothing.
  void revoke_below(const EntityId& issuer, std::uint32_t generation);

 private:
  core::ShardedMap<EntityId, std::uint32_t, EntityIdHash> floors_;
};

}  // namespace vyx::mesh::identity
