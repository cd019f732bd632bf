#include "payments/engine/settlement_sweep.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/file_lock.h"
#include "core/rt/time.h"
#include "payments/engine/engine_ends.h"
#include "payments/store.h"

namespace vyx::payments {

struct SettlementSweeper::Shared {
  mutable std::mutex mutex;
  Status status;
  // What starts a pass sooner than its delay. `watching_ends`: none while the watch of the
  // engines that end is being set, then whether it could be.
  struct Wakes {
    std::uint64_t lost = 0;   // settles of this engine left unknown
    std::uint64_t ended = 0;  // engines sharing the state file that ended
    std::optional<bool> watching_ends;
  };
  rt::WatchSender<Wakes> wakes = rt::watch<Wakes>({}).first;
};

namespace {

using Wakes = SettlementSweeper::Shared::Wakes;

// An engine's end is reported as its lock file closes, just before the kernel drops the lock
// it held there, so the pass an end starts can still find that engine's claims held: it looks
// again this soon, backing off (twice as long each time) up to kAfterEndLast, before the usual
// delay.
constexpr std::chrono::nanoseconds kAfterEndFirst = std::chrono::milliseconds(5);
constexpr std::chrono::nanoseconds kAfterEndLast = std::chrono::milliseconds(160);

// Until an engine sharing the state file ends after those `seen` had, or, with `lost`, a settle
// of this engine is left unknown after those seen, or the watch of the engines that end is
// found not to work.
rt::awaitable<void> woken(rt::WatchReceiver<Wakes>& wakes, Wakes seen, bool lost) {
  for (;;) {
    const Wakes now = wakes.borrow_and_update();
    if (now.ended != seen.ended || (lost && now.lost != seen.lost)) co_return;
    if (now.watching_ends == false && seen.watching_ends != false) co_return;
    auto changed = wakes.changed();
    if (!co_await std::move(changed)) co_return;
  }
}

rt::awaitable<void> sweep(std::shared_ptr<SettlementSweeper::Shared> shared, std::shared_ptr<const PaymentEngine> engine,
                          std::shared_ptr<const Clock> clock, VerificationTier required_tier, SettlementSweepOptions options) {
  const auto quiet_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(options.quiet.count(), 0));
  const auto slowest = std::max(options.max_interval, options.interval);
  std::chrono::nanoseconds delay = options.interval;
  // Subscribed before the first pass: a settle lost, or an engine ended, during it starts the
  // next one.
  auto wakes = shared->wakes.subscribe();
  // The first pass looks once the watch of the engines that end is set, or found not to work:
  // an engine ending between that look and the watch would go unseen.
  while (!wakes.borrow_and_update().watching_ends) {
    auto changed = wakes.changed();
    if (!co_await std::move(changed)) co_return;
  }
  std::uint64_t ends = wakes.borrow().ended;
  // Set while the passes an end started look again soon (kAfterEndFirst).
  std::chrono::nanoseconds soon{0};
  for (;;) {
    const Wakes seen = wakes.borrow();
    if (seen.ended != ends) {
      ends = seen.ended;
      soon = kAfterEndFirst;
    }
    auto passing = engine->resolve_unknown_settlements(required_tier, clock->now_ns(), quiet_ns);
    auto pass = co_await std::move(passing);
    const bool again_soon = soon.count() > 0 && pass && pass->waiting > 0;
    if (!again_soon) {
      soon = {};
      const bool well = pass && pass->unknown == 0 && pass->unmoved == 0;
      delay = well ? options.interval : std::min(std::max(delay, options.interval) * 2, slowest);
    }
    {
      std::lock_guard lock(shared->mutex);
      SettlementSweeper::Status& s = shared->status;
      ++s.passes;
      if (pass) {
        s.moved += pass->moved;
        s.frozen += pass->frozen;
        s.last = *pass;
        s.last_error.reset();
      } else {
        s.last = {};
        s.last_error = pass.error().message();
      }
      s.next_in = again_soon ? soon : delay;
    }
    if (again_soon) {
      auto cut_short = rt::timeout(soon, woken(wakes, seen, false));
      co_await std::move(cut_short);
      soon = soon >= kAfterEndLast ? std::chrono::nanoseconds{} : soon * 2;
      continue;
    }
    // Quotes still open are looked at again after the delay (backing off while they stay
    // open); with none, the next pass waits for a settle to lose its answer. Either wait ends
    // when an engine sharing the file ends: what it left unknown, or its claims, are then for
    // the engines that live to resolve. Without that watch, an idle pass looks again on the
    // slowest period, for what engines that ended left behind.
    if (!pass || pass->unknown + pass->unmoved + pass->waiting > 0) {
      auto cut_short = rt::timeout(delay, woken(wakes, seen, false));
      co_await std::move(cut_short);
    } else if (seen.watching_ends == false) {
      auto cut_short = rt::timeout(slowest, woken(wakes, seen, true));
      co_await std::move(cut_short);
    } else {
      auto next = woken(wakes, seen, true);
      co_await std::move(next);
    }
  }
}

// The settles of this engine left unknown, as wakes of its pass.
rt::awaitable<void> forward_lost(std::shared_ptr<SettlementSweeper::Shared> shared, std::shared_ptr<const PaymentEngine> engine) {
  auto lost = engine->settles_left_unknown();
  for (;;) {
    auto changed = lost.changed();
    if (!co_await std::move(changed)) co_return;
    shared->wakes.send_modify([](Wakes& w) { ++w.lost; });
  }
}

rt::awaitable<void> watch_ends(std::shared_ptr<SettlementSweeper::Shared> shared, std::shared_ptr<const PaymentEngine> engine) {
  std::function<void(bool)> watching = [shared](bool now) { shared->wakes.send_modify([&](Wakes& w) { w.watching_ends = now; }); };
  std::function<void()> ended = [shared] { shared->wakes.send_modify([](Wakes& w) { ++w.ended; }); };
  // The engine is not held by the watch: a watch stopped while it runs can still take one more
  // event (a wait that is ready at once does not see the stop), and must not keep the engine,
  // and so its mark on the lock file, alive.
  std::function<bool()> unseen = [weak = std::weak_ptr<const PaymentEngine>(engine)] {
    auto engine = weak.lock();
    return engine && engine->state_left_by_an_ended_engine();
  };
  auto lock_path = core::lock_path_for(engine->state_path());
  engine.reset();
  // A state path that names no file has no lock file, so no engine can leave a mark there.
  if (!lock_path) co_return;
  // Named, not temporaries of the co_await expression (g++ 12 destroys those twice).
  auto watch = engine::watch_engine_ends(std::move(*lock_path), std::move(watching), std::move(ended), std::move(unseen));
  co_await std::move(watch);
}

// A task's body: its cancellation (and any exception) ends it quietly.
rt::awaitable<void> quietly(rt::awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (...) {
  }
}

}  // namespace

std::shared_ptr<SettlementSweeper> SettlementSweeper::start(const rt::Handle& runtime, std::shared_ptr<const PaymentEngine> engine,
                                                            std::shared_ptr<const Clock> clock, VerificationTier required_tier,
                                                            SettlementSweepOptions options) {
  auto shared = std::make_shared<Shared>();
  std::vector<rt::JoinHandle<void>> tasks;
  tasks.push_back(runtime.spawn(quietly(watch_ends(shared, engine))));
  tasks.push_back(runtime.spawn(quietly(forward_lost(shared, engine))));
  tasks.push_back(runtime.spawn(quietly(sweep(shared, std::move(engine), std::move(clock), required_tier, options))));
  return std::make_shared<SettlementSweeper>(std::move(shared), std::move(tasks));
}

void SettlementSweeper::stop() {
  for (rt::JoinHandle<void>& task : tasks_) {
    if (task.valid()) task.cancel();
  }
}

SettlementSweeper::Status SettlementSweeper::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

}  // namespace vyx::payments
