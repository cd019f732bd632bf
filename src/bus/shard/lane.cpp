#include "bus/shard/lane.h"

#include <pthread.h>

#include <bit>

namespace vyx::bus {

namespace {

// The lane indices no live thread holds, one bit each.
std::atomic<std::uint32_t> g_free_lanes{~std::uint32_t{0}};
static_assert(kMaxLanes == 32);

// The calling thread's index once it has taken one (else -1), for the fork hook below.
thread_local int tl_index = -1;

// Only the forking thread goes on in a child made by fork(): the indices the parent's other
// threads held at the fork are free there, else a child of a parent with many producer threads
// would find them all taken and push every event into the rings.
void free_lanes_in_child() noexcept {
  g_free_lanes.store(tl_index < 0 ? ~std::uint32_t{0} : ~(std::uint32_t{1} << tl_index), std::memory_order_relaxed);
}
[[maybe_unused]] const int g_lanes_fork_hook = pthread_atfork(nullptr, nullptr, free_lanes_in_child);

struct ThreadLane {
  int index = -1;
  ThreadLane() noexcept {
    auto free = g_free_lanes.load(std::memory_order_relaxed);
    while (free != 0) {
      const int i = std::countr_zero(free);
      // Acquire: the lanes' producer state as the index's last holder left it.
      if (g_free_lanes.compare_exchange_weak(free, free & ~(std::uint32_t{1} << i), std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        index = i;
        tl_index = i;
        return;
      }
    }
  }
  ~ThreadLane() {
    if (index >= 0) g_free_lanes.fetch_or(std::uint32_t{1} << index, std::memory_order_release);
  }
};

}  // namespace

int lane_index() noexcept {
  thread_local const ThreadLane mine;
  return mine.index;
}

}  // namespace vyx::bus
