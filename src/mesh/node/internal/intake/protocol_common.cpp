/*
 * Builds and sends the packets of the intakes, from framing one event up to reaching every
 * connected peer. The senders by peer first copy session and address out of the peer table, then
 * seal and send. Events too large for the session's path go through build_path_packets, which
 * groups small ones into runs and leaves large ones to build_event_packets to cut. A send reports
 * true only when the socket took every packet.
 */
#include "mesh/node/internal/intake/protocol_common.h"

#include <cstring>

#include "core/endian.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/node/internal/intake/session_packet.h"
#include "transport/pieces.h"

namespace vyx::mesh::node::intake {

transport::SharedBytes framed_event(ByteView length, ByteView event) {
  const std::size_t size = length.size() + event.size();
  // The block starts uninitialised; the two copies below fill all of it, for example 4 length
  // bytes and 10 event bytes for a size of 14.
  auto block = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  std::memcpy(block.get(), length.data(), length.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!event.empty()) std::memcpy(block.get() + length.size(), event.data(), event.size());
  return {std::move(block), 0, size};
}

transport::SharedBytes IntakePacket::framed() const {
  // Only a placed plaintext lacks its length field; any other is returned as it is, framed
  // already.
  if (!placed) return plaintext;
  std::uint8_t length[transport::EVENT_LENGTH_SIZE];
  core::store_le(length, static_cast<std::uint32_t>(plaintext.size()));
  return framed_event(length, plaintext.view());
}

bool send_on_session_now(transport::VyxSession& session, const transport::VyxSocket& socket,
                         const transport::SocketAddress& address, std::uint16_t subprotocol, std::uint64_t stream_id,
                         std::span<const ByteView> events) {
  std::size_t framed = 0;
  // Each event costs 4 bytes for its length field besides its own bytes.
  for (const ByteView e : events) framed += 4 + e.size();
  if (framed <= session.max_payload() || framed > transport::MAX_PAYLOAD_SIZE) {
    const auto packet = build_session_packet(session, stream_id, subprotocol, events);
    return socket.try_send_to(packet.view(), address).has_value();
  }
  // Events that one full-size packet carries but the session's narrower path does not: in as
  // many packets as they need, an event past one packet in pieces.
  bool all = true;
  for (const auto& packet : build_path_packets(session, stream_id, subprotocol, events)) {
    // The send stands left of the && so that it runs even after an earlier packet failed; turned
    // round, the first failure would keep back the rest.
    all = socket.try_send_to(packet.view(), address).has_value() && all;
  }
  return all;
}

// Fills packets greedily in the order of the events. With room for 1000 bytes and events of 400,
// 500 and 200, the sum goes 404, then 908; the third would make it 1112, so the first two leave as
// one packet and the third starts the next at 204. The runs hold views, so the events' bytes must
// stay valid until the call returns.
std::vector<transport::SharedBytes> build_path_packets(transport::VyxSession& session, std::uint64_t stream_id,
                                                       std::uint16_t subprotocol, std::span<const ByteView> events) {
  std::vector<transport::SharedBytes> out;
  const std::size_t room = session.max_payload();
  std::vector<ByteView> run;
  std::size_t sum = 0;
  auto flush = [&] {
    if (!run.empty()) out.push_back(build_session_packet(session, stream_id, subprotocol, run));
    run.clear();
    sum = 0;
  };
  for (const ByteView e : events) {
    if (transport::needs_pieces(e.size(), session.max_event())) {
      // The open run is sealed first: packets take the stream's sequence as they are built, so the
      // small events before this one must get theirs before its pieces do.
      flush();
      auto pieces = build_event_packets(session, stream_id, subprotocol, e);
      out.insert(out.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
      continue;
    }
    // The check for an empty run keeps an event that opens a run from causing a needless flush.
    if (!run.empty() && sum + 4 + e.size() > room) flush();
    run.push_back(e);
    sum += 4 + e.size();
  }
  flush();
  return out;
}

bool send_to_peer_now(const PeerTables::PeerMap& peers, const transport::VyxSocket& socket, std::uint64_t peer,
                      std::uint16_t subprotocol, std::uint64_t stream_id, std::span<const ByteView> events) {
  // The copied shared pointer keeps the session alive after the read ends, even if the peer leaves
  // the table before the packet is sent.
  auto target = peers.read(peer, [](const PeerInfo* p) -> std::optional<std::pair<std::shared_ptr<transport::VyxSession>,
                                                                                  transport::SocketAddress>> {
    if (!p || !p->session) return std::nullopt;
    return std::pair{p->session, p->address};
  });
  if (!target) return false;
  return send_on_session_now(*target->first, socket, target->second, subprotocol, stream_id, events);
}

void send_to_peers_now(const PeerTables::PeerMap& peers, const transport::VyxSocket& socket, std::uint16_t subprotocol,
                       std::uint64_t stream_id, std::span<const ByteView> events,
                       const std::function<bool(std::uint64_t, const transport::SocketAddress&)>& skip) {
  std::vector<std::pair<std::shared_ptr<transport::VyxSession>, transport::SocketAddress>> targets;
  peers.for_each_shard([&](const PeerTables::PeerMap::Map& m) {
    for (const auto& [id, peer] : m) {
      // The skip function runs while the map is being walked under its locks, so it should be
      // short and not go back into the peer map.
      if (peer.session && !skip(id, peer.address)) targets.emplace_back(peer.session, peer.address);
    }
  });
  // Sent once the map's locks are released.
  for (const auto& [session, address] : targets) {
    (void)send_on_session_now(*session, socket, address, subprotocol, stream_id, events);
  }
}

std::vector<transport::SharedBytes> build_event_packets(transport::VyxSession& session, std::uint64_t stream_id,
                                                        std::uint16_t subprotocol, ByteView event,
                                                        const PieceMessageId& message_id) {
  std::vector<transport::SharedBytes> out;
  if (!transport::needs_pieces(event.size(), session.max_event())) {
    const ByteView one[] = {event};
    out.push_back(build_session_packet(session, stream_id, subprotocol, one));
    return out;
  }
  // Drawn once for the whole message, since the pieces belong together by this number; an event
  // that fits one packet returned above and uses none up.
  const std::uint32_t id = message_id ? message_id(session) : session.next_piece_message_id();
  for (const auto& piece : transport::cut_into_pieces(event, id, session.max_piece_data())) {
    const ByteView one[] = {piece.view()};
    out.push_back(build_session_packet(session, stream_id, subprotocol, one, transport::kFlagPiece));
  }
  return out;
}

bool takes_pieces(const transport::VyxSession* session, const fold::CapabilityFoldHandle* fold, std::uint64_t peer) {
  // The session answers first, so the fold is searched only when the handshake showed nothing.
  if (session && session->peer_takes_pieces()) return true;
  return fold && fold::capability_bridge::has_local_capability(*fold, peer, transport::kPiecesTag);
}

std::function<bool(std::uint64_t peer)> pieces_check(PeerTables peers, std::shared_ptr<fold::CapabilityFoldHandle> fold) {
  // The closure owns its tables and fold handle and looks the session up at each call, so its
  // answer follows a peer that reconnects.
  return [peers = std::move(peers), fold = std::move(fold)](std::uint64_t peer) {
    return takes_pieces(peers.session_of(peer).get(), fold.get(), peer);
  };
}

bool send_event_to_peer_now(const PeerTables::PeerMap& peers, const transport::VyxSocket& socket, std::uint64_t peer,
                            std::uint16_t subprotocol, std::uint64_t stream_id, ByteView event,
                            const fold::CapabilityFoldHandle* fold, const PieceMessageId& message_id) {
  // A session fitted to a narrow path is one whose peer takes pieces.
  const bool pieces = transport::needs_pieces(event.size());
  // An event above the largest message is refused before the peer is looked up.
  if (pieces && event.size() > transport::MAX_MESSAGE_SIZE) return false;
  auto target = peers.read(peer, [](const PeerInfo* p) -> std::optional<std::pair<std::shared_ptr<transport::VyxSession>,
                                                                                  transport::SocketAddress>> {
    if (!p || !p->session) return std::nullopt;
    return std::pair{p->session, p->address};
  });
  if (!target) return false;
  // This asks only about events that need pieces by the default limit. One that passes that limit
  // but not the session's own skips the question and is still cut below, where build_event_packets
  // measures against the session.
  if (pieces && (!fold || !takes_pieces(target->first.get(), fold, peer))) return false;
  bool all = true;
  for (const auto& packet : build_event_packets(*target->first, stream_id, subprotocol, event, message_id)) {
    all = socket.try_send_to(packet.view(), target->second).has_value() && all;
  }
  return all;
}

}  // namespace vyx::mesh::node::intake
