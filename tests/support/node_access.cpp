/*
 * Gives tests and benchmarks direct references to the parts inside a mesh node's state. Every
 * accessor takes the same route: it passes the node to TestAccess, which follows the node's state
 * pointer, and then picks one part from the result. Nothing is copied, locked or cached here, so a
 * test sees and changes the very objects the node itself works with.
 */
#include "support/node_access.h"

#include "mesh/node/internal/node_state.h"

namespace vyx::mesh::node {

// The node's friend for its tests: the one way from a node to its state outside the node's own
// sources.
struct TestAccess {
  // Dereferencing the pointer yields a mutable State even from a const node, since the pointer's
  // constness does not extend to what it points at. Whether a caller may write is therefore
  // decided by each accessor's return type.
  static MeshNode::State& of(const MeshNode& node) noexcept { return *node.state_; }
};

namespace node_access {

const TransportState& transport(const MeshNode& node) noexcept { return TestAccess::of(node).transport; }
const intake::PeerTables& peers(const MeshNode& node) noexcept { return TestAccess::of(node).peers; }
// The state holds this part through a pointer, hence the extra dereference; the pointer must be
// set when this is called.
intake::InboundQueues& inbound(MeshNode& node) noexcept { return *TestAccess::of(node).inbound; }
intake::IntakeState& intake(MeshNode& node) noexcept { return TestAccess::of(node).intake; }
const liveness::LivenessState& liveness(const MeshNode& node) noexcept { return TestAccess::of(node).liveness; }
channels::ChannelState& channels(MeshNode& node) noexcept { return TestAccess::of(node).channels; }
announce::AnnounceState& announce(MeshNode& node) noexcept { return TestAccess::of(node).announce; }
connect::ConnectState& connect(MeshNode& node) noexcept { return TestAccess::of(node).connect; }
discovery::SubnetState& subnets(MeshNode& node) noexcept { return TestAccess::of(node).subnets; }
discovery::DiscoveryState& discovery(MeshNode& node) noexcept { return TestAccess::of(node).discovery; }
rpc_tables::RpcTables& rpc(MeshNode& node) noexcept { return TestAccess::of(node).rpc; }
sensing::SensingState& sensing(MeshNode& node) noexcept { return TestAccess::of(node).sensing; }
hooks::StorageHooks& hooks(MeshNode& node) noexcept { return TestAccess::of(node).hooks; }
org_state::OrgState& org(MeshNode& node) noexcept { return TestAccess::of(node).org; }
lifecycle::Lifecycle& lifecycle(MeshNode& node) noexcept { return TestAccess::of(node).lifecycle; }
// The `..._uses` records are handed out read-only, so a test can inspect how a part was wired but
// not rewire it.
const sensing::SensingUses& sensing_uses(const MeshNode& node) noexcept { return TestAccess::of(node).sensing_uses; }
const liveness::LivenessUses& liveness_uses(const MeshNode& node) noexcept {
  return TestAccess::of(node).liveness_uses;
}
const streams::StreamsUses& streams_uses(const MeshNode& node) noexcept { return TestAccess::of(node).streams_uses; }
const intake::IntakeUses& intake_uses(const MeshNode& node) noexcept { return TestAccess::of(node).intake_uses; }
const connect::ConnectUses& connect_uses(const MeshNode& node) noexcept { return TestAccess::of(node).connect_uses; }
const transfer::TransferUses& transfer_uses(const MeshNode& node) noexcept {
  return TestAccess::of(node).transfer_uses;
}
const announce::AnnounceUses& announce_uses(const MeshNode& node) noexcept {
  return TestAccess::of(node).announce_uses;
}
const rpc_tables::RpcUses& rpc_uses(const MeshNode& node) noexcept { return TestAccess::of(node).rpc_uses; }

}  // namespace node_access

}  // namespace vyx::mesh::node
