// The node's raw subprotocol sends: each forwards to the sends part.
#include "mesh/node/internal/node_state.h"

namespace vyx::mesh::node {

rt::awaitable<std::expected<void, NodeError>> MeshNode::send_subprotocol_to_node(std::uint64_t node_id,
                                                                                 std::uint16_t subprotocol_id,
                                                                                 ByteView payload) {
  return sends::send_subprotocol_to_node(state_->peers, state_->transport.socket(), node_id, subprotocol_id, payload);
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::send_subprotocol(transport::SocketAddress addr,
                                                                         std::uint16_t subprotocol_id,
                                                                         ByteView payload) {
  return sends::send_subprotocol(state_->peers, state_->transport.socket(), addr, subprotocol_id, payload);
}

}  // namespace vyx::mesh::node
