/*
 * Copies what rerouting needs out of the peer map, and at shutdown marks the peers' sessions
 * inactive.
 */
#include "mesh/node/intake/peers.h"

namespace vyx::mesh::node::intake {

transport::PeerSnapshotFn PeerTables::snapshot_fn() const {
  return [peers = peers](std::uint64_t node_id) -> std::optional<transport::PeerSnapshot> {
    // The snapshot is built inside the read, so no pointer into the map outlives it.
    return peers->read(node_id, [](const PeerInfo* p) -> std::optional<transport::PeerSnapshot> {
      if (!p) return std::nullopt;
      transport::PeerSnapshot s;
      s.address = p->address;
      if (p->path == PeerPath::kDirect) s.second_address = p->address;
      s.session_generation = p->session_generation;
      return s;
    });
  };
}

void PeerTables::deactivate_sessions() const {
  peers->for_each_shard([](const PeerMap::Map& m) {
    for (const auto& [id, peer] : m) {
      if (peer.session) peer.session->set_active(false);
    }
  });
}

}  // namespace vyx::mesh::node::intake
