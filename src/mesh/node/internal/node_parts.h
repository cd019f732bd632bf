// The node's parts, for the node's own sources and its white-box tests. Hosts use the node's
// operations (mesh_node.h): this header, like the parts' own, is closed to every component
// outside the node, so the parts stay out of their reach.
#pragma once

#include <memory>

#include "mesh/node/mesh_node.h"

namespace vyx::mesh::node::sensing {
struct SensingUses;
}
namespace vyx::mesh::node::liveness {
struct LivenessUses;
}
namespace vyx::mesh::node::streams {
struct StreamsUses;
}
namespace vyx::mesh::node::intake {
struct IntakeUses;
}
namespace vyx::mesh::node::connect {
struct ConnectUses;
}
namespace vyx::mesh::node::transfer {
struct TransferUses;
}
namespace vyx::mesh::node::rpc_tables {
struct RpcUses;
}

namespace vyx::mesh::node::node_parts {

const TransportState& transport(const MeshNode& node) noexcept;
const intake::PeerTables& peers(const MeshNode& node) noexcept;
intake::InboundQueues& inbound(MeshNode& node) noexcept;
const std::shared_ptr<intake::InboundQueues>& inbound_queues(const MeshNode& node) noexcept;
const liveness::LivenessState& liveness(const MeshNode& node) noexcept;
channels::ChannelState& channels(MeshNode& node) noexcept;
announce::AnnounceState& announce(MeshNode& node) noexcept;
connect::ConnectState& connect(MeshNode& node) noexcept;
discovery::SubnetState& subnets(MeshNode& node) noexcept;
discovery::DiscoveryState& discovery(MeshNode& node) noexcept;
rpc_tables::RpcTables& rpc(MeshNode& node) noexcept;
sensing::SensingState& sensing(MeshNode& node) noexcept;
islands::IslandsState& islands(MeshNode& node) noexcept;
hooks::StorageHooks& hooks(MeshNode& node) noexcept;
org_state::OrgState& org(MeshNode& node) noexcept;
lifecycle::Lifecycle& lifecycle(MeshNode& node) noexcept;
intake::IntakeState& intake(MeshNode& node) noexcept;
const sensing::SensingUses& sensing_uses(const MeshNode& node) noexcept;
const liveness::LivenessUses& liveness_uses(const MeshNode& node) noexcept;
const streams::StreamsUses& streams_uses(const MeshNode& node) noexcept;
const intake::IntakeUses& intake_uses(const MeshNode& node) noexcept;
const connect::ConnectUses& connect_uses(const MeshNode& node) noexcept;
const transfer::TransferUses& transfer_uses(const MeshNode& node) noexcept;
const rpc_tables::RpcUses& rpc_uses(const MeshNode& node) noexcept;

}  // namespace vyx::mesh::node::node_parts
