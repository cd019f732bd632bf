// The node's tables of connected peers, filled by connection setup and packet intake and read
// by every part that sends to a peer. Built empty with the node; each table is shared so that
// loops and callbacks hold it without holding the node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/sharded_map.h"
#include "mesh/identity/entity_id.h"
#include "mesh/subnet/subnet_id.h"
#include "mesh/transport/address.h"
#include "mesh/transport/reroute.h"
#include "mesh/transport/session.h"

namespace vyx::mesh::node::intake {

// How a peer is reached: straight to its address, or through a relay.
enum class PeerPath : std::uint8_t { kDirect = 0, kRelayed = 1 };

// One connected peer: its path, the address its packets go to now, and its session.
struct PeerInfo {
  PeerPath path = PeerPath::kDirect;
  transport::SocketAddress address;
  std::shared_ptr<transport::VyxSession> session;
  std::uint64_t session_generation = 0;  // of the current session, as rerouting compares it
};

template <class K, class V, class H = std::hash<K>>
using SharedMap = std::shared_ptr<core::ShardedMap<K, V, H>>;

struct PeerTables {
  using PeerMap = core::ShardedMap<std::uint64_t, PeerInfo, std::hash<std::uint64_t>>;

  std::shared_ptr<PeerMap> peers = std::make_shared<PeerMap>();
  SharedMap<transport::SocketAddress, std::uint64_t, transport::SocketAddressHash> addr_to_node =
      std::make_shared<core::ShardedMap<transport::SocketAddress, std::uint64_t, transport::SocketAddressHash>>();
  // Shared with the reroute policy.
  std::shared_ptr<transport::PeerAddressMap> peer_addr_index = std::make_shared<transport::PeerAddressMap>();
  SharedMap<std::uint64_t, std::uint64_t> session_peers =
      std::make_shared<core::ShardedMap<std::uint64_t, std::uint64_t, std::hash<std::uint64_t>>>();
  SharedMap<std::uint64_t, identity::EntityId> peer_entity_ids =
      std::make_shared<core::ShardedMap<std::uint64_t, identity::EntityId, std::hash<std::uint64_t>>>();
  SharedMap<std::uint64_t, subnet::SubnetId> peer_subnets =
      std::make_shared<core::ShardedMap<std::uint64_t, subnet::SubnetId, std::hash<std::uint64_t>>>();
  // Origin hash of a bound peer entity -> the peer's node id, filled with peer_entity_ids.
  SharedMap<std::uint64_t, std::uint64_t> origin_to_node =
      std::make_shared<core::ShardedMap<std::uint64_t, std::uint64_t, std::hash<std::uint64_t>>>();

  // What the reroute policy reads of a peer; nothing for a node that is not a peer. Holds the
  // peer map, not the node.
  transport::PeerSnapshotFn snapshot_fn() const;
  // Shutdown: every peer's session stops counting as active; nothing is removed.
  void deactivate_sessions() const;
};

}  // namespace vyx::mesh::node::intake
