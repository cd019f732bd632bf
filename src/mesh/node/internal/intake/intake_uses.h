// What the intake part's protocol handlers use of the node's other parts, handed over when the
// node is built. The handlers only read and fill the tables these parts own, in this order of
// use: the transport and peer tables they answer over, the inbound queues, the channels'
// subscriptions and grants, the folds and withdrawal gate of announce, the failure detector and
// withdrawal repair of liveness, the vRPC tables, the storage hooks, the subnet and org trust
// state, and sensing.
//
// Three exchanges go the other way, and the node owns them: the fold router lives in announce's
// state, the inbound announcement path is announce's own (it pushes the node's announcement to
// peers that take pieces), and the scoped ingest is the node's operation. The node hands intake
// a weak handle to the first and callbacks that build the other two (none holds the node).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "mesh/node/internal/announce/inbound.h"
#include "mesh/node/internal/intake/scoped_intake.h"

namespace vyx::mesh::node {
struct MeshNodeConfig;
class TransportState;
}  // namespace vyx::mesh::node
namespace vyx::mesh::node::announce {
class AnnounceState;
}
namespace vyx::mesh::node::channels {
class ChannelState;
}
namespace vyx::mesh::node::discovery {
class SubnetState;
class DiscoveryState;
}  // namespace vyx::mesh::node::discovery
namespace vyx::mesh::node::liveness {
class LivenessState;
struct LivenessUses;
}  // namespace vyx::mesh::node::liveness
namespace vyx::mesh::node::org_state {
class OrgState;
}
namespace vyx::mesh::node::rpc_tables {
class RpcTables;
}
namespace vyx::mesh::node::hooks {
class StorageHooks;
}
namespace vyx::mesh::node::sensing {
struct SensingUses;
}

namespace vyx::mesh::node::intake {

class PeerTables;
class InboundQueues;
class IntakeState;

struct IntakeUses {
  const MeshNodeConfig& config;
  std::uint64_t node_id = 0;
  const TransportState& transport;
  const PeerTables& peers;
  const std::shared_ptr<InboundQueues>& inbound;
  IntakeState& intake;
  const channels::ChannelState& channels;
  const announce::AnnounceState& announce;
  const liveness::LivenessState& liveness;
  const liveness::LivenessUses& liveness_uses;
  const rpc_tables::RpcTables& rpc;
  const hooks::StorageHooks& hooks;
  const discovery::SubnetState& subnets;
  const discovery::DiscoveryState& discovery;
  const org_state::OrgState& org;
  const sensing::SensingUses& sensing_uses;
  // Set by the node once it is built, and called while it lives: the announce part held weakly
  // through the node that owns it (empty while the node is not shared), the inbound
  // announcement path's handles, and the node's scoped ingest, which holds the node weakly and
  // is reached per announcement.
  std::function<std::weak_ptr<const announce::AnnounceState>()> announce_weak;
  std::function<announce::InboundCtx()> announce_inbound;
  std::function<ScopedIngest()> scoped_ingest;
};

}  // namespace vyx::mesh::node::intake
