// What applying one signed subnet control fact reports: its kind and whether it was newer than
// the one held.
#pragma once

#include <cstdint>
#include <string_view>

namespace vyx::mesh::node::discovery {

enum class SubnetFactKind : std::uint8_t { kDescriptor = 1, kGatewayAdvertisement = 2, kExportPolicy = 3, kFloor = 4 };
// "descriptor", "gateway_advertisement", "export_policy", "revocation_floor".
std::string_view kind_name(SubnetFactKind kind) noexcept;

struct SubnetFactApplied {
  SubnetFactKind kind;
  bool applied = false;
  friend bool operator==(const SubnetFactApplied&, const SubnetFactApplied&) = default;
};

}  // namespace vyx::mesh::node::discovery
