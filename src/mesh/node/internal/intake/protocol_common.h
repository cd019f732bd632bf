// What the subprotocol intakes share: the opened packet they are handed, and the one-packet
// send to a connected peer that the intakes use for their answers. Sends from intake never
// wait: a datagram the socket cannot take at once is lost, and send errors are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/bytes.h"
#include "mesh/fold/fold_fwd.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "transport/header.h"
#include "transport/pieces.h"
#include "transport/session.h"
#include "transport/socket.h"

namespace vyx::mesh::node::intake {

// One opened, replay-checked session packet as the dispatcher hands it to an intake. The
// references live as long as the call.
struct IntakePacket {
  const transport::VyxHeader& header;
  const transport::SharedBytes& plaintext;
  const std::shared_ptr<transport::VyxSession>& session;
  std::uint64_t sender = 0;            // node id of the session's peer; 0 while unknown
  transport::SocketAddress source;     // where the datagram came from (the last relay when routed)
  // The session only claims `sender` so far: it waits beside the peer's current session for
  // the proof of the peer's signed announcement.
  bool staged = false;
  // The receive path sends the grants this packet queues once its batch is handled: nobody
  // else needs waking for them.
  bool grants_flushed = false;
  // For a piece packet: where it stands in its message (a receiver that hands the stream's
  // packets on in sequence order places the message's event at its head).
  transport::PiecePlace piece{};
  // The plaintext is the packet's one event, unframed (SessionPayload::placed).
  bool placed = false;

  std::vector<transport::SharedBytes> frames() const {
    if (placed) return {plaintext};
    return transport::EventFrame::read_events(plaintext, header.event_count);
  }
  // The plaintext with its events framed, as the header's event count reads it.
  transport::SharedBytes framed() const;
};

// One event as a payload frames it, in a buffer of its own: `length` (the 4 bytes in front of
// it, as they came) and then the event.
transport::SharedBytes framed_event(ByteView length, ByteView event);

// The packet of a dispatched payload, for the duration of `f(packet)`.
template <class F>
void with_intake_packet(const SessionPayload& p, F&& f) {
  f(IntakePacket{p.packet.header, p.plaintext, p.session, p.sender, p.packet.source, p.staged, p.grants_flushed,
                 p.piece, p.placed});
}

// One sealed packet of `subprotocol` to the peer, on its session's stream `stream_id` (the
// stream's next sequence, flags 0), sent without waiting. False when the node has no session
// with the peer or the socket did not take the datagram.
bool send_to_peer_now(const PeerTables::PeerMap& peers, const transport::VyxSocket& socket, std::uint64_t peer,
                      std::uint16_t subprotocol, std::uint64_t stream_id, std::span<const ByteView> events);

// One such packet to every connected peer for which `skip(node id, address)` is false.
void send_to_peers_now(const PeerTables::PeerMap& peers, const transport::VyxSocket& socket, std::uint16_t subprotocol,
                       std::uint64_t stream_id, std::span<const ByteView> events,
                       const std::function<bool(std::uint64_t, const transport::SocketAddress&)>& skip);

// The same on a session the caller holds, to `address`. Events that a full-size packet carries
// but the session's path does not (the session is fitted to a narrower path) go as
// build_path_packets cuts them.
bool send_on_session_now(transport::VyxSession& session, const transport::VyxSocket& socket,
                         const transport::SocketAddress& address, std::uint16_t subprotocol, std::uint64_t stream_id,
                         std::span<const ByteView> events);

// The number of the message an event past one packet is cut under, drawn when it is cut: the
// session's next unless the caller sends the same event again (PieceCopies).
using PieceMessageId = std::function<std::uint32_t(transport::VyxSession&)>;

// The packets that carry one event of `subprotocol` on the session's stream `stream_id`: one
// packet, or, for an event past one packet, its pieces, each a packet of its own with the piece
// flag (the caller has made sure the peer takes them), under the message number `message_id`
// gives (none: the session's next). Each packet takes the stream's next sequence.
std::vector<transport::SharedBytes> build_event_packets(transport::VyxSession& session, std::uint64_t stream_id,
                                                        std::uint16_t subprotocol, ByteView event,
                                                        const PieceMessageId& message_id = {});

// The packets that carry `events` on a session fitted to its path: runs that each fit one
// packet of the session, an event past one packet in pieces (build_event_packets).
std::vector<transport::SharedBytes> build_path_packets(transport::VyxSession& session, std::uint64_t stream_id,
                                                       std::uint16_t subprotocol, std::span<const ByteView> events);

// Whether `peer` takes events in pieces: its handshake showed it (`session`), or it announces the
// pieces tag in the capability fold. A null session or fold shows nothing.
bool takes_pieces(const transport::VyxSession* session, const fold::CapabilityFoldHandle* fold, std::uint64_t peer);
// The same question about any peer, by its current session in `peers` and the fold.
std::function<bool(std::uint64_t peer)> pieces_check(PeerTables peers, std::shared_ptr<fold::CapabilityFoldHandle> fold);

// One event to the peer as build_event_packets cuts it, sent without waiting. An event past one
// packet goes only to a peer that takes pieces, as `takes_pieces` tells from the peer's session
// and `fold` (a null fold: this node sends no pieces); otherwise nothing is sent and the answer is
// false. Pieces are numbered as `message_id` gives.
bool send_event_to_peer_now(const PeerTables::PeerMap& peers, const transport::VyxSocket& socket, std::uint64_t peer,
                            std::uint16_t subprotocol, std::uint64_t stream_id, ByteView event,
                            const fold::CapabilityFoldHandle* fold, const PieceMessageId& message_id = {});

}  // namespace vyx::mesh::node::intake
