/*
 * Turns dirty marks, wakes and expiring facts into registry passes, and restarts the pass loop
 * when it fails. RoutingSupervisor::run claims the drain, marks everything dirty, draws a number
 * and hands an Incarnation to run_incarnation, whose result decides between ending and restarting
 * after a delay. A cycle registers for wakes, takes the pending flag, marks the revision seen,
 * drains the marks, calls apply and then waits. That order matters: whatever arrives after it was
 * sampled still ends the next wait, so nothing is lost between two cycles.
 */
#include "mesh/org/routing_supervisor.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/clock.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"

namespace vyx::mesh::org {

namespace {

using Millis = std::chrono::milliseconds;

class SystemRoutingClock final : public RoutingClock {
 public:
  std::uint64_t unix_secs() override { return core::unix_secs(); }
  std::chrono::steady_clock::time_point monotonic() override { return std::chrono::steady_clock::now(); }
  rt::awaitable<void> sleep(Millis d) override { return rt::sleep(d); }
};

// What ended an incarnation.
struct IncarnationEnd {
  enum class Kind : std::uint8_t { Stopped, SourceClosed, Failed };
  Kind kind;
  std::string text;  // the Fatal outcome's text, for Failed
};

// The drain of the dirty marks, owned by one task at a time; releasing it clears the claim.
class PrivateDiscoveryDrain {
 public:
  static std::optional<PrivateDiscoveryDrain> claim(std::shared_ptr<ScopedDiscovery> discovery,
                                                     std::shared_ptr<std::atomic<bool>> flag) {
    bool expected = false;
    // The exchange lets one claimant through; a second one gets nullopt at once rather than
    // waiting.
    if (!flag->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
    return PrivateDiscoveryDrain(std::move(discovery), std::move(flag));
  }
  PrivateDiscoveryDrain(PrivateDiscoveryDrain&& o) noexcept
      : discovery_(std::move(o.discovery_)), flag_(std::move(o.flag_)) {}
  PrivateDiscoveryDrain& operator=(PrivateDiscoveryDrain&&) = delete;
  ~PrivateDiscoveryDrain() {
    // A moved-from drain has a null flag_, so passing the drain along does not release the claim;
    // only its last holder does.
    if (flag_) flag_->store(false, std::memory_order_release);
  }

  ScopedDiscovery& discovery() const noexcept { return *discovery_; }

 private:
  PrivateDiscoveryDrain(std::shared_ptr<ScopedDiscovery> discovery, std::shared_ptr<std::atomic<bool>> flag)
      : discovery_(std::move(discovery)), flag_(std::move(flag)) {}
  std::shared_ptr<ScopedDiscovery> discovery_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Created right after activation; on every exit from the incarnation it publishes Stopped and
// deactivates the incarnation, so that late applies under its number can no longer commit.
class IncarnationFence {
 public:
  IncarnationFence(RoutingHealthCell& health, DirtyApply& apply, std::uint64_t n) noexcept
      : health_(health), apply_(apply), n_(n) {}
  IncarnationFence(const IncarnationFence&) = delete;
  IncarnationFence& operator=(const IncarnationFence&) = delete;
  ~IncarnationFence() {
    health_.store(RoutingHealth::stopped());
    apply_.deactivate_incarnation(n_);
  }

 private:
  // The references point into objects that the Incarnation's shared pointers keep alive, so a
  // fence must not outlive that Incarnation.
  RoutingHealthCell& health_;
  DirtyApply& apply_;
  std::uint64_t n_;
};

// Passed by value, so the coroutine frame owns all of it. Parameters outlive locals, so the fence
// deactivates the number before `drain` gives up the claim.
struct Incarnation {
  rt::WatchReceiver<std::uint64_t> revisions;
  std::shared_ptr<DirtyApply> apply;
  std::uint64_t number;
  std::shared_ptr<RoutingHealthCell> health;
  std::shared_ptr<RoutingWake> wake;
  rt::StopSignal shutdown;
  std::shared_ptr<RoutingSupervisorStats> stats;
  std::shared_ptr<RoutingClock> clock;
  PrivateDiscoveryDrain drain;
};

// What ended the wait between two cycles.
enum class Woken : std::uint8_t { Deadline, Wake, Revision, RevisionsClosed, Shutdown };

rt::awaitable<Woken> wait_deadline(RoutingClock& clock, Millis d) {
  co_await clock.sleep(d);
  co_return Woken::Deadline;
}
rt::awaitable<Woken> wait_wake(RoutingWake::Registration& reg) {
  co_await reg.wait();
  co_return Woken::Wake;
}
rt::awaitable<Woken> wait_revision(rt::WatchReceiver<std::uint64_t>& rx) {
  auto changed = co_await rx.changed();
  co_return changed ? Woken::Revision : Woken::RevisionsClosed;
}
rt::awaitable<Woken> wait_shutdown(const rt::StopSignal& stop) {
  co_await stop.stopped();
  co_return Woken::Shutdown;
}

template <class... V>
Woken which(const std::variant<V...>& v) {
  // The combined waits yield a variant whose alternatives are all Woken, so the value is visited,
  // not picked by type; each wait has already named its own cause.
  return std::visit([](Woken w) { return w; }, v);
}

// The first of the waits to complete; the others are cancelled and finished before it returns.
rt::awaitable<Woken> wait_any(Incarnation& inc, RoutingWake::Registration& reg, std::optional<Millis> deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Without a deadline no timer is started, and only a wake, a revision or a stop can end the
  // wait.
  if (deadline) {
    auto first = co_await (wait_deadline(*inc.clock, *deadline) || wait_wake(reg) || wait_revision(inc.revisions) ||
                           wait_shutdown(inc.shutdown));
    co_return which(first);
  }
  auto first = co_await (wait_wake(reg) || wait_revision(inc.revisions) || wait_shutdown(inc.shutdown));
  co_return which(first);
}

void raise_max(std::atomic<std::uint64_t>& max, std::uint64_t v) noexcept {
  std::uint64_t cur = max.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop also ends once another writer has stored a value at
  // least as large.
  while (cur < v && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

rt::awaitable<IncarnationEnd> run_incarnation(Incarnation inc) {
  using Kind = ApplyOutcome::Kind;
  const std::uint64_t n = inc.number;
  inc.apply->activate_incarnation(n);
  IncarnationFence fence(*inc.health, *inc.apply, n);

  // Counts Retry outcomes in a row; Settled and MoreQueued both reset it.
  std::uint32_t retries = 0;
  // A full rebuild is still owed. It carries over from cycle to cycle until a rebuild settles.
  bool needs_full = false;
  for (;;) {
    if (inc.shutdown.stop_requested()) co_return IncarnationEnd{IncarnationEnd::Kind::Stopped, {}};
    // Registered before the flag is swapped: a wake raised after the swap ends this cycle's wait.
    auto reg = inc.wake->register_wait();
    // A wake asks for a pass even when no capability is dirty.
    const bool wake_request = inc.wake->take_pending();
    (void)inc.revisions.borrow_and_update();
    // Drained only after the current revision was marked seen. In the reverse order, a change
    // landing between the two steps would be marked seen without being drained, and would not end
    // the wait.
    auto drained = inc.drain.discovery().with_state([](ScopedDiscoveryState& s) { return s.drain(); });
    DirtyCapabilities dirty = std::move(drained.first);
    const std::uint64_t revision = drained.second;

    bool rebuilding = false;
    bool idle = false;
    if (needs_full) {
      // Replacing the drained marks loses nothing, since the full set covers them.
      dirty = DirtyCapabilities::all();
      rebuilding = true;
      inc.health->store(RoutingHealth::rebuilding(n));
    } else if (dirty.is_clean()) {
      // Nothing dirty and nobody asked: the pass is skipped, but deadlines are still looked at
      // below.
      idle = !wake_request;
    } else if (dirty.is_all()) {
      // The first cycle comes through here, because run marks everything dirty before it starts an
      // incarnation.
      rebuilding = true;
      inc.health->store(RoutingHealth::rebuilding(n));
    }

    if (!idle) {
      auto outcome = inc.apply->apply(n, ApplyRequest{std::move(dirty), revision, wake_request});
      switch (outcome.kind) {
        case Kind::Settled:
          // Tested again after the pass so that Ready is not published once a stop has been
          // requested.
          if (inc.shutdown.stop_requested()) co_return IncarnationEnd{IncarnationEnd::Kind::Stopped, {}};
          // Only a settled full rebuild publishes Ready; an incremental pass leaves the health
          // record as it is.
          if (rebuilding) {
            inc.health->store(RoutingHealth::ready(n));
            needs_full = false;
          }
          retries = 0;
          inc.stats->consecutive_failures.store(0, std::memory_order_relaxed);
          break;
        case Kind::MoreQueued:
          // An unfinished rebuild stays owed, so the next cycle asks for everything again and
          // health remains Rebuilding.
          if (rebuilding) needs_full = true;
          retries = 0;
          inc.stats->consecutive_failures.store(0, std::memory_order_relaxed);
          break;
        case Kind::Retry:
          if (rebuilding) needs_full = true;
          // Saturates, because wrapping to 0 would drop the back-off and let the count reach the
          // degrade threshold a second time.
          if (retries < std::numeric_limits<std::uint32_t>::max()) ++retries;
          inc.stats->consecutive_failures.store(retries, std::memory_order_relaxed);
          raise_max(inc.stats->max_consecutive_failures, retries);
          // Equality makes this fire once per streak: the eighth retry forces a rebuild and counts
          // one degradation, the ninth does not count again.
          if (retries == RoutingSupervisor::kDegradeAfterRetries) {
            needs_full = true;
            inc.health->store(RoutingHealth::rebuilding(n));
            inc.stats->degraded.fetch_add(1, std::memory_order_relaxed);
          }
          break;
        case Kind::Fatal:
          co_return IncarnationEnd{IncarnationEnd::Kind::Failed, std::move(outcome.text)};
      }
    }

    // The first three retries go on without a pause. A wake during the back-off does not shorten
    // it, but `reg` was taken earlier, so the wait below then ends at once.
    if (const auto backoff = RoutingSupervisor::retry_backoff(retries); backoff > Millis::zero()) {
      if (!co_await inc.shutdown.until_stopped(inc.clock->sleep(backoff))) {
        co_return IncarnationEnd{IncarnationEnd::Kind::Stopped, {}};
      }
    }
    // The pass ran inline on this task; yielding lets other tasks run before the loop continues.
    if (!idle) co_await rt::yield_now();

    std::optional<Millis> remaining;
    if (const auto deadline = inc.apply->next_deadline()) {
      const std::uint64_t now = inc.clock->unix_secs();
      // Clamped at zero, since the values are unsigned: deadline 100 at now 105 gives 0, not a
      // huge wrapped number.
      const std::uint64_t left = *deadline > now ? *deadline - now : 0;
      if (left == 0) {
        // Withdrawn facts call for another pass. The wake sets the pending flag, so the next cycle
        // calls apply even if nothing is dirty.
        if (inc.apply->retire_expired(now) > 0) inc.wake->wake();
        continue;
      }
      // Whole seconds; a deadline beyond what a timer can express waits as long as it can.
      constexpr std::uint64_t kMaxSecs = std::numeric_limits<Millis::rep>::max() / 1000;
      // A deadline of 1000 at now 940 waits 60000 ms. Without the cap, a very distant deadline
      // would overflow when converted to milliseconds.
      remaining = std::chrono::duration_cast<Millis>(std::chrono::seconds(std::min(left, kMaxSecs)));
    }

    switch (co_await wait_any(inc, reg, remaining)) {
      // The cause is not passed on: the next cycle finds out for itself what is pending, dirty or
      // expired.
      case Woken::Deadline:
      case Woken::Wake:
      case Woken::Revision:
        break;
      case Woken::RevisionsClosed:
        // When a stop was requested as well, the closing counts as shutdown, and run leaves
        // source_closed alone.
        if (inc.shutdown.stop_requested()) co_return IncarnationEnd{IncarnationEnd::Kind::Stopped, {}};
        co_return IncarnationEnd{IncarnationEnd::Kind::SourceClosed, {}};
      case Woken::Shutdown:
        co_return IncarnationEnd{IncarnationEnd::Kind::Stopped, {}};
    }
  }
}

// The next incarnation number, or none once the counter is exhausted.
std::optional<std::uint64_t> next_incarnation(std::atomic<std::uint64_t>& counter) noexcept {
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  do {
    // Refuses to wrap, because a reused number could let late applies of an old incarnation pass
    // as current. A counter at 0 issues 1 first.
    if (cur == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!counter.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel));
  return cur + 1;
}

}  // namespace

std::shared_ptr<RoutingHealthCell> new_routing_health() { return std::make_shared<RoutingHealthCell>(); }

std::shared_ptr<RoutingClock> system_routing_clock() { return std::make_shared<SystemRoutingClock>(); }

// Keeps only the sending half; each registration subscribes its own receiver.
RoutingWake::RoutingWake() : signal_(rt::watch<std::uint64_t>(0).first) {}

void RoutingWake::wake() {
  // The flag is set before the notification, so a task woken by it finds the flag already set.
  pending_.store(true, std::memory_order_release);
  signal_.send_modify([](std::uint64_t& v) { ++v; });
}

rt::awaitable<void> RoutingWake::Registration::wait() {
  // A closed signal (the wake is gone) ends the wait as a wake would.
  (void)co_await rx_.changed();
}

// The claim flag is read through the member discovery_, since the parameter has been moved from by
// then. discovery_ must therefore stay declared before drain_claim_.
RoutingSupervisor::RoutingSupervisor(std::shared_ptr<ScopedDiscovery> discovery,
                                     std::shared_ptr<RoutingHealthCell> health,
                                     std::shared_ptr<RoutingSupervisorStats> stats,
                                     std::shared_ptr<RoutingClock> clock)
    : discovery_(std::move(discovery)),
      drain_claim_(discovery_->drain_claim()),
      health_(std::move(health)),
      stats_(std::move(stats)),
      clock_(std::move(clock)) {}

Millis RoutingSupervisor::retry_backoff(std::uint32_t retries) noexcept {
  if (retries <= kBackoffAfterRetries) return Millis::zero();
  // Retry 4 gives shift 0 and 2 ms, retry 5 gives 4 ms, retry 10 gives 128 ms; retry 11 would give
  // 256 ms and is cut to 250. Limiting the shift to 16 keeps it valid for large counts.
  const std::uint32_t shift = std::min<std::uint32_t>(retries - (kBackoffAfterRetries + 1), 16);
  return std::min(Millis(2) * (std::int64_t{1} << shift), kBackoffCap);
}

Millis RoutingSupervisor::restart_delay(std::size_t restarts) noexcept {
  // 0 restarts give 100 ms and 4 give 1600 ms. The clamp bounds the shift for larger arguments.
  return kRestartBase * (std::int64_t{1} << std::min<std::size_t>(restarts, kMaxRestarts));
}

rt::awaitable<void> RoutingSupervisor::run(RoutingSupervisor self, rt::WatchReceiver<std::uint64_t> revisions,
                                           std::shared_ptr<DirtyApply> apply, std::shared_ptr<RoutingWake> wake,
                                           rt::StopSignal shutdown) {
  RoutingHealthCell& health = *self.health_;
  std::vector<std::chrono::steady_clock::time_point> restarts;
  for (;;) {
    if (shutdown.stop_requested()) break;
    // Claimed anew for each incarnation; the previous one released the claim when its frame was
    // destroyed.
    auto drain = PrivateDiscoveryDrain::claim(self.discovery_, self.drain_claim_);
    if (!drain) break;
    // Every incarnation starts with a full rebuild.
    self.discovery_->with_state([](ScopedDiscoveryState& s) { s.dirty().mark_all(); });
    const auto number = next_incarnation(self.stats_->incarnations);
    if (!number || shutdown.stop_requested()) break;

    // Built as a named value: a braced temporary inside the co_await expression is not safe
    // with this compiler.
    Incarnation inc{revisions, apply, *number, self.health_, wake, shutdown, self.stats_, self.clock_,
                    std::move(*drain)};
    // Only a moved-from shell is left here, so resetting it does not free the claim that `inc` now
    // holds.
    drain.reset();
    const IncarnationEnd end = co_await run_incarnation(std::move(inc));
    if (end.kind == IncarnationEnd::Kind::Stopped) break;
    if (end.kind == IncarnationEnd::Kind::SourceClosed) {
      // Not restarted: a new incarnation would copy the same closed receiver and end the same way.
      self.stats_->source_closed.fetch_add(1, std::memory_order_relaxed);
      break;
    }

    // A failed incarnation: restart after a delay that doubles with each restart of the last
    // 300 seconds, and give up for good at the sixth.
    const auto now = self.clock_->monotonic();
    // Testing now >= t first keeps an entry that lies ahead of the clock reading.
    std::erase_if(restarts, [&](auto t) { return now >= t && now - t >= kRestartWindow; });
    const std::size_t recent = restarts.size();
    restarts.push_back(now);
    // `recent` excludes the failure just recorded. Failures one to five see 0 to 4 and wait 100,
    // 200, 400, 800 and 1600 ms; the sixth sees 5 and ends the task.
    if (recent >= kMaxRestarts) break;
    if (shutdown.stop_requested()) break;
    if (!co_await shutdown.until_stopped(self.clock_->sleep(restart_delay(recent)))) break;
  }
  // Also covers the exits taken before an incarnation started, where no fence has published
  // Stopped.
  health.store(RoutingHealth::stopped());
}

}  // namespace vyx::mesh::org
