/*
 * Feeds each frame of a migration packet to the installed handler and sends on the messages it
 * returns, working through them as a queue because a message for this node can produce more. With
 * no handler installed, a short failure reply is built from the frame itself, or the frame is
 * dropped.
 */
#include "mesh/node/internal/intake/migration_intake.h"

#include <deque>

#include "core/endian.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/intake_uses.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/config.h"

namespace vyx::mesh::node::intake {

namespace {
constexpr std::uint8_t kTagTakeSnapshot = 0;
constexpr std::uint8_t kTagSnapshotReady = 1;
constexpr std::uint8_t kTagMigrationFailed = 6;
constexpr std::uint16_t kReasonComputeNotSupported = 2;
// Minimum lengths, not exact ones: longer payloads pass too. Both cover the eight bytes after the
// tag, which the reply copies.
constexpr std::size_t kTakeSnapshotSize = 17;
constexpr std::size_t kSnapshotReadyHeader = 29;
}  // namespace

MigrationIntakeCtx migration_intake_ctx(const IntakeUses& u) {
  return {u.node_id, u.hooks.migration_slot(), u.peers, u.transport.socket()};
}

std::optional<Bytes> compute_not_supported_reply(ByteView payload) {
  if (payload.empty()) return std::nullopt;
  const std::uint8_t tag = payload[0];
  if (!(tag == kTagTakeSnapshot && payload.size() >= kTakeSnapshotSize) &&
      !(tag == kTagSnapshotReady && payload.size() >= kSnapshotReadyHeader)) {
    return std::nullopt;
  }
  Bytes out;
  out.push_back(kTagMigrationFailed);
  core::append_le(out, core::load_le<std::uint64_t>(payload.data() + 1));
  // Tag, echoed id and reason make 1 + 8 + 2 = 11 bytes.
  core::append_le(out, kReasonComputeNotSupported);
  return out;
}

void handle_migration(const MigrationIntakeCtx& ctx, const IntakePacket& packet) {
  // Staged sessions and sender 0 get nothing here, not even the failure reply.
  if (packet.sender == 0 || packet.staged) return;
  auto send = [&](std::uint64_t dest, ByteView payload) {
    const std::array<ByteView, 1> events{payload};
    (void)send_to_peer_now(*ctx.peers.peers(), ctx.socket, dest, SUBPROTOCOL_MIGRATION, SUBPROTOCOL_MIGRATION, events);
  };
  for (const auto& frame : packet.frames()) {
    // Loaded per frame, so a handler installed or removed midway through a packet counts from the
    // next frame.
    auto handler = ctx.handler.load();
    if (!handler) {
      if (auto reply = compute_not_supported_reply(frame.view())) send(packet.sender, *reply);
      continue;
    }
    auto first = handler->handle_payload(frame.view(), packet.sender);
    std::deque<hooks::OutboundMigrationMessage> queue(std::make_move_iterator(first.begin()),
                                                      std::make_move_iterator(first.end()));
    std::size_t local = 0;
    while (!queue.empty()) {
      auto m = std::move(queue.front());
      queue.pop_front();
      if (m.dest != ctx.local_node_id) {
        send(m.dest, m.payload);
        continue;
      }
      // Only deliveries to this node count. The 33rd ends this frame's loop, and queued messages
      // for other nodes go with it; the next frame starts again at zero.
      if (++local > kMaxLocalMigrationDeliveries) break;
      auto more = handler->handle_payload(m.payload, ctx.local_node_id);
      for (auto& x : more) queue.push_back(std::move(x));
    }
  }
}

}  // namespace vyx::mesh::node::intake
