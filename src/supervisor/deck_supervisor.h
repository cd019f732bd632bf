// The supervisor a standalone console runs for itself: the loop task over the landed core and a
// plain action drain that hands every planned action to a dispatcher, without pacing or
// retries, and records each refusal in the failure ring ("dispatch:<kind>" with the
// dispatcher's reason). Maintenance commits reach the loop again through the routing
// dispatcher, so a maintenance cycle runs on a node without daemons too.
//
// `shutdown` sends Shutdown into the inbox (waiting for room), then gives the loop 2 s and the
// drain 2 s to end; `stop_in_background` only sends it. Destroying a supervisor that was not
// shut down cancels both tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/rt/channel.h"
#include "core/rt/join_handle.h"
#include "core/rt/runtime.h"
#include "core/rt/watch.h"
#include "supervisor/dispatch.h"
#include "supervisor/loop.h"
#include "supervisor/snapshot.h"

namespace vyx::supervisor {

struct SupervisorStopError {
  enum class Kind : std::uint8_t { LoopTimeout, LoopJoinError, ExecutorTimeout, ExecutorJoinError };
  Kind kind = Kind::LoopTimeout;
  std::string failure;  // the task's failure, for the two join kinds
  // "LoopTimeout", "LoopJoinError(<failure>)", ...
  std::string debug() const;
};

class StandaloneSupervisor {
 public:
  // Spawns both tasks on `rt`. The configuration must have passed validate_config.
  static StandaloneSupervisor start(const rt::Handle& rt, ZiveVoConfig config,
                                    std::shared_ptr<ActionDispatcher> dispatcher);

  StandaloneSupervisor(StandaloneSupervisor&&) noexcept = default;
  StandaloneSupervisor& operator=(StandaloneSupervisor&&) noexcept = default;
  ~StandaloneSupervisor();

  // A new sender into the inbox (one more sender while it lives).
  rt::Sender<ZiveVoEvent> inbox() const { return inbox_; }
  std::shared_ptr<const SnapshotSlot> snapshots() const { return slot_; }
  // A receiver of the change counter that has seen its current value.
  rt::WatchReceiver<std::uint64_t> changes() const { return changes_; }
  std::shared_ptr<FailureRing> failures() const { return failures_; }

  // Consumes the supervisor; awaitable from any runtime.
  static rt::awaitable<std::expected<void, SupervisorStopError>> shutdown(StandaloneSupervisor s,
                                                                          std::chrono::milliseconds per_task = std::chrono::milliseconds(2000));
  // For a caller that cannot wait (a runtime thread): offers Shutdown to the inbox without
  // waiting and lets both tasks end by themselves, the loop on that Shutdown and the drain when
  // the loop lets go of the action queue. A full or closed inbox cancels both tasks instead.
  static void stop_in_background(StandaloneSupervisor s);

 private:
  StandaloneSupervisor(rt::Sender<ZiveVoEvent> inbox, std::shared_ptr<SnapshotSlot> slot,
                       rt::WatchReceiver<std::uint64_t> changes, std::shared_ptr<FailureRing> failures)
      : inbox_(std::move(inbox)), slot_(std::move(slot)), changes_(std::move(changes)), failures_(std::move(failures)) {}

  rt::Sender<ZiveVoEvent> inbox_;
  std::shared_ptr<SnapshotSlot> slot_;
  rt::WatchReceiver<std::uint64_t> changes_;
  std::shared_ptr<FailureRing> failures_;
  rt::JoinHandle<std::uint64_t> loop_;
  rt::JoinHandle<void> drain_;
};

}  // namespace vyx::supervisor
