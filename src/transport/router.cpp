/*
 * Drains the scheduler onto the socket in a coroutine loop: each round takes a run of packets,
 * sorts them into groups by destination, sends the groups, then marks departures. start() sets a
 * shared flag and spawns the loop, which reads that flag once per round.
 */
#include "transport/router.h"

#include "core/abort.h"
#include "core/rt/runtime.h"
#include "transport/batched_io.h"

namespace vyx::transport {

namespace {

rt::awaitable<void> router_loop(VyxSocket socket, std::shared_ptr<FairScheduler> scheduler,
                                std::shared_ptr<std::atomic<bool>> running) {
  BatchedTransport sender = BatchedTransport::new_send_only(socket.native_handle());
  std::vector<DestGroup> groups;
  std::vector<ByteView> views;
  std::vector<std::shared_ptr<DepartureMark>> departures;
  std::vector<QueuedPacket> run;
  while (running->load(std::memory_order_acquire)) {
    run.clear();
    if (scheduler->dequeue_run(run, VyxRouter::kMaxBatch) == 0) {
      // Every accepted enqueue notifies, and stop() wakes the wait too.
      co_await scheduler->wait();
      continue;
    }
    // The direct path needs an empty queue as well; a single packet with more waiting behind it
    // takes the batch path.
    if (run.size() == 1 && scheduler->total_queued() == 0) {
      QueuedPacket& only = run.front();
      (void)co_await socket.send_to(only.data.view(), only.dest);
      if (only.departure) only.departure->mark();
      continue;
    }
    // Emptied groups are kept so their vectors can be reused; above the limit all are dropped,
    // which bounds the linear search in group_by_dest.
    if (groups.size() > VyxRouter::kMaxKeptGroups) {
      groups.clear();
    } else {
      for (auto& g : groups) g.datagrams.clear();
    }
    departures.clear();
    for (auto& p : run) {
      if (p.departure) departures.push_back(std::move(p.departure));
      group_by_dest(groups, p.dest, std::move(p.data));
    }
    for (auto& g : groups) {
      // A group kept from an earlier round may have no packets in this one.
      if (g.datagrams.empty()) continue;
      views.clear();
      for (const auto& d : g.datagrams) views.push_back(d.view());
      std::size_t sent = 0;
      if (auto r = sender.send_batch(g.dest, views)) sent = *r;
      // If the batch send fails, sent stays 0 and every datagram goes out here; if it took 7 of
      // 10, indexes 7 to 9 do.
      for (std::size_t i = sent; i < views.size(); ++i) (void)co_await socket.send_to(views[i], g.dest);
    }
    // Marked only after every group has been tried, whether or not its sends succeeded.
    DepartureMark::mark_all(departures);
  }
}

}  // namespace

void group_by_dest(std::vector<DestGroup>& groups, const SocketAddress& dest, SharedBytes datagram) {
  for (auto& g : groups) {
    if (g.dest == dest) {
      g.datagrams.push_back(std::move(datagram));
      return;
    }
  }
  groups.push_back(DestGroup{dest, {}});
  groups.back().datagrams.push_back(std::move(datagram));
}

VyxRouter::VyxRouter(VyxSocket socket, std::shared_ptr<RoutingTable> routing_table, RouterSettings settings)
    : settings_(settings),
      socket_(std::move(socket)),
      routing_table_(std::move(routing_table)),
      scheduler_(std::make_shared<FairScheduler>(settings.quantum, settings.queue_capacity)),
      running_(std::make_shared<std::atomic<bool>>(false)) {}

std::optional<rt::JoinHandle<void>> VyxRouter::start() {
  auto runtime = rt::Runtime::current();
  if (!runtime) core::bug("VyxRouter::start called outside a runtime");
  bool stopped = false;
  if (!running_->compare_exchange_strong(stopped, true, std::memory_order_acq_rel)) return std::nullopt;
  // The loop gets its own copies of the socket and shared pointers, so it does not refer to the
  // router object.
  return runtime->spawn(router_loop(socket_, scheduler_, running_));
}

}  // namespace vyx::transport
