/*
 * Takes each frame of a scoped announcement packet through the relay gate, passes admitted frames
 * on to the other peers and hands new ones to the ingest. The gate comes from the node's org
 * state, and its admission decides both whether a frame goes further and whether it counts as new.
 */
#include "mesh/node/intake/scoped_intake.h"

#include "mesh/node/intake/dispatch.h"
#include "mesh/node/mesh_node.h"
#include "mesh/org/cert.h"

namespace vyx::mesh::node::intake {

namespace {

void relay(const ScopedIntakeCtx& ctx, const Bytes& frame, std::uint64_t sender) {
  // Targets are copied out first, so the sends run after the walk over the peer map has ended; the
  // shared pointers keep each session alive until then.
  std::vector<std::pair<std::shared_ptr<transport::VyxSession>, transport::SocketAddress>> targets;
  ctx.peers.peers->for_each_shard([&](const PeerTables::PeerMap::Map& m) {
    for (const auto& [id, peer] : m) {
      if (id != sender && peer.session) targets.emplace_back(peer.session, peer.address);
    }
  });
  const ByteView events[] = {frame};
  for (const auto& [session, address] : targets) {
    (void)send_on_session_now(*session, ctx.socket, address, SUBPROTOCOL_SCOPED_ANNOUNCEMENT,
                              SUBPROTOCOL_SCOPED_ANNOUNCEMENT, events);
  }
}

}  // namespace

ScopedIntakeCtx scoped_intake_ctx(MeshNode& node) {
  ScopedIntakeCtx ctx{.socket = node.transport().socket};
  ctx.peers = node.peers();
  ctx.relay_gate = node.org().scoped_relay_gate;
  // The node's scoped ingest (opening, verification against the org's trust state, storage)
  // is installed here once the node offers it.
  ctx.now_secs = [] { return org::current_timestamp(); };
  return ctx;
}

void handle_scoped_announcement(const ScopedIntakeCtx& ctx, const IntakePacket& packet) {
  const std::uint64_t now = ctx.now_secs();
  for (const auto& f : packet.frames()) {
    auto in = org::receive_scoped_frame(*ctx.relay_gate, f.view(), packet.sender, now);
    if (in.dropped || in.admission == org::RelayAdmission::Refused) continue;
    // The relay starts before the ingest and whatever it decides.
    if (!in.relay.empty()) relay(ctx, in.relay, packet.sender);
    // Without an ingest a frame can still be relayed, but it goes no further here.
    if (in.admission != org::RelayAdmission::New || !in.announcement || !ctx.ingest) continue;
    if (ctx.ingest(*in.announcement, packet.sender)) ctx.relay_gate->release(in.key);
  }
}

}  // namespace vyx::mesh::node::intake
