#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/sharded_map.h"
#include "mesh/identity/entity_id.h"
#include "mesh/subnet/floor_registry.h"

namespace vyx::mesh::subnet {

// The decoded subnet control facts the store keeps (their wire forms, signature domains and
// validation belong to the control-fact intake). Every record carries `seq`; newer means a
// strictly greater seq. Key words A and B of the wire form are the subnet and the topology
// epoch of the record's SubnetFactKey.
struct SubnetDescriptor {
  std::uint8_t version = 1;
  Key32 authority{};
  SubnetId subnet;
  std::uint32_t topology_epoch = 0;
  Key32 signer{};
  std::uint64_t seq = 0;
  std::uint64_t extra = 0;  // the descriptor's second 64-bit word, kept as signed
  identity::Signature signature{};
  friend bool operator==(const SubnetDescriptor&, const SubnetDescriptor&) = default;
};

struct GatewayAdvertisement {
  std::uint8_t version = 1;
  Key32 authority{};
  SubnetId subnet;
  std::uint32_t topology_epoch = 0;
  Key32 signer{};
  std::array<std::uint8_t, 40> body{};
  std::uint64_t seq = 0;
  std::uint64_t valid_from = 0;   // Unix seconds
  std::uint64_t valid_until = 0;  // Unix seconds
  identity::Signature signature{};
  friend bool operator==(const GatewayAdvertisement&, const GatewayAdvertisement&) = default;
};

struct SubnetExportPolicy {
  static constexpr std::size_t kMaxEntries = 16;
  std::uint8_t version = 1;
  Key32 authority{};
  SubnetId subnet;
  std::uint32_t topology_epoch = 0;
  Key32 signer{};
  std::vector<std::uint64_t> entries;  // at most 16
  std::uint64_t seq = 0;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_until = 0;
  identity::Signature signature{};
  friend bool operator==(const SubnetExportPolicy&, const SubnetExportPolicy&) = default;
};

// Per key, the newest fact of each kind, so that replays and out-of-order delivery never move
// a key backwards. The three tables are independent; two applies of one key are serialised
// by its shard lock and the greater seq wins whatever their order.
class SubnetControlStore {
 public:
  SubnetControlStore() = default;
  SubnetControlStore(const SubnetControlStore&) = delete;
  SubnetControlStore& operator=(const SubnetControlStore&) = delete;

  // True when the fact was stored: the key was empty or held a strictly older seq.
  bool apply_monotonic(const SubnetFactKey& key, const SubnetDescriptor& fact);
  bool apply_monotonic(const SubnetFactKey& key, const GatewayAdvertisement& fact);
  bool apply_monotonic(const SubnetFactKey& key, const SubnetExportPolicy& fact);

  std::optional<SubnetDescriptor> descriptor(const SubnetFactKey& key) const;
  std::optional<GatewayAdvertisement> gateway_ad(const SubnetFactKey& key) const;
  std::optional<SubnetExportPolicy> export_policy(const SubnetFactKey& key) const;

 private:
  core::ShardedMap<SubnetFactKey, SubnetDescriptor, SubnetFactKeyHash> descriptors_;
  core::ShardedMap<SubnetFactKey, GatewayAdvertisement, SubnetFactKeyHash> gateway_ads_;
  core::ShardedMap<SubnetFactKey, SubnetExportPolicy, SubnetFactKeyHash> export_policies_;
};

}  // namespace vyx::mesh::subnet
