/*
 * Runs a coroutine that repeatedly sweeps expired entries and sleeps until a tick at which
 * something can be due. Each pass locks the weak fold pointer, sweeps, and picks the next tick
 * from the earliest remaining expiry. A change signal can pull that tick forward. The handle owns
 * the spawned task and cancels it on destruction or reassignment.
 */
#include "mesh/fold/expiry.h"

#include <algorithm>
#include <optional>

#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "mesh/fold/change_watch.h"

namespace vyx::mesh::fold {

struct ExpiryTask::Impl {
  rt::JoinHandle<void> task;
};

ExpiryTask::ExpiryTask() noexcept = default;
ExpiryTask::ExpiryTask(ExpiryTask&&) noexcept = default;
ExpiryTask& ExpiryTask::operator=(ExpiryTask&& o) noexcept {
  if (this != &o) {
    if (impl_ && impl_->task.valid()) impl_->task.cancel();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
ExpiryTask::~ExpiryTask() {
  // A default-constructed or moved-from handle has a null impl_, so there is nothing to cancel.
  if (impl_ && impl_->task.valid()) impl_->task.cancel();
}

bool ExpiryTask::running() const noexcept {
  return impl_ && impl_->task.valid() && !impl_->task.is_finished();
}

namespace {

using Clock = std::chrono::steady_clock;

rt::awaitable<void> sweep_loop(std::chrono::milliseconds period, std::weak_ptr<ExpirySweep> weak) {
  // At least 1 ms, since both tick helpers divide by step.
  const Clock::duration step = std::max<Clock::duration>(period, std::chrono::milliseconds(1));
  const MonoTime start = Clock::now();
  // The ticks: start + k * step. A tick missed by a late sweep is skipped.
  auto tick_after = [&](MonoTime t) { return start + ((t - start) / step + 1) * step; };
  // Rounds up to a tick: with a 500 ms step, start + 1200 ms gives start + 1500 ms, while start +
  // 1000 ms stays put.
  auto tick_at_or_after = [&](MonoTime t) {
    return t <= start ? start : start + ((t - start) + step - Clock::duration(1)) / step * step;
  };
  std::optional<rt::WatchReceiver<std::uint64_t>> changes;
  MonoTime tick = start;
  for (;;) {
    co_await rt::sleep_until(tick);
    std::optional<MonoTime> next_expiry;
    {
      // The strong reference ends with this block, so the waits below never keep the fold alive.
      auto fold = weak.lock();
      if (!fold) co_return;
      if (!changes) changes.emplace(subscribe(fold->changes()));
      // Seen before the sweep: a change made while it runs wakes the wait below.
      (void)changes->borrow_and_update();
      next_expiry = fold->sweep_expired(Clock::now()).next_expiry;
    }
    const MonoTime now = Clock::now();
    const MonoTime next_tick = tick_after(now);
    // The max matters when an entry came due during the sweep: its own tick may already have
    // passed.
    tick = next_expiry ? std::max(next_tick, tick_at_or_after(*next_expiry)) : MonoTime::max();
    if (tick == next_tick) continue;
    // Nothing is due before `tick` unless the fold changes first.
    auto changed = changes->changed();
    if (tick == MonoTime::max()) {
      (void)co_await std::move(changed);
      tick = tick_after(Clock::now());
      continue;
    }
    const auto woke = co_await rt::timeout(tick - now, std::move(changed));
    // On a timeout tick stands; after a change the loop sleeps to the next tick, so a burst of
    // changes shares one sweep.
    if (woke) tick = tick_after(Clock::now());
  }
}

}  // namespace

ExpiryTask spawn_expiry_task(const rt::Handle& runtime, std::chrono::milliseconds period,
                             std::weak_ptr<ExpirySweep> fold) {
  ExpiryTask t;
  t.impl_ = std::make_unique<ExpiryTask::Impl>();
  t.impl_->task = runtime.spawn(sweep_loop(period, std::move(fold)));
  return t;
}

}  // namespace vyx::mesh::fold
