#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace vyx::core {

// An event as a consumer sees it, read back through a bus back end: the record the bus hands
// out and the transport's stream inbound queues hold, so it sits below both. id is the back
// end's position text; dedup_id is filled only by the Redis stream adapter.
struct StoredEvent {
  std::string id;
  std::optional<std::string> dedup_id;
  Bytes raw;
  std::uint64_t insertion_ts = 0;
  std::uint16_t shard_id = 0;
  bool operator==(const StoredEvent&) const = default;
};

}  // namespace vyx::core
