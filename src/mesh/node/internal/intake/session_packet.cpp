#include "mesh/node/internal/intake/session_packet.h"

#include "mesh/channel/membership.h"
#include "mesh/node/internal/intake/protocol_common.h"

namespace vyx::mesh::node::intake {

namespace {

// A subscribe that comes over a staged session is refused as unauthorised, over that session:
// the id it claims is not proved yet. The subscriber's corrective re-announcement then proves
// the session and its next attempt is admitted; dropped without an answer, the subscribe only
// timed out and the call behind it failed.
void refuse_unproved_subscribes(const DispatchCtx& ctx, std::uint64_t sender, transport::VyxSession& session,
                                const transport::SharedBytes& plaintext, std::uint16_t event_count) {
  const auto address = ctx.peers.staged()->read(sender, [&](const PeerInfo* p) -> std::optional<transport::SocketAddress> {
    if (!p || !p->session || p->session->session_id() != session.session_id()) return std::nullopt;
    return p->address;
  });
  if (!address) return;
  for (const auto& frame : transport::EventFrame::read_events(plaintext, event_count)) {
    auto msg = channel::decode(frame.view());
    const auto* subscribe = msg ? std::get_if<channel::Subscribe>(&*msg) : nullptr;
    if (!subscribe) continue;
    auto ack = channel::encode(channel::Ack{subscribe->nonce, false, channel::AckReason::Unauthorized});
    if (!ack) continue;
    const ByteView events[] = {*ack};
    (void)send_on_session_now(session, ctx.socket, *address, SUBPROTOCOL_CHANNEL_MEMBERSHIP,
                              SUBPROTOCOL_CHANNEL_MEMBERSHIP, events);
  }
}

}  // namespace

namespace {

// What follows opening: the replay check, the staged session's rule and the hand-off.
PacketOutcome deliver_opened(const DispatchCtx& ctx, transport::ParsedPacket& packet, transport::SharedBytes plain,
                             std::uint64_t sender, const std::shared_ptr<transport::VyxSession>& session, bool staged,
                             bool placed = false) {
  const transport::VyxHeader& h = packet.header;
  bool too_old = false;
  if (!session->rx_cipher().commit(h.packet_counter, &too_old)) {
    if (too_old && ctx.packets_too_old) ctx.packets_too_old->fetch_add(1, std::memory_order_relaxed);
    return PacketOutcome::kReplay;
  }
  // A peer declared failed whose session carries data again is heard before the data is
  // handled: the recovery gives back what it had set up here (its reply channel's membership
  // among it), and the request this packet may carry is answered. Heartbeats alone would
  // come up to an interval later.
  if (!staged && session->peer_failed() && ctx.failure_detector) {
    ctx.failure_detector->heartbeat_for_incarnation(sender, packet.source, session->session_id());
  }
  if (staged && h.subprotocol_id != SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT) {
    if (h.subprotocol_id == SUBPROTOCOL_CHANNEL_MEMBERSHIP) {
      refuse_unproved_subscribes(ctx, sender, *session, plain, h.event_count);
    }
    return PacketOutcome::kStagedRefused;
  }
  const SubprotocolHandler* handler = ctx.table ? ctx.table->find(h.subprotocol_id) : nullptr;
  if (!handler) return PacketOutcome::kUnknownId;
  if ((h.flags & transport::kFlagPiece) != 0) {
    // A piece reaches its handler as a packet of no event, or, when it completes its message,
    // of the whole event: the handler's stream accounting sees every packet as it came (the
    // header's payload length is the packet's own), and its events only once they are whole.
    const auto events = transport::EventFrame::read_events(plain, h.event_count);
    if (events.size() != 1) return PacketOutcome::kLength;
    // A piece in a packet its reliable stream will not take in (a repeat, or too far ahead of
    // what arrived) is not kept either: kept, it could complete its message in a packet that
    // is then dropped, and the resend that follows would find the message done.
    transport::PieceAssembly::Result gathered;
    const auto stream = h.is_reliable() ? session->find_stream(h.stream_id) : nullptr;
    if (!stream || stream->with_reliability([&](transport::ReliabilityMode& m) { return m.would_receive(h.sequence); })) {
      gathered = session->pieces(ctx.piece_budget)
                     .add(h.stream_id, events.front().view(), std::chrono::steady_clock::now(), h.sequence,
                          h.is_reliable());
    }
    // No room for a new message just now: a reliable packet is not taken in, so its sender sends
    // it again (taken in, it would be acknowledged and its message lost). Its stream may not be
    // open here yet: the handler opens it with the first packet it takes.
    if (h.is_reliable() && gathered.outcome == transport::PieceAssembly::Outcome::kNoRoom) {
      return PacketOutcome::kNoRoom;
    }
    transport::ParsedPacket whole{packet.source, {}, h};
    whole.header.flags = static_cast<std::uint8_t>(h.flags & ~transport::kFlagPiece);
    whole.header.event_count = 0;
    transport::SharedBytes plaintext;
    if (gathered.outcome == transport::PieceAssembly::Outcome::kComplete) {
      whole.header.event_count = 1;
      plaintext = std::move(gathered.framed);
    } else if (gathered.place.head_waits) {
      // The start of the message's event, for the handler to tell whether it is wanted still.
      const transport::SharedBytes& piece = events.front();
      constexpr std::size_t kHead = transport::PIECE_HEADER_SIZE;
      gathered.place.head_start = piece.slice(kHead, piece.size() - kHead);
    }
    (*handler)(ctx,
               SessionPayload{std::move(plaintext), sender, whole, session, staged, ctx.flushes_grants, gathered.place});
    return PacketOutcome::kDelivered;
  }
  (*handler)(ctx, SessionPayload{std::move(plain), sender, packet, session, staged, ctx.flushes_grants, {}, placed});
  return PacketOutcome::kDelivered;
}

}  // namespace

PacketOutcome process_local_packet(const DispatchCtx& ctx, transport::ParsedPacket&& packet, std::uint64_t sender,
                                   const std::shared_ptr<transport::VyxSession>& session, bool staged) {
  const transport::VyxHeader& h = packet.header;
  if (!h.is_handshake() && !h.is_heartbeat() && packet.payload.size() != std::size_t{h.payload_len} + transport::TAG_SIZE) {
    return PacketOutcome::kLength;
  }
  const auto ad = h.associated_data();
  // Moved out, so that the payload opens in place when nothing else holds its buffer.
  transport::SharedBytes sealed = std::move(packet.payload);
  auto plain = session->rx_cipher().decrypt_to_bytes(h.packet_counter, ad, std::move(sealed));
  if (!plain) return PacketOutcome::kNotAuthentic;
  return deliver_opened(ctx, packet, std::move(*plain), sender, session, staged);
}

PacketOutcome process_opened_packet(const DispatchCtx& ctx, transport::ParsedPacket&& packet,
                                    std::optional<transport::SharedBytes> plain, std::uint64_t sender,
                                    const std::shared_ptr<transport::VyxSession>& session, bool staged, bool placed) {
  if (!plain) return PacketOutcome::kNotAuthentic;
  return deliver_opened(ctx, packet, std::move(*plain), sender, session, staged, placed);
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
