#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <thread>
#include <utility>
#include <vector>

#include "bus/event.h"
#include "core/abort.h"

namespace vyx::bus {

// Waits until published() is true for an event claimed already: its producer is between its
// claim and its publish, a few instructions, unless it was preempted.
template <class Published>
void wait_until_published(Published published) noexcept {
  for (int spins = 0; !published(); ++spins) {
    if (spins < 64) {
      __builtin_ia32_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

// Room in out for `more` events past those it holds. It grows as push_back would, by at least
// double: a caller that appends batch after batch to one vector must not pay a move of all it
// holds per batch.
inline void reserve_more(std::vector<InternalEvent>& out, std::size_t more) {
  const std::size_t need = out.size() + more;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
}

// A fixed ring of InternalEvent slots, filled by many producers at once and emptied by one
// consumer at a time. head counts the events ever taken out; the events ever stored are
// counted by whoever hands out the slots (the shard's timestamp generator, or the ring's own
// tail for the single-threaded push). One slot always stays unused, so a ring of capacity
// slots holds at most capacity - 1 events.
//
// In a shard the ring's slots count every event stored, but the events themselves mostly go to
// their producers' lanes (Shard, Lane): a push stores here only when its thread's lane cannot
// take the event, and the slots of the other counts stay unpublished.
//
// A producer that was given the slot with count c writes its event there without a lock and
// then publishes it: the slot's sequence word becomes c + 1. The consumer takes only published
// slots, in count order, and hands the slots back by moving head on, after which producers
// may reuse them (a producer claims a count only while count - head < capacity - 1). A
// producer that stalls between its claim and its publish holds up the consumer at that slot,
// never the other producers.
//
// Consecutive events do not sit in adjacent slots: within each group of 64 slots the event
// with count c lives at offset (c * 9) mod 64, 216 bytes from its predecessor. Two producers
// that push one after the other into one shard therefore write different cache lines. A pop
// still walks every line of a group.
//
// The slot array is zero-filled memory (untouched pages until used) and an event's bytes are
// constructed in its slot on push and destroyed when it leaves.
class RingBuffer {
 public:
  // capacity must be a power of two and at least 2 (anything else is fatal).
  // Its events carry shard_id when they leave.
  explicit RingBuffer(std::uint64_t capacity, std::uint16_t shard_id = 0) : mask_(capacity - 1), shard_id_(shard_id) {
    if (capacity == 0 || (capacity & (capacity - 1)) != 0) core::fatal("capacity must be a power of 2");
    if (capacity < 2) core::fatal("capacity must be at least 2");
    slots_ = static_cast<Slot*>(allocate_zeroed(capacity * sizeof(Slot)));
  }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer() {
    const auto h = head();
    for (auto c = h; c - h < capacity() && published(c); ++c) slots_[index(c)].raw.~SharedBytes();
    release(slots_, capacity() * sizeof(Slot));
  }

  std::uint64_t capacity() const noexcept { return mask_ + 1; }
  // The most events the ring holds at once.
  std::uint64_t limit() const noexcept { return mask_; }
  std::uint64_t head() const noexcept { return head_.load(std::memory_order_acquire); }

  // --- the single-threaded use: the ring counts its own tail --------------------------------
  std::uint64_t len() const noexcept { return tail() - head(); }
  bool empty() const noexcept { return tail() == head(); }
  bool full() const noexcept { return tail() - head() >= mask_; }
  std::uint64_t tail() const noexcept { return tail_.load(std::memory_order_relaxed); }
  // Precondition: !full().
  void push(InternalEvent ev) noexcept {
    const auto t = tail();
    publish(t, std::move(ev.raw), ev.insertion_ts);
    tail_.store(t + 1, std::memory_order_relaxed);
  }
  // Moves up to n of the oldest events, in order, to the end of out; returns how many.
  std::size_t pop_into(std::vector<InternalEvent>& out, std::size_t n) {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, len()));
    move_out(out, head(), k);
    release_front(k);
    return k;
  }

  // --- the concurrent use: counts come from outside ------------------------------------------
  // Stores the event in the slot of `count`, which the caller was given and nobody else has,
  // and publishes it. order is the publishing store's: sequentially consistent when the caller
  // reads a flag the consumer sets before it looks at the slot (a parked drain).
  void publish(std::uint64_t count, SharedBytes raw, std::uint64_t insertion_ts,
               std::memory_order order = std::memory_order_release) noexcept {
    auto& s = slots_[index(count)];
    new (&s.raw) SharedBytes(std::move(raw));
    s.insertion_ts = insertion_ts;
    s.seq.store(count + 1, order);
  }
  // Whether the event of `count` is in its slot (and may be read after this returns true).
  bool published(std::uint64_t count, std::memory_order order = std::memory_order_acquire) const noexcept {
    return slots_[index(count)].seq.load(order) == count + 1;
  }
  // How many published events follow one another from `first` on, up to n.
  std::size_t published_run(std::uint64_t first, std::size_t n) const noexcept {
    std::size_t k = 0;
    while (k < n && published(first + k)) ++k;
    return k;
  }
  // Releases the oldest event. Precondition: it is published, and the caller is the consumer.
  void evict_oldest() noexcept {
    const auto h = head();
    slots_[index(h)].raw.~SharedBytes();
    head_.store(h + 1, std::memory_order_release);
  }

  // The two halves of a pop, for a pop that moves its events without the lock: move_out
  // moves the k published events from count `first` (the head) on to the end of out and
  // leaves their slots empty but still counted, so that no push can reuse them; release_front
  // then gives the k slots back. Pushes only ever write slots past the tail and before
  // head + capacity - 1, so move_out may run while they do, as long as nothing else takes
  // events out meanwhile.
  void move_out(std::vector<InternalEvent>& out, std::uint64_t first, std::size_t k) {
    reserve_more(out, k);
    for (std::size_t i = 0; i < k; ++i) {
      auto& s = slots_[index(first + i)];
      out.push_back(InternalEvent{std::move(s.raw), s.insertion_ts, shard_id_});
      s.raw.~SharedBytes();
    }
  }
  // Moves the published event of `count` alone to the end of out, whose capacity the caller
  // has made room in, leaving its slot empty but still counted (as move_out does).
  void move_one(std::vector<InternalEvent>& out, std::uint64_t count) noexcept {
    auto& s = slots_[index(count)];
    out.push_back(InternalEvent{std::move(s.raw), s.insertion_ts, shard_id_});
    s.raw.~SharedBytes();
  }
  // Releases the published event of `count` and marks its slot unpublished, without moving
  // the head (the shard's destruction, and an eviction of an event that is not at the head of
  // the ring's own run).
  void discard(std::uint64_t count) noexcept {
    auto& s = slots_[index(count)];
    s.raw.~SharedBytes();
    s.seq.store(0, std::memory_order_relaxed);
  }
  void release_front(std::uint64_t k) noexcept {
    head_.store(head_.load(std::memory_order_relaxed) + k, std::memory_order_release);
  }

 private:
  static constexpr std::uint64_t kSpreadGroup = 64;
  static constexpr std::uint64_t kSpreadStride = 9;  // odd: a permutation of every group

  // An event's bytes and timestamp (its shard is the ring's), and the sequence word: count + 1
  // once the event of count is in the slot. 24 bytes, as an InternalEvent.
  struct Slot {
    std::atomic<std::uint64_t> seq;
    SharedBytes raw;
    std::uint64_t insertion_ts;
  };
  static_assert(sizeof(Slot) == 24);

  // Rings of a few MiB and more sit in huge pages where the system offers them: a ring's
  // slots are first touched while producers push, and one fault per 4 KiB page (171 slots)
  // would cost them more than their copies on the ring's first lap.
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static std::size_t mapped_bytes(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
  static void* allocate_zeroed(std::size_t bytes) {
    if (bytes < 2 * kHugePage) {
      void* p = std::calloc(1, bytes);
      if (!p) throw std::bad_alloc();
      return p;
    }
    // Mapped with a huge page of slack, then trimmed to an aligned start.
    const auto len = mapped_bytes(bytes);
    void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    if (const auto after = start + len + kHugePage - (aligned + len); after > 0) {
      ::munmap(reinterpret_cast<void*>(aligned + len), after);
    }
    (void)::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);  // a hint only
    return reinterpret_cast<void*>(aligned);
  }
  static void release(void* p, std::size_t bytes) noexcept {
    if (bytes < 2 * kHugePage) {
      std::free(p);
    } else {
      ::munmap(p, mapped_bytes(bytes));
    }
  }

  std::uint64_t index(std::uint64_t count) const noexcept {
    // A ring smaller than a group is one group.
    const auto group_mask = std::min(mask_, kSpreadGroup - 1);
    const auto within = (count * kSpreadStride) & group_mask;
    return ((count & ~group_mask) | within) & mask_;
  }
  // Read by every push, written never.
  Slot* slots_ = nullptr;
  std::uint64_t mask_;
  std::uint16_t shard_id_;
  // Written by the consumer once per pop; read by pushes to tell whether the ring is full.
  alignas(64) std::atomic<std::uint64_t> head_{0};
  std::atomic<std::uint64_t> tail_{0};
};

}  // namespace vyx::bus
