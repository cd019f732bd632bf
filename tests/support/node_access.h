// The mesh node's parts, for white-box tests and benchmarks: a test reaches a part to seed a
// table, stand in for a peer or read what a part holds. Hosts use the node's operations
// (mesh_node.h); nothing under src/ includes this, and it is linked only into the test and
// benchmark programs that need it (vyx_test_node_access).
#pragma once

#include <memory>

#include "mesh/node/mesh_node.h"

namespace vyx::mesh::node {
class TransportState;
}
namespace vyx::mesh::node::intake {
class PeerTables;
class InboundQueues;
class IntakeState;
struct IntakeUses;
}  // namespace vyx::mesh::node::intake
namespace vyx::mesh::node::liveness {
class LivenessState;
struct LivenessUses;
}  // namespace vyx::mesh::node::liveness
namespace vyx::mesh::node::channels {
class ChannelState;
}
namespace vyx::mesh::node::announce {
class AnnounceState;
struct AnnounceUses;
}
namespace vyx::mesh::node::connect {
class ConnectState;
struct ConnectUses;
}  // namespace vyx::mesh::node::connect
namespace vyx::mesh::node::discovery {
class SubnetState;
class DiscoveryState;
}  // namespace vyx::mesh::node::discovery
namespace vyx::mesh::node::rpc_tables {
class RpcTables;
struct RpcUses;
}
namespace vyx::mesh::node::sensing {
class SensingState;
struct SensingUses;
}  // namespace vyx::mesh::node::sensing
namespace vyx::mesh::node::hooks {
class StorageHooks;
}
namespace vyx::mesh::node::org_state {
class OrgState;
}
namespace vyx::mesh::node::lifecycle {
class Lifecycle;
}
namespace vyx::mesh::node::streams {
struct StreamsUses;
}
namespace vyx::mesh::node::transfer {
struct TransferUses;
}

namespace vyx::mesh::node::node_access {

// The node's parts, and the records of siblings that a part was built with (`..._uses`). Each
// reference lives as long as the node.
const TransportState& transport(const MeshNode& node) noexcept;
const intake::PeerTables& peers(const MeshNode& node) noexcept;
intake::InboundQueues& inbound(MeshNode& node) noexcept;
intake::IntakeState& intake(MeshNode& node) noexcept;
const liveness::LivenessState& liveness(const MeshNode& node) noexcept;
channels::ChannelState& channels(MeshNode& node) noexcept;
announce::AnnounceState& announce(MeshNode& node) noexcept;
connect::ConnectState& connect(MeshNode& node) noexcept;
discovery::SubnetState& subnets(MeshNode& node) noexcept;
discovery::DiscoveryState& discovery(MeshNode& node) noexcept;
rpc_tables::RpcTables& rpc(MeshNode& node) noexcept;
sensing::SensingState& sensing(MeshNode& node) noexcept;
hooks::StorageHooks& hooks(MeshNode& node) noexcept;
org_state::OrgState& org(MeshNode& node) noexcept;
lifecycle::Lifecycle& lifecycle(MeshNode& node) noexcept;
const sensing::SensingUses& sensing_uses(const MeshNode& node) noexcept;
const liveness::LivenessUses& liveness_uses(const MeshNode& node) noexcept;
const streams::StreamsUses& streams_uses(const MeshNode& node) noexcept;
const intake::IntakeUses& intake_uses(const MeshNode& node) noexcept;
const connect::ConnectUses& connect_uses(const MeshNode& node) noexcept;
const transfer::TransferUses& transfer_uses(const MeshNode& node) noexcept;
const announce::AnnounceUses& announce_uses(const MeshNode& node) noexcept;
const rpc_tables::RpcUses& rpc_uses(const MeshNode& node) noexcept;

}  // namespace vyx::mesh::node::node_access
