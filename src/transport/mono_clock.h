#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace vyx::transport {

using MonoInstant = std::chrono::steady_clock::time_point;

// Where the transport's timing rules read the monotonic clock: retransmission time-outs,
// failure detection, closed-stream tombstones, route ages and handshake rate windows. The
// owners of those rules take a clock at construction so that tests can drive time by hand.
class MonoClock {
 public:
  virtual ~MonoClock() = default;
  virtual MonoInstant now() const noexcept = 0;
};

// The process's steady clock, shared by every owner that was given no clock of its own.
const std::shared_ptr<const MonoClock>& steady_mono_clock() noexcept;

// A clock that moves only when told to. Thread-safe: readers on other threads see each
// advance as a whole.
class ManualClock final : public MonoClock {
 public:
  // Starts well away from the epoch of the steady clock, so that instants "before" the start
  // stay representable.
  ManualClock() noexcept : ns_(std::chrono::nanoseconds(std::chrono::hours(1)).count()) {}

  MonoInstant now() const noexcept override {
    return MonoInstant(std::chrono::nanoseconds(ns_.load(std::memory_order_acquire)));
  }
  void advance(std::chrono::nanoseconds d) noexcept { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<std::chrono::nanoseconds::rep> ns_;
};

}  // namespace vyx::transport
