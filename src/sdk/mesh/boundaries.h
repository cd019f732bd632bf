// The node's administrative subnet operations as the SDK offers them.
#pragma once

#include <cstdint>
#include <vector>

#include "mesh/node/mesh_node.h"
#include "mesh/subnet/subnet_id.h"

namespace vyx::sdk {

// Installs `boundaries` (sorted, duplicates removed) as the node's declared boundary
// inventory for `authority` at `topology_epoch`, replacing the previous declaration as a
// whole; the node's gateway credentials stay. Cannot fail.
void declare_boundaries_node(mesh::node::MeshNode& node, const mesh::node::Key32& authority,
                             std::uint32_t topology_epoch, const std::vector<mesh::subnet::SubnetId>& boundaries);

}  // namespace vyx::sdk
