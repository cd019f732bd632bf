// The side of a node that gives a daemon away: it takes the snapshot, remembers who
// orchestrates the migration and, after cutover, removes the daemon from the registry. One
// state per origin, each behind its own mutex; `snapshotting` keeps a second snapshot of the
// same origin out while the registry takes one.
//
// Capture: the snapshot is taken under the host's lock together with attaching a tap to the
// host, so every delivery the daemon accepts after the snapshot is also copied into
// `buffered_events`, in the order the daemon saw them. Past the limits of one BufferedEvents
// message (kMaxBufferedEvents events, kMaxReassemblyBytes payload bytes, MAX_SNAPSHOT_CHUNK_SIZE
// per payload) a delivery is refused before the daemon sees it. The daemon keeps running here
// meanwhile, so a migration that fails leaves it live and complete on this node.
//
// Hand-over: at cutover the captured events go to the target as BufferedEvents messages of one
// packet each, one at a time, and only after the last is answered does the source give the
// daemon up. From cutover on, deliveries here are refused. A source state ends (capture stops,
// deliveries pass again) with abort or cleanup.
//
// The target's ReplayComplete carries its replay position, which moves on by one for each
// handed-over event it applied. Where this node orchestrates the migration, that position
// reaches the hand-over directly (handover_answer): a message counts as answered only when the
// position shows all its events applied, so a repeated or late answer moves nothing on; when the
// orchestrator's resend loop asked the target for its position (arm_resend) and the answer shows
// none of the outstanding message's events applied, that message goes again. A message the
// target applied in full before is sent again only then, and the target recognises it as the
// one it applied last (target.h). A notice from a remote orchestrator carries no position: each
// counts as the answer to the message before it (cutover_step); that orchestrator passes a
// notice on only for an answer that moved the position, and numbers it, so that a copy of a
// notice moves nothing. When the target, asked by that orchestrator, shows nothing moved since
// the last answer, the orchestrator sends that answer's notice again: the outstanding message
// goes again (the target recognises a second copy), or, with the hand-over done and the daemon
// given up, the CleanupComplete does.
//
// A message whose events equal the previous message's would look to the target like a repeat
// of it: it goes behind an empty BufferedEvents, which tells the target that what follows is new.
//
// An orchestrator that ends the migration in Cutover cannot know whether the last notice reached
// this node: it asks (settle), and the answer is decided under the state's mutex against the
// hand-over's give-up (claim_give_up), so the daemon either stays here for good or has gone.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "compute/daemon/registry.h"
#include "core/bytes.h"
#include "compute/migration/error.h"
#include "compute/migration/origin_claim.h"
#include "compute/migration/wire.h"
#include "core/rt/watch.h"

namespace vyx::compute::migration {

using daemon::CausalEvent;
using daemon::DaemonRegistry;
using daemon::StateSnapshot;

struct SourceMigrationState {
  std::vector<CausalEvent> buffered_events;
  std::size_t buffered_bytes = 0;
  std::uint64_t orchestrator_node = 0;
  // Where the snapshot's chunks go: the target itself when the orchestrator asked for it (it
  // is neither source nor target), the orchestrator otherwise.
  std::optional<std::uint64_t> chunks_to_target;
  // The orchestrator the chunks go to is the target itself (it orders the daemon moved to it).
  bool orchestrator_is_target = false;
  MigrationPhase phase = MigrationPhase::Snapshot;
  // After cutover: the BufferedEvents messages not answered yet, each fitting one packet; the
  // first has been sent when `outstanding`.
  std::deque<std::vector<CausalEvent>> handover;
  bool outstanding = false;
  std::vector<CausalEvent> previous;  // the last message answered
  // The target's replay position when the hand-over began, and the events answered since.
  std::optional<std::uint64_t> handover_base;
  std::uint64_t handed_over = 0;
  std::uint64_t answers = 0;  // the number of the last numbered notice taken as an answer
  std::uint64_t asked = 0;    // the highest `asked` of the orchestrator's repeats seen
  bool resend_armed = false;  // the orchestrator asked the target where it stands
  bool ended = false;  // aborted or cleaned up: the tap lets go
  bool given_up = false;  // cleaned up: the daemon leaves (or left) the registry
  // The encoded snapshot as it was sent, sent again byte for byte when the orchestrator asks
  // for it again (a chunk or the request was lost): a second encoding could differ (a fresh
  // identity envelope) and must not mix with chunks of the first.
  std::optional<Bytes> sent_snapshot;
  std::uint64_t sent_through = 0;
  // With the chunks going to the target itself (for a third node, or to the target that
  // orchestrates), this node asks it which it lacks (wire.h):
  // whether a question is out and not answered yet, and the ranges its answers named, not yet
  // taken (those of the several answers to one question add up).
  bool question_out = false;
  std::optional<msg::ChunksWanted> wanted;
};

// What the source does on a CutoverNotify.
struct CutoverStep {
  enum class Kind : std::uint8_t {
    Send,         // send `events` to the target as a BufferedEvents message
    GiveUp,       // the hand-over is done (or had nothing to hand over): give the daemon up
    NoMigration,  // no migration of the origin is going on here (never started, or aborted)
    Wait,         // the message sent is not answered yet: nothing goes now
  };
  Kind kind = Kind::NoMigration;
  std::vector<CausalEvent> events;
  bool mark_new = false;  // send an empty BufferedEvents before it (it repeats the previous one)
};

class MigrationSourceHandler {
 public:
  explicit MigrationSourceHandler(std::shared_ptr<DaemonRegistry> registry) : registry_(std::move(registry)) {}

  // With `chunks_to_target`, the snapshot's chunks go to that node rather than to the
  // orchestrator. `target_node` is the one the orchestrator named (0: not known).
  std::expected<StateSnapshot, MigrationError> start_snapshot(std::uint64_t daemon_origin, std::uint64_t orchestrator_node,
                                                              std::optional<std::uint64_t> chunks_to_target = std::nullopt,
                                                              std::uint64_t target_node = 0);
  std::optional<std::uint64_t> orchestrator_node(std::uint64_t daemon_origin) const;
  // The target the chunks go to when they do not go to the orchestrator.
  std::optional<std::uint64_t> chunks_to_target(std::uint64_t daemon_origin) const;
  // Keeps the encoded snapshot of a migration that has not reached cutover, for resend().
  void remember_sent(std::uint64_t daemon_origin, const Bytes& encoded, std::uint64_t through_seq);
  // The snapshot sent for the migration `orchestrator` ordered, while it has not reached
  // cutover: what a repeated TakeSnapshot from that orchestrator is answered with.
  std::optional<std::pair<Bytes, std::uint64_t>> resend(std::uint64_t daemon_origin, std::uint64_t orchestrator) const;
  // Whether the snapshot's chunks go to `target` itself (for a third node, or to the target
  // that orchestrates) and the migration has not reached cutover: while it is so, this node may
  // ask `target` which chunks it lacks.
  bool sends_chunks_to(std::uint64_t daemon_origin, std::uint64_t target) const;
  // A question sent to the target (true), or the last one given up on (false).
  void note_question(std::uint64_t daemon_origin, bool out);
  // Whether a question to `from` is out and not answered yet.
  bool question_out_to(std::uint64_t daemon_origin, std::uint64_t from) const;
  // An answer of the target the chunks go to, for the snapshot sent (seq_through): kept, its
  // ranges added to those not yet taken; false (nothing kept) from any other node or snapshot.
  bool note_wanted(std::uint64_t daemon_origin, std::uint64_t from, std::uint64_t seq_through, msg::ChunksWanted wanted);
  // The ranges kept, once.
  std::optional<msg::ChunksWanted> take_wanted(std::uint64_t daemon_origin);
  // Changes each time note_wanted keeps an answer: what a sender waiting for one waits on.
  rt::WatchReceiver<std::uint64_t> subscribe_wanted() const { return wanted_.first.subscribe(); }
  // The first CutoverNotify starts the hand-over (the capture stops under the host's lock);
  // each later one answers the message sent before it. A notice numbered `answer` (wire.h)
  // answers only as the next number; the number taken last again, with an `asked` not seen
  // before, has the outstanding message sent again; any other is a copy that moves nothing.
  CutoverStep cutover_step(std::uint64_t daemon_origin, std::optional<std::uint64_t> answer = std::nullopt,
                           std::optional<std::uint64_t> asked = std::nullopt);
  // The target's replay position, as its ReplayComplete gave it to this node's orchestrator in
  // Cutover: the first starts the hand-over.
  CutoverStep handover_answer(std::uint64_t daemon_origin, std::uint64_t position);
  // The orchestrator asks the target for its position now: an answer that shows the outstanding
  // message unapplied has it sent again.
  void arm_resend(std::uint64_t daemon_origin);
  // Events answered so far in the hand-over; nothing without one going on.
  std::optional<std::uint64_t> handed_over(std::uint64_t daemon_origin) const;
  void abort(std::uint64_t daemon_origin);
  // Ends the migration of `daemon_origin` as abort does unless the daemon was given up already;
  // whether the daemon stays here. Atomic with cleanup: once this answered true, no hand-over
  // gives the daemon up; once cleanup began, this answers false.
  bool settle(std::uint64_t daemon_origin);
  // Drops every state ordered by `orchestrator` (a node reported gone); the daemons stay.
  void abort_ordered_by(std::uint64_t orchestrator);
  // The hand-over is done and the daemon goes, unless the migration was ended (abort, settle)
  // meanwhile; whether it goes. From then on settle answers false.
  bool claim_give_up(std::uint64_t daemon_origin);
  // After cutover: unregisters the daemon and drops the state. WrongPhase before it, and
  // DaemonNotFound when the migration was ended (abort, settle) meanwhile: the daemon stays.
  std::expected<void, MigrationError> cleanup(std::uint64_t daemon_origin);
  bool has_state(std::uint64_t daemon_origin) const { return migrations_.contains(daemon_origin); }
  bool hosts(std::uint64_t daemon_origin) const { return registry_->contains(daemon_origin); }

  // Cuts `events` into BufferedEvents messages of one packet each, in order.
  static std::deque<std::vector<CausalEvent>> split_for_packets(std::vector<CausalEvent> events);

 private:
  using Cell = std::shared_ptr<std::pair<std::mutex, SourceMigrationState>>;
  Cell find(std::uint64_t origin) const;
  static void end(const Cell& cell);
  // The target the snapshot's chunks go to, whether or not it orchestrates; caller holds the mutex.
  static std::optional<std::uint64_t> chunk_target(const SourceMigrationState& s);
  // Starts the hand-over of `cell` once (the capture stops under the host's lock).
  void begin_handover(std::uint64_t origin, const Cell& cell);
  // The next message of the hand-over, the outstanding one answered; caller holds the mutex.
  static CutoverStep next_message(SourceMigrationState& s);

  std::shared_ptr<DaemonRegistry> registry_;
  core::ShardedMap<std::uint64_t, Cell, daemon::U64Hash> migrations_;
  OriginClaims snapshotting_;
  std::pair<rt::WatchSender<std::uint64_t>, rt::WatchReceiver<std::uint64_t>> wanted_ = rt::watch<std::uint64_t>(0);
};

}  // namespace vyx::compute::migration
