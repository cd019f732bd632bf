// A node's endpoint for subprotocol 0x0500. Each inbound payload is one migration message; the
// handler decides which local role acts (orchestrator, source or target), applies the effect
// and returns the messages to send, each with its destination. It never sends by itself and
// works synchronously on the caller's thread (the receive path); hooks are called with none
// of the roles' locks held.
//
// Who may send what: TakeSnapshot passes the orchestrator authorisation; every other message
// is compared with the peer recorded for the origin and refused with WrongPeer otherwise,
// changing nothing. The first chunks of a snapshot that reach a node that is only the target
// are accepted from the source its factory entry names, or from any node when the entry names
// none (an entry made for a migration without identity envelope, with no source given, is
// open to any sender that knows the origin). BufferedEvents are taken only from the target
// state's orchestrator, the node whose snapshot it restored or the named source.
//
// A third node (neither source nor target) has the source send its chunks to the target itself
// (TakeSnapshot `to_target`), each naming that orchestrator, so that the target takes snapshot
// and hand-over from the source. A MigrationFailed from one peer of a migration orchestrated here
// is passed on to the other.
//
// When the failure detector reports a node gone, every migration this node receives under that
// orchestrator and has not cut over becomes orphaned (see target.h), and partial snapshots that
// node was sending, or that name it as the orchestrator, are dropped; until it is heard from
// again, a snapshot naming it is not restored. Every migration this node orchestrates to that
// node is aborted with a StateFailed reason, handed to on_migration_failed first so waits report
// it; the daemon stays live on its source unless the cutover had already given it up. A
// snapshot of an orphaned origin, or a snapshot that is not a repeat of the restored one, is
// refused with AlreadyMigrating until the host resolves it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "compute/migration/orchestrator.h"
#include "compute/migration/reassembler.h"
#include "compute/migration/source.h"
#include "compute/migration/target.h"

namespace vyx::compute::migration {

struct OrchestratorAuthorization {
  enum class Kind : std::uint8_t { LocalOnly, AllowList, AllowAny };
  Kind kind = Kind::LocalOnly;
  std::shared_ptr<const std::unordered_set<std::uint64_t>> allowed;  // AllowList
};

struct MigrationIdentityContext {
  // Nothing when the snapshot carries no envelope, else the opened key pair or the envelope's
  // error.
  std::function<std::expected<std::optional<mesh::identity::EntityKeypair>, mesh::identity::EnvelopeError>(
      const StateSnapshot&)>
      unseal_snapshot;
  std::function<std::optional<std::array<std::uint8_t, 32>>(std::uint64_t)> peer_static_key;
};

struct MigrationHooks {
  std::function<void(std::uint64_t)> on_target_restored;
  std::function<void(std::uint64_t)> on_source_cutover;
  std::function<bool()> target_ready;
  std::function<void(std::uint64_t, const MigrationFailureReason&)> on_migration_failed;
};

// Copies of a MigrationFailed that ends a migration sent to a peer: one lost copy must not leave a
// restored daemon beside the live one.
inline constexpr int kFailedCopies = 3;
// How often a remote source is asked whether it kept the daemon of a migration ended in Cutover.
inline constexpr std::uint32_t kMaxSettleAsks = 10;

struct OutboundMigrationMessage {
  Bytes payload;
  std::uint64_t dest = 0;
};
using Outbound = std::vector<OutboundMigrationMessage>;

class MigrationSubprotocolHandler {
 public:
  MigrationSubprotocolHandler(OrchestratorAuthorization authorization, std::shared_ptr<MigrationOrchestrator> orchestrator,
                              std::shared_ptr<MigrationSourceHandler> source,
                              std::shared_ptr<MigrationTargetHandler> target, std::uint64_t local_node,
                              std::optional<MigrationIdentityContext> identity, MigrationHooks hooks);

  std::expected<Outbound, MigrationError> handle_message(ByteView payload, std::uint64_t from);
  std::expected<Outbound, MigrationError> restore_on_target(const msg::SnapshotReady& chunk, std::uint64_t from);
  std::expected<Outbound, MigrationError> fail_migration_with_reason(std::uint64_t daemon_origin, std::uint64_t dest,
                                                                     MigrationFailureReason reason);
  std::expected<Outbound, MigrationError> fail_migration(std::uint64_t daemon_origin, std::uint64_t dest,
                                                         std::string text);

  // Ends a migration this node orchestrates (its deadline passed, or it was cancelled) so that
  // one live copy remains; the messages to send. Before the cutover the source keeps the daemon
  // and the target is told (several copies) to drop what it restored. In Cutover a source here
  // keeps it unless it left first (its hand-over gave it up: the target is activated); a remote
  // source is asked with `reason` whether it kept the daemon (MigrationFailed, `settle` Ask) and
  // gives it up no more: its MigrationFailed (Kept) has the target drop its copy, its
  // CleanupComplete has the target activated. The question goes again with the record's
  // resends, at most kMaxSettleAsks times in all (a source that never answers, of an older build
  // or gone, leaves the target's copy as it is). A completed record is left to finish.
  std::expected<Outbound, MigrationError> end_migration(std::uint64_t daemon_origin, MigrationFailureReason reason);

  // What the runtime's question for a restored copy's outcome looks at (see target.h).
  struct AwaitedOutcome {
    bool waiting = false;   // the copy `cell` holds still waits for its migration's outcome
    bool orphaned = false;  // its orchestrator was reported failed
    std::uint64_t answered = 0;
    std::uint64_t heard_again = 0;
    // Orphaned by the loss of a third node that ordered it: the source is asked instead, at the
    // pauses of a copy that waits, kMaxSettleAsks times at most.
    bool asks_source = false;
  };
  AwaitedOutcome awaited_outcome(std::uint64_t daemon_origin, const MigrationTargetHandler::Cell& cell) const;
  // The target's last answer of the migration `cell` holds, sent again to its orchestrator: the
  // RestoreComplete before any BufferedEvents came, the ReplayComplete of its replay position
  // after. Every role takes a repeat as it took the first; a source whose migration ended
  // answers it with MigrationFailed (drop_stale_target), and so does a third node that ordered it
  // (tell_ended), or with ActivateTarget. A copy whose third-node orchestrator was reported
  // failed asks the source instead whether it kept the daemon (MigrationFailed, `settle` Ask, as
  // an orchestrator that ends a migration in Cutover asks): the source answers it once it has
  // no migration of the daemon going on, MigrationFailed (Kept) dropping the copy, CleanupComplete
  // leaving it, the one copy, to the host. Nothing when it no longer waits.
  std::optional<OutboundMigrationMessage> outcome_question(std::uint64_t daemon_origin,
                                                           const MigrationTargetHandler::Cell& cell);

  // The failure detector's report: orphans the migrations `node` orchestrated here, drops the
  // partial snapshots it was sending and the source states it ordered, and ends the migrations
  // to it that this node orchestrates. The messages to send: a remote source is told that the
  // migration ended before the cutover (several copies of MigrationFailed: it stops capturing),
  // and asked in Cutover whether it kept the daemon, as end_migration asks.
  Outbound on_peer_failed(std::uint64_t node);
  // The failure detector hears from `node` again after it reported it failed.
  void on_peer_recovered(std::uint64_t node);

  std::size_t reassembly_count() const { return reassemblers_.size(); }

 private:
  struct Reassembly {
    std::mutex mutex;
    SnapshotReassembler reassembler;  // guarded by mutex
    std::uint64_t sender = 0;         // guarded by mutex: the node the chunks came from
    std::uint64_t orchestrator = 0;   // guarded by mutex: the node the restored copy would answer
  };
  using ReassemblyCell = std::shared_ptr<Reassembly>;

  std::expected<Outbound, MigrationError> on_take_snapshot(const msg::TakeSnapshot& m, std::uint64_t from);
  std::expected<Outbound, MigrationError> on_snapshot_ready(const msg::SnapshotReady& m, std::uint64_t from);
  std::expected<Outbound, MigrationError> on_restore_complete(const msg::RestoreComplete& m, std::uint64_t from);
  std::expected<Outbound, MigrationError> on_chunk_question(const msg::RestoreComplete& m, std::uint64_t from);
  // A target's answer for a migration this node no longer orders, of a daemon that lives here
  // and is in no migration: the copy it restored must go (several copies of MigrationFailed).
  std::optional<Outbound> drop_stale_target(std::uint64_t daemon_origin, std::uint64_t from);
  // A target's answer for a migration that ended here, this node neither its source nor its
  // target, from that migration's target: the outcome it did not hear, told again (several
  // copies of MigrationFailed when the source kept the daemon, the ActivateTarget when it gave it
  // up). Nothing when the outcome is not known here.
  std::optional<Outbound> tell_ended(std::uint64_t daemon_origin, std::uint64_t from);
  // The answer of the source an orphaned copy asked (see outcome_question), applied: the copy
  // goes when `kept`, else it stays for the host and asks no more. False when `from` is not the
  // source such a copy asked.
  bool take_source_answer(std::uint64_t daemon_origin, std::uint64_t from, bool kept);
  // What answers a target's answer for a migration without a record here: one of the two above.
  std::optional<Outbound> answer_without_record(std::uint64_t daemon_origin, std::uint64_t from) {
    if (auto dropped = drop_stale_target(daemon_origin, from)) return dropped;
    return tell_ended(daemon_origin, from);
  }
  std::expected<Outbound, MigrationError> on_replay_complete(const msg::ReplayComplete& m, std::uint64_t from);
  std::expected<Outbound, MigrationError> on_cutover_notify(const msg::CutoverNotify& m, std::uint64_t from);
  // What the source sends for one step of its hand-over of `daemon_origin` to `target`, the
  // CleanupComplete for `orchestrator` once it gave the daemon up.
  std::expected<Outbound, MigrationError> hand_over(std::uint64_t daemon_origin, CutoverStep step, std::uint64_t target,
                                                    std::uint64_t orchestrator);
  std::expected<Outbound, MigrationError> on_cleanup_complete(const msg::CleanupComplete& m, std::uint64_t from);
  std::expected<Outbound, MigrationError> on_migration_failed(const msg::MigrationFailed& m, std::uint64_t from);
  std::expected<Outbound, MigrationError> on_buffered_events(msg::BufferedEvents m, std::uint64_t from);
  std::expected<Outbound, MigrationError> on_activate_target(const msg::ActivateTarget& m, std::uint64_t from);
  std::expected<Outbound, MigrationError> on_activate_ack(const msg::ActivateAck& m, std::uint64_t from);

  bool authorized(std::uint64_t from) const;
  std::optional<std::uint64_t> named_source(std::uint64_t origin) const;
  void drop_reassembler(std::uint64_t origin) { reassemblers_.erase(origin); }
  bool declared_failed(std::uint64_t node) const {
    std::lock_guard lock(failed_mutex_);
    return failed_.contains(node);
  }

  OrchestratorAuthorization authorization_;
  std::shared_ptr<MigrationOrchestrator> orchestrator_;
  std::shared_ptr<MigrationSourceHandler> source_;
  std::shared_ptr<MigrationTargetHandler> target_;
  core::ShardedMap<std::uint64_t, ReassemblyCell, daemon::U64Hash> reassemblers_;
  std::uint64_t local_node_;
  std::optional<MigrationIdentityContext> identity_;
  MigrationHooks hooks_;
  // The nodes the failure detector reports gone and has not heard from since: a snapshot whose
  // copy would answer one of them is not restored (nothing would ever end that copy).
  mutable std::mutex failed_mutex_;
  std::unordered_set<std::uint64_t> failed_;
};

// One encoded message for `dest`.
std::expected<OutboundMigrationMessage, MigrationError> outbound(std::uint64_t dest, const MigrationMessage& m);

}  // namespace vyx::compute::migration
