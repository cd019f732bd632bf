// The node's intake operations: the context its receive path dispatches with, built from the
// parts it hands each subprotocol, and the peer installer's transitions.
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/protocols.h"
#include "mesh/node/internal/intake/relay.h"
#include "mesh/node/internal/node_state.h"

namespace vyx::mesh::node {

// Gathers what the receive path needs from the node's parts into one context, and forwards peer
// installs and session proofs to the same intake installer that the context carries. The config is
// copied when the context is built, so a later change to state_->config does not reach a context
// that already exists. The closures at the end differ: they look up announcement and call state
// each time they are invoked.
intake::DispatchCtx MeshNode::dispatch_context() {
  intake::DispatchCtx c{.local_node_id = state_->keys.node_id,
                        .config = std::make_shared<const MeshNodeConfig>(state_->config),
                        .psk = state_->config.psk,
                        .static_keypair = std::make_shared<const transport::StaticKeypair>(
                            transport::StaticKeypair::from_private(state_->keys.static_keypair.private_key.view())),
                        .ephemerals = state_->connect.ephemerals(),
                        .socket = state_->transport.socket()};
  c.peers = state_->peers;
  c.installer = state_->intake.installer();
  c.routing_table = state_->transport.routing_table();
  c.failure_detector = state_->liveness.failure_detector();
  c.proximity_graph = state_->announce.proximity_graph();
  c.proximity_feed = state_->intake.proximity_feed();
  c.inbound = state_->inbound;
  c.auth_failures = state_->intake.auth_failures();
  c.piece_budget = state_->transport.piece_budget();
  c.packets_too_old = state_->packets_too_old;
  c.pending_handshakes = state_->connect.pending_handshakes();
  c.answered_handshakes = state_->connect.answered_handshakes();
  c.keepalive_waiters = state_->connect.keepalive_waiters();
  c.pending_routed_handshakes = state_->connect.pending_routed_handshakes();
  // The weak pointer keeps the context from holding the announce record alive. The answer is false
  // when the record is gone, when there is no current emission, or when the emission's
  // announcement is unsigned, so true means a signed announcement exists at that moment.
  c.announced = [weak = std::weak_ptr<const announce::AnnounceUses>(state_->announce_uses.held())] {
    const auto uses = weak.lock();
    const auto emission = uses ? uses->announce.current_emission() : nullptr;
    return emission && emission->announcement.signature.has_value();
  };
  c.table = state_->intake.table();
  c.traversal = std::make_shared<const connect::TraversalHandles>(connect::traversal_handles(state_->connect_uses));
  // The five values are matched to RelayHandles by position, so their order here must follow that
  // type's.
  c.relay = std::make_shared<const intake::RelayHandles>(intake::RelayHandles{
      state_->subnets.subnet_gateway_authority(), state_->subnets.subnet_contexts(), state_->subnets.subnet_floors(),
      state_->subnets.topology_epoch(), state_->subnets.protected_hop_counters()});
  c.protocols = intake::protocol_intakes(state_->intake_uses);
  c.replication_router = state_->hooks.replication_router_slot();
  c.tasks = state_->intake.tasks().ref();
  c.replies_awaited = state_->rpc.replies_awaited();
  // The closure shares the pending table and reads both counts on each call. They come from two
  // separate calls, so a response arriving in between may show in one count and not the other.
  c.calls = [pending = state_->rpc.pending()] {
    return intake::DispatchCtx::Calls{pending->size(), pending->answered()};
  };
  return c;
}

intake::PeerTransitionOutcome MeshNode::install_peer_transition(std::uint64_t node_id, const intake::PathSpec& path,
                                                                const transport::SessionKeys& keys,
                                                                std::optional<std::uint64_t> expected_session,
                                                                intake::Claim claim) {
  // The optional expected_session and the claim are passed on untouched; whether the transition
  // applies is the installer's decision, told through the outcome.
  return state_->intake.installer()->install_peer_transition(node_id, path, keys, expected_session, claim);
}

bool MeshNode::prove_peer_session(std::uint64_t node_id, std::uint64_t session_id) {
  // Any proof other than kNone gives true, so a caller that needs to know which kind it was must
  // ask the installer.
  return state_->intake.installer()->prove(node_id, session_id) != intake::Proof::kNone;
}

}  // namespace vyx::mesh::node
