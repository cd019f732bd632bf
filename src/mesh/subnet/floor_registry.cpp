/*
 * Keeps grant floors and, when one is applied, raises the authority's epoch in a second map.
 * Credential checks compare serials with max_floor and copy auth_epoch into the contexts they
 * build. apply_floor finishes its floor write before it starts the epoch write.
 */
#include "mesh/subnet/floor_registry.h"

namespace vyx::mesh::subnet {

std::uint64_t SubnetFloorRegistry::auth_epoch(const Key32& authority) const {
  return auth_epochs_.read(authority, [](const std::uint64_t* e) { return e ? *e : 0; });
}

std::uint32_t SubnetFloorRegistry::max_floor(const Key32& authority, std::uint32_t topology_epoch,
                                             SubnetId subnet) const {
  std::uint32_t best = 0;
  SubnetId s = subnet;
  while (true) {
    const std::uint32_t f = floors_.read(SubnetFactKey{authority, topology_epoch, s},
                                         [](const FloorEntry* e) { return e ? e->floor : 0u; });
    if (f > best) best = f;
    // Tested after the read, so the global floor counts too and parent() is not asked of global.
    if (s.is_global()) break;
    s = s.parent();
  }
  return best;
}

bool SubnetFloorRegistry::apply_floor(const SubnetFactKey& key, std::uint64_t seq, std::uint32_t floor) {
  const bool applied = floors_.write(key, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(key, FloorEntry{seq, floor});
    if (inserted) return floor != 0;
    // With seq 5 and floor 10 stored, (6, 10) changes nothing, not even seq, while (6, 12)
    // replaces both.
    if (seq > it->second.seq && floor > it->second.floor) {
      it->second = FloorEntry{seq, floor};
      return true;
    }
    return false;
  });
  if (applied) {
    auth_epochs_.write(key.authority, [&](auto& map) {
      auto [it, inserted] = map.try_emplace(key.authority, 1);
      if (!inserted) ++it->second;
    });
  }
  return applied;
}

std::optional<FloorEntry> SubnetFloorRegistry::entry(const SubnetFactKey& key) const {
  return floors_.read(key, [](const FloorEntry* e) { return e ? std::optional<FloorEntry>(*e) : std::nullopt; });
}

}  // namespace vyx::mesh::subnet
