#pragma once

#include <cstddef>
#include <cstdint>

namespace vyx::core {

inline constexpr std::size_t kCacheLine = 64;

// Asks for the cache line at p in the state a write needs (owned by this processor), so that a
// store to it soon after does not wait for the processor that wrote it last. Only a hint: it
// never faults and changes nothing.
inline void prefetch_for_write(const void* p) noexcept {
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
}

// The lines of [p, p + size) asked for as prefetch_for_write does, or for reading: a copy into
// or out of them a little later finds them here instead of stalling on each in turn (and the
// atomic operations after that copy waiting for its stores to drain).
inline void prefetch_range_for_write(const void* p, std::size_t size) noexcept {
  const auto* at = static_cast<const char*>(p);
  for (std::size_t off = 0; off < size; off += kCacheLine) prefetch_for_write(at + off);
}
inline void prefetch_range(const void* p, std::size_t size) noexcept {
  const auto* at = static_cast<const char*>(p);
  for (std::size_t off = 0; off < size; off += kCacheLine) __builtin_prefetch(at + off, 0, 3);
}

}  // namespace vyx::core
