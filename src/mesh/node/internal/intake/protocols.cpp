/*
 * Connects subprotocol ids to the intakes that handle them. At start a bundle of intake contexts
 * is built, and the dispatch table gets one slot per id. When a packet comes in, its slot takes
 * the bundle from the dispatch context, picks the one part its handler needs and calls the handler
 * with the packet. The sensing handlers first unpack the packet into a list of event views.
 */
#include "mesh/node/internal/intake/protocols.h"

#include "mesh/node/internal/intake/intake_uses.h"

namespace vyx::mesh::node::intake {

namespace {

// A dispatch slot calling `handle(part-of-the-bundle, packet)`.
template <auto Part, auto Handle>
SubprotocolHandler slot() {
  // Nothing is captured: the bundle member and the handler are template arguments, so each pair
  // makes a function of its own and the bundle is looked up at each packet.
  return [](const DispatchCtx& ctx, const SessionPayload& p) {
    if (!ctx.protocols) return;
    with_intake_packet(p, [&](const IntakePacket& packet) { Handle((*ctx.protocols).*Part, packet); });
  };
}

// The packet's events as views, for the sensing intakes.
template <class F>
void with_events(const IntakePacket& packet, F&& f) {
  // These frames own the bytes the views point into and must live until the callback returns; the
  // callback may not keep the views or the span.
  const auto frames = packet.frames();
  std::vector<ByteView> events;
  events.reserve(frames.size());
  for (const auto& e : frames) events.push_back(e.view());
  f(std::span<const ByteView>(events));
}

void handle_sensing_interest(const sensing::SensingCtx& ctx, const IntakePacket& packet) {
  // Tested before the events are unpacked, so a node with sensing off spends nothing on them.
  if (!ctx.enabled) return;
  with_events(packet, [&](std::span<const ByteView> events) {
    sensing::handle_sensing_interest_frame(ctx, packet.sender, events);
  });
}

void handle_sensing_attestation(const sensing::SensingCtx& ctx, const IntakePacket& packet) {
  if (!ctx.enabled) return;
  with_events(packet, [&](std::span<const ByteView> events) {
    // Unlike interests, attestations also pass on the stream they came in on.
    sensing::handle_sensing_attestation_frame(ctx, packet.sender, packet.header.stream_id, events);
  });
}

}  // namespace

std::shared_ptr<const ProtocolIntakes> protocol_intakes(const IntakeUses& u) {
  // The values are matched by position and must follow the order in which ProtocolIntakes declares
  // its members. The bundle is const because all handlers share it.
  return std::make_shared<const ProtocolIntakes>(ProtocolIntakes{channel_intake_ctx(u), window_intake_ctx(u),
                                                                announce_intake_ctx(u), fold_blob_intake_ctx(u),
                                                                scoped_intake_ctx(u), migration_intake_ctx(u),
                                                                sensing::sensing_ctx(u.sensing_uses)});
}

// Several ids may share one part of the bundle: the four stream ids all use the window context. A
// new intake needs a member in ProtocolIntakes, its value in protocol_intakes and a line here.
void register_protocol_handlers(DispatchTable& table) {
  table.set(SUBPROTOCOL_EVENTS, slot<&ProtocolIntakes::channel, &handle_channel_events>());
  table.set(SUBPROTOCOL_CHANNEL_MEMBERSHIP, slot<&ProtocolIntakes::channel, &handle_channel_membership>());
  table.set(SUBPROTOCOL_STREAM_GRANT, slot<&ProtocolIntakes::window, &handle_stream_grant>());
  table.set(SUBPROTOCOL_STREAM_NACK, slot<&ProtocolIntakes::window, &handle_stream_nack>());
  table.set(SUBPROTOCOL_STREAM_RESET, slot<&ProtocolIntakes::window, &handle_stream_reset>());
  table.set(SUBPROTOCOL_STREAM_ACK_RANGES, slot<&ProtocolIntakes::window, &handle_stream_ack_ranges>());
  table.set(SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT, slot<&ProtocolIntakes::announce, &handle_capability_announcement>());
  table.set(SUBPROTOCOL_ROUTE_WITHDRAWAL, slot<&ProtocolIntakes::announce, &handle_route_withdrawal>());
  table.set(SUBPROTOCOL_SCOPED_ANNOUNCEMENT, slot<&ProtocolIntakes::scoped, &handle_scoped_announcement>());
  table.set(SUBPROTOCOL_FOLD, slot<&ProtocolIntakes::fold_blob, &handle_fold>());
  table.set(SUBPROTOCOL_BLOB_TRANSFER, slot<&ProtocolIntakes::fold_blob, &handle_blob_transfer>());
  table.set(SUBPROTOCOL_MIGRATION, slot<&ProtocolIntakes::migration, &handle_migration>());
  table.set(SUBPROTOCOL_SENSING, slot<&ProtocolIntakes::sensing, &handle_sensing_interest>());
  table.set(SUBPROTOCOL_SENSING_ATTESTATION, slot<&ProtocolIntakes::sensing, &handle_sensing_attestation>());
}

}  // namespace vyx::mesh::node::intake
