// What the announce part uses of the node's other parts, handed over when the node is built:
// the node's identity and configuration, which compose and sign the announcement, the transport
// and peer tables it goes out over, the part's own state, the org part's authority, grants and
// revocation store the owner certificate and envelopes are made under, the tool registry (rpc),
// the NAT class and reflex address (connect), the installer (intake) a proved session goes
// through, the subnet policy (discovery), the acknowledgement-range cache and the event pingwave
// (liveness) and sensing's change signal and leader fold, and whether the node runs as a whole
// (lifecycle).
//
// Several parts use announce as it uses them; each exchange has one owner. Connect's new
// sessions hear the node's announcement: announce owns it, and the node hands connect a push
// that calls it. Intake hands every opened announcement packet to the inbound path here,
// through the context it takes from this record when the node starts; announce only proves a
// session through intake's installer. The rpc servers change the local services and ask for
// corrective re-announcements through announce's operations, and liveness and sensing read
// announce's state; announce only reads rpc's tool registry and liveness's acknowledgement-range
// cache, raises sensing's change signal and starts liveness's event pingwave after a change.
//
// The operations that wait hold the record shared through the node, which they so keep while
// they run; the work that outlives a call (a deferred send, the loops, the pushes of an inbound
// context) holds it weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "mesh/node/units.h"

namespace vyx::mesh::identity {
class EntityKeypair;
}
namespace vyx::mesh::node {
struct MeshNodeConfig;
class TransportState;
}  // namespace vyx::mesh::node
namespace vyx::mesh::node::intake {
class PeerTables;
class IntakeState;
}  // namespace vyx::mesh::node::intake
namespace vyx::mesh::node::org_state {
class OrgState;
}
namespace vyx::mesh::node::rpc_tables {
class RpcTables;
}
namespace vyx::mesh::node::connect {
class ConnectState;
}
namespace vyx::mesh::node::discovery {
class SubnetState;
}
namespace vyx::mesh::node::liveness {
class LivenessState;
struct LivenessUses;
}  // namespace vyx::mesh::node::liveness
namespace vyx::mesh::node::sensing {
class SensingState;
}
namespace vyx::mesh::node::lifecycle {
class Lifecycle;
}

namespace vyx::mesh::node::announce {

class AnnounceState;

struct AnnounceUses {
  const MeshNodeConfig& config;
  std::uint64_t node_id = 0;
  const std::shared_ptr<const identity::EntityKeypair>& identity;
  // The node's Noise static public key, which its announcements name.
  Key32 static_key{};
  const TransportState& transport;
  const intake::PeerTables& peers;
  AnnounceState& announce;
  const org_state::OrgState& org;
  const rpc_tables::RpcTables& rpc;
  const connect::ConnectState& connect;
  const intake::IntakeState& intake;
  const discovery::SubnetState& subnets;
  const liveness::LivenessState& liveness;
  const liveness::LivenessUses& liveness_uses;
  const sensing::SensingState& sensing;
  const lifecycle::Lifecycle& lifecycle;
  // Set by the node once it is built: this record held through the node, which the holder so
  // keeps; nothing once the node is going.
  std::function<std::shared_ptr<const AnnounceUses>()> held;
};

}  // namespace vyx::mesh::node::announce
