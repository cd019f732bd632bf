#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "transport/mono_clock.h"

namespace vyx::transport {

// When a queued packet was handed to the socket. A packet that waits in a send queue before it
// leaves carries one: the queue's drainer marks it, and the packet's reliability mode measures
// its round trip and its retransmission time-out from there, not from the moment it was queued.
// Written once by the drainer, read under the stream's reliability lock.
class DepartureMark {
 public:
  // On the process's steady clock, which lives as long as the process: a mark is made for
  // every reliable packet queued, and holds no reference to it.
  DepartureMark() noexcept : clock_(steady_mono_clock().get()) {}
  explicit DepartureMark(std::shared_ptr<const MonoClock> clock) : owned_(std::move(clock)), clock_(owned_.get()) {}

  void mark() noexcept { ns_.store(clock_->now().time_since_epoch().count(), std::memory_order_release); }
  // Marks each of `marks` (none null) as left now, reading a clock once for the marks on it
  // that come one after another: a batch sent in one call left at one moment.
  static void mark_all(std::span<const std::shared_ptr<DepartureMark>> marks) noexcept {
    const MonoClock* clock = nullptr;
    MonoInstant::rep ns = 0;
    for (const auto& m : marks) {
      if (m->clock_ != clock) {
        clock = m->clock_;
        ns = clock->now().time_since_epoch().count();
      }
      m->ns_.store(ns, std::memory_order_release);
    }
  }
  // None while the packet is still queued.
  std::optional<MonoInstant> left_at() const noexcept {
    const auto ns = ns_.load(std::memory_order_acquire);
    if (ns == kQueued) return std::nullopt;
    return MonoInstant(MonoInstant::duration(ns));
  }

 private:
  static constexpr MonoInstant::rep kQueued = std::numeric_limits<MonoInstant::rep>::min();
  std::shared_ptr<const MonoClock> owned_;
  const MonoClock* clock_;
  std::atomic<MonoInstant::rep> ns_{kQueued};
};

}  // namespace vyx::transport
