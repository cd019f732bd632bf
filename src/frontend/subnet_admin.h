// The node's subnet administration as hosts call it: signed control facts, the boundary
// declaration and the gateway credentials. Each is local and startup-shaped: a refusal is a
// subnet provisioning kind, given before any node state changes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "mesh/node/mesh_node.h"
#include "mesh/subnet/auth_error.h"

namespace vyx::frontend {

struct SubnetFactOutcome {
  // "descriptor", "gateway_advertisement", "export_policy" or "revocation_floor".
  std::string_view kind;
  // False for an authentic fact that is not newer than the one held.
  bool applied = false;
};

// Verifies one control fact frame (kind byte, then the signed fact) and applies it when newer.
std::expected<SubnetFactOutcome, mesh::subnet::SubnetProvisionError> apply_subnet_control_fact(
    mesh::node::MeshNode& node, ByteView fact);

// The declaration of `authority_hex` (64 hexadecimal digits) at `topology_epoch`: each path
// (level 0 first, at most four levels of 0 to 255) becomes a subnet id, and the sorted,
// de-duplicated list replaces the node's boundary inventory. Refusals: invalid_path_level,
// invalid_id_hex, path_too_deep.
std::expected<void, mesh::subnet::SubnetProvisionError> declare_subnet_boundaries(
    mesh::node::MeshNode& node, std::string_view authority_hex, std::uint32_t topology_epoch,
    std::span<const std::vector<std::uint32_t>> paths);

}  // namespace vyx::frontend
