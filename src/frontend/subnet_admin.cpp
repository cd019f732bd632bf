/*
 * Puts a host-facing layer over the mesh node's subnet calls. A control fact goes to the node as
 * it came, and the result is reduced to a kind name and a flag. A boundary declaration is first
 * built as a transfer record, converted by to_core, and handed to the node last, so a refused path
 * or authority leaves the node untouched.
 */
#include "frontend/subnet_admin.h"

#include "mesh/node/mesh_node.h"
#include "mesh/node/subnet_fact.h"
#include "mesh/subnet/provision.h"
#include "sdk/mesh/boundaries.h"

namespace vyx::frontend {

namespace subnet = mesh::subnet;

std::expected<SubnetFactOutcome, subnet::SubnetProvisionError> apply_subnet_control_fact(mesh::node::MeshNode& node,
                                                                                       ByteView fact) {
  auto applied = node.apply_subnet_control_fact(fact);
  if (!applied) return std::unexpected(applied.error());
  return SubnetFactOutcome{mesh::node::discovery::kind_name(applied->kind), applied->applied};
}

std::expected<void, subnet::SubnetProvisionError> declare_subnet_boundaries(
    mesh::node::MeshNode& node, std::string_view authority_hex, std::uint32_t topology_epoch,
    std::span<const std::vector<std::uint32_t>> paths) {
  subnet::SubnetBoundaryDeclarationDto dto;
  dto.authority_hex = std::string(authority_hex);
  dto.topology_epoch = topology_epoch;
  for (const auto& levels : paths) {
    subnet::SubnetPathDto path;
    for (std::uint32_t level : levels) {
      // Checked before the cast to one byte, which would turn 256 into 0 and so name another
      // subnet.
      if (level > 255) return std::unexpected(subnet::SubnetProvisionError::InvalidPathLevel);
      path.levels.push_back(static_cast<std::uint8_t>(level));
    }
    dto.boundaries.push_back(std::move(path));
  }
  auto declaration = subnet::to_core(dto);
  if (!declaration) return std::unexpected(declaration.error());
  sdk::declare_boundaries_node(node, declaration->authority, declaration->topology_epoch, declaration->boundaries);
  return {};
}

}  // namespace vyx::frontend
