#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "transport/mono_clock.h"

namespace vyx::transport {

// A session's round trip as its streams measure it, for rules that only need to know whether a
// wait of a millisecond or two is small beside it: the least sample of the latest two windows of
// kWindow that had samples. The samples never undercut the path (each runs from a packet's
// departure to what it caused), but many include a wait at either end (a queue, a receiver
// taking its time), which the least of them leaves out; an estimate from two windows follows a
// path that became slower within a window or two. With no sample yet, none is known. Samples
// come from any thread; reading costs one atomic load.
class SessionRoundTrip {
 public:
  static constexpr std::chrono::seconds kWindow{10};

  void sample(std::chrono::nanoseconds rtt, MonoInstant now) noexcept;
  std::optional<std::chrono::nanoseconds> estimate() const noexcept {
    const std::int64_t ns = estimate_ns_.load(std::memory_order_relaxed);
    if (ns == 0) return std::nullopt;
    return std::chrono::nanoseconds(ns);
  }

 private:
  // 0: no sample yet. Written under mutex_, read without it.
  std::atomic<std::int64_t> estimate_ns_{0};
  // When the window being filled ends (steady-clock nanoseconds): a sample at or after it
  // starts the next.
  std::atomic<std::int64_t> window_end_ns_{0};
  std::mutex mutex_;
  std::int64_t current_ns_ = 0;   // the least of the window being filled; guarded by mutex_
  std::int64_t previous_ns_ = 0;  // the least of the window before it (0: none); guarded by mutex_
};

}  // namespace vyx::transport
