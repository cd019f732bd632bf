#include "bus/shard/lane.h"

#include <bit>

namespace vyx::bus {

namespace {

// The lane indices no live thread holds, one bit each.
std::atomic<std::uint32_t> g_free_lanes{~std::uint32_t{0}};
static_assert(kMaxLanes == 32);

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
