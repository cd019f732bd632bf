/*
 * Unwraps the typed subnet ids to raw 32-bit values, in the caller's order, and moves the list
 * into the node; an empty list is passed on too.
 */
#include "sdk/mesh/boundaries.h"

namespace vyx::sdk {

void declare_boundaries_node(mesh::node::MeshNode& node, const mesh::node::Key32& authority,
                             std::uint32_t topology_epoch, const std::vector<mesh::subnet::SubnetId>& boundaries) {
  std::vector<std::uint32_t> raw;
  raw.reserve(boundaries.size());
  for (auto b : boundaries) raw.push_back(b.raw());
  node.declare_subnet_boundaries(authority, topology_epoch, std::move(raw));
}

}  // namespace vyx::sdk
