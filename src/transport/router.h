#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/rt/join_handle.h"
#include "transport/fair_scheduler.h"
#include "transport/routing_table.h"
#include "transport/socket.h"

namespace vyx::transport {

// The datagrams of one batch that go to one destination, in dequeue order.
struct DestGroup {
  SocketAddress dest;
  std::vector<SharedBytes> datagrams;
};

// Appends the datagram to the group of an equal destination (the mesh's address rule),
// searching in order, or to a new group at the end.
void group_by_dest(std::vector<DestGroup>& groups, const SocketAddress& dest, SharedBytes datagram);

struct RouterSettings {
  std::uint64_t queue_capacity = FairScheduler::kDefaultQueueCapacity;
  std::uint64_t quantum = FairScheduler::kDefaultQuantum;
};

// The node's forwarding router: owns the fair scheduler that stream senders enqueue sealed
// packets into, and one runtime task that drains it onto the node's socket. The task takes up
// to 64 packets per batch, groups them by destination and sends each group with multi-message
// sends; what a batched send did not take (and every IPv6 datagram) goes out one by one. A
// lone packet is sent directly. Send errors are ignored: reliable streams resend. An idle task
// waits for the next enqueue. stop() clears `running` and wakes the task, which ends at the top
// of its loop: at once when idle, after the send in flight otherwise; packets still queued
// stay in the scheduler.
class VyxRouter {
 public:
  static constexpr std::size_t kMaxBatch = 64;
  static constexpr std::size_t kMaxKeptGroups = 64;

  VyxRouter(VyxSocket socket, std::shared_ptr<RoutingTable> routing_table, RouterSettings settings = {});

  const std::shared_ptr<FairScheduler>& scheduler() const noexcept { return scheduler_; }
  const std::shared_ptr<RoutingTable>& routing_table() const noexcept { return routing_table_; }

  // Spawns the loop on the calling task's runtime (a call from outside a runtime is a caller
  // fault and aborts); nothing when the router already runs.
  std::optional<rt::JoinHandle<void>> start();
  void stop() noexcept {
    running_->store(false, std::memory_order_release);
    scheduler_->wake();
  }
  bool is_running() const noexcept { return running_->load(std::memory_order_acquire); }

 private:
  RouterSettings settings_;
  VyxSocket socket_;
  std::shared_ptr<RoutingTable> routing_table_;
  std::shared_ptr<FairScheduler> scheduler_;
  std::shared_ptr<std::atomic<bool>> running_;
};

}  // namespace vyx::transport
