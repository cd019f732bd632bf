#pragma once

namespace vyx::bus {

// Asks for the cache line at p in the state a write needs (owned by this processor), so that a
// store to it soon after does not wait for the processor that wrote it last. Only a hint: it
// never faults and changes nothing.
inline void prefetch_for_write(const void* p) noexcept {
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
}

}  // namespace vyx::bus
