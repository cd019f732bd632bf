/*
 * Binds the node's UDP socket and joins it, a new routing table, the router and the reroute policy
 * into one TransportState, or gives back the bind error.
 */
#include "mesh/node/internal/transport/transport_state.h"

#include "transport/io_error.h"

namespace vyx::mesh::node {

std::expected<TransportState, NodeError> bind_transport(const rt::Handle& runtime, const MeshNodeConfig& config,
                                                               std::uint64_t node_id,
                                                               std::shared_ptr<const transport::PeerAddressMap> peer_addrs,
                                                               transport::PeerSnapshotFn peer_snapshot) {
  auto socket = transport::VyxSocket::with_config(runtime.executor(), config.bind_addr,
                                                  static_cast<std::size_t>(config.socket_recv_buffer),
                                                  static_cast<std::size_t>(config.socket_send_buffer));
  if (!socket) return std::unexpected(NodeError::connection("bind failed: " + message(socket.error())));

  // The router and the reroute policy share this one table, so routes the policy changes are the
  // ones the router forwards by.
  auto table = std::make_shared<transport::RoutingTable>(node_id);
  // With a 30 s session_timeout the age is 90 s; a huge time-out saturates instead of wrapping to
  // a short age.
  const Duration age = saturating_mul(config.session_timeout, 3);
  table->set_max_route_age(age);
  transport::RouterSettings settings;
  settings.queue_capacity = config.router_queue_capacity;
  settings.quantum = config.router_quantum;

  auto reroute = std::make_shared<transport::ReroutePolicy>(table, std::move(peer_addrs));
  reroute->with_peer_snapshot(std::move(peer_snapshot));
  // The socket is copied into both arguments, not moved, since argument evaluation order is
  // unspecified.
  return TransportState(*socket, std::make_shared<transport::VyxRouter>(*socket, table, settings),
                        std::move(reroute));
}

}  // namespace vyx::mesh::node
