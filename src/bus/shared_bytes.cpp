#include "bus/shared_bytes.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/prefetch.h"
#include "core/rt/per_process.h"

namespace vyx::bus {

namespace {

constexpr std::size_t kSlabBytes = 64 * 1024;
// Larger payloads go to the heap: they would waste slab space and pin slabs for long.
constexpr std::size_t kMaxSlabPayload = 2048;
// Idle slabs kept for reuse (16 MiB); beyond that they are freed.
constexpr std::size_t kMaxPooledSlabs = 256;
constexpr std::size_t kRepHeader = offsetof(SharedBytes::Rep, bytes);
// How far ahead of the carving position a slab's line is asked for (see make_event).
constexpr std::size_t kPrefetchAhead = 512;

constexpr std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

}  // namespace

// A slab's live count is the number of its buffers not yet released, plus, while a producer
// carves from it, a reserve for everything it could still carve and one for its own hold (so
// that carving needs no atomic operation and the count cannot reach zero before the slab is
// retired); retiring the slab gives the unused reserve and the hold back. How much of it is
// carved is the carving thread's own record (CurrentSlab), so that the line a releasing
// thread writes is never one the producer writes on every event.
struct alignas(64) SharedBytes::Slab {
  std::atomic<std::uint64_t> live{0};
  static constexpr std::size_t kCapacity = kSlabBytes - 64;
  // The most buffers one slab can hold (each takes at least the header and 8 bytes).
  static constexpr std::uint64_t kReserve = kCapacity / align8(kRepHeader + 1);
  alignas(64) std::uint8_t data[kCapacity];
};

namespace {

using Slab = SharedBytes::Slab;

class SlabPool {
 public:
  Slab* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        Slab* s = free_.back();
        free_.pop_back();
        return s;
      }
    }
    void* mem = std::aligned_alloc(alignof(Slab), sizeof(Slab));
    if (!mem) throw std::bad_alloc();
    // Default-initialised, not value-initialised: the data is written as it is carved, and
    // clearing 64 KiB for every new slab would cost a producer more than its events' copies.
    return new (mem) Slab;
  }
  void give_back(Slab* s) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kMaxPooledSlabs) {
        free_.push_back(s);
        return;
      }
    }
    s->~Slab();
    std::free(s);
  }

 private:
  std::mutex mutex_;
  std::vector<Slab*> free_;
};

// The pool of this process; a child made by fork() starts one of its own, as a parent thread
// may have held the parent's lock at the fork. A slab that came along in the child's memory
// goes back to the pool of the process that releases it. Never destroyed: buffers may be
// released by threads that outlive static destruction.
SlabPool& pool() {
  static rt::PerProcess<SlabPool> pools;
  return pools.get();
}

void release_slab(Slab* s, std::uint64_t n) noexcept {
  if (s->live.fetch_sub(n, std::memory_order_acq_rel) == n) pool().give_back(s);
}

// The slab a thread carves from; retired when full and when the thread ends.
struct CurrentSlab {
  Slab* slab = nullptr;
  std::size_t used = 0;
  std::uint64_t carved = 0;

  ~CurrentSlab() { retire(); }
  void retire() noexcept {
    if (!slab) return;
    release_slab(slab, Slab::kReserve + 1 - carved);
    slab = nullptr;
  }
  Slab* fresh() {
    retire();
    slab = pool().take();
    used = 0;
    carved = 0;
    slab->live.store(Slab::kReserve + 1, std::memory_order_relaxed);
    return slab;
  }
};

thread_local CurrentSlab t_current;

}  // namespace

SharedBytes::Rep* SharedBytes::make_heap(const std::uint8_t* p, std::size_t n) {
  void* mem = std::malloc(kRepHeader + (n ? n : 1));
  if (!mem) throw std::bad_alloc();
  auto* r = static_cast<Rep*>(mem);
  new (&r->refs) std::atomic<std::uint32_t>(1);
  r->size = n;
  r->slab = nullptr;
  if (n) std::memcpy(r->bytes, p, n);
  return r;
}

SharedBytes::Rep* SharedBytes::make_event(const std::uint8_t* p, std::size_t n) {
  if (n > kMaxSlabPayload) return make_heap(p, n);
  const auto need = align8(kRepHeader + (n ? n : 1));
  auto& current = t_current;
  Slab* s = current.slab;
  if (!s || current.used + need > Slab::kCapacity) s = current.fresh();
  auto* r = reinterpret_cast<Rep*>(s->data + current.used);
  // The lines a few events on, which the thread that released the slab's last buffers wrote
  // last: owned by the time this thread writes them, so that its stores do not wait.
  for (auto at = current.used + kPrefetchAhead; at < current.used + kPrefetchAhead + need && at < Slab::kCapacity;
       at += 64) {
    core::prefetch_for_write(&s->data[at]);
  }
  current.used += need;
  ++current.carved;
  new (&r->refs) std::atomic<std::uint32_t>(1);
  r->size = n;
  r->slab = s;
  if (n) std::memcpy(r->bytes, p, n);
  return r;
}

void SharedBytes::Releaser::add(SharedBytes&& b) noexcept {
  Rep* rep = std::exchange(b.rep_, nullptr);
  if (!rep || !last_reference(rep)) return;
  Slab* s = rep->slab;
  if (!s) {
    destroy(rep);
    return;
  }
  auto& e = entries_[(reinterpret_cast<std::uintptr_t>(s) * 0x9e3779b97f4a7c15ull) >> 60];
  if (e.slab != s) {
    if (e.slab) release_slab(e.slab, e.n);
    e = {s, 0};
  }
  ++e.n;
}

void SharedBytes::Releaser::flush() noexcept {
  for (auto& e : entries_) {
    if (e.slab) release_slab(e.slab, e.n);
    e = {};
  }
}

void SharedBytes::destroy(Rep* rep) noexcept {
  if (rep->slab) {
    release_slab(rep->slab, 1);
  } else {
    std::free(rep);
  }
}

}  // namespace vyx::bus
