// Intake of the two NAT-traversal subprotocols of session packets: reflex probes and replies
// (0x0D00) and the rendezvous messages of hole punching (0x0D01). Each event of the payload is
// one message, handled in order; a malformed one is dropped and the next still handled. A
// packet without events, or from sender 0, is ignored whole. Waiters registered by the
// prober and the requester are completed here, and only by the node they were registered for.
#pragma once

#include <cstdint>

#include "mesh/node/internal/connect/nat.h"
#include "transport/shared_bytes.h"

namespace vyx::mesh::node::intake {

// A probe (empty event) is answered on the sender's session at its path address with the
// 19-byte form of that address; a reply completes this node's pending probe of the sender.
void handle_reflex(const connect::TraversalHandles& h, const transport::SharedBytes& payload,
                   std::uint16_t event_count, std::uint64_t sender);

// PunchRequest: this node coordinates. PunchIntroduce: completes this node's pending
// introduction from that coordinator and punches, or is admitted as unsolicited. PunchAck:
// relayed when addressed to another node, else completes the waiting connect. PunchRefusal:
// completes the pending introduction of the same coordinator and request id.
void handle_rendezvous(const connect::TraversalHandles& h, const transport::SharedBytes& payload,
                       std::uint16_t event_count, std::uint64_t sender);

}  // namespace vyx::mesh::node::intake
