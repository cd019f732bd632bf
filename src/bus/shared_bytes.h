#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/bytes.h"

namespace vyx::bus {

// An immutable byte buffer shared by reference count: one block holds the count, the length
// and the bytes, so cloning costs one atomic increment. A default-constructed buffer is empty
// and owns nothing.
//
// Event payloads (for_event) are carved from per-thread slabs instead of the heap: a producer
// pays a pointer bump, and the thread that finally releases the event (a back-end worker, not
// the producer) returns whole slabs to a shared pool rather than freeing one block per event
// into the producer's heap. A slab is reused only once every buffer carved from it is gone.
class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  // Heap-allocated: for buffers that may live long (ids held by a de-duplication set).
  explicit SharedBytes(ByteView bytes) : rep_(make_heap(bytes.data(), bytes.size())) {}
  explicit SharedBytes(std::string_view text)
      : rep_(make_heap(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}
  // Slab-allocated when small enough: for event payloads on the ingest path.
  static SharedBytes for_event(ByteView bytes) {
    SharedBytes b;
    b.rep_ = make_event(bytes.data(), bytes.size());
    return b;
  }

  SharedBytes(const SharedBytes& o) noexcept : rep_(o.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedBytes(SharedBytes&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
  SharedBytes& operator=(const SharedBytes& o) noexcept {
    SharedBytes(o).swap(*this);
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& o) noexcept {
    SharedBytes(std::move(o)).swap(*this);
    return *this;
  }
  ~SharedBytes() {
    if (rep_ && last_reference(rep_)) destroy(rep_);
  }

  void swap(SharedBytes& o) noexcept { std::swap(rep_, o.rep_); }

  const std::uint8_t* data() const noexcept { return rep_ ? rep_->bytes : nullptr; }
  std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  ByteView view() const noexcept { return {data(), size()}; }
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }
  // How many holders share the buffer (0 for an empty one); for tests and diagnostics.
  long use_count() const noexcept {
    return rep_ ? static_cast<long>(rep_->refs.load(std::memory_order_relaxed)) : 0;
  }
  bool same_buffer(const SharedBytes& o) const noexcept { return rep_ == o.rep_; }
  // Asks for the line of the buffer's count, for a thread about to release many buffers that
  // other threads wrote last (see Releaser).
  void prefetch() const noexcept {
    if (rep_) __builtin_prefetch(rep_);
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return a.text() == b.text(); }

  struct Slab;
  struct Rep {
    std::atomic<std::uint32_t> refs;
    std::uint32_t reserved;
    std::size_t size;
    Slab* slab;  // null for a heap block
    std::uint8_t bytes[1];
  };

  // Releases many buffers together, for the thread that ends a batch of events: the buffers
  // carved from one slab give their slab's count back in one step when the releaser ends (or
  // when another slab takes their place in its table), instead of one atomic operation each
  // on a line that the threads releasing other events of that slab write as well.
  class Releaser {
   public:
    Releaser() noexcept = default;
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;
    ~Releaser() { flush(); }
    void add(SharedBytes&& b) noexcept;
    void flush() noexcept;

   private:
    static constexpr std::size_t kEntries = 16;
    struct Entry {
      Slab* slab = nullptr;
      std::uint64_t n = 0;
    };
    Entry entries_[kEntries];
  };

 private:
  static Rep* make_heap(const std::uint8_t* p, std::size_t n);
  static Rep* make_event(const std::uint8_t* p, std::size_t n);
  static void destroy(Rep* rep) noexcept;
  // Drops the caller's reference; true when it was the last. A holder that finds itself the
  // only one needs no atomic write: nobody else can take a reference meanwhile.
  static bool last_reference(Rep* rep) noexcept {
    return rep->refs.load(std::memory_order_acquire) == 1 || rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

  Rep* rep_ = nullptr;
};

}  // namespace vyx::bus
