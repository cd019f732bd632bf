// The node's raw subprotocol sends: each forwards to the sends part.
#include <linux/sockios.h>
#include <sys/ioctl.h>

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

std::optional<std::size_t> MeshNode::unsent_bytes() const {
  int queued = 0;
  if (::ioctl(state_->transport.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

std::size_t MeshNode::one_packet_event_to(std::uint64_t node_id) const {
  const auto route = sends::peer_route(state_->peers, node_id);
  return route ? std::min(route->session->max_event(), sends::kMaxEventSize) : sends::kMaxEventSize;
}

std::size_t MeshNode::max_event_to(std::uint64_t node_id) const {
  return sends::max_event_for(channels::peer_takes_pieces(delivery_tables(), node_id));
}

std::size_t MeshNode::max_event_at(const transport::SocketAddress& addr) const {
  const auto node_id = state_->peers.node_at(addr);
  return node_id ? max_event_to(*node_id) : sends::kMaxEventSize;
}

}  // namespace vyx::mesh::node
