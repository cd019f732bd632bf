// The mesh node as the vRPC layer sees it (mesh/rpc/node.h): its ids, its peers' identities
// and the channel sends that carry frames. The RPC client and servers make one per call or
// service; each holds the node alive for as long as it is held, and the node holds none.
#pragma once

#include <memory>

#include "mesh/rpc/node.h"

namespace vyx::mesh::node {

class MeshNode;

std::shared_ptr<rpc::RpcNode> rpc_node_of(std::shared_ptr<MeshNode> node);

}  // namespace vyx::mesh::node
