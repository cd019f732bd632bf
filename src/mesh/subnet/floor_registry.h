#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "core/sharded_map.h"
#include "mesh/subnet/grant.h"
#include "mesh/subnet/subnet_id.h"

namespace vyx::mesh::subnet {

// Where a control fact or floor is filed: an authority, a topology epoch and a subnet.
struct SubnetFactKey {
  Key32 authority{};
  std::uint32_t topology_epoch = 0;
  SubnetId subnet;
  friend bool operator==(const SubnetFactKey&, const SubnetFactKey&) = default;
};
struct SubnetFactKeyHash {
  std::size_t operator()(const SubnetFactKey& k) const noexcept {
    std::uint64_t a;
    std::memcpy(&a, k.authority.data(), sizeof a);
    return static_cast<std::size_t>(core::mix_hash(a ^ (std::uint64_t{k.topology_epoch} << 32 | k.subnet.raw())));
  }
};
struct Key32Hash {
  std::size_t operator()(const Key32& k) const noexcept {
    std::uint64_t a;
    std::memcpy(&a, k.data(), sizeof a);
    return static_cast<std::size_t>(a);
  }
};

struct FloorEntry {
  std::uint64_t seq = 0;    // sequence of the floor fact that set it
  std::uint32_t floor = 0;  // lowest grant serial still accepted in the scope
  friend bool operator==(const FloorEntry&, const FloorEntry&) = default;
};

// Grant floors per (authority, topology epoch, subnet), and per authority the authorization
// epoch that every applied floor raises by one, which makes every context built before it
// stale. Floors only rise. One writer (the control-fact intake), many readers; no operation
// holds two shard locks at once, so a reader may see a floor before its epoch raise.
class SubnetFloorRegistry {
 public:
  SubnetFloorRegistry() = default;
  SubnetFloorRegistry(const SubnetFloorRegistry&) = delete;
  SubnetFloorRegistry& operator=(const SubnetFloorRegistry&) = delete;

  std::uint64_t auth_epoch(const Key32& authority) const;
  // The highest floor stored for the subnet or any ancestor up to global; 0 when none.
  std::uint32_t max_floor(const Key32& authority, std::uint32_t topology_epoch, SubnetId subnet) const;

  // Applies one floor fact: into an empty slot it is stored, and counts as applied only when
  // the floor is not 0; over a stored entry only when both seq and floor are strictly
  // greater. An applied floor raises the authority's authorization epoch by one (to 1 from
  // none). Returns whether it was applied.
  bool apply_floor(const SubnetFactKey& key, std::uint64_t seq, std::uint32_t floor);

  std::optional<FloorEntry> entry(const SubnetFactKey& key) const;

 private:
  core::ShardedMap<SubnetFactKey, FloorEntry, SubnetFactKeyHash> floors_;
  core::ShardedMap<Key32, std::uint64_t, Key32Hash> auth_epochs_;
};

}  // namespace vyx::mesh::subnet
