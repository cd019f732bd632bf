// A session between two nodes of a test without a handshake: matching keys installed on both
// ends, each node's peer record pointing at the other's socket, as connection setup leaves it.
#pragma once

#include <cstdint>

#include "mesh/node/config.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "transport/session.h"

namespace vyx::mesh::node::testing {

inline crypto::SecretKey link_key(std::uint64_t seed, std::uint8_t which) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  k[31] = which;
  return crypto::SecretKey(k);
}

inline void install_end(MeshNode& at, const MeshNode& peer, const transport::SessionKeys& keys) {
  const auto addr = peer.local_address();
  auto session = *transport::VyxSession::create(keys, addr, 8, at.config().default_reliable_streams);
  session->set_reliability_watch(node_access::liveness(at).retransmit_watch());
  const std::uint64_t id = peer.node_id();
  node_access::peers(at).peers()->write(id, [&](auto& m) {
    intake::PeerInfo info{intake::PeerPath::kDirect, addr, session, 1};
    info.node_id = id;
    info.proved = true;
    m[id] = info;
  });
  node_access::peers(at).addr_to_node()->write(addr, [&](auto& m) { m[addr] = id; });
  node_access::peers(at).session_to_node()->write(keys.session_id, [&](auto& m) { m[keys.session_id] = id; });
  node_access::peers(at).peer_entity_ids()->write(id, [&](auto& m) { m[id] = peer.keys().identity->entity_id(); });
}

// Links `a` and `b` (neither needs to be started yet); `pieces`: as if each had shown the other
// the handshake mark of a node that takes events in pieces.
inline void link_nodes(MeshNode& a, MeshNode& b, bool pieces = false) {
  const std::uint64_t seed = a.node_id() ^ (b.node_id() << 1);
  transport::SessionKeys ka, kb;
  ka.session_id = kb.session_id = seed | 1;
  ka.tx_key = link_key(seed, 1);
  kb.rx_key = link_key(seed, 1);
  ka.rx_key = link_key(seed, 2);
  kb.tx_key = link_key(seed, 2);
  ka.route_hop_tx_key = link_key(seed, 3);
  kb.route_hop_rx_key = link_key(seed, 3);
  ka.route_hop_rx_key = link_key(seed, 4);
  kb.route_hop_tx_key = link_key(seed, 4);
  ka.peer_takes_pieces = kb.peer_takes_pieces = pieces;
  install_end(a, b, ka);
  install_end(b, a, kb);
}

}  // namespace vyx::mesh::node::testing
