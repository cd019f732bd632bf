// The mesh node's state: every part the node owns, in one struct the node holds through one
// pointer. Only the node's own sources include this; everything else goes through the node's
// operations (mesh_node.h), which keeps the parts' headers out of the node's users.
#pragma once

#include <expected>
#include <memory>

#include "bus/adapter/adapter.h"
#include "core/rt/per_process.h"
#include "core/stored_event.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/fold/capability_index.h"
#include "mesh/fold/dispatch.h"
#include "mesh/fold/island.h"
#include "mesh/fold/proximity.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/announce_uses.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/discovery/discovery_state.h"
#include "mesh/node/internal/discovery/queries.h"
#include "mesh/node/internal/discovery/scoped_relay.h"
#include "mesh/node/internal/discovery/subnet_control.h"
#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/internal/discovery/tools.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/connect/connect_uses.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/inbound_queues.h"
#include "mesh/node/internal/intake/intake_uses.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/receive_loop.h"
#include "mesh/node/internal/islands/islands.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/org/ingest.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/rpc/rpc_uses.h"
#include "mesh/node/internal/sends/sends.h"
#include "mesh/node/internal/sensing/node_sensing.h"
#include "mesh/node/internal/sensing/sensing.h"
#include "mesh/node/internal/streams/grant_drainer.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/node/internal/transfer/transfer.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/membership_requests.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/node_error.h"
#include "mesh/node/replication.h"
#include "mesh/node/rpc_client.h"
#include "mesh/node/rpc_server.h"
#include "mesh/org/routing_registry.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/subnet/provision.h"
#include "transport/noise.h"

namespace vyx::mesh::node {

// What build hands the constructor: the parts that can fail, already made.
struct MeshNode::Parts {
  rt::Handle runtime;
  MeshNodeConfig config;
  NodeKeys keys;
  intake::PeerTables peers;
  TransportState transport;
  subnet::NamedSubnetExports exports;
  org_state::AdmissionState admission;
};

struct MeshNode::State {
  explicit State(Parts parts);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Declared first, so released last: the runtime the members' sockets, timers and spawners
  // belong to stays alive until every member is gone, also when the node held its last handle.
  rt::Handle runtime_hold;
  // The fork count of the process that made the node (see ~MeshNode).
  const std::uint64_t forks = rt::fork_generation();
  // Before the parts: each part that runs tasks holds a child of its group.
  lifecycle::Lifecycle lifecycle;
  MeshNodeConfig config;
  NodeKeys keys;
  intake::PeerTables peers;
  TransportState transport;
  std::shared_ptr<intake::InboundQueues> inbound;
  std::shared_ptr<intake::IntakeCounters> intake_counters = std::make_shared<intake::IntakeCounters>();
  std::shared_ptr<std::atomic<std::uint64_t>> packets_too_old = std::make_shared<std::atomic<std::uint64_t>>(0);
  announce::AnnounceState announce;
  sensing::SensingState sensing;
  islands::IslandsState islands;
  liveness::LivenessState liveness;
  channels::ChannelState channels;
  connect::ConnectState connect;
  discovery::SubnetState subnets;
  discovery::DiscoveryState discovery;
  rpc_tables::RpcTables rpc;
  hooks::StorageHooks hooks;
  org_state::OrgState org;
  intake::IntakeState intake;

  // What each part uses of the others, as its own header names it; built once every part
  // above stands.
  sensing::SensingUses sensing_uses;
  liveness::LivenessUses liveness_uses;
  streams::StreamsUses streams_uses;
  intake::IntakeUses intake_uses;
  connect::ConnectUses connect_uses;
  transfer::TransferUses transfer_uses;
  islands::IslandsUses islands_uses;
  announce::AnnounceUses announce_uses;
  rpc_tables::RpcUses rpc_uses;
};

// Runs a wait on a peer that may never answer (a handshake, an acknowledgement) until it ends
// or the node shuts down: the shutdown cancels it and it fails with "MeshNode has been shut
// down" rather than waiting out its own time-out.
template <class T>
rt::awaitable<std::expected<T, NodeError>> unless_shut_down(rt::StopSignal stop,
                                                            rt::awaitable<std::expected<T, NodeError>> op) {
  auto done = co_await stop.until_stopped(std::move(op));
  if (!done) co_return std::unexpected(NodeError::shut_down());
  co_return std::move(*done);
}

}  // namespace vyx::mesh::node
