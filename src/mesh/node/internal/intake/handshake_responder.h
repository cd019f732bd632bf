// Handshakes that reach this node inside a routed ("RT") frame addressed to it. Either the
// answer to a routed connect this node started, handed to the waiting connect, or the first
// message of another node's routed connect, answered here while the node runs: the session is
// committed with the guarded rule of the installer through the hop this node routes to the
// initiator by (the hop the frame came from when it has no route), and the reply goes there
// inside a routed frame; a reply that cannot be sent undoes the commit.
//
// Message 1 of a routed handshake carries the initiator's full node id (u64 little-endian) as
// its Noise payload. The routing header names only its low 32 bits, so the prologue's
// initiator field holds those, and the full id is bound by the authenticated payload, whose
// low 32 bits must equal the header's.
#pragma once

#include <array>
#include <cstdint>

#include "mesh/node/internal/intake/dispatch.h"
#include "transport/header.h"

namespace vyx::mesh::node::intake {

enum class RoutedHandshakeOutcome : std::uint8_t {
  kAnswerDelivered,  // completed this node's waiting routed connect (with keys or the error)
  kAnswered,         // a session was committed (or staged) and the reply is on its way
  kRefused,          // the installer refused to replace the peer's live session; no reply
  kDropped,          // malformed, mismatched or unauthentic
};

// `src_id` is the routing header's source field; `from` the address the frame came from;
// `from_initiator` that no relay passed the frame on (its hop count is 0): `from` is the
// initiator's own address, as for the direct handshake of a punch or a direct-path upgrade.
RoutedHandshakeOutcome handle_routed_handshake(const DispatchCtx& ctx, transport::ParsedPacket&& packet,
                                               std::uint32_t src_id, const transport::SocketAddress& from,
                                               bool from_initiator = false);

// The routed frame around a handshake packet: an 18-byte routing header (ttl 16, the sender's
// low 32 bits, the destination) followed by the packet.
Bytes routed_handshake_frame(std::uint64_t sender, std::uint64_t destination, ByteView handshake_packet);

}  // namespace vyx::mesh::node::intake
