#include "mesh/node/internal/intake/dispatch.h"

#include "mesh/node/internal/intake/protocols.h"
#include "mesh/node/internal/intake/receive_loop.h"
#include "mesh/node/internal/intake/relay.h"
#include "mesh/node/internal/intake/rendezvous_intake.h"

namespace vyx::mesh::node::intake {

std::optional<std::size_t> subprotocol_index(std::uint16_t id) noexcept {
  switch (id) {
    case SUBPROTOCOL_EVENTS: return 0;
    case SUBPROTOCOL_MIGRATION: return 1;
    case SUBPROTOCOL_CHANNEL_MEMBERSHIP: return 2;
    case SUBPROTOCOL_STREAM_GRANT: return 3;
    case SUBPROTOCOL_STREAM_NACK: return 4;
    case SUBPROTOCOL_STREAM_RESET: return 5;
    case SUBPROTOCOL_STREAM_ACK_RANGES: return 6;
    case SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT: return 7;
    case SUBPROTOCOL_ROUTE_WITHDRAWAL: return 8;
    case SUBPROTOCOL_SENSING: return 9;
    case SUBPROTOCOL_SENSING_ATTESTATION: return 10;
    case SUBPROTOCOL_SCOPED_ANNOUNCEMENT: return 11;
    case SUBPROTOCOL_REFLEX: return 12;
    case SUBPROTOCOL_RENDEZVOUS: return 13;
    case SUBPROTOCOL_REPLICATION: return 14;
    case SUBPROTOCOL_FOLD: return 15;
    case SUBPROTOCOL_BLOB_TRANSFER: return 16;
    default: return std::nullopt;
  }
}

bool DispatchTable::set(std::uint16_t id, SubprotocolHandler handler) {
  const auto i = subprotocol_index(id);
  if (!i) return false;
  slots_[*i] = std::move(handler);
  return true;
}

const SubprotocolHandler* DispatchTable::find(std::uint16_t id) const noexcept {
  const auto i = subprotocol_index(id);
  if (!i || !slots_[*i]) return nullptr;
  return &slots_[*i];
}

// One line per id, each owned by the intake of that id; an id without a line is dropped.
void register_standard_handlers(DispatchTable& table) {
  register_protocol_handlers(table);
  // Channel events and membership (0x0000, 0x0A00).

  // Stream window control (0x0B00 to 0x0B03).

  // Capability announcements and route withdrawals (0x0C00, 0x0C01).

  // Sensing frames and attestations (0x0C02, 0x0C03).

  // Org-scoped announcements (0x0C04).

  // Reflex probes and rendezvous (0x0D00, 0x0D01).
  table.set(SUBPROTOCOL_REFLEX, [](const DispatchCtx& ctx, const SessionPayload& p) {
    if (ctx.traversal) handle_reflex(*ctx.traversal, p.plaintext, p.packet.header.event_count, p.sender);
  });
  table.set(SUBPROTOCOL_RENDEZVOUS, [](const DispatchCtx& ctx, const SessionPayload& p) {
    if (ctx.traversal) handle_rendezvous(*ctx.traversal, p.plaintext, p.packet.header.event_count, p.sender);
  });

  // Folds and blob transfers (0x1000, 0x1100).

  // Routed and protected-hop frames (set_routed, set_protected_hop).
  table.set_routed([](const DispatchCtx& ctx, transport::SharedBytes frame, const transport::SocketAddress& source) {
    (void)handle_routed_frame(ctx, std::move(frame), source);
  });
  table.set_protected_hop([](const DispatchCtx& ctx, transport::SharedBytes frame, const transport::SocketAddress& source) {
    (void)relay_protected_hop(ctx, std::move(frame), source);
  });

  // Migration and log replication (0x0500, 0x0E00).
  table.set(SUBPROTOCOL_REPLICATION, [](const DispatchCtx& ctx, const SessionPayload& p) {
    if (p.sender == 0 || !ctx.replication_router) return;
    auto router = ctx.replication_router->get();
    if (!router) return;
    const auto events = transport::EventFrame::read_events(p.plaintext, p.packet.header.event_count);
    transfer::replication::route_inbound(router.get(), p.sender, events);
  });
}

IntakeState::IntakeState(PeerInstaller peer_installer, std::shared_ptr<fold::ProximityGraph> graph,
                         const rt::TaskGroup& node_tasks)
    : installer_(std::make_shared<PeerInstaller>(std::move(peer_installer))),
      proximity_feed_(std::make_shared<fold::ProximityFeed>(std::move(graph), direct_sessions(installer_->tables()))),
      tasks_(node_tasks.child()) {
  register_standard_handlers(*table_);
}

}  // namespace vyx::mesh::node::intake
