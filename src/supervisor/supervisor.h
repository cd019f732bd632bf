// The supervisor loop's tick: probes, byte sources, reconciliation, emission, publication with
// change detection, and the bounded drain of the inbox after each tick. The task around it
// waits for the timer or the inbox and calls `apply` or `tick`; everything here runs on that
// one task and never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/bytes.h"
#include "core/rt/channel.h"
#include "core/rt/watch.h"
#include "supervisor/action.h"
#include "supervisor/log_batch.h"
#include "supervisor/loop.h"
#include "supervisor/reconcile.h"
#include "supervisor/snapshot.h"

namespace vyx::supervisor {

class RttProbe {
 public:
  virtual ~RttProbe() = default;
  virtual std::vector<std::pair<std::uint64_t, Duration>> probe() = 0;
};
class HealthProbe {
 public:
  virtual ~HealthProbe() = default;
  virtual std::vector<std::pair<std::uint64_t, NodeHealth>> probe() = 0;
};
class InventoryProbe {
 public:
  virtual ~InventoryProbe() = default;
  virtual std::vector<std::pair<std::uint64_t, PeerInventory>> probe() = 0;
};

struct ProbeLists {
  mutable std::shared_mutex mutex;
  std::vector<std::shared_ptr<RttProbe>> rtt;              // guarded by mutex
  std::vector<std::shared_ptr<HealthProbe>> health;        // guarded by mutex
  std::vector<std::shared_ptr<InventoryProbe>> inventory;  // guarded by mutex
};

struct ScorerSlot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<PlacementScorer> scorer;  // guarded by mutex
};

using ByteSource = std::function<Bytes()>;
struct ByteSources {
  std::mutex mutex;
  std::vector<ByteSource> sources;  // guarded by mutex
};

inline constexpr std::size_t kDrainPerTick = 32;
// Inbox events the loop task takes under one lock.
inline constexpr std::size_t kTakeBatch = 64;

class SupervisorLoop {
 public:
  struct Parts {
    CommandLoop::Parts commands;
    std::shared_ptr<MigrationSnapshotSource> migration_snapshots = std::make_shared<NoOpMigrationSnapshotSource>();
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_actions = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<ProbeLists> probes = std::make_shared<ProbeLists>();
    std::shared_ptr<ScorerSlot> scorer = std::make_shared<ScorerSlot>();
    std::shared_ptr<ByteSources> byte_sources = std::make_shared<ByteSources>();
  };

  // A single non-blocking attempt at the action queue.
  using TrySend = ActionEmitter::TrySend;
  // The next inbox event without waiting: an event, or nothing when the inbox is empty;
  // `closed` is set when every sender is gone.
  using TryRecv = std::function<std::optional<ZiveVoEvent>(bool& closed)>;

  SupervisorLoop(std::shared_ptr<const ZiveVoConfig> config, Parts parts, std::shared_ptr<SnapshotSlot> slot,
                 rt::WatchSender<std::uint64_t> change_counter, std::uint64_t runtime_epoch_id, Instant created_at);

  // One inbox event (Shutdown is the caller's to act on).
  void apply(const ZiveVoEvent& e, Instant now) { commands_.apply(e, now); }
  void apply(ZiveVoEvent&& e, Instant now) { commands_.apply(std::move(e), now); }
  // The monotonic clock, read for each event the tick's drain applies.
  using Clock = std::function<Instant()>;

  // One tick at `now`; returns true when the loop must stop (a Shutdown or a closed inbox met
  // during the drain). The drained events are applied at the instant `clock` gives for each,
  // or at `now` without one.
  bool tick(Instant now, const TrySend& send, const TryRecv& recv, const Clock& clock = {});

  // After the loop's last event: what came in behind its shutdown is audited as refused (see
  // CommandLoop::refuse_unapplied), and the snapshot is published once more at `now`, so that
  // the last one shows every event applied since the last tick and every record.
  void close_out(std::deque<ZiveVoEvent> left, Instant now);

  std::uint64_t reconcile_passes() const { return reconcile_passes_; }
  const CommandLoop& commands() const { return commands_; }
  CommandLoop& commands() { return commands_; }
  const ActionEmitter& emitter() const { return emitter_; }

 private:
  void run_probes();
  void run_byte_sources();
  // Publishes the snapshot of the state at `now`; the change counter moves when it differs
  // from the last one published.
  void publish(Instant now);

  std::shared_ptr<const ZiveVoConfig> config_;
  Parts parts_;
  CommandLoop commands_;
  ActionEmitter emitter_;
  LocalScheduler scheduler_;
  std::shared_ptr<SnapshotSlot> slot_;
  rt::WatchSender<std::uint64_t> change_counter_;
  std::optional<ZiveVoSnapshot> last_compared_;
  std::uint64_t runtime_epoch_id_;
  Instant created_at_;
  std::uint64_t reconcile_passes_ = 0;
};

}  // namespace vyx::supervisor

namespace vyx::supervisor {

// The inbox event that carries out a planned maintenance commit for `node`, dated `now`:
// without it a node entering maintenance would plan the same commit for ever.
ev::MaintenanceTransition maintenance_transition_for(const act::CommitMaintenanceTransition& a, Instant now);

}  // namespace vyx::supervisor

namespace vyx::supervisor {

// The loop task: waits for the next tick or an inbox event (the tick first when both are
// ready), applies events at once and runs each tick; the next tick is due one full period
// after the previous one fired, without catch-up. Ends on Shutdown or when every sender is
// gone and the inbox is empty, and returns the number of reconciliation passes. Releasing
// `actions` at the end lets the executor finish what is queued.
// Log lines kept in `logs` (the lane of the inbox's ZiveVoHandle) are taken as DaemonLog events.
rt::awaitable<std::uint64_t> run_supervisor(std::unique_ptr<SupervisorLoop> loop, rt::Receiver<ZiveVoEvent> events,
                                            rt::Sender<PendingAction> actions, Duration tick_interval,
                                            std::shared_ptr<LogLane> logs = nullptr);

// Keeps `logs`'s chunk stock topped up whenever the senders take from it, until cancelled.
rt::awaitable<void> make_log_chunks(std::shared_ptr<LogLane> logs);

// The monotonic instant the supervisor uses.
Instant supervisor_now();

}  // namespace vyx::supervisor
