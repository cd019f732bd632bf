// The side of a node that receives a daemon: it rebuilds the daemon from its snapshot, holds
// events to replay into it and delivers them strictly in sequence order, and remembers
// finished migrations so that repeated final messages get the same answers.
//
// The source's hand-over may send a BufferedEvents message again when it cannot tell whether the
// first copy arrived. A message with the same events as the one applied last, with no empty
// BufferedEvents between them, is that copy: it is answered with the current position and not
// replayed again. (The source puts an empty one before a message that truly repeats the
// previous one.)
//
// A migration whose orchestrator is reported gone before cutover becomes orphaned: the
// restored daemon stays registered with its pending events, nothing is discarded, and the
// host decides with complete (keep the daemon, activate it) or abort (unregister it). When that
// orchestrator was a third node, the source is asked whether it kept the daemon first: if it
// did, the copy goes; if its hand-over gave the daemon up, the copy stays for the host.
//
// The target only answers, and any answer can be lost: one whose migration ended meanwhile
// (the orchestrator's deadline, its detector, a cancel) would leave the restored copy beside
// the live daemon for good. So while a restored copy waits for its migration's outcome, the
// runtime sends its last answer again (outcome_question) until the outcome arrives
// (ActivateTarget, MigrationFailed) or the orchestrator is reported failed; a migration
// orphaned that way is asked about again a few times when that node is heard from again.
//
// Until the migration activates it (ActivateTarget, or the host keeping an orphan), a restored
// copy takes no deliveries but the replay of its pending events: the source still holds the live
// daemon, so whatever the copy took of its own would run ahead of the source's hand-over, and be
// lost with the copy when the migration fails or the host discards it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "compute/daemon/registry.h"
#include "compute/daemon/tap.h"
#include "compute/migration/error.h"
#include "core/rt/watch.h"

namespace vyx::compute::migration {

using daemon::CausalEvent;
using daemon::DaemonFactoryRegistry;
using daemon::DaemonRegistry;
using daemon::StateSnapshot;

// Refuses the deliveries to a restored copy until release, except those made by a thread inside
// a Replay of the same hold.
class RestoredHold final : public daemon::DeliveryTap {
 public:
  explicit RestoredHold(std::uint64_t origin) : origin_(origin) {}
  std::expected<Admit, daemon::DaemonError> admit(const CausalEvent& event) override;
  void delivered(const CausalEvent&) override {}
  void release() noexcept { released_.store(true, std::memory_order_release); }

  // While it lives, the calling thread's deliveries pass the hold.
  class Replay {
   public:
    explicit Replay(const RestoredHold* hold) noexcept;
    ~Replay();
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

   private:
    const RestoredHold* previous_;
  };

 private:
  std::uint64_t origin_;
  std::atomic<bool> released_{false};
};

struct TargetMigrationState {
  std::uint64_t daemon_origin = 0;
  std::uint64_t orchestrator_node = 0;
  // The node the snapshot came from: the orchestrator, or the source when it sent its chunks
  // here itself. Repeated chunks and the source's hand-over are taken from it.
  std::uint64_t snapshot_from = 0;
  // The replay position: the snapshot's through_seq, then the key of the last pending event
  // delivered.
  std::uint64_t replayed_seq = 0;
  std::uint64_t restored_seq = 0;  // the through_seq of the snapshot restored
  std::map<std::uint64_t, CausalEvent> pending;
  std::size_t pending_bytes = 0;
  MigrationPhase phase = MigrationPhase::Restore;
  bool orphaned = false;
  // Orphaned because the failure detector reported the orchestrator gone (not by a second
  // snapshot), and how often that node was heard from again since the restore.
  bool orchestrator_lost = false;
  std::uint64_t heard_again = 0;
  // Orphaned by the loss of a third node that ordered the migration: the source it came from
  // is still there to say whether it kept the daemon. The questions sent so far, and whether
  // it answered that it gave the daemon up (the copy is then the one left, for the host).
  std::uint32_t source_asks = 0;
  bool source_gave_up = false;
  // Answers sent to the orchestrator's messages (a repeated snapshot, BufferedEvents).
  std::uint64_t answered = 0;
  // The events of the last BufferedEvents message replayed, the node that sent it, and whether
  // an empty one came from that node since.
  std::vector<CausalEvent> last_batch;
  std::optional<std::uint64_t> batch_sender;
  bool marked_new = true;
  // On the restored host until the migration completes here.
  std::shared_ptr<RestoredHold> hold;

  // Whether `events`, from `from`, is a second copy of the message replayed last; notes them as
  // the last replayed otherwise. An empty message marks what follows as new only when it comes
  // from the node whose messages are replayed: a remote source's hand-over is not marked by
  // the orchestrator asking where this node stands.
  bool repeats_last_batch(const std::vector<CausalEvent>& events, std::uint64_t from);

  // Inserts (or replaces) one pending event under its link's sequence, keeping pending_bytes.
  void put_pending(CausalEvent event);
  // Queues one event after everything pending (and after replayed_seq): BufferedEvents are
  // replayed in the order they were sent, whatever chains their links come from.
  void append_pending(CausalEvent event);
  std::optional<CausalEvent> remove_pending(std::uint64_t sequence);
};

struct CompletedTargetState {
  std::uint64_t orchestrator_node = 0;
  std::uint64_t snapshot_from = 0;
  // The replay position: the snapshot's through_seq, then the key of the last pending event
  // delivered.
  std::uint64_t replayed_seq = 0;
};

// What the host sees of an orphaned migration.
struct OrphanedMigration {
  std::uint64_t daemon_origin = 0;
  std::uint64_t orchestrator_node = 0;
  // The replay position: the snapshot's through_seq, then the key of the last pending event
  // delivered.
  std::uint64_t replayed_seq = 0;
  std::size_t pending_events = 0;
};

class MigrationTargetHandler {
 public:
  using Cell = std::shared_ptr<std::pair<std::mutex, TargetMigrationState>>;

  MigrationTargetHandler(std::shared_ptr<DaemonRegistry> registry, std::shared_ptr<DaemonFactoryRegistry> factories)
      : registry_(std::move(registry)), factories_(std::move(factories)) {}

  std::expected<void, MigrationError> restore_snapshot(std::uint64_t daemon_origin, const StateSnapshot& snapshot,
                                                       std::uint64_t orchestrator_node,
                                                       mesh::identity::EntityKeypair keypair,
                                                       std::unique_ptr<daemon::MeshDaemon> daemon,
                                                       daemon::DaemonHostConfig config,
                                                       std::optional<std::uint64_t> snapshot_from = std::nullopt);
  // Delivers what follows replayed_seq without a gap; the caller holds the state's mutex.
  std::expected<void, MigrationError> drain_pending(TargetMigrationState& state);
  std::expected<void, MigrationError> complete(std::uint64_t daemon_origin);
  void abort(std::uint64_t daemon_origin);
  // Of the active migration, else of the completed one.
  std::optional<std::uint64_t> orchestrator_node(std::uint64_t daemon_origin) const;
  // The node the snapshot came from, of the active migration, else of the completed one.
  std::optional<std::uint64_t> snapshot_from(std::uint64_t daemon_origin) const;
  std::optional<std::uint64_t> completed_replayed_seq(std::uint64_t daemon_origin) const;
  Cell find(std::uint64_t daemon_origin) const;

  // Every active migration recorded under `orchestrator` and not yet cut over becomes
  // orphaned; their origins.
  std::vector<std::uint64_t> orphan_by_orchestrator(std::uint64_t orchestrator);
  void orphan(std::uint64_t daemon_origin);
  std::vector<OrphanedMigration> orphaned() const;
  // `node` was heard from again after the failure detector reported it gone: the migrations it
  // orchestrates here may ask it for their outcome again.
  void heard_again(std::uint64_t node);

  // A receiver that wakes at the next change of any migration here: restored, answered,
  // completed, aborted, orphaned, its orchestrator heard from again.
  rt::WatchReceiver<std::uint64_t> subscribe_changes() const { return changes_.first.subscribe(); }
  // Tells the receivers that a migration moved (the handler calls it after it applied a message).
  void bump() { changes_.first.send_modify([](std::uint64_t& v) { ++v; }); }

  const std::shared_ptr<DaemonRegistry>& registry() const noexcept { return registry_; }
  const std::shared_ptr<DaemonFactoryRegistry>& factories() const noexcept { return factories_; }

 private:
  std::shared_ptr<DaemonRegistry> registry_;
  std::shared_ptr<DaemonFactoryRegistry> factories_;
  core::ShardedMap<std::uint64_t, Cell, daemon::U64Hash> migrations_;
  core::ShardedMap<std::uint64_t, CompletedTargetState, daemon::U64Hash> completed_;
  std::pair<rt::WatchSender<std::uint64_t>, rt::WatchReceiver<std::uint64_t>> changes_ = rt::watch<std::uint64_t>(0);
};

}  // namespace vyx::compute::migration
