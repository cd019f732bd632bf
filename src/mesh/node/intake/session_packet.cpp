/*
 * Opens a received packet for its subprotocol's handler, and builds outgoing packets on a
 * session's stream. On receipt the checks run in order: length, authentication, replay, staging,
 * handler lookup. The first to fail decides the outcome.
 */
#include "mesh/node/intake/session_packet.h"

namespace vyx::mesh::node::intake {

PacketOutcome process_local_packet(const DispatchCtx& ctx, transport::ParsedPacket&& packet, std::uint64_t sender,
                                   const std::shared_ptr<transport::VyxSession>& session, bool staged) {
  const transport::VyxHeader& h = packet.header;
  // The sealed payload carries its tag, so a payload_len of 100 needs 100 + TAG_SIZE bytes.
  // Handshakes and heartbeats skip this check.
  if (!h.is_handshake() && !h.is_heartbeat() && packet.payload.size() != std::size_t{h.payload_len} + transport::TAG_SIZE) {
    return PacketOutcome::kLength;
  }
  const auto ad = h.associated_data();
  // Moved out, so that the payload opens in place when nothing else holds its buffer.
  transport::SharedBytes sealed = std::move(packet.payload);
  transport::PacketCipher& cipher = session->rx_cipher();
  auto plain = cipher.decrypt_to_bytes(h.packet_counter, ad, std::move(sealed));
  if (!plain) return PacketOutcome::kNotAuthentic;
  // The counter is committed only after decryption succeeds, so a packet that fails authentication
  // cannot use up the counter of a genuine one.
  if (!cipher.commit(h.packet_counter)) return PacketOutcome::kReplay;
  // Refused after the commit, so the packet's counter is spent all the same.
  if (staged && h.subprotocol_id != SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT) return PacketOutcome::kStagedRefused;
  const SubprotocolHandler* handler = ctx.table ? ctx.table->find(h.subprotocol_id) : nullptr;
  if (!handler) return PacketOutcome::kUnknownId;
  (*handler)(ctx, SessionPayload{std::move(*plain), sender, packet, session, staged, ctx.flushes_grants});
  return PacketOutcome::kDelivered;
}

}  // namespace vyx::mesh::node::intake

namespace vyx::mesh::node::intake {

transport::SharedBytes build_session_packet(transport::VyxSession& session, std::uint64_t stream_id,
                                            std::uint16_t subprotocol, std::span<const ByteView> events,
                                            std::uint8_t flags) {
  auto stream = session.get_or_create_stream(stream_id);
  stream->touch();
  const std::uint64_t seq = stream->take_tx_seq();
  auto builder = session.builder_pool().get();
  return builder.build_subprotocol(stream_id, seq, events, flags, subprotocol);
}

}  // namespace vyx::mesh::node::intake
