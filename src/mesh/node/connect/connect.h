// Connection setup and NAT traversal: handshakes in progress, the reflex override and NAT
// class, direct-path upgrade bookkeeping, the waiters of traversal exchanges, rendezvous
// budgets and the traversal counters. Owned by the connect path; built empty with the node
// (the reflex override from the configuration).
#pragma once

#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "core/rt/oneshot.h"
#include "core/rt/task_group.h"
#include "core/sharded_map.h"
#include "mesh/node/config.h"
#include "mesh/node/connect/nat.h"
#include "mesh/transport/address.h"
#include "mesh/transport/shared_bytes.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::mesh::node::connect {

struct ConnectState {
  std::shared_ptr<ById<std::uint64_t>> pending_handshakes = std::make_shared<ById<std::uint64_t>>();
  std::shared_ptr<core::ShardedMap<transport::SocketAddress, rt::OneshotSender<transport::SharedBytes>,
                                   transport::SocketAddressHash>>
      handshake_replies = std::make_shared<core::ShardedMap<transport::SocketAddress,
                                                            rt::OneshotSender<transport::SharedBytes>,
                                                            transport::SocketAddressHash>>();

  // NAT class, reflexive address, traversal waiters, budgets, upgrade records and counters.
  std::shared_ptr<TraversalState> traversal;

  // A configured reflex override starts the node open at that address.
  explicit ConnectState(const std::optional<transport::SocketAddress>& configured_override)
      : traversal(std::make_shared<TraversalState>(configured_override)) {}
};

}  // namespace vyx::mesh::node::connect
