// The discovery members of the node: the session projection org routing reads, and the counter
// that round-robin and random target selection share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "mesh/node/discovery/session_routing.h"

namespace vyx::mesh::node::discovery {

struct DiscoveryState {
  explicit DiscoveryState(std::shared_ptr<std::mutex> routing_lock)
      : session_routing(NodeSessionRouting::create(std::move(routing_lock))) {}
  std::shared_ptr<NodeSessionRouting> session_routing;
  std::atomic<std::uint64_t> selection_counter{0};
};

}  // namespace vyx::mesh::node::discovery
