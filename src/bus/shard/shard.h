#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bus/error.h"
#include "bus/event.h"
#include "bus/shard/ring_buffer.h"
#include "bus/shard/spin_mutex.h"
#include "bus/shard/timestamp.h"
#include "core/rt/notify.h"

namespace vyx::bus {

// Counters of one shard, read without a consistent snapshot. They live inside the shard, on
// the line its pushes already own. events_ingested, events_dropped and events_evicted change
// only under the shard's lock, so they are updated by plain stores (no locked instruction in
// the critical section); batches_dispatched and events_settled are added to by the batch
// worker without the lock, once per batch.
struct ShardCounters {
  static void bump(std::atomic<std::uint64_t>& c) noexcept {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Events stored in the ring.
  std::atomic<std::uint64_t> events_ingested{0};
  // Events refused because the ring was full, and stored events evicted by drop-oldest.
  std::atomic<std::uint64_t> events_dropped{0};
  // Of those, the evicted ones: stored events that will never reach the back end.
  std::atomic<std::uint64_t> events_evicted{0};
  std::atomic<std::uint64_t> batches_dispatched{0};
  // Stored events whose batch the back end accepted or finally did not (lost or unconfirmed).
  std::atomic<std::uint64_t> events_settled{0};

  // Stored events that have reached their end: every one but those still in the ring, in a
  // chunk or in a batch being handed over.
  std::uint64_t settled() const noexcept {
    return events_settled.load(std::memory_order_acquire) + events_evicted.load(std::memory_order_relaxed);
  }
};

// One shard: its ring, its timestamp generator and its counters. Every operation runs with
// the shard's mutex held (LockedShard), but for take_popped, the middle step of a drain's pop.
class Shard {
 public:
  Shard(std::uint16_t shard_id, std::uint64_t capacity) : ring_(capacity), shard_id_(shard_id) {}

  // Takes a timestamp (consumed even when the push fails) and stores the event, or releases
  // it and counts a drop when the ring is full. clock is the reading the timestamp is taken
  // from (ShardClock::raw, by default now).
  std::expected<std::uint64_t, IngestionError> try_push_raw(SharedBytes bytes,
                                                            std::uint64_t clock = ShardClock::raw()) {
    const auto ts = timestamps_.next(clock);
    if (ring_.full()) {
      ShardCounters::bump(counters_.events_dropped);
      return std::unexpected(IngestionError(IngestionErrc::kBufferFull));
    }
    ring_.push(InternalEvent{std::move(bytes), ts, shard_id_});
    ShardCounters::bump(counters_.events_ingested);
    return ts;
  }

  // Moves up to n of the oldest events to the end of out. Not while a split pop is under way.
  std::size_t pop_batch_into(std::vector<InternalEvent>& out, std::size_t n) {
    return ring_.pop_into(out, n);
  }

  // A pop in three steps, so that the drain holds the lock for two short moments instead of
  // for the whole move of up to a chunk of events (a drain preempted in the middle of a move
  // would otherwise hold up every producer of the shard). begin_pop, with the lock held, marks
  // the oldest events, up to n, as being taken (none when the ring is empty); take_popped, after
  // unlocking, moves them to out; finish_pop, with the lock held again, gives their slots back.
  // Until then they still count as held: a full ring stays full, and the shard is not empty.
  struct PopRange {
    std::uint64_t first = 0;
    std::size_t count = 0;
  };
  PopRange begin_pop(std::size_t n) noexcept {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, ring_.len()));
    popping_ = k > 0;
    return {ring_.head(), k};
  }
  void take_popped(PopRange range, std::vector<InternalEvent>& out) { ring_.move_out(out, range.first, range.count); }
  // True when a push waits for the room (wait_for_pop): the caller wakes it after unlocking,
  // with wake_pop_waiters.
  bool finish_pop(PopRange range) noexcept {
    ring_.release_front(range.count);
    popping_ = false;
    if (!pop_watched_) return false;
    pop_watched_ = false;
    pops_finished_.fetch_add(1, std::memory_order_release);
    return true;
  }
  void wake_pop_waiters() noexcept { pops_finished_.notify_all(); }
  bool pop_in_progress() const noexcept { return popping_; }
  // With the lock held, before a waiting push unlocks: the value wait_for_pop waits to change.
  std::uint32_t watch_pops() noexcept {
    pop_watched_ = true;
    return pops_finished_.load(std::memory_order_acquire);
  }
  const std::atomic<std::uint32_t>& pops_finished() const noexcept { return pops_finished_; }

  // The drain task found the ring empty and is going to wait; the next push ends the wait.
  void park_drain() noexcept { drain_parked_ = true; }
  // True, once, when a drain is waiting for a push: the pusher wakes it (after unlocking).
  // Only read while no drain waits, so that a busy shard's pushes do not write its line.
  bool unpark_drain() noexcept {
    if (!drain_parked_) return false;
    drain_parked_ = false;
    return true;
  }

  // Releases the oldest event, counting it as dropped (drop-oldest backpressure). Not while a
  // pop is under way: the oldest event is then the drain's (see wait_for_pop).
  void evict_oldest() {
    ring_.evict_oldest();
    ShardCounters::bump(counters_.events_dropped);
    ShardCounters::bump(counters_.events_evicted);
  }

  const RingBuffer& ring() const noexcept { return ring_; }
  TimestampGenerator& timestamps() noexcept { return timestamps_; }
  const ShardCounters& counters() const noexcept { return counters_; }
  ShardCounters& counters() noexcept { return counters_; }
  std::uint16_t shard_id() const noexcept { return shard_id_; }

 private:
  RingBuffer ring_;
  TimestampGenerator timestamps_;
  ShardCounters counters_;
  std::uint16_t shard_id_;
  bool drain_parked_ = false;
  bool popping_ = false;
  bool pop_watched_ = false;
  // Counts the pops finished while a push waited; such a push sleeps on it.
  std::atomic<std::uint32_t> pops_finished_{0};
};

// A shard with its lock. Everything a push writes (the lock, the ring's tail, the last
// timestamp, the count of stored events) and the ring's head sit in the first 64 bytes, so
// that a push from another processor moves one line, not several, and holds the lock for
// one transfer; the rest of the shard is read-mostly. No two shards share a 128-byte line.
//
// The drain task of an idle shard waits on `drain_wake` instead of polling. Under the lock it
// marks itself parked when it finds the ring empty; a push that finds the mark clears it and,
// after unlocking, notifies. A notification sent before the drain begins to wait is kept, so
// no push is missed, and pushes into a ring that is not empty cost nothing extra.
struct alignas(128) LockedShard {
  LockedShard(std::uint16_t id, std::uint64_t capacity) : shard(id, capacity) {}

  // With the lock held by `lock`, while a pop is under way: waits (unlocked) until it has
  // finished and taken the lock again. A push under drop-oldest that finds the ring full while
  // the drain is moving events out waits so, for the room the pop makes, instead of evicting an
  // event that is already on its way to the back end (ShardManager::make_room). The wait is
  // short: a pop moves at most one chunk.
  void wait_for_pop(std::unique_lock<SpinMutex>& lock) {
    const auto seen = shard.watch_pops();
    lock.unlock();
    shard.pops_finished().wait(seen, std::memory_order_acquire);
    lock.lock();
  }

  SpinMutex mutex;
  Shard shard;
  rt::Notify drain_wake;
};

}  // namespace vyx::bus
