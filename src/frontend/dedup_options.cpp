#include "frontend/dedup_options.h"

#include <algorithm>
#include <limits>

namespace vyx::frontend {

bus::RedisStreamDedup make_dedup(const DedupOptions& o) {
  // A count beyond what the platform's sizes hold is past the filter's cap anyway.
  const auto capacity = o.capacity ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                         *o.capacity, std::numeric_limits<std::size_t>::max()))
                                   : kDefaultDedupCapacity;
  return bus::RedisStreamDedup::with_capacity(capacity);
}

}  // namespace vyx::frontend
