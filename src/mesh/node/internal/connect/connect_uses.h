// What the connect part uses of the node's other parts, handed over when the node is built: the
// node's identity and configuration, the transport it handshakes over, the peer tables it reads
// and the installer (intake) that puts a session in them, the failure detector and event
// pingwave (liveness) a new session feeds, whether the node runs (lifecycle) and the capability
// fold (announce) the NAT classes and reflex addresses are read from.
//
// Two exchanges go the other way. A new session hears the node's announcement: announce owns
// it, and connect calls the push the node sets here. The direct-path upgrade loop and its
// attempts outlive a call: the node hands them this record shared through itself, held weakly
// by the loop and strongly by an attempt in flight (which so keeps the node).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/rt/runtime.h"

namespace vyx::transport {
struct StaticKeypair;
}
namespace vyx::mesh::node {
struct MeshNodeConfig;
class TransportState;
}  // namespace vyx::mesh::node
namespace vyx::mesh::node::intake {
class PeerTables;
class IntakeState;
}  // namespace vyx::mesh::node::intake
namespace vyx::mesh::node::liveness {
class LivenessState;
struct LivenessUses;
}  // namespace vyx::mesh::node::liveness
namespace vyx::mesh::node::lifecycle {
class Lifecycle;
}
namespace vyx::mesh::node::announce {
class AnnounceState;
}

namespace vyx::mesh::node::connect {

class ConnectState;

struct ConnectUses {
  const MeshNodeConfig& config;
  std::uint64_t node_id = 0;
  const transport::StaticKeypair& static_keypair;
  const TransportState& transport;
  const intake::PeerTables& peers;
  ConnectState& connect;
  const intake::IntakeState& intake;
  const liveness::LivenessState& liveness;
  const liveness::LivenessUses& liveness_uses;
  const lifecycle::Lifecycle& lifecycle;
  const announce::AnnounceState& announce;
  // Set by the node once it is built, and called while it lives: sends the peer the node's
  // announcement (a freshly versioned one when `fresh`); the awaitable holds the node.
  std::function<rt::awaitable<void>(std::uint64_t peer, bool fresh)> push_announcement;
};

}  // namespace vyx::mesh::node::connect
