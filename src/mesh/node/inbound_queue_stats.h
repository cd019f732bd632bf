// The inbound queues' counters, apart from the queues so that the node's stats need no queue.
#pragma once

#include <cstdint>

namespace vyx::mesh::node::intake {

struct InboundQueueStats {
  std::uint64_t enqueued = 0;  // events taken in, over the node's life
  std::uint64_t dropped = 0;   // events refused because their shard's queue was full
  std::uint64_t held = 0;      // events waiting now, all shards together
};

}  // namespace vyx::mesh::node::intake
