/*
 * Raises and reads the per-issuer floors that TokenCache compares with a token's
 * issuer_generation.
 */
#include "mesh/identity/revocation.h"

namespace vyx::mesh::identity {

std::uint32_t RevocationRegistry::floor(const EntityId& issuer) const {
  return floors_.read(issuer, [](const std::uint32_t* f) { return f ? *f : 0u; });
}

void RevocationRegistry::revoke_below(const EntityId& issuer, std::uint32_t generation) {
  // An absent issuer already reads as floor 0, so storing a zero would only add an entry.
  if (generation == 0) return;
  floors_.write(issuer, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(issuer, generation);
    if (!inserted && it->second < generation) it->second = generation;
  });
}

}  // namespace vyx::mesh::identity
