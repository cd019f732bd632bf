#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "bus/event.h"
#include "bus/shard/timestamp.h"
#include "core/prefetch.h"

namespace vyx::bus {

// The most producer threads that each have a lane of their own into a shard at one time;
// further threads push into the shard's ring.
inline constexpr std::size_t kMaxLanes = 32;

// The lane index of the calling thread, below kMaxLanes, or -1 when every index is taken. A
// thread keeps its index for its life and gives it back when it ends, so no two live threads
// ever share one; the next thread to take it carries on the lanes where the last one left
// them.
int lane_index() noexcept;

// One producer thread's lane into one shard: a ring of events filled by that thread alone and
// emptied by the shard's consumer (the drain's pop or a drop-oldest eviction, one at a time).
// The shard's count of stored events still numbers every event, wherever it is stored, and
// still decides whether the shard has room; a lane only keeps the events of one producer
// apart from the other producers' events, so that pushes from several threads into one shard
// do not write the same cache lines. Its events carry their shard-wide counts in increasing
// order, which lets the consumer take the shard's events in count order by looking at the
// front of each lane (Shard::locate).
//
// A slot's sequence word is 0 while free and count + 1 once the event of that count is in it;
// the consumer clears it before handing the slot back by moving head on.
class Lane {
 public:
  // capacity: a power of two.
  static Lane* create(std::uint64_t capacity) noexcept {
    void* mem = std::aligned_alloc(alignof(Lane), sizeof(Lane));
    if (!mem) return nullptr;
    void* slots = std::calloc(capacity, sizeof(Slot));
    if (!slots) {
      std::free(mem);
      return nullptr;
    }
    return new (mem) Lane(static_cast<Slot*>(slots), capacity);
  }
  static void destroy(Lane* lane) noexcept {
    if (!lane) return;
    lane->~Lane();
    std::free(lane);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // --- the producer's side --------------------------------------------------------------------
  // Stores the event of `count` (which this lane's thread was given) and publishes it, unless
  // the lane is full or holds a later count already (the caller then stores it in the ring).
  // order is the publishing store's (see RingBuffer::publish).
  bool try_put(std::uint64_t count, SharedBytes& raw, std::uint64_t insertion_ts, std::memory_order order) noexcept {
    if (count < next_min_) [[unlikely]] return false;
    if (tail_ - head_seen_ > mask_) [[unlikely]] {
      head_seen_ = head_.load(std::memory_order_acquire);
      if (tail_ - head_seen_ > mask_) return false;
    }
    // The slot a few lines on, which the consumer last wrote a lap ago: owned by the time this
    // thread gets there, so that its stores do not wait for the consumer's processor.
    core::prefetch_for_write(&slots_[(tail_ + kPrefetchAhead) & mask_]);
    auto& s = slots_[tail_ & mask_];
    new (&s.raw) SharedBytes(std::move(raw));
    s.insertion_ts = insertion_ts;
    s.seq.store(count + 1, order);
    ++tail_;
    next_min_ = count + 1;
    return true;
  }

  // What this thread's last claim on the lane's shard left in the shard's timestamp pair.
  TimestampGenerator::Guess& claim_guess() noexcept { return claim_guess_; }

  // --- the consumer's side --------------------------------------------------------------------
  // The count of the event at the consumer's look-ahead position (the head, moved on by the
  // events a pop has planned to take but not taken yet), if it is published.
  std::optional<std::uint64_t> front(std::memory_order order = std::memory_order_acquire) noexcept {
    if (front_ != kUnknown) return front_;
    // A pop that plans a whole lane's events looks a lap ahead, at the head's own slot.
    if (peek_ - head_.load(std::memory_order_relaxed) > mask_) return std::nullopt;
    const auto seq = slots_[peek_ & mask_].seq.load(order);
    if (seq == 0) return std::nullopt;
    front_ = seq - 1;
    return front_;
  }
  // Writes `index` at plan[count - first] for each published event of the look-ahead whose
  // count lies in [first, first + n), in one pass over the slots; moves nothing. The pop then
  // takes them with plan_take, in count order.
  void note_window(std::uint64_t first, std::uint64_t n, std::uint8_t* plan, std::uint8_t index) noexcept {
    const auto head = head_.load(std::memory_order_relaxed);
    for (auto p = peek_; p - head <= mask_; ++p) {
      const auto seq = slots_[p & mask_].seq.load(std::memory_order_acquire);
      if (seq == 0) return;
      const auto offset = seq - 1 - first;
      if (offset >= n) return;  // past the window (the lane's counts only grow)
      plan[offset] = index;
    }
  }
  // Moves the look-ahead past the event front() returned (a pop planning to take it).
  void plan_take() noexcept {
    ++peek_;
    front_ = kUnknown;
  }
  // Forgets what a pop planned (the pop took nothing).
  void forget_plan() noexcept {
    peek_ = head_.load(std::memory_order_relaxed);
    front_ = kUnknown;
  }
  // Moves the event at the head to the end of *out, whose capacity has room for it (or,
  // without out, releases it) and hands its slot back. Precondition: it is published.
  void take(std::vector<InternalEvent>* out, std::uint16_t shard_id) noexcept {
    const auto h = head_.load(std::memory_order_relaxed);
    auto& s = slots_[h & mask_];
    if (out) out->push_back(InternalEvent{std::move(s.raw), s.insertion_ts, shard_id});
    s.raw.~SharedBytes();
    s.seq.store(0, std::memory_order_relaxed);
    head_.store(h + 1, std::memory_order_release);
    if (peek_ == h) {
      // Taken without a plan (an eviction): the look-ahead moves with the head.
      peek_ = h + 1;
      front_ = kUnknown;
    }
  }

 private:
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  static constexpr std::uint64_t kPrefetchAhead = 16;  // slots: six lines

  struct Slot {
    std::atomic<std::uint64_t> seq;
    SharedBytes raw;
    std::uint64_t insertion_ts;
  };
  static_assert(sizeof(Slot) == 24);

  Lane(Slot* slots, std::uint64_t capacity) noexcept : slots_(slots), mask_(capacity - 1) {}
  ~Lane() {
    for (auto h = head_.load(std::memory_order_relaxed); slots_[h & mask_].seq.load(std::memory_order_acquire) != 0;
         ++h) {
      slots_[h & mask_].raw.~SharedBytes();
      slots_[h & mask_].seq.store(0, std::memory_order_relaxed);
    }
    std::free(slots_);
  }

  // Read by both sides, written never.
  Slot* const slots_;
  const std::uint64_t mask_;
  // The producer's line: where it writes next, the head as it last read it, the lowest count
  // it may still store (one past the last it stored), and its claims' guess.
  alignas(64) std::uint64_t tail_ = 0;
  std::uint64_t head_seen_ = 0;
  std::uint64_t next_min_ = 0;
  TimestampGenerator::Guess claim_guess_;
  // The consumer's line: the head, read by the producer only when the lane looks full, and
  // the consumer's look-ahead.
  alignas(64) std::atomic<std::uint64_t> head_{0};
  std::uint64_t peek_ = 0;
  std::uint64_t front_ = kUnknown;
};

}  // namespace vyx::bus
