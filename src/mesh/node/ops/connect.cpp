// The node's direct connect and accept: the handshakes are the connect part's; the node holds
// an accept in flight against its start, and routes a relayed connect to the part.
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/connect/routed_connect.h"
#include "mesh/node/internal/node_state.h"

namespace vyx::mesh::node {

namespace {

// Holds an accept in flight for its whole duration, abandonment included.
struct AcceptGuard {
  MeshNode* node = nullptr;
  AcceptGuard(const AcceptGuard&) = delete;
  AcceptGuard& operator=(const AcceptGuard&) = delete;
  explicit AcceptGuard(MeshNode* n) : node(n) {}
  ~AcceptGuard() {
    if (node) node->end_accept();
  }
};

}  // namespace

rt::awaitable<std::expected<std::uint64_t, NodeError>> MeshNode::connect(transport::SocketAddress address,
                                                                         Key32 peer_static_key,
                                                                         std::uint64_t peer_node_id) {
  return unless_shut_down(state_->lifecycle.signal(),
                          connect::connect_direct(state_->connect_uses, address, peer_static_key, peer_node_id));
}

rt::awaitable<std::expected<std::uint64_t, NodeError>> MeshNode::connect_via(transport::SocketAddress relay,
                                                                             Key32 peer_static_key,
                                                                             std::uint64_t peer_node_id) {
  return unless_shut_down(state_->lifecycle.signal(),
                          connect::connect_via(state_->connect_uses, relay, peer_static_key, peer_node_id));
}

rt::awaitable<std::expected<transport::SocketAddress, NodeError>> MeshNode::accept(std::uint64_t peer_node_id) {
  if (!begin_accept()) co_return std::unexpected(NodeError::accept_after_start());
  AcceptGuard guard(this);
  auto accepted = connect::accept_direct(state_->connect_uses, peer_node_id);
  co_return co_await unless_shut_down(state_->lifecycle.signal(), std::move(accepted));
}

}  // namespace vyx::mesh::node
