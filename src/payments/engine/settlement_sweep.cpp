#include "payments/engine/settlement_sweep.h"

#include <algorithm>
#include <mutex>

#include "core/rt/time.h"

namespace vyx::payments {

struct SettlementSweeper::Shared {
  mutable std::mutex mutex;
  Status status;
};

namespace {

rt::awaitable<void> sweep(std::shared_ptr<SettlementSweeper::Shared> shared, std::shared_ptr<const PaymentEngine> engine,
                          std::shared_ptr<const Clock> clock, VerificationTier required_tier, SettlementSweepOptions options) {
  const auto quiet_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(options.quiet.count(), 0));
  std::chrono::nanoseconds delay = options.interval;
  // Subscribed before the first pass: a settle lost during it starts the next one.
  auto lost = engine->settles_left_unknown();
  for (;;) {
    auto passing = engine->resolve_unknown_settlements(required_tier, clock->now_ns(), quiet_ns);
    auto pass = co_await std::move(passing);
    const bool well = pass && pass->unknown == 0 && pass->unmoved == 0;
    delay = well ? options.interval : std::min(std::max(delay, options.interval) * 2, std::max(options.max_interval, options.interval));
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
      s.next_in = delay;
    }
    // Quotes still open are looked at again after the delay (backing off while they stay
    // open); with none, the next pass waits for a settle to lose its answer.
    if (!pass || pass->unknown + pass->unmoved + pass->waiting > 0) {
      co_await rt::sleep(delay);
    } else {
      auto changed = lost.changed();
      if (!co_await std::move(changed)) co_return;
    }
  }
}

// The task's body: its cancellation (and any exception) ends it quietly.
rt::awaitable<void> sweeping(std::shared_ptr<SettlementSweeper::Shared> shared, std::shared_ptr<const PaymentEngine> engine,
                             std::shared_ptr<const Clock> clock, VerificationTier required_tier, SettlementSweepOptions options) {
  try {
    co_await sweep(std::move(shared), std::move(engine), std::move(clock), required_tier, options);
  } catch (...) {
  }
}

}  // namespace

std::shared_ptr<SettlementSweeper> SettlementSweeper::start(const rt::Handle& runtime, std::shared_ptr<const PaymentEngine> engine,
                                                            std::shared_ptr<const Clock> clock, VerificationTier required_tier,
                                                            SettlementSweepOptions options) {
  auto shared = std::make_shared<Shared>();
  auto task = runtime.spawn(sweeping(shared, std::move(engine), std::move(clock), required_tier, options));
  return std::make_shared<SettlementSweeper>(std::move(shared), std::move(task));
}

void SettlementSweeper::stop() {
  if (task_.valid()) task_.cancel();
}

SettlementSweeper::Status SettlementSweeper::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

}  // namespace vyx::payments
