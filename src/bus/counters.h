#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace vyx::bus {

// The 32 per-thread stripes of the bus's hot counters. A thread keeps to one stripe (its slot)
// for its life, so producers on different threads write different cache lines; only readers
// add the stripes up.
inline constexpr std::size_t kThreadSlots = 32;
std::size_t thread_slot() noexcept;

// Batches that did not reach the back end and that no flush has reported yet: those it refused
// for good (lost) and those it did not confirm (unconfirmed: they may still be written), each
// with the cause of the last one. A flush takes the report; each batch is reported once.
class UndeliveredReport {
 public:
  struct Entries {
    std::uint64_t events = 0;
    std::uint64_t batches = 0;
    std::string last_cause;
  };
  struct Taken {
    Entries lost;
    Entries unconfirmed;
  };

  void add(bool unconfirmed, std::uint64_t events, std::string cause) {
    std::lock_guard lock(mutex_);
    auto& e = unconfirmed ? pending_.unconfirmed : pending_.lost;
    e.events += events;
    e.batches += 1;
    e.last_cause = std::move(cause);
  }
  Taken take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, Taken{});
  }

 private:
  std::mutex mutex_;
  Taken pending_;
};

// Bus-wide counters. The two that every ingest moves, and the count of ingest calls inside the
// bus, are striped per thread; the others each sit alone on a cache line. Reads are one by one,
// never a consistent snapshot.
class BusCounters {
 public:
  // Events an ingest put into a ring buffer.
  std::uint64_t events_ingested() const noexcept { return sum(&Stripe::ingested); }
  // Events refused at ingest (for any reason but shutdown), evicted by drop-oldest, lost at
  // shutdown or drop, and lost because the back end refused their batch after every retry.
  std::uint64_t events_dropped() const noexcept { return sum(&Stripe::dropped); }
  void add_ingested(std::uint64_t n) noexcept { mine().ingested.fetch_add(n, std::memory_order_relaxed); }
  void add_dropped(std::uint64_t n) noexcept { mine().dropped.fetch_add(n, std::memory_order_relaxed); }

  // The calling thread's count of ingest calls inside the bus, and the total.
  std::atomic<std::uint64_t>& in_flight_slot() noexcept { return mine().in_flight; }
  std::uint64_t in_flight() const noexcept { return sum(&Stripe::in_flight, std::memory_order_seq_cst); }

  // Batches, and their events, that the back end accepted.
  alignas(128) std::atomic<std::uint64_t> batches_dispatched{0};
  alignas(128) std::atomic<std::uint64_t> events_dispatched{0};
  // Batches, and their events, that the back end did not accept after every retry: the lost
  // ones and the unconfirmed ones.
  alignas(128) std::atomic<std::uint64_t> batches_failed{0};
  alignas(128) std::atomic<std::uint64_t> events_failed{0};
  // Of those, the ones the back end did not confirm (it did not answer in time, or the
  // connection broke after the request was sent): they may still be written, under their
  // de-duplication ids. They are not in events_dropped.
  alignas(128) std::atomic<std::uint64_t> batches_unconfirmed{0};
  alignas(128) std::atomic<std::uint64_t> events_unconfirmed{0};
  // Stored events evicted by a later push under drop-oldest (also in events_dropped).
  alignas(128) std::atomic<std::uint64_t> events_evicted{0};
  // What no flush has reported yet.
  UndeliveredReport undelivered;

 private:
  struct alignas(128) Stripe {
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<std::uint64_t> ingested{0};
    std::atomic<std::uint64_t> dropped{0};
  };
  Stripe& mine() noexcept { return stripes_[thread_slot()]; }
  std::uint64_t sum(std::atomic<std::uint64_t> Stripe::*field,
                    std::memory_order order = std::memory_order_relaxed) const noexcept {
    std::uint64_t total = 0;
    for (const auto& s : stripes_) total += (s.*field).load(order);
    return total;
  }
  Stripe stripes_[kThreadSlots];
};

}  // namespace vyx::bus
