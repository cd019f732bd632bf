// Whether the node has been running to hear its peers. A process stopped (SIGSTOP, a frozen
// container) hears nothing meanwhile, and when it continues the packets its peers sent sit
// unread in its socket: a send that judged a peer by its last packet then would take a live
// peer for silent. The heartbeat loop stamps each of its sleeps here; a sleep that ends later
// than its period by more than kLateTick finds the node was away, and no peer is judged silent
// until a heartbeat period after the resume, or until the intake has found its socket empty
// since the node could not run (it read what waited), whichever comes first. While the loop's
// wake is overdue, nothing is judged either: the node has not caught up with its own stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vyx::mesh::node::liveness {

class OwnPresence {
 public:
  using Clock = std::chrono::steady_clock;

  // How much later than its period a tick may come before it says the node could not run.
  static constexpr std::chrono::milliseconds kLateTick{500};

  // `period`: the heartbeat loop's sleep; zero when the node runs no loop (no heartbeats),
  // and then nothing is ever held.
  explicit OwnPresence(std::chrono::nanoseconds period) noexcept : period_(period), asleep_ns_(ns(Clock::now())) {}

  // The heartbeat loop, just before it sleeps, and just after.
  void going_to_sleep(Clock::time_point now) noexcept { asleep_ns_.store(ns(now), std::memory_order_release); }
  void woke(Clock::time_point now) noexcept {
    const auto asleep = asleep_ns_.exchange(kAwake, std::memory_order_acq_rel);
    if (asleep == kAwake) return;
    const auto late_from = asleep + (period_ + kLateTick).count();
    if (ns(now) <= late_from) return;
    // The node could not run from then on: a read of the socket after it was a read after the
    // resume, even one made before this late wake.
    away_from_ns_.store(late_from, std::memory_order_release);
    resumed_ns_.store(ns(now), std::memory_order_release);
  }
  // The intake, when it finds its socket empty: what waited for the node has been read.
  void read_all(Clock::time_point now) noexcept { read_ns_.store(ns(now), std::memory_order_release); }

  // Until when no peer may be judged silent at `now`; nothing: judged as usual. While the
  // loop's wake from its sleep is overdue the node has not run (or not caught up) since: held
  // a period on.
  std::optional<Clock::time_point> held_until(Clock::time_point now) const noexcept {
    if (period_.count() <= 0) return std::nullopt;
    const auto asleep = asleep_ns_.load(std::memory_order_acquire);
    if (asleep != kAwake && ns(now) - asleep > (period_ + kLateTick).count()) return now + period_;
    const auto resumed = resumed_ns_.load(std::memory_order_acquire);
    if (resumed == kNever || read_ns_.load(std::memory_order_acquire) > away_from_ns_.load(std::memory_order_acquire)) {
      return std::nullopt;
    }
    const auto until = Clock::time_point(std::chrono::nanoseconds(resumed)) + period_;
    if (now >= until) return std::nullopt;
    return until;
  }

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  // The loop is running its tick, not sleeping: its wake cannot be overdue (a long tick is no
  // stop of the node's).
  static constexpr std::int64_t kAwake = INT64_MAX;
  static std::int64_t ns(Clock::time_point t) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  std::chrono::nanoseconds period_;
  std::atomic<std::int64_t> asleep_ns_;
  std::atomic<std::int64_t> resumed_ns_{kNever};
  std::atomic<std::int64_t> away_from_ns_{kNever};
  std::atomic<std::int64_t> read_ns_{kNever};
};

}  // namespace vyx::mesh::node::liveness
