// What watching the tool catalogue hands its consumer.
#pragma once

#include <memory>

#include "core/rt/task_group.h"
#include "mesh/rpc/tool.h"

namespace vyx::mesh::node::discovery {

// The consumer's end of a tool watch: the changes, and the stop that ends the watch.
// Dropping it (or closing the changes) ends the watch at its next wake-up.
struct ToolWatch {
  rpc::ToolListWatch changes;
  std::shared_ptr<rt::TaskGroup> watcher;
  void stop() const { watcher->stop(); }
};

}  // namespace vyx::mesh::node::discovery
