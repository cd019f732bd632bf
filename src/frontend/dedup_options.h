// The options of a consumer-side stream duplicate filter and the function that builds it,
// shared by the Python class RedisStreamDedup and vyx_redis_dedup_new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "bus/adapter/dedup.h"

namespace vyx::frontend {

inline constexpr std::size_t kDefaultDedupCapacity = 4096;

struct DedupOptions {
  // Ids held before the oldest is forgotten (absent: 4096). The filter raises 0 to 1 and caps
  // the count at 16,777,216. The C host has no "absent": its 0 stands for it.
  std::optional<std::uint64_t> capacity;
};

bus::RedisStreamDedup make_dedup(const DedupOptions& options);

}  // namespace vyx::frontend
