#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/adapter/adapter.h"
#include "bus/consumer/filter.h"
#include "bus/error.h"
#include "bus/event.h"

namespace vyx::bus {

enum class Ordering : std::uint8_t {
  kNone,         // shard order, each shard's events in the back end's order
  kInsertionTs,  // merged by insertion timestamp, then shard id, then event id
};

struct ConsumeRequest {
  std::uint64_t limit = 0;              // 0 gives an empty response at once
  std::optional<std::string> cursor;    // absent: every shard from its beginning
  std::optional<Filter> filter;         // absent: every event
  Ordering ordering = Ordering::kNone;
  // The shards to read (any ids; sorted and de-duplicated); absent: the bus's shards.
  std::optional<std::vector<std::uint16_t>> shards;
};

struct ConsumeResponse {
  std::vector<StoredEvent> events;
  std::optional<std::string> next_id;
  bool has_more = false;
  // Shards whose read failed or whose new position was refused, in the order met.
  std::vector<std::uint16_t> failed_shards;
  // Shards that reported more data although the poll made no progress at all.
  std::vector<std::uint16_t> stalled_shards;
  // Unreadable entries the poll moved past, each reported by the poll that moves past it; an
  // entry beyond a shard's new position is read, and reported, again by the next poll.
  std::vector<SkippedEntry> skipped;
  bool per_shard_limit_capped = false;
};

// The merged, filtered, cursor-paged view of all shards. Immutable and shared; any number of
// polls may run at once. Each poll reads every selected shard through the back end at the
// same time, in its own task; failing shards are listed in the response, and only a poll in
// which every shard's read failed fails as a whole, with the first shard's error.
class PollMerger {
 public:
  static constexpr std::uint64_t kMaxPerShardRead = 10000;
  // Reads up to this size from a back end that reads held events (Adapter::reads_held_events),
  // and larger ones of shards that hold no more than this between them (Adapter::held_events),
  // run one after another in the poll's task; other reads, and every read of other back ends,
  // run at once in tasks of their own.
  static constexpr std::uint64_t kInlineReadSize = 1000;

  // The vectors shard reads fill, kept between polls once their events are merged: a poll of
  // thousands of events per shard then reuses memory already faulted in instead of taking
  // fresh pages from the system and giving them back on every poll. Room for kKeptEvents
  // events at most is kept.
  class ReadBuffers {
   public:
    static constexpr std::size_t kKeptEvents = 8 * kMaxPerShardRead;
    std::vector<StoredEvent> take();
    void give(std::vector<StoredEvent> buffer);

   private:
    std::mutex mutex_;
    std::vector<std::vector<StoredEvent>> free_;
    std::size_t kept_ = 0;  // the capacity of free_'s vectors, in events
  };

  PollMerger(std::shared_ptr<Adapter> adapter, std::vector<std::uint16_t> shard_ids)
      : adapter_(std::move(adapter)), shard_ids_(std::move(shard_ids)), buffers_(std::make_shared<ReadBuffers>()) {}

  // Fails with ConsumerError::kInvalidCursor, or kAdapter when no shard could be read.
  rt::awaitable<std::expected<ConsumeResponse, ConsumerError>> poll(ConsumeRequest request) const;

  const std::vector<std::uint16_t>& shard_ids() const noexcept { return shard_ids_; }

 private:
  std::shared_ptr<Adapter> adapter_;
  std::vector<std::uint16_t> shard_ids_;
  std::shared_ptr<ReadBuffers> buffers_;
};

}  // namespace vyx::bus
