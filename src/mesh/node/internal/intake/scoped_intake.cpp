/*
 * Runs the frames of a scoped announcement packet through the org checks and the relay gate,
 * spawns a relay pass where one is due, then offers a new announcement to the ingest.
 * scoped_intake_ctx gathers the node's parts into a context, and handle_scoped_announcement works
 * from that context and the packet alone, so the clock and the ingest can be replaced.
 */
#include "mesh/node/internal/intake/scoped_intake.h"

#include "mesh/node/internal/discovery/scoped_relay.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/discovery/discovery_state.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/intake/intake_uses.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/org/cert.h"

namespace vyx::mesh::node::intake {

ScopedIntakeCtx scoped_intake_ctx(const IntakeUses& u) {
  ScopedIntakeCtx ctx{.socket = u.transport.socket()};
  ctx.peers = u.peers;
  ctx.relay_gate = u.org.scoped_relay_gate();
  // The node's scoped ingest: opened against the node's audiences, checked against its trust
  // state and stored. The node is reached per announcement and never held.
  ctx.ingest = u.scoped_ingest();
  ctx.now_secs = [] { return org::current_timestamp(); };
  ctx.tasks = u.discovery.task_ref();
  // With large_event_pieces off, both fields stay unset and relay passes get an empty check and no
  // copy store.
  if (u.config.large_event_pieces) {
    ctx.takes_pieces = pieces_check(u.peers, u.announce.capability_fold());
    ctx.piece_copies = u.announce.piece_copies_handle();
  }
  return ctx;
}

void handle_scoped_announcement(const ScopedIntakeCtx& ctx, const IntakePacket& packet) {
  // One reading of the clock serves all frames of the packet.
  const std::uint64_t now = ctx.now_secs();
  for (const auto& f : packet.frames()) {
    auto in = org::receive_scoped_frame(*ctx.relay_gate, f.view(), packet.sender, now);
    // Skips this frame alone; the packet's remaining frames are still handled.
    if (in.dropped || in.admission == org::RelayAdmission::Refused) continue;
    // The relay starts before the ingest and whatever it decides.
    if (!in.relay.empty()) {
      discovery::spawn_relay(discovery::RelayPass{.peers = ctx.peers.peers(),
                                                  .suppressed = ctx.peers.suppressed_addresses(),
                                                  .socket = ctx.socket,
                                                  .subprotocol = SUBPROTOCOL_SCOPED_ANNOUNCEMENT,
                                                  .event = std::move(in.relay),
                                                  .sender = packet.sender,
                                                  .takes_pieces = ctx.takes_pieces,
                                                  .copies = ctx.piece_copies},
                             ctx.tasks);
    }
    // A copy that was relayed but is not New, such as one over a shorter path, stops here, so it
    // is not handed to the ingest again.
    if (in.admission != org::RelayAdmission::New || !in.announcement || !ctx.ingest) continue;
    if (ctx.ingest(*in.announcement, packet.sender)) ctx.relay_gate->release(in.key);
  }
}

}  // namespace vyx::mesh::node::intake
