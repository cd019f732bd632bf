/*
 * Applies peers' route withdrawals to the proximity graph and the routing table, and passes
 * capability announcements straight to the announce layer. `announce_intake_ctx` gathers the
 * shared handles, and the handlers work from that context alone. For a withdrawal, the checks come
 * first, then the edge and route removal, then the sensing callback; only when a route was dropped
 * and none is left does it go on to promote a direct route or spawn the repair task.
 */
#include "mesh/node/internal/intake/announce_intake.h"

#include "mesh/node/internal/sensing/node_sensing.h"

#include "core/endian.h"
#include "mesh/node/internal/announce/inbound.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/intake/intake_uses.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/sensing/node_sensing.h"

namespace vyx::mesh::node::intake {

namespace {

// Two little-endian 64-bit values: the destination at byte 0, the sequence at byte 8.
constexpr std::size_t kWithdrawalSize = 16;

void one_withdrawal(const AnnounceIntakeCtx& ctx, std::uint64_t sender, ByteView frame) {
  if (!ctx.route_withdrawal_enabled || frame.size() != kWithdrawalSize) return;
  const std::uint64_t destination = core::load_le<std::uint64_t>(frame.data());
  const std::uint64_t sequence = core::load_le<std::uint64_t>(frame.data() + 8);
  if (destination == sender || destination == ctx.local_node_id) return;
  // Copies the address and path out of the peer table, so nothing below depends on the entry
  // staying there.
  const auto path = ctx.peers.peers()->read(sender, [](const PeerInfo* p) {
    return p ? std::optional(std::pair{p->address, p->path}) : std::nullopt;
  });
  if (!path) return;
  const auto& [sender_addr, sender_path] = *path;
  // Asked last, so a frame refused by the checks above never reaches the gate.
  if (!ctx.withdrawal_gate->admit(sender, destination, sequence)) return;

  ctx.proximity_graph->remove_edge(fold::proximity_id(sender), fold::proximity_id(destination));
  const auto before = ctx.routing_table->observe(destination);
  const auto outcome = ctx.routing_table->remove_route_if_from_hop(destination, sender_addr, sender,
                                                                   sender_path == PeerPath::kDirect);
  const auto after = ctx.routing_table->observe(destination);
  // Judged by the generation around the removal: 4 before and 5 or no route after counts as
  // removed, 4 and 4 does not.
  const bool removed = before && (!after || after->generation != before->generation);
  const bool remains = outcome.after.has_value();
  // Called even when no route was removed; the flags tell the cases apart.
  if (ctx.sensing_withdrawn) ctx.sensing_withdrawn(destination, removed, remains, outcome.effective_changed());
  if (!removed || remains) return;

  // The destination is itself a connected peer that may carry its own route again.
  const auto own = ctx.peers.peer_addr_index()->read(
      destination, [](const transport::SocketAddress* a) { return a ? std::optional(*a) : std::nullopt; });
  if (own && ctx.peers.connected(destination) && ctx.failure_detector &&
      liveness::promotable_direct_hop(*ctx.peers.addr_to_node(), *ctx.failure_detector, destination, *own, sender_addr)) {
    // The destination is reachable directly, so no repair or flood follows.
    ctx.routing_table->add_authenticated_route(destination, *own, destination);
    return;
  }
  if (!ctx.liveness_tasks || !ctx.withdrawal_repair.floods_in_flight) return;
  // Claimed before the spawn, so a refused claim starts no task.
  if (!liveness::claim_intake_withdrawal_flood(*ctx.withdrawal_repair.floods_in_flight)) return;
  ctx.liveness_tasks->spawn(liveness::repair_or_flood_withdrawal(ctx.withdrawal_repair, destination, sender, sender_addr));
}

}  // namespace

AnnounceIntakeCtx announce_intake_ctx(const IntakeUses& u) {
  AnnounceIntakeCtx ctx{u.announce_inbound(),
                        u.config.flood_route_withdrawals,
                        u.announce.proximity_graph(),
                        u.announce.withdrawal_gate(),
                        u.liveness.failure_detector(),
                        liveness::withdrawal_repair_inputs(u.liveness_uses),
                        u.liveness.task_ref()};
  if (u.config.sensing_enabled) {
    // The sensing context is captured by value, so the callback does not refer back to `u`.
    ctx.sensing_withdrawn = [s = sensing::sensing_ctx(u.sensing_uses)](std::uint64_t destination, bool dropped, bool left,
                                                             bool changed) {
      sensing::sensing_route_withdrawn(s, destination, dropped, left, changed);
    };
  }
  return ctx;
}

void handle_capability_announcement(const AnnounceIntakeCtx& ctx, const IntakePacket& packet) {
  announce::handle_capability_announcement(ctx, packet);
}

void handle_route_withdrawal(const AnnounceIntakeCtx& ctx, const IntakePacket& packet) {
  if (packet.sender == 0) return;
  for (const auto& f : packet.frames()) one_withdrawal(ctx, packet.sender, f.view());
}

}  // namespace vyx::mesh::node::intake
