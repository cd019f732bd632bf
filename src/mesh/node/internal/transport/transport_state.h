// The node's transport: its bound UDP socket, the forwarding router on its own loopback
// socket with the routing table, and the reroute policy over that table. Built first, since
// only these steps of construction can fail on the operating system.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mesh/node/node_error.h"
#include "core/rt/runtime.h"
#include "mesh/node/config.h"
#include "transport/pieces.h"
#include "transport/reroute.h"
#include "transport/router.h"
#include "transport/routing_table.h"
#include "transport/run_sealer.h"
#include "transport/socket.h"

namespace vyx::mesh::node {

// Fixed once bound: the handles are shared with the loops and sessions that use them, and each
// keeps its own locks, so the part takes none.
class TransportState {
 public:
  TransportState(transport::VyxSocket socket, std::shared_ptr<transport::VyxRouter> router,
                 std::shared_ptr<transport::ReroutePolicy> reroute_policy) noexcept
      : socket_(std::move(socket)), router_(std::move(router)), reroute_policy_(std::move(reroute_policy)) {}

  // The node's bound socket; a copy is a handle on the same socket.
  const transport::VyxSocket& socket() const noexcept { return socket_; }
  const std::shared_ptr<transport::VyxRouter>& router() const noexcept { return router_; }
  const std::shared_ptr<transport::ReroutePolicy>& reroute_policy() const noexcept { return reroute_policy_; }
  const std::shared_ptr<transport::RoutingTable>& routing_table() const noexcept { return router_->routing_table(); }
  // The bytes held by every session's gathering of messages that arrive in pieces, and the
  // counts the node's stats report of them.
  const std::shared_ptr<transport::PieceBudget>& piece_budget() const noexcept { return piece_budget_; }
  // Seals the runs of packets the node's reliable streams send at once, shared by their senders.
  const std::shared_ptr<transport::RunSealer>& run_sealer() const noexcept { return run_sealer_; }

  // The router's forwarding loop, spawned on the calling task's runtime: its handle, or none
  // while it runs already. Stopping wakes the loop, which ends after the send in flight;
  // packets still queued stay in the scheduler.
  std::optional<rt::JoinHandle<void>> start_router() const { return router_->start(); }
  void stop_router() const noexcept { router_->stop(); }

 private:
  transport::VyxSocket socket_;
  std::shared_ptr<transport::VyxRouter> router_;
  std::shared_ptr<transport::ReroutePolicy> reroute_policy_;
  std::shared_ptr<transport::PieceBudget> piece_budget_ = std::make_shared<transport::PieceBudget>();
  std::shared_ptr<transport::RunSealer> run_sealer_ = std::make_shared<transport::RunSealer>();
};

// Binds the node socket ("bind failed: ..."), then the router's loopback socket ("router bind
// failed: ...", the node socket released again), both as connection errors. The routing
// table's maximum route age is three session time-outs.
std::expected<TransportState, NodeError> bind_transport(const rt::Handle& runtime, const MeshNodeConfig& config,
                                                               std::uint64_t node_id,
                                                               std::shared_ptr<const transport::PeerAddressMap> peer_addrs,
                                                               transport::PeerSnapshotFn peer_snapshot);

}  // namespace vyx::mesh::node
