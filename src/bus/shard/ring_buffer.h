#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "bus/event.h"
#include "core/abort.h"

namespace vyx::bus {

// A fixed ring of InternalEvent slots. Not synchronised: its shard's lock guards every call
// that changes it. tail counts the events ever stored and head the events ever taken out. One
// slot always stays unused, so a ring of capacity slots holds at most capacity - 1 events.
// Because every change holds the shard's lock, head and tail share the lock's cache line
// instead of keeping lines of their own: a push then moves one line between processors, not
// several (see LockedShard). The capacity is kept as its mask alone so that the fields fit
// that line. tail is atomic only so that a producer may read it before it takes the lock, to
// fetch the line of the slot it is about to fill (prefetch_next_slot).
//
// Consecutive events do not sit in adjacent slots: within each group of 64 slots the event
// with count c lives at offset (c * 9) mod 64, 216 bytes from its predecessor. Two producers
// that push one after the other into one shard therefore write different cache lines, and the
// next producer's slot line is not the one the last producer still holds. A pop still walks
// every line of a group.
//
// The slot array is zero-filled memory from the allocator (untouched pages until used) and an
// event is constructed in its slot on push and destroyed when it leaves.
class RingBuffer {
 public:
  // capacity must be a power of two and at least 2 (anything else is fatal).
  explicit RingBuffer(std::uint64_t capacity) : mask_(capacity - 1) {
    if (capacity == 0 || (capacity & (capacity - 1)) != 0) core::fatal("capacity must be a power of 2");
    if (capacity < 2) core::fatal("capacity must be at least 2");
    slots_ = static_cast<InternalEvent*>(std::calloc(capacity, sizeof(InternalEvent)));
    if (!slots_) throw std::bad_alloc();
  }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer() {
    for (auto c = head_; c != tail(); ++c) slot(c).~InternalEvent();
    std::free(slots_);
  }

  std::uint64_t capacity() const noexcept { return mask_ + 1; }
  std::uint64_t len() const noexcept { return tail() - head_; }
  bool empty() const noexcept { return tail() == head_; }
  bool full() const noexcept { return tail() - head_ >= mask_; }
  std::uint64_t head() const noexcept { return head_; }
  std::uint64_t tail() const noexcept { return tail_.load(std::memory_order_relaxed); }

  // Without the lock: asks for the line of the slot the next push is likely to fill, so that
  // the push does not wait for it while holding the lock. Only a hint; it changes nothing.
  void prefetch_next_slot() const noexcept { __builtin_prefetch(&slot(tail()), 1); }

  // Precondition: !full().
  void push(InternalEvent ev) noexcept {
    const auto t = tail();
    new (&slot(t)) InternalEvent(std::move(ev));
    tail_.store(t + 1, std::memory_order_relaxed);
  }

  // Releases the oldest event. Precondition: !empty().
  void evict_oldest() noexcept {
    slot(head_).~InternalEvent();
    ++head_;
  }

  // Moves up to n of the oldest events, in order, to the end of out; returns how many.
  std::size_t pop_into(std::vector<InternalEvent>& out, std::size_t n) {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, len()));
    move_out(out, head_, k);
    release_front(k);
    return k;
  }

  // The two halves of pop_into, for a pop that moves its events without the lock: move_out
  // moves the k events from count `first` (the head) on to the end of out and leaves their
  // slots empty but still counted, so that no push can reuse them; release_front then gives
  // the k slots back. Pushes only ever write slots past the tail and before head + capacity - 1,
  // so move_out may run without the lock as long as nothing else takes events out meanwhile.
  void move_out(std::vector<InternalEvent>& out, std::uint64_t first, std::size_t k) {
    out.reserve(out.size() + k);
    for (std::size_t i = 0; i < k; ++i) {
      auto& s = slot(first + i);
      out.push_back(std::move(s));
      s.~InternalEvent();
    }
  }
  void release_front(std::uint64_t k) noexcept { head_ += k; }

 private:
  static constexpr std::uint64_t kSpreadGroup = 64;
  static constexpr std::uint64_t kSpreadStride = 9;  // odd: a permutation of every group

  InternalEvent& slot(std::uint64_t count) const noexcept {
    // A ring smaller than a group is one group. The group's mask is derived, not stored, so
    // that the ring's fields keep to the shard's first line.
    const auto group_mask = std::min(mask_, kSpreadGroup - 1);
    const auto within = (count * kSpreadStride) & group_mask;
    return slots_[((count & ~group_mask) | within) & mask_];
  }

  std::atomic<std::uint64_t> tail_{0};
  std::uint64_t head_ = 0;
  InternalEvent* slots_ = nullptr;
  std::uint64_t mask_;
};

}  // namespace vyx::bus
