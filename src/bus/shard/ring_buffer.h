#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "bus/event.h"
#include "core/abort.h"

namespace vyx::bus {

// A fixed ring of InternalEvent slots. Not synchronised: its shard's lock guards every call.
// tail counts the events ever stored and head the events ever taken out; the event with count
// c lives in slot c & mask. One slot always stays unused, so a ring of capacity slots holds at
// most capacity - 1 events. Because every access holds the shard's lock, head and tail share
// the lock's cache line instead of keeping lines of their own: a push then moves one line
// between processors, not several (see LockedShard). The capacity is kept as its mask alone
// so that the fields fit that line.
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
    for (auto c = head_; c != tail_; ++c) slots_[c & mask_].~InternalEvent();
    std::free(slots_);
  }

  std::uint64_t capacity() const noexcept { return mask_ + 1; }
  std::uint64_t len() const noexcept { return tail_ - head_; }
  bool empty() const noexcept { return tail_ == head_; }
  bool full() const noexcept { return tail_ - head_ >= mask_; }
  std::uint64_t head() const noexcept { return head_; }
  std::uint64_t tail() const noexcept { return tail_; }

  // Precondition: !full().
  void push(InternalEvent ev) noexcept {
    new (&slots_[tail_ & mask_]) InternalEvent(std::move(ev));
    ++tail_;
  }

  // Releases the oldest event. Precondition: !empty().
  void evict_oldest() noexcept {
    slots_[head_ & mask_].~InternalEvent();
    ++head_;
  }

  // Moves up to n of the oldest events, in order, to the end of out; returns how many.
  std::size_t pop_into(std::vector<InternalEvent>& out, std::size_t n) {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, len()));
    out.reserve(out.size() + k);
    for (std::size_t i = 0; i < k; ++i) {
      auto& slot = slots_[head_ & mask_];
      out.push_back(std::move(slot));
      slot.~InternalEvent();
      ++head_;
    }
    return k;
  }

 private:
  std::uint64_t tail_ = 0;
  std::uint64_t head_ = 0;
  InternalEvent* slots_ = nullptr;
  std::uint64_t mask_;
};

}  // namespace vyx::bus
