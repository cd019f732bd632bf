// The node's lowest sending layer: one control payload of a subprotocol sealed into one packet
// on an existing peer session, and one finished datagram put on the wire within a deadline.
// Nothing here routes, relays, queues or retries: a payload reaches only a peer with an
// installed session, at the address of its peer record.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/send_result.h"
#include "transport/address.h"
#include "transport/header.h"
#include "transport/socket.h"

namespace vyx::transport {
class StreamState;
}

namespace vyx::mesh::node::sends {

// How long one socket send may take.
inline constexpr std::chrono::seconds kDatagramDeadline{5};

// A node or stream id in message texts: "0x" and lower-case hexadecimal digits.
std::string hex_id(std::uint64_t v);

// Where a peer's packets go and the session they are sealed on, copied out of its record.
struct PeerRoute {
  transport::SocketAddress addr;
  std::shared_ptr<transport::VyxSession> session;
};
std::optional<PeerRoute> peer_route(const intake::PeerTables& peers, std::uint64_t node_id);

// "unknown peer", the refusal of every send to a node without a session.
NodeError unknown_peer();
inline bool fits_one_packet(std::size_t size) noexcept { return size <= kMaxEventSize; }

// Sends one datagram: "send failed: <os text>" on a socket error (kConnection), "send to <addr>
// exceeded the 5s datagram deadline" (kTimeout) when the socket stays unwritable that long. A
// socket that takes the datagram at once costs no timer.
rt::awaitable<SendResult> send_datagram(transport::VyxSocket socket, transport::SocketAddress dest,
                                        transport::SharedBytes datagram,
                                        std::chrono::milliseconds deadline = kDatagramDeadline);
// Whether a send failed because the kernel refused the datagram as too long for the path.
bool refused_as_too_long(const NodeError& e);
// The same without waiting, on the calling thread: nothing when the socket has no room for it
// now (send_datagram then waits for it), else what send_datagram reports.
std::optional<SendResult> try_send_datagram_now(const transport::VyxSocket& socket, const transport::SocketAddress& dest,
                                                ByteView datagram);

// Asks the peer of a reliable stream starved of credit to repeat its grant. The receiver gives
// credit back in grants of its own; when the last one is lost and everything sent is
// acknowledged, nothing is left to resend and nothing new arrives there, so the receiver would
// never send another and the stream would stall for good. The latest packet sent once more is a
// duplicate to the receiver, which answers it with its current total. Nothing is sent while a
// packet is unacknowledged (its resends ask already). Best effort: a probe the socket refuses is
// left to the sender's next wait.
void probe_for_credit(const transport::VyxSocket& socket, const PeerRoute& peer, transport::StreamState& state);

// Seals `payload` as the single event of one packet on the peer's stream whose id is the
// subprotocol id (its sequence numbers are that subprotocol's own) and sends it to the peer's
// address. A sequence number is drawn even when the send then fails. Payloads over `limit`
// (8104 bytes, one packet; at most kMaxPiecedEventSize toward a peer that takes pieces, whose
// payload past one packet then goes in pieces, numbered as `message_id` gives) are refused
// before anything is drawn.
rt::awaitable<SendResult> send_subprotocol_to_node(const intake::PeerTables& peers, transport::VyxSocket socket,
                                                   std::uint64_t node_id, std::uint16_t subprotocol_id,
                                                   ByteView payload, std::size_t limit = kMaxEventSize,
                                                   intake::PieceMessageId message_id = {});
// The same, the peer named by the address its packets come from.
rt::awaitable<SendResult> send_subprotocol(const intake::PeerTables& peers, transport::VyxSocket socket,
                                           transport::SocketAddress addr, std::uint16_t subprotocol_id,
                                           ByteView payload);

}  // namespace vyx::mesh::node::sends
