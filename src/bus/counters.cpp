#include "bus/counters.h"

#include <atomic>

#include "bus/hash.h"
#include "core/endian.h"

namespace vyx::bus {

std::size_t thread_slot() noexcept {
  // The numeric id of a thread is the order in which it first ingests; its SipHash spreads the
  // first threads of a process over distinct slots.
  static std::atomic<std::uint64_t> next_thread{0};
  thread_local const std::size_t slot = [] {
    const auto n = next_thread.fetch_add(1, std::memory_order_relaxed);
    std::uint8_t le[8];
    core::store_le<std::uint64_t>(le, n);
    return static_cast<std::size_t>(siphash13_zero_keys(ByteView(le, sizeof le)) & (kThreadSlots - 1));
  }();
  return slot;
}

}  // namespace vyx::bus
