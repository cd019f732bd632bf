// The node's receive loop: reads the node socket until the stop and hands each datagram to
// packet intake, which classifies, opens and dispatches it (and appends channel events to the
// inbound queues). Until intake is part of the node the datagrams are only counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/rt/task_group.h"
#include "mesh/transport/socket.h"

namespace vyx::mesh::node::intake {

struct IntakeCounters {
  std::atomic<std::uint64_t> datagrams_received{0};
  std::atomic<std::uint64_t> receive_errors{0};
};

rt::awaitable<void> receive_loop(transport::VyxSocket socket, std::shared_ptr<IntakeCounters> counters,
                                 rt::StopSignal stop);

}  // namespace vyx::mesh::node::intake
