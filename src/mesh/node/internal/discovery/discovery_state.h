// The discovery members of the node: the session projection org routing reads, the counter
// that round-robin and random target selection share, and the relay passes' task group.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/rt/task_group.h"
#include "mesh/node/internal/discovery/session_routing.h"

namespace vyx::mesh::node::discovery {

// Fixed at construction and shared: the projection keeps the peer tables' routing lock, the
// counter is atomic, so the part takes no lock of its own.
class DiscoveryState {
 public:
  DiscoveryState(std::shared_ptr<std::mutex> routing_lock, const rt::TaskGroup& node_tasks)
      : session_routing_(NodeSessionRouting::create(std::move(routing_lock))), tasks_(node_tasks.child()) {}

  const std::shared_ptr<NodeSessionRouting>& session_routing() const noexcept { return session_routing_; }
  // The counter every round-robin and random selection advances.
  std::atomic<std::uint64_t>& selection_counter() noexcept { return selection_counter_; }

  // The relay passes of scoped announcements: a child of the node's group, stopped with it and
  // waited for by shutdown. A pass asked for once the group stops never starts.
  rt::TaskGroup& tasks() noexcept { return tasks_; }
  rt::TaskGroupRef task_ref() const { return tasks_.ref(); }

 private:
  std::shared_ptr<NodeSessionRouting> session_routing_;
  std::atomic<std::uint64_t> selection_counter_{0};
  rt::TaskGroup tasks_;
};

}  // namespace vyx::mesh::node::discovery
