// The role that starts a migration and follows it through its phases: one record per
// migrating origin on the node that started it. It decides the first messages (TakeSnapshot
// to a remote source, or the snapshot chunks straight to the target when the daemon lives
// here), checks chunk 0 of snapshots it relays, and answers status queries. The handler
// (handler.h) applies the messages that move a record on. Records are never timed out here;
// the handler ends those whose target the failure detector reports failed.
//
// Every change of a record (insert, phase move, removal) is published on `changes`, so a wait
// can sleep until something happened instead of polling.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "compute/daemon/registry.h"
#include "core/rt/watch.h"
#include "compute/migration/error.h"
#include "compute/migration/origin_claim.h"
#include "compute/migration/source.h"
#include "compute/migration/wire.h"

namespace vyx::compute::migration {

struct MigrationState {
  std::optional<StateSnapshot> snapshot;
  std::uint64_t daemon_origin = 0;
  std::uint64_t source_node = 0;
  std::uint64_t target_node = 0;
  MigrationPhase phase = MigrationPhase::Snapshot;
  // In Cutover with a remote source: the target's replay position last passed on to it, the
  // answers passed on so far (each one that moved the position), and whether the target was
  // asked where it stands since (its answer, moving nothing, is passed on again).
  std::optional<std::uint64_t> handover_position;
  std::uint64_t handover_answers = 0;
  bool handover_probed = false;
  std::uint64_t handover_asked = 0;  // the answers passed on again, counted over the migration
  // Neither source nor target here: the source sends its chunks to the target itself, and the
  // record goes from Snapshot to Restore when the target answers.
  bool chunks_to_target = false;
  // In Transfer: the chunks the target said it lacks, of the snapshot through `wanted_seq`, not
  // yet sent again, and how many such answers came.
  std::optional<msg::ChunksWanted> wanted;
  std::uint64_t wanted_seq = 0;
  std::uint64_t wanted_answers = 0;
  // Ended in Cutover with a remote source (a deadline, a cancel): the source is asked whether it
  // kept the daemon, with this reason, and no notice goes to it any more. Its answer decides which
  // copy lives on.
  std::optional<MigrationFailureReason> settling;
  std::uint32_t settle_asks = 0;
  // The remote source answered that it kept the daemon (MigrationFailed, Kept).
  bool source_kept = false;
  // Settling because the detector declared the target failed: a source that gave the daemon up
  // ends the record at once (the target, back, asks and is told).
  bool target_failed = false;

  std::expected<void, MigrationError> set_snapshot(StateSnapshot snapshot);
};

// How a migration this node ordered between two other nodes ended, known past its record: the
// target's copy, which never heard it when the last messages were lost, asks this node again.
// `failed` holds the reason when the source kept the daemon (the copy is dropped); nothing when
// the source gave it up (the copy is the one, and is activated).
struct EndedMigration {
  std::uint64_t target_node = 0;
  std::optional<MigrationFailureReason> failed;
};

class MigrationOrchestrator {
 public:
  // The ended migrations remembered (see EndedMigration), the oldest forgotten first.
  static constexpr std::size_t kEndedKept = 1024;

  MigrationOrchestrator(std::shared_ptr<DaemonRegistry> registry, std::uint64_t local_node,
                        std::shared_ptr<MigrationSourceHandler> source)
      : registry_(std::move(registry)), local_node_(local_node), source_(std::move(source)) {}

  std::expected<std::vector<MigrationMessage>, MigrationError> start_migration(std::uint64_t daemon_origin,
                                                                               std::uint64_t source_node,
                                                                               std::uint64_t target_node);
  std::expected<msg::SnapshotReady, MigrationError> on_snapshot_ready(const msg::SnapshotReady& chunk);
  std::expected<msg::MigrationFailed, MigrationError> abort_migration_with_reason(std::uint64_t daemon_origin,
                                                                                  MigrationFailureReason reason);
  std::optional<MigrationPhase> status(std::uint64_t daemon_origin) const;
  std::optional<std::uint64_t> source_node(std::uint64_t daemon_origin) const;
  std::optional<std::uint64_t> target_node(std::uint64_t daemon_origin) const;
  std::uint64_t local_node() const noexcept { return local_node_; }

  // Moves the record from `from` to `to`; nothing when it is in another phase. Whether a record
  // exists.
  bool advance(std::uint64_t daemon_origin, MigrationPhase from, MigrationPhase to);
  // In Cutover: when `position` (the target's, from a ReplayComplete) moved past the one last
  // passed on to the source, notes it and numbers it as the next answer passed on (the first
  // counts, as 1); nothing otherwise.
  std::optional<std::uint64_t> note_handover_position(std::uint64_t daemon_origin, std::uint64_t position);
  // The answers passed on to a remote source in Cutover (the number the last CutoverNotify
  // carried); nothing outside Cutover.
  std::optional<std::uint64_t> handover_answers(std::uint64_t daemon_origin) const;
  // In Cutover: the target is being asked where it stands.
  void note_handover_probe(std::uint64_t daemon_origin);
  // After an answer that moved nothing: the number of the last answer passed on and the count of
  // such repeats with this one, once per probe (nothing without one since).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> take_handover_probe(std::uint64_t daemon_origin);
  // Whether the source sends its chunks to the target itself.
  bool chunks_to_target(std::uint64_t daemon_origin) const;
  // An answer of the target to a chunk question (its ranges added to those not yet taken): kept when the record is in Transfer and `from` is
  // its target (false otherwise), and the record's watchers woken.
  bool note_wanted(std::uint64_t daemon_origin, std::uint64_t from, std::uint64_t seq_through, msg::ChunksWanted wanted);
  // The answer kept, once; and the count of answers so far (nothing without a record).
  std::optional<std::pair<std::uint64_t, msg::ChunksWanted>> take_wanted(std::uint64_t daemon_origin);
  std::optional<std::uint64_t> wanted_answers(std::uint64_t daemon_origin) const;
  // In Cutover: the record ends by asking its remote source (see MigrationState::settling);
  // whether it does (it was in Cutover and not settling yet).
  bool begin_settling(std::uint64_t daemon_origin, MigrationFailureReason reason);
  // In Cutover: the target was declared failed (see MigrationState::target_failed).
  void note_target_failed(std::uint64_t daemon_origin);
  bool target_failed(std::uint64_t daemon_origin) const;
  bool settling(std::uint64_t daemon_origin) const;
  // The reason to ask the source with once more, at most `max_asks` times in all.
  std::optional<MigrationFailureReason> settle_question(std::uint64_t daemon_origin, std::uint32_t max_asks);
  // In Cutover, ended: the remote source said it kept the daemon.
  void note_source_kept(std::uint64_t daemon_origin);
  // How the last migration of `daemon_origin` ordered here between two other nodes ended, when
  // its record's end told: before the cutover, in it by the source's word, or completed. Nothing
  // for one that ended in Cutover unsettled (which copy lives on is not known here).
  std::optional<EndedMigration> ended(std::uint64_t daemon_origin) const;
  // Removes the record; whether there was one.
  bool remove(std::uint64_t daemon_origin);
  // The records whose target is `node`, with their phases.
  std::vector<std::pair<std::uint64_t, MigrationPhase>> records_targeting(std::uint64_t node) const;
  // The records whose source is `node`, with their phases.
  std::vector<std::pair<std::uint64_t, MigrationPhase>> records_from(std::uint64_t node) const;

  // A receiver that wakes at the next change of any record.
  rt::WatchReceiver<std::uint64_t> subscribe_changes() const { return changes_.first.subscribe(); }

 private:
  using Cell = std::shared_ptr<std::pair<std::mutex, MigrationState>>;
  Cell find(std::uint64_t origin) const;
  std::vector<std::pair<std::uint64_t, MigrationPhase>> records_naming(std::uint64_t MigrationState::*role,
                                                                       std::uint64_t node) const;

  std::shared_ptr<DaemonRegistry> registry_;
  std::uint64_t local_node_;
  std::shared_ptr<MigrationSourceHandler> source_;
  core::ShardedMap<std::uint64_t, Cell, daemon::U64Hash> records_;
  // The origins whose start is between its duplicate check and its record's insert.
  OriginClaims starting_;
  std::pair<rt::WatchSender<std::uint64_t>, rt::WatchReceiver<std::uint64_t>> changes_ = rt::watch<std::uint64_t>(0);
  // The outcome of the record `s`, ended with `reason`, noted or forgotten (see ended()).
  void remember_end(const MigrationState& s, const MigrationFailureReason& reason);
  void forget_end(std::uint64_t daemon_origin);
  mutable std::mutex ended_mutex_;
  std::unordered_map<std::uint64_t, EndedMigration> ended_;  // ended_mutex_
  std::deque<std::uint64_t> ended_order_;                   // ended_mutex_, oldest first
  void bump() { changes_.first.send_modify([](std::uint64_t& v) { ++v; }); }
};

}  // namespace vyx::compute::migration
