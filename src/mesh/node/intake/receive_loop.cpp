/*
 * Counts datagrams and receive errors until the stop is requested or the socket is closed.
 */
#include "mesh/node/intake/receive_loop.h"

namespace vyx::mesh::node::intake {

rt::awaitable<void> receive_loop(transport::VyxSocket socket, std::shared_ptr<IntakeCounters> counters,
                                 rt::StopSignal stop) {
  while (!stop.stop_requested()) {
    auto next = socket.recv_from();
    const auto d = co_await stop.until_stopped(std::move(next));
    // An empty `d` means the stop came first; an empty `*d` means the receive itself failed.
    if (!d) break;
    if (!*d) {
      if (socket.is_closed()) break;
      counters->receive_errors.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Classifying, opening and dispatching the datagram is packet intake's.
    counters->datagrams_received.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace vyx::mesh::node::intake
