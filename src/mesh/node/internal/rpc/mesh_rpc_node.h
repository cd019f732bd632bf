// The mesh node as the vRPC layer sees it (mesh/rpc/node.h): its ids, its peers' identities
// and the channel sends that carry frames. The RPC client and servers make one per call or
// service; each holds the rpc part's record, and so the node, for as long as it is held, and
// the node holds none.
#pragma once

#include <memory>

#include "mesh/rpc/node.h"

namespace vyx::mesh::node::rpc_tables {
struct RpcUses;
}

namespace vyx::mesh::node {

std::shared_ptr<rpc::RpcNode> rpc_node_of(std::shared_ptr<const rpc_tables::RpcUses> uses);

}  // namespace vyx::mesh::node
