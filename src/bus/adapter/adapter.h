#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/error.h"
#include "bus/event.h"
#include "core/rt/join_handle.h"

namespace vyx::bus {

using AdapterResult = std::expected<void, AdapterError>;

// An entry of a shard that a read met and could not turn into an event (written there by
// something other than the bus, or damaged): its id (empty when it had none) and why. Both are
// UTF-8 text, as the front ends hand them on.
struct SkippedEntry {
  std::uint16_t shard_id = 0;
  std::string id;
  std::string reason;  // at most kMaxSkipReason bytes
  bool operator==(const SkippedEntry&) const = default;
};
inline constexpr std::size_t kMaxSkipReason = 256;

// One page of one shard read back from a back end. next_id is where the shard's next read
// continues: as a rule the id of the last event, possibly past trailing entries the back end
// skipped as unreadable; absent when the page gives no position. has_more: the back end holds
// events of the shard after the last one returned. skipped: the entries of the page that gave
// no event, in stream order.
struct ShardPollResult {
  std::vector<StoredEvent> events;
  std::optional<std::string> next_id;
  bool has_more = false;
  std::vector<SkippedEntry> skipped;
};
using ShardPollOutcome = std::expected<ShardPollResult, AdapterError>;

// The back end of a bus: it receives every batch and serves reads of each shard. The bus runs
// init once, alone, before sharing the adapter; afterwards on_batch (one call at a time per
// shard, in order; shards concurrently), poll_shard and flush may run at once on any worker
// thread, so an implementation protects its own state. shutdown comes last, after every batch
// worker has stopped, though a poll may still be in flight. Time limits are the bus's: an
// adapter need not bound its own calls. Operations are listed in the interface's fixed order.
class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual rt::awaitable<AdapterResult> init() = 0;
  // The batch is shared: the adapter may keep it; a retry hands over the same object.
  virtual rt::awaitable<AdapterResult> on_batch(SharedBatch batch) = 0;
  virtual rt::awaitable<AdapterResult> flush() = 0;
  virtual rt::awaitable<AdapterResult> shutdown() = 0;
  // Events of the shard strictly after from_id (from the start when absent), at most limit.
  virtual rt::awaitable<ShardPollOutcome> poll_shard(std::uint16_t shard_id,
                                                     std::optional<std::string> from_id,
                                                     std::uint64_t limit) = 0;
  // The same read, with the events written into `buffer` (emptied first, its capacity kept):
  // a caller that reads often hands back the vectors of earlier reads instead of having every
  // read allocate and fault in its own. A back end that cannot use the buffer drops it.
  virtual rt::awaitable<ShardPollOutcome> poll_shard_into(std::uint16_t shard_id, std::optional<std::string> from_id,
                                                          std::uint64_t limit, std::vector<StoredEvent> buffer) {
    (void)buffer;
    return poll_shard(shard_id, std::move(from_id), limit);
  }
  virtual std::string_view name() const noexcept = 0;
  virtual rt::awaitable<bool> is_healthy() = 0;
  // The largest event, in bytes of its stored form (stored_size), that the back end can ever
  // store, known once init has succeeded; nothing when it has no such limit. The bus refuses
  // larger events at ingest.
  struct EventSizeLimit {
    std::uint64_t bytes;
    std::string source;  // what sets it, for the refusal's text
    // A stored form is at most this many times the event's size, so that an event of up to
    // bytes / expansion fits without being measured.
    std::uint64_t expansion = 1;
  };
  virtual std::optional<EventSizeLimit> max_event_size() const { return std::nullopt; }
  // The bytes of max_event_size as they stand now, for a back end whose limit may change after
  // init (it asks its server again on each new connection): the bus reads it at every ingest.
  // Nothing when the limit is fixed at init. Lives as long as the adapter.
  virtual const std::atomic<std::uint64_t>* live_event_bound() const noexcept { return nullptr; }
  // The bytes that max_event_size bounds for an event of these bytes: the event itself, unless
  // the back end stores some events in an encoded form.
  virtual std::uint64_t stored_size(ByteView raw) const { return raw.size(); }
  // True when poll_shard only copies out what this process already holds and never waits
  // (no network, no disk): the bus's poll then runs small reads one after another in its own
  // task instead of handing each to a task of its own on another thread.
  virtual bool reads_held_events() const noexcept { return false; }
  // For a back end that reads held events: at most how many events a read of the shard could
  // return now (nothing when it cannot tell). A poll of shards that hold little is read in
  // the poll's own task whatever its limit, so that a consumer polling an idle or lightly fed
  // bus in a loop costs no spawns and no thread wake-ups.
  virtual std::optional<std::uint64_t> held_events(std::uint16_t /*shard_id*/) const noexcept { return std::nullopt; }
};

}  // namespace vyx::bus
