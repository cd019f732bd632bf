// The cell vyx_mesh_arc_clone hands out: one counted reference to a node. A function that
// takes the cell takes the reference out and deletes the cell.
#pragma once

#include <memory>

#include "vyx/vyx.h"

namespace vyx::mesh::node {
class MeshNode;
}

struct VyxMeshArcOwned {
  std::shared_ptr<vyx::mesh::node::MeshNode> node;
};
