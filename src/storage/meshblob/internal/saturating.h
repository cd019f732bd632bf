#pragma once

#include <cstdint>
#include <limits>

namespace vyx::meshblob::detail {

// a + b, held at the largest value instead of wrapping: sizes and counters of the store.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace vyx::meshblob::detail
