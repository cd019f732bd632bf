#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "bus/config.h"
#include "bus/error.h"
#include "bus/event.h"
#include "bus/shard/mapper.h"
#include "bus/shard/shard.h"

namespace vyx::bus {

// Where an ingested event went: its shard and its insertion timestamp.
struct IngestResult {
  std::uint16_t shard_id = 0;
  std::uint64_t insertion_ts = 0;
  bool operator==(const IngestResult&) const = default;
};

// The id itself is the hash.
struct U16IdentityHasher {
  std::size_t operator()(std::uint16_t id) const noexcept { return id; }
};

// The shards of a manager, their counters in the same order and the position of each id.
// Built once and never changed.
struct ShardTable {
  std::vector<std::shared_ptr<LockedShard>> shards;
  std::vector<std::shared_ptr<ShardCounters>> counters;
  std::unordered_map<std::uint16_t, std::size_t, U16IdentityHasher> positions;
};

// The storage layer between producers and workers: picks a shard from an event's hash,
// pushes under the backpressure mode, and counts. Every operation is synchronous; a push blocks
// on nothing (but a drop-oldest push into a full ring, on one shard's mutex); the table is read
// without a lock.
class ShardManager {
 public:
  ShardManager(std::uint16_t num_shards, std::uint64_t ring_capacity, BackpressureMode mode);
  // With a selection table built from the policy.
  static std::expected<std::shared_ptr<ShardManager>, ScalingError> with_mapper(
      std::uint16_t num_shards, std::uint64_t ring_capacity, BackpressureMode mode,
      ScalingPolicy policy);

  // Without mapper: the high 64 bits of num_shards * hash. With one: that pick among the
  // selection table's ids, or 65535 (no shard) when the table is empty.
  std::uint16_t select_shard_by_hash(std::uint64_t hash) const noexcept;

  // Position of a shard id in the table, if it has one (no counter changes).
  std::optional<std::size_t> position_of(std::uint16_t shard_id) const noexcept;
  // The position the id maps to (the id itself without a mapper), not checked against the
  // table's length; nullopt when the mapper's map lacks the id.
  std::optional<std::size_t> mapped_position(std::uint16_t shard_id) const noexcept;

  // Routes by hash to a locked-shard handle, counting an unroutable event on failure.
  std::expected<std::pair<std::uint16_t, LockedShard*>, IngestionError> route(std::uint64_t hash);

  // Pushes into a shard under the backpressure mode, and wakes its drain when it was parked.
  // Takes no lock while the ring has room. Under drop-oldest a full ring is made room in by
  // evicting its oldest event under the shard's lock, or, while the drain is moving events
  // out, by waiting for that pop's room instead of evicting an event already on its way (see
  // LockedShard::wait_for_pop). Another push may take that room first, so one push may evict
  // more than once.
  // *evictions, when given, receives how many events this push evicted. The timestamps come
  // from the clock reading given (by default, now).
  static std::expected<IngestResult, IngestionError> push_into(BackpressureMode mode, LockedShard& locked,
                                                               std::uint16_t shard_id, SharedBytes bytes,
                                                               std::uint32_t* evictions = nullptr,
                                                               std::uint64_t clock = ShardClock::raw());

  // Routes and pushes one event. *evicted tells whether drop-oldest released a stored event to
  // make room; *evictions, how many.
  std::expected<IngestResult, IngestionError> push(RawEvent ev, bool* evicted = nullptr,
                                                   std::uint32_t* evictions = nullptr);
  // Writes the value as compact JSON (members sorted by key), then pushes it as push does.
  std::expected<IngestResult, IngestionError> ingest(const boost::json::value& event, bool* evicted = nullptr);

  std::vector<std::uint16_t> shard_ids() const;
  bool all_shards_empty() const;
  void record_batch_dispatch(std::uint16_t shard_id) noexcept;
  // n stored events of the shard reached their end (their batch was accepted or given up).
  void record_settled(std::uint16_t shard_id, std::uint64_t n) noexcept;
  void add_unroutable(std::uint64_t n) noexcept { unroutable_.fetch_add(n, std::memory_order_relaxed); }

  const ShardTable& table() const noexcept { return *table_; }
  LockedShard* shard_at(std::size_t position) const noexcept { return table_->shards[position].get(); }
  BackpressureMode mode() const noexcept { return mode_; }
  std::uint64_t ring_capacity() const noexcept { return capacity_; }
  std::uint16_t num_shards() const noexcept { return num_shards_; }
  std::uint64_t unroutable() const noexcept { return unroutable_.load(std::memory_order_relaxed); }
  const ShardMapper* mapper() const noexcept { return mapper_.get(); }

 private:
  ShardManager(std::uint16_t num_shards, std::uint64_t ring_capacity, BackpressureMode mode,
               std::shared_ptr<ShardMapper> mapper, std::unique_ptr<ShardTable> table);
  static std::unique_ptr<ShardTable> build_table(std::uint16_t num_shards, std::uint64_t capacity);

  BackpressureMode mode_;
  std::unique_ptr<const ShardTable> table_;
  std::uint64_t capacity_;
  std::shared_ptr<ShardMapper> mapper_;
  // Every id sits at the position equal to it (as built here), so no map look-up is needed.
  bool identity_positions_ = true;
  alignas(128) std::atomic<std::uint64_t> unroutable_{0};
  std::uint16_t num_shards_;
};

// Compact JSON with object members in ascending byte order of their keys at every level; the
// writer's error text on failure (a non-finite number).
std::expected<std::string, std::string> write_sorted_json(const boost::json::value& value);

// The process-wide batch nonce: computed once, never 0. The mesh bindings stamp it; a bus
// draws its own nonce instead (see EventBus).
std::uint64_t batch_process_nonce();

}  // namespace vyx::bus
