// The background task that resolves the quotes whose settle has an unknown outcome when their
// callers never come back (PaymentEngine::resolve_unknown_settlements): without it such a quote
// stays unbilled for good, though its payment may have moved, and the payment it holds can pay
// nothing else. The host that owns an engine starts one and keeps it for the engine's life.
// Every process sharing a state file may run one: the claim rules let one act on each quote.
// What another engine on the file left unknown, or held when its process died, is resolved
// here when that engine ends: the end of any engine sharing the file starts a pass (see
// engine/engine_ends.h), whatever this task was waiting for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/rt/runtime.h"
#include "payments/clock.h"
#include "payments/engine/engine.h"

namespace vyx::payments {

struct SettlementSweepOptions {
  // Between two passes while quotes stay open and the last pass ended well. With none open the
  // next pass waits for a settle of the engine to lose its answer, or for an engine sharing the
  // state file to end (where such ends cannot be watched, at most `max_interval`).
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  // The delay doubles after each pass that left a quote unknown or unmoved or failed, up to this.
  std::chrono::nanoseconds max_interval = std::chrono::minutes(15);
  // A quote whose last attempt ended more recently than this is left for its caller.
  std::chrono::nanoseconds quiet = std::chrono::seconds(60);
};

class SettlementSweeper {
 public:
  struct Status {
    std::uint64_t passes = 0;             // passes ended, failed ones included
    std::uint64_t moved = 0, frozen = 0;  // in all passes (UnknownSettlements)
    UnknownSettlements last;              // the last pass
    std::optional<std::string> last_error;  // the last pass's engine error
    std::chrono::nanoseconds next_in{0};  // the delay a pass that leaves quotes open sets now
  };

  // Starts the task on `runtime`: a pass at once, then after each delay while quotes stay open,
  // at each settle the engine leaves unknown while none is, and at the end of each other engine
  // sharing the state file. The engine, the clock
  // and the task's own state are held by the task, which ends when this is stopped or dropped,
  // or when the runtime shuts down.
  static std::shared_ptr<SettlementSweeper> start(const rt::Handle& runtime, std::shared_ptr<const PaymentEngine> engine,
                                                  std::shared_ptr<const Clock> clock, VerificationTier required_tier,
                                                  SettlementSweepOptions options = {});
  ~SettlementSweeper() { stop(); }
  SettlementSweeper(const SettlementSweeper&) = delete;
  SettlementSweeper& operator=(const SettlementSweeper&) = delete;

  // Cancels the task. A pass under way ends at its next wait; a claim it took then is left to
  // the claim rules, as that of an engine killed mid-settle.
  void stop();
  Status status() const;

  struct Shared;
  SettlementSweeper(std::shared_ptr<Shared> shared, std::vector<rt::JoinHandle<void>> tasks)
      : shared_(std::move(shared)), tasks_(std::move(tasks)) {}

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<rt::JoinHandle<void>> tasks_;  // the pass's, and those of what wakes it
};

}  // namespace vyx::payments
