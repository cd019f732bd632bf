// Relaying of the two frame kinds that carry traffic between nodes without a direct path.
// A routed ("RT") frame addressed to this node is unwrapped and its inner session packet
// handled like a direct one (a handshake goes to the routed responder); any other routed
// frame is forwarded one hop along the routing table, with its ttl lowered and hop count
// raised. Only frames that arrive from a connected peer (an address that names a peer with a
// session) are forwarded: this node is no relay for strangers. A protected-hop ("HR") frame
// is relayed only by a subnet gateway, after its tag, hop sequence, both hop sessions' subnet
// contexts and the transition were checked, re-wrapped under the next hop's session. Relays
// never open the inner packet. Every rejection is a silent drop; only refused transitions are
// counted, by denial reason.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/internal/intake/dispatch.h"

namespace vyx::mesh::node::intake {

// What relaying reads of the node beyond the dispatch context.
struct RelayHandles {
  std::shared_ptr<discovery::SubnetState::GatewayAuthority> gateway;
  std::shared_ptr<subnet::SubnetContextStore> subnet_contexts;
  std::shared_ptr<subnet::SubnetFloorRegistry> subnet_floors;
  std::shared_ptr<std::atomic<std::uint32_t>> topology_epoch;
  // Forwarded, then refusals by denial reason 0 to 3.
  std::shared_ptr<std::array<std::atomic<std::uint64_t>, 5>> protected_hop_counters;
};

enum class RelayOutcome : std::uint8_t {
  kDelivered,  // addressed to this node: handed to the session path or the routed responder
  kForwarded,  // sent on (the socket took it)
  kDropped,
};

RelayOutcome handle_routed_frame(const DispatchCtx& ctx, transport::SharedBytes frame,
                                 const transport::SocketAddress& source);
RelayOutcome relay_protected_hop(const DispatchCtx& ctx, transport::SharedBytes frame,
                                 const transport::SocketAddress& source);

// Whether the address is one a connected peer's packets come from: a direct peer's own
// address, or the path address of a peer reached there.
bool is_peer_address(const PeerTables& peers, const transport::SocketAddress& address);

}  // namespace vyx::mesh::node::intake
