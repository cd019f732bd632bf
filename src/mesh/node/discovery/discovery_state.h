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
  DiscoveryState(std::shared_ptr<std::mutex> routing_lock, const rt::TaskGroup& node_tasks)
      : session_routing(NodeSessionRouting::create(std::move(routing_lock))), tasks(node_tasks.child()) {}
  std::shared_ptr<NodeSessionRouting> session_routing;
  std::atomic<std::uint64_t> selection_counter{0};
  // The relay passes of scoped announcements: a child of the node's group, stopped with it and
  // waited for by shutdown.
  rt::TaskGroup tasks;
};

}  // namespace vyx::mesh::node::discovery
