// Intake of subprotocol 0x0500, daemon migration. Each payload goes to the handler installed
// in the node's migration slot at that moment; the messages it returns are sent in order, a
// message for this node being handed back to the handler (at most 32 times per inbound
// payload, the rest of the queue is then dropped). Without a handler the node answers
// TakeSnapshot and SnapshotReady with MigrationFailed (ComputeNotSupported) and drops the rest.
#pragma once

#include <cstdint>
#include <memory>

#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/protocol_common.h"

namespace vyx::mesh::node::intake {
struct IntakeUses;
}

namespace vyx::mesh::node::intake {

struct MigrationIntakeCtx {
  std::uint64_t local_node_id = 0;
  hooks::MigrationSlot handler;
  PeerTables peers;
  transport::VyxSocket socket;
};

inline constexpr std::size_t kMaxLocalMigrationDeliveries = 32;

MigrationIntakeCtx migration_intake_ctx(const IntakeUses& uses);
void handle_migration(const MigrationIntakeCtx& ctx, const IntakePacket& packet);

// The 11-byte MigrationFailed { origin, ComputeNotSupported } a node without a handler answers
// TakeSnapshot (tag 0) and SnapshotReady (tag 1) with; nothing for any other payload.
std::optional<Bytes> compute_not_supported_reply(ByteView payload);

}  // namespace vyx::mesh::node::intake
