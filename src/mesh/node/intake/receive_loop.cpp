#include "mesh/node/intake/receive_loop.h"

namespace vyx::mesh::node::intake {

rt::awaitable<void> receive_loop(transport::VyxSocket socket, std::shared_ptr<IntakeCounters> counters,
                                 rt::StopSignal stop) {
  for (;;) {
    if (stop.stop_requested()) co_return;
    auto d = co_await stop.until_stopped(socket.recv_from());
    if (!d) co_return;
    if (!*d) {
      if (socket.is_closed()) co_return;
      counters->receive_errors.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    counters->datagrams_received.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace vyx::mesh::node::intake
