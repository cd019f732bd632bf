/*
 * Delivers every packet, duplicates and late ones included; the sequence only feeds a high-water
 * mark.
 */
#include "transport/fire_and_forget.h"

namespace vyx::transport {

bool FireAndForget::on_receive(std::uint64_t sequence) {
  std::uint64_t seen = highest_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so a larger value from another thread ends the loop.
  while (sequence > seen && !highest_.compare_exchange_weak(seen, sequence, std::memory_order_relaxed)) {
  }
  return true;
}

}  // namespace vyx::transport
