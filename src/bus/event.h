#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/shared_bytes.h"
#include "core/bytes.h"
#include "core/stored_event.h"

namespace vyx::bus {

// An event's bytes exactly as the producer gave them, with the XXH3-64 (seed 0) hash of those
// bytes that picks its shard.
struct RawEvent {
  SharedBytes bytes;
  std::uint64_t hash = 0;

  static RawEvent from_bytes(SharedBytes bytes);
  static RawEvent from_bytes(ByteView bytes) { return from_bytes(SharedBytes::for_event(bytes)); }
  static RawEvent from_text(std::string_view text) { return from_bytes(as_bytes(text)); }
};

// An event inside the bus: one ring slot, then part of a chunk and a batch. insertion_ts is
// nanoseconds since its shard was created, strictly increasing within the shard.
struct InternalEvent {
  SharedBytes raw;
  std::uint64_t insertion_ts = 0;
  std::uint16_t shard_id = 0;
};

// An event as a consumer sees it, read back through a back end (core/stored_event.h).
using core::StoredEvent;

// The events of one shard handed to a back end in one call, in ring order. sequence_start
// numbers the first event among all events of the shard (counted from 0 in batch order);
// with the shard id and the producer nonce (never 0) it lets a back end recognise a batch
// handed over again after a retry. Shared read-only: a retry hands over the same object.
struct Batch {
  std::vector<InternalEvent> events;
  std::uint64_t sequence_start = 0;
  std::uint64_t producer_nonce = 1;
  std::uint16_t shard_id = 0;
};
using SharedBatch = std::shared_ptr<const Batch>;

}  // namespace vyx::bus
