// The node's transport: its bound UDP socket, the forwarding router on its own loopback
// socket with the routing table, and the reroute policy over that table. Built first, since
// only these steps of construction can fail on the operating system.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "mesh/node/node_error.h"
#include "core/rt/runtime.h"
#include "mesh/node/config.h"
#include "transport/reroute.h"
#include "transport/router.h"
#include "transport/routing_table.h"
#include "transport/socket.h"

namespace vyx::mesh::node {

struct TransportState {
  transport::VyxSocket socket;
  std::shared_ptr<transport::VyxRouter> router;
  std::shared_ptr<transport::ReroutePolicy> reroute_policy;

  const std::shared_ptr<transport::RoutingTable>& routing_table() const noexcept { return router->routing_table(); }
};

// Binds the node socket ("bind failed: ..."), then the router's loopback socket ("router bind
// failed: ...", the node socket released again), both as connection errors. The routing
// table's maximum route age is three session time-outs.
std::expected<TransportState, NodeError> bind_transport(const rt::Handle& runtime, const MeshNodeConfig& config,
                                                               std::uint64_t node_id,
                                                               std::shared_ptr<const transport::PeerAddressMap> peer_addrs,
                                                               transport::PeerSnapshotFn peer_snapshot);

}  // namespace vyx::mesh::node
