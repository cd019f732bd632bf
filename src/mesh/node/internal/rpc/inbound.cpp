/*
 * Passes registration and removal of a node's inbound RPC callbacks straight to the RPC tables,
 * where a channel hash holds one callback at a time and removal needs the id that registration
 * returned.
 */
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/rpc/rpc_uses.h"
#include "mesh/node/mesh_node.h"

namespace vyx::mesh::node {

std::optional<std::uint64_t> MeshNode::register_rpc_inbound(std::uint64_t channel_hash,
                                                            rpc_tables::InboundHandler callback) {
  return rpc_uses().rpc.register_inbound(channel_hash, std::move(callback));
}

std::shared_ptr<const rpc_tables::InboundHandler> MeshNode::unregister_rpc_inbound(std::uint64_t channel_hash,
                                                                                   std::uint64_t registration_id) {
  return rpc_uses().rpc.unregister_inbound(channel_hash, registration_id);
}

}  // namespace vyx::mesh::node
