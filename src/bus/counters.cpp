#include "bus/counters.h"

#include <atomic>

namespace vyx::bus {

std::size_t thread_slot() noexcept {
  // Threads take the slots in the order in which they first count, so that the first 32
  // threads of a process (producers and the runtime's workers alike) each write a line of
  // their own; a hash of that order would let two of a handful of producers share one.
  static std::atomic<std::uint64_t> next_thread{0};
  thread_local const std::size_t slot =
      static_cast<std::size_t>(next_thread.fetch_add(1, std::memory_order_relaxed) & (kThreadSlots - 1));
  return slot;
}

}  // namespace vyx::bus
