#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bus/error.h"
#include "bus/event.h"
#include "bus/shard/lane.h"
#include "bus/shard/ring_buffer.h"
#include "bus/shard/spin_mutex.h"
#include "bus/shard/timestamp.h"
#include "core/rt/notify.h"

namespace vyx::bus {

// The count of events stored in a shard's ring so far, read from the shard's timestamp
// generator, which counts them as it hands out their slots (no push writes a counter of its
// own for it).
class StoredCount {
 public:
  explicit StoredCount(const std::atomic<std::uint64_t>& n) noexcept : n_(&n) {}
  std::uint64_t load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return n_->load(order); }

 private:
  const std::atomic<std::uint64_t>* n_;
};

// Counters of one shard, read without a consistent snapshot. A successful push writes none of
// them: events_ingested is the ring's tail. The drops are added to by the pushes that drop,
// batches_dispatched and events_settled by the batch worker once per batch.
struct ShardCounters {
  explicit ShardCounters(const std::atomic<std::uint64_t>& stored) noexcept : events_ingested(stored) {}
  // Events stored in the ring.
  StoredCount events_ingested;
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

// One shard: its ring, its producers' lanes, its timestamp generator and its counters. A push
// takes no lock: one compare-and-swap gives it its timestamp and its count (TimestampGenerator::
// claim), then it writes the event into its thread's lane (or, failing that, into the ring's
// slot of that count) and publishes it. Whatever takes events out (a drain's pop, a
// drop-oldest eviction) runs with the shard's mutex held (LockedShard), but for take_popped,
// the middle step of a drain's pop; it takes them in count order, which is the order of their
// timestamps, finding each in the ring or at the front of a lane.
class Shard {
 public:
  Shard(std::uint16_t shard_id, std::uint64_t capacity)
      : shard_id_(shard_id),
        lane_capacity_(lane_capacity_for(capacity)),
        ring_(capacity, shard_id),
        counters_(timestamps_.stored_count()),
        plan_(new std::uint8_t[kMaxPlan]) {}
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;
  ~Shard() {
    // The ring releases only the run of its own events at its head: the events after a gap
    // (counts whose events went to lanes) are released here, and the lanes release theirs.
    const auto stored = timestamps_.stored();
    for (auto c = ring_.head(); c != stored; ++c) {
      if (ring_.published(c)) ring_.discard(c);
    }
    for (auto& lane : lanes_) Lane::destroy(lane.load(std::memory_order_acquire));
  }

  // A claim, with the calling thread's lane (null when it has none), found once per push.
  struct Claim : TimestampGenerator::Claim {
    Lane* lane = nullptr;
  };
  // A timestamp (taken even when the ring is full) and, when there is room, a slot. The
  // calling thread's lane keeps what its last claim left in the pair, the first try's guess.
  Claim claim(std::uint64_t clock) noexcept {
    TimestampGenerator::Guess none;
    Lane* lane = own_lane();
    return {timestamps_.claim(clock, ring_.head(), ring_.limit(), lane ? lane->claim_guess() : none), lane};
  }
  // Stores the event in its thread's lane or the ring's slot of its claim. Returns true, once,
  // when a drain is parked waiting for a push: the caller then wakes it
  // (LockedShard::drain_wake).
  bool publish(const Claim& c, SharedBytes bytes) noexcept {
    // Sequentially consistent, so that either this push sees the drain's parked mark or the
    // drain, looking again after marking itself, sees this event.
    if (!c.lane || !c.lane->try_put(c.slot, bytes, c.ts, std::memory_order_seq_cst)) [[unlikely]] {
      ring_.publish(c.slot, std::move(bytes), c.ts, std::memory_order_seq_cst);
    }
    return unpark_drain();
  }
  // A push that found the ring full and gives up.
  void count_refused() noexcept { counters_.events_dropped.fetch_add(1, std::memory_order_relaxed); }

  // Events held: stored and not yet taken out (those a push has claimed a slot for but not
  // yet published included).
  std::uint64_t len() const noexcept { return timestamps_.stored() - ring_.head(); }
  bool empty() const noexcept { return len() == 0; }
  bool full() const noexcept { return len() >= ring_.limit(); }

  // With the lock held: moves up to n of the oldest published events to the end of out. Not
  // while a split pop is under way.
  std::size_t pop_batch_into(std::vector<InternalEvent>& out, std::size_t n) {
    const auto first = ring_.head();
    if (lane_bits_.load(std::memory_order_acquire) == 0) {
      const auto k = ring_.published_run(first, n);
      ring_.move_out(out, first, k);
      ring_.release_front(k);
      return k;
    }
    std::size_t k = 0;
    try {
      for (; k < n; ++k) {
        const auto where = locate(first + k);
        if (where == kNowhere) break;
        if (out.size() == out.capacity()) out.reserve(std::max<std::size_t>(64, 2 * out.capacity()));
        take_one(where, first + k, &out);
      }
    } catch (...) {
      ring_.release_front(k);  // what was moved before the allocation failed
      throw;
    }
    ring_.release_front(k);
    return k;
  }

  // A pop in three steps, so that the drain holds the lock for two short moments instead of
  // for the whole move of up to a chunk of events (a drain preempted in the middle of a move
  // would otherwise hold up a drop-oldest push that waits to evict). begin_pop, with the lock
  // held, marks the oldest published events, up to n, as being taken (none when there are
  // none) and notes where each is; take_popped, after unlocking, moves them to out;
  // finish_pop, with the lock held again, gives their slots back. Until then they still count
  // as held: a full ring stays full, and the shard is not empty.
  struct PopRange {
    std::uint64_t first = 0;
    std::size_t count = 0;
  };
  PopRange begin_pop(std::size_t n) noexcept {
    const auto first = ring_.head();
    std::size_t k = 0;
    if (lane_bits_.load(std::memory_order_acquire) == 0) {
      k = ring_.published_run(first, n);
      lanes_planned_ = false;
    } else {
      // Each lane notes where its own events of the window are, in one pass over its slots,
      // instead of every lane's front being looked at for every event; the run of the window
      // found in lanes or the ring is taken.
      n = std::min(n, kMaxPlan);
      std::fill_n(plan_.get(), n, kUnplanned);
      for (auto bits = lane_bits_.load(std::memory_order_acquire); bits != 0; bits &= bits - 1) {
        const int i = std::countr_zero(bits);
        lane_at(i)->note_window(first, n, plan_.get(), static_cast<std::uint8_t>(i));
      }
      for (; k < n; ++k) {
        if (plan_[k] != kUnplanned) {
          lane_at(plan_[k])->plan_take();
        } else if (ring_.published(first + k)) {
          plan_[k] = kInRing;
        } else {
          break;
        }
      }
      lanes_planned_ = true;
    }
    popping_ = k > 0;
    return {first, k};
  }
  void take_popped(PopRange range, std::vector<InternalEvent>& out) {
    if (!lanes_planned_) {
      ring_.move_out(out, range.first, range.count);
      return;
    }
    reserve_more(out, range.count);  // the only step that may throw: nothing moved yet
    for (std::size_t i = 0; i < range.count; ++i) take_one(plan_[i], range.first + i, &out);
  }
  // True when a push waits for the room (wait_for_pop): the caller wakes it after unlocking,
  // with wake_pop_waiters. A range of none after a begin_pop that found some (take_popped
  // threw) leaves the events where they were.
  bool finish_pop(PopRange range) noexcept {
    ring_.release_front(range.count);
    if (range.count == 0 && lanes_planned_) {
      for (auto bits = lane_bits_.load(std::memory_order_acquire); bits != 0; bits &= bits - 1) {
        lane_at(std::countr_zero(bits))->forget_plan();
      }
    }
    lanes_planned_ = false;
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

  // With the lock held, after a pop found nothing to take: the drain marks itself parked, so
  // that the next push wakes it, and looks once more. False when an event was published
  // meanwhile: the drain is not parked and pops again instead of waiting.
  bool park_drain() noexcept {
    drain_parked_.store(true, std::memory_order_seq_cst);
    if (locate(ring_.head(), std::memory_order_seq_cst) == kNowhere) return true;
    // A push that saw the mark first wakes the drain anyway: one wake-up too many, no loss.
    drain_parked_.store(false, std::memory_order_relaxed);
    return false;
  }
  // True, once, when a drain is waiting for a push: the pusher wakes it (after publishing).
  // Only read while no drain waits, so that a busy shard's pushes do not write its line.
  bool unpark_drain() noexcept {
    if (!drain_parked_.load(std::memory_order_seq_cst)) [[likely]] return false;
    return drain_parked_.exchange(false, std::memory_order_acq_rel);
  }

  // With the lock held: releases the oldest event, counting it as dropped (drop-oldest
  // backpressure). Not while a pop is under way: the oldest event is then the drain's (see
  // wait_for_pop). Precondition: the ring is not empty.
  void evict_oldest() {
    const auto h = ring_.head();
    int where = kNowhere;
    wait_until_published([&] { return (where = locate(h)) != kNowhere; });
    if (where == kInRing) {
      ring_.evict_oldest();
    } else {
      lane_at(where)->take(nullptr, shard_id_);
      ring_.release_front(1);
    }
    counters_.events_dropped.fetch_add(1, std::memory_order_relaxed);
    counters_.events_evicted.fetch_add(1, std::memory_order_relaxed);
  }

  const RingBuffer& ring() const noexcept { return ring_; }
  TimestampGenerator& timestamps() noexcept { return timestamps_; }
  const ShardCounters& counters() const noexcept { return counters_; }
  ShardCounters& counters() noexcept { return counters_; }
  std::uint16_t shard_id() const noexcept { return shard_id_; }
  // How many events each producer's lane holds.
  std::uint64_t lane_capacity() const noexcept { return lane_capacity_; }

 private:
  static constexpr int kInRing = 255;
  static constexpr int kNowhere = -1;
  // A window's event that no lane holds (a split pop's plan while it is being made).
  static constexpr std::uint8_t kUnplanned = 254;
  static_assert(kMaxLanes < kUnplanned);
  // The most events one split pop takes (its plan notes where each is).
  static constexpr std::size_t kMaxPlan = 16384;

  // A sixteenth of the ring, between 8 and 4096 events: the lanes of all 32 producers
  // together take at most twice the ring's memory (but for rings below 128 slots, whose lanes
  // hold 8 events each), and for rings of a million slots and more at most an eighth of it.
  static std::uint64_t lane_capacity_for(std::uint64_t ring_capacity) noexcept {
    return std::clamp<std::uint64_t>(std::bit_floor(ring_capacity / 16 | 1), 8, 4096);
  }

  // The calling thread's lane, made on its first push; null when the thread has no lane index
  // or the lane cannot be allocated (its events then go to the ring).
  Lane* own_lane() noexcept {
    const int i = lane_index();
    if (i < 0) [[unlikely]] return nullptr;
    if (Lane* lane = lanes_[i].load(std::memory_order_acquire)) [[likely]] return lane;
    // Only the thread that holds index i makes lane i.
    Lane* lane = Lane::create(lane_capacity_);
    if (!lane) return nullptr;
    lanes_[i].store(lane, std::memory_order_release);
    lane_bits_.fetch_or(std::uint32_t{1} << i, std::memory_order_release);
    return lane;
  }
  Lane* lane_at(int i) const noexcept { return lanes_[i].load(std::memory_order_relaxed); }

  // Consumer side: where the event of `count` (at or after the head, and after what a pop has
  // planned) is: the index of the lane at whose front it is, kInRing, or kNowhere when it is
  // not published yet.
  int locate(std::uint64_t count, std::memory_order order = std::memory_order_acquire) noexcept {
    for (auto bits = lane_bits_.load(std::memory_order_acquire); bits != 0; bits &= bits - 1) {
      const int i = std::countr_zero(bits);
      const auto front = lane_at(i)->front(order);
      if (front && *front == count) return i;
    }
    return ring_.published(count, order) ? kInRing : kNowhere;
  }
  // Moves the event of `count`, found at `where`, to the end of *out, whose capacity has room
  // for it (or, without out, releases it).
  void take_one(int where, std::uint64_t count, std::vector<InternalEvent>* out) {
    if (where == kInRing) {
      if (out) {
        ring_.move_one(*out, count);
      } else {
        ring_.discard(count);
      }
    } else {
      lane_at(where)->take(out, shard_id_);
    }
  }

  // The line every push writes, the timestamp and slot count alone, then a line of what pushes
  // and the drain only read: the clock's base, the shard's id and its lanes' size.
  alignas(64) TimestampGenerator timestamps_;
  std::uint16_t shard_id_;
  std::uint32_t lane_capacity_;
  // The slot array's line, then the head's (written by the consumer once per pop).
  RingBuffer ring_;
  alignas(64) ShardCounters counters_;
  // Read by every push; written when the drain parks or is woken.
  alignas(64) std::atomic<bool> drain_parked_{false};
  // The lanes by thread index, each made once and kept until the shard goes, and the mask of
  // those made; read by pushes (their own) and by the consumer.
  alignas(64) std::atomic<Lane*> lanes_[kMaxLanes] = {};
  std::atomic<std::uint32_t> lane_bits_{0};
  // The consumer's side, changed once per pop.
  alignas(64) bool popping_ = false;
  bool pop_watched_ = false;
  bool lanes_planned_ = false;
  // Counts the pops finished while a push waited; such a push sleeps on it.
  std::atomic<std::uint32_t> pops_finished_{0};
  // Where each event of a split pop is (a lane's index or kInRing).
  std::unique_ptr<std::uint8_t[]> plan_;
};

// A shard with the lock of whatever takes its events out: the drain's pops and, under
// drop-oldest, a push that evicts. Pushes that find room never take it. No two shards share a
// 128-byte line.
//
// The drain task of an idle shard waits on `drain_wake` instead of polling. Under the lock it
// marks itself parked when it finds nothing to take (Shard::park_drain); a push that finds the
// mark clears it and, after publishing, notifies. A notification sent before the drain begins
// to wait is kept, so no push is missed, and pushes into a ring that is not empty cost nothing
// extra.
struct alignas(128) LockedShard {
  LockedShard(std::uint16_t id, std::uint64_t capacity) : shard(id, capacity) {}

  // With the lock held by `lock`, while a pop is under way: waits (unlocked) until it has
  // finished and taken the lock again. A push under drop-oldest that finds the ring full while
  // the drain is moving events out waits so, for the room the pop makes, instead of evicting an
  // event that is already on its way to the back end (ShardManager::push_into). The wait is
  // short: a pop moves at most one chunk.
  void wait_for_pop(std::unique_lock<SpinMutex>& lock) {
    const auto seen = shard.watch_pops();
    lock.unlock();
    shard.pops_finished().wait(seen, std::memory_order_acquire);
    lock.lock();
  }

  Shard shard;
  SpinMutex mutex;
  rt::Notify drain_wake;
};

}  // namespace vyx::bus
