/*
 * Runs the source's side of a migration: it takes the daemon's snapshot, buffers the events
 * accepted after it, and at the cutover hands them to the target in parts, one outstanding at a
 * time. The first accepted cutover notice or position answer moves a record from Snapshot to
 * Cutover. From there the daemon is either given up (claim_give_up, cleanup) or kept (settle,
 * abort). A record is shared by the map and the daemon's tap under its own mutex, and its ended
 * flag reaches holders that outlive the map entry. Locks are taken in the order host or map shard
 * first, record mutex second.
 */
#include "compute/migration/source.h"

#include <fmt/format.h>

#include "compute/migration/wire.h"

namespace vyx::compute::migration {

using daemon::DaemonError;
using daemon::DeliveryTap;
using daemon::hex_id;

namespace {

// Copies what the daemon accepts after its snapshot into the migration's buffer, and refuses
// what the buffer (one BufferedEvents message) cannot hold, or anything once the cutover began.
class SourceCapture final : public DeliveryTap {
 public:
  using Cell = std::shared_ptr<std::pair<std::mutex, SourceMigrationState>>;
  SourceCapture(Cell cell, std::uint64_t origin) : cell_(std::move(cell)), origin_(origin) {}

  // Only checks whether the event may be taken; delivered makes the copy. Once the migration ended
  // the answer is Detach, so a tap left on the host refuses nothing more.
  std::expected<Admit, DaemonError> admit(const CausalEvent& event) override {
    std::lock_guard lock(cell_->first);
    const auto& s = cell_->second;
    if (s.ended) return Admit::Detach;
    if (s.phase != MigrationPhase::Snapshot) return refuse("cutover to the target in progress");
    const std::size_t len = event.payload.size();
    if (len > MAX_SNAPSHOT_CHUNK_SIZE) {
      return refuse(fmt::format("buffered event payload {} exceeds per-event cap {}", len, MAX_SNAPSHOT_CHUNK_SIZE));
    }
    // Written as a subtraction so that the sum cannot wrap: with a limit of 100 and 90 held, 10
    // bytes pass and 11 are refused. It needs buffered_bytes to stay within the limit, which holds
    // while each admitted event is delivered before the next is admitted.
    if (s.buffered_events.size() >= kMaxBufferedEvents || len > kMaxReassemblyBytes - s.buffered_bytes) {
      return refuse(fmt::format("{} (at most {} events / {} bytes)",
                                message(MigrationError::buffer_full(s.buffered_events.size(), s.buffered_bytes)),
                                kMaxBufferedEvents, kMaxReassemblyBytes));
    }
    return Admit::Pass;
  }

  void delivered(const CausalEvent& event) override {
    std::lock_guard lock(cell_->first);
    auto& s = cell_->second;
    // The mutex was free since admit, so the state is read again: an event must not land in a
    // buffer that end has already cleared.
    if (s.ended || s.phase != MigrationPhase::Snapshot) return;
    s.buffered_bytes += event.payload.size();
    s.buffered_events.push_back(event);
  }

 private:
  std::unexpected<DaemonError> refuse(std::string_view why) const {
    return std::unexpected(DaemonError::process_failed(fmt::format("daemon {} is migrating: {}", hex_id(origin_), why)));
  }

  Cell cell_;
  std::uint64_t origin_;
};

}  // namespace

MigrationSourceHandler::Cell MigrationSourceHandler::find(std::uint64_t origin) const {
  return migrations_.read(origin, [](const Cell* c) { return c ? *c : Cell{}; });
}

// The tap may keep the record alive after it left the map, so the flag tells it to detach and the
// buffers are released now rather than with the last holder. An empty cell is accepted, since
// abort passes one when it found no record.
void MigrationSourceHandler::end(const Cell& cell) {
  if (!cell) return;
  std::lock_guard lock(cell->first);
  cell->second.ended = true;
  cell->second.buffered_events.clear();
  cell->second.handover.clear();
  cell->second.previous.clear();
  cell->second.outstanding = false;
}

std::expected<StateSnapshot, MigrationError> MigrationSourceHandler::start_snapshot(
    std::uint64_t origin, std::uint64_t orchestrator, std::optional<std::uint64_t> chunks_to_target,
    std::uint64_t target_node) {
  if (!registry_->contains(origin)) return std::unexpected(MigrationError::daemon_not_found(origin));
  if (migrations_.contains(origin)) return std::unexpected(MigrationError::already_migrating(origin));
  const auto claim = snapshotting_.take(origin);
  if (!claim) return std::unexpected(MigrationError::already_migrating(origin));

  auto cell = std::make_shared<std::pair<std::mutex, SourceMigrationState>>();
  cell->second.orchestrator_node = orchestrator;
  cell->second.chunks_to_target = chunks_to_target;
  // A target_node of 0 counts as none named. The flag lets chunk_target name the orchestrator when
  // no separate address for the chunks was given.
  cell->second.orchestrator_is_target = !chunks_to_target && target_node != 0 && target_node == orchestrator;
  auto tap = std::make_shared<SourceCapture>(cell, origin);
  // One hold of the host's lock for both: the first delivery after the snapshot is captured.
  auto held = registry_->with_host(origin, [&](daemon::DaemonHost& h) {
    auto s = h.snapshot();
    if (s && *s) h.attach_tap(tap);
    return s;
  });
  // A snapshot that failed refuses the migration before anything moves: the daemon goes on
  // here with its state, rather than arriving on the target without it.
  if (!held) return std::unexpected(snapshot_refused(origin, held.error()));
  // Three outcomes are told apart: with_host itself failed, the snapshot failed, or there is no
  // state to move. The tap is attached only when a state came back, so these refusals leave
  // nothing behind on the host.
  auto& snap = *held;
  if (!snap) return std::unexpected(snapshot_refused(origin, snap.error()));
  if (!snap->has_value()) return std::unexpected(MigrationError::state_failed("daemon is stateless or snapshot failed"));

  // The check for a running migration came before the claim, so another start may have inserted
  // its record and returned its claim in between. The earlier record then stays, and end makes the
  // tap attached by this call detach.
  const bool inserted = migrations_.write(origin, [&](auto& m) { return m.try_emplace(origin, cell).second; });
  if (!inserted) {
    end(cell);
    return std::unexpected(MigrationError::already_migrating(origin));
  }
  return std::move(**snap);
}

std::optional<std::uint64_t> MigrationSourceHandler::orchestrator_node(std::uint64_t origin) const {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  return cell->second.orchestrator_node;
}

std::optional<std::uint64_t> MigrationSourceHandler::chunks_to_target(std::uint64_t origin) const {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  return cell->second.chunks_to_target;
}

void MigrationSourceHandler::remember_sent(std::uint64_t origin, const Bytes& encoded, std::uint64_t through_seq) {
  auto cell = find(origin);
  if (!cell) return;
  std::lock_guard lock(cell->first);
  if (cell->second.ended || cell->second.phase != MigrationPhase::Snapshot) return;
  cell->second.sent_snapshot = encoded;
  cell->second.sent_through = through_seq;
}

std::optional<std::pair<Bytes, std::uint64_t>> MigrationSourceHandler::resend(std::uint64_t origin,
                                                                             std::uint64_t orchestrator) const {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  const auto& s = cell->second;
  // A repeated order gets the stored bytes, not a fresh snapshot: a fresh one would already
  // contain events that also sit in the buffer. Only the orchestrator that ordered the migration
  // is answered.
  if (s.ended || s.phase != MigrationPhase::Snapshot || s.orchestrator_node != orchestrator || !s.sent_snapshot) {
    return std::nullopt;
  }
  return std::pair{*s.sent_snapshot, s.sent_through};
}

// Nothing is returned when the chunks go through an orchestrator that is not the target. An empty
// result equals no node id, so the comparisons in sends_chunks_to, question_out_to and note_wanted
// then fail for any node.
std::optional<std::uint64_t> MigrationSourceHandler::chunk_target(const SourceMigrationState& s) {
  if (s.chunks_to_target) return s.chunks_to_target;
  if (s.orchestrator_is_target) return s.orchestrator_node;
  return std::nullopt;
}

bool MigrationSourceHandler::sends_chunks_to(std::uint64_t origin, std::uint64_t target) const {
  auto cell = find(origin);
  if (!cell) return false;
  std::lock_guard lock(cell->first);
  const auto& s = cell->second;
  return !s.ended && s.phase == MigrationPhase::Snapshot && chunk_target(s) == target && s.sent_snapshot;
}

void MigrationSourceHandler::note_question(std::uint64_t origin, bool out) {
  auto cell = find(origin);
  if (!cell) return;
  std::lock_guard lock(cell->first);
  cell->second.question_out = out;
}

bool MigrationSourceHandler::question_out_to(std::uint64_t origin, std::uint64_t from) const {
  auto cell = find(origin);
  if (!cell) return false;
  std::lock_guard lock(cell->first);
  return cell->second.question_out && chunk_target(cell->second) == from;
}

bool MigrationSourceHandler::note_wanted(std::uint64_t origin, std::uint64_t from, std::uint64_t seq_through,
                                         msg::ChunksWanted wanted) {
  if (wanted.ranges.empty()) return false;  // a question, not an answer
  auto cell = find(origin);
  if (!cell) return false;
  std::lock_guard lock(cell->first);
  auto& s = cell->second;
  // The ranges are indices into the snapshot last remembered, so an answer about another
  // seq_through would pick the wrong bytes and is refused.
  if (s.ended || s.phase != MigrationPhase::Snapshot || chunk_target(s) != from || !s.sent_snapshot ||
      s.sent_through != seq_through) {
    return false;
  }
  s.question_out = false;
  // Answers with the same total are merged until take_wanted collects them; one with a different
  // total replaces what was kept.
  if (s.wanted && s.wanted->total_chunks == wanted.total_chunks) {
    s.wanted->add(std::move(wanted));
  } else {
    s.wanted = std::move(wanted);
    // Marks this part in a 64-bit mask, so part 5 sets the value 32. The & 63 keeps the shift
    // below the width of the type, where it is defined.
    if (s.wanted->parts) s.wanted->taken = 1ull << (s.wanted->part & 63);
  }
  wanted_.first.send_modify([](std::uint64_t& v) { ++v; });
  return true;
}

std::optional<msg::ChunksWanted> MigrationSourceHandler::take_wanted(std::uint64_t origin) {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  // Taking the answer empties it, so the same ranges are not handed out twice.
  return std::exchange(cell->second.wanted, std::nullopt);
}

// Keeps the order of the events and opens a new part when the next one would not fit. With a
// header of 10, a limit of 100 and three events costing 40 each, the first two make 90 and the
// third, which would make 130, starts the second part. No events give no parts, and the handover
// then goes straight to GiveUp.
std::deque<std::vector<CausalEvent>> MigrationSourceHandler::split_for_packets(std::vector<CausalEvent> events) {
  std::deque<std::vector<CausalEvent>> parts;
  std::size_t size = 0;
  for (auto& e : events) {
    const std::size_t one = kMinBufferedEvent + e.payload.size();
    if (parts.empty() || size + one > kMaxMessageBytes) {
      parts.emplace_back();
      size = kBufferedEventsHeader;
    }
    parts.back().push_back(std::move(e));
    size += one;
  }
  return parts;
}

// The caller must not hold the record's mutex: it is locked in here, after the host's lock, and is
// not recursive.
void MigrationSourceHandler::begin_handover(std::uint64_t origin, const Cell& cell) {
  auto begin = [&] {
    std::lock_guard lock(cell->first);
    auto& s = cell->second;
    // Later notices and answers come through here too. Only the first may split the buffer, since
    // a second split would replace the parts still waiting.
    if (s.ended || s.phase == MigrationPhase::Cutover) return;
    s.phase = MigrationPhase::Cutover;
    s.handover = split_for_packets(std::exchange(s.buffered_events, {}));
    s.buffered_bytes = 0;
  };
  // Under the host's lock: no delivery sits between its admission and its copy meanwhile.
  if (!registry_->with_host(origin, [&](daemon::DaemonHost&) { return (begin(), true); })) begin();
}

// Calling this means the outstanding part, if there is one, has been answered. With parts of 3 and
// 2 events, the first call sends the 3, the second counts them as handed over and sends the 2, and
// the third brings the count to 5 and returns GiveUp.
CutoverStep MigrationSourceHandler::next_message(SourceMigrationState& s) {
  if (s.outstanding) {
    s.outstanding = false;
    s.handed_over += s.handover.front().size();
    s.previous = std::move(s.handover.front());
    s.handover.pop_front();
  }
  s.resend_armed = false;
  if (s.handover.empty()) return {CutoverStep::Kind::GiveUp, {}};
  s.outstanding = true;
  // Flags a part whose events equal those of the part before it, which by content alone would look
  // like a resend.
  const bool repeats = s.handover.front() == s.previous;
  return {CutoverStep::Kind::Send, s.handover.front(), repeats};
}

CutoverStep MigrationSourceHandler::cutover_step(std::uint64_t origin, std::optional<std::uint64_t> answer,
                                                 std::optional<std::uint64_t> asked) {
  auto cell = find(origin);
  if (!cell) return {};
  // A number other than the next one starts nothing. The orchestrator repeats one only after
  // the target showed nothing moved; each repeat goes once, whatever copies of it arrive.
  auto numbered = [&](SourceMigrationState& s) -> std::optional<CutoverStep> {
    // With 2 answers taken so far, number 3 goes on to the next part, number 2 sends the
    // outstanding part again if its asked count is higher than the last one seen, and 1 or 4
    // waits. A notice without a number is treated as the next one.
    if (!answer || *answer == s.answers + 1) return std::nullopt;
    if (*answer == s.answers && s.outstanding && asked && *asked > s.asked) {
      s.asked = *asked;
      return CutoverStep{CutoverStep::Kind::Send, s.handover.front(), s.handover.front() == s.previous};
    }
    return CutoverStep{CutoverStep::Kind::Wait, {}};
  };
  {
    std::lock_guard lock(cell->first);
    if (cell->second.ended) return {};
    // Checked before begin_handover, so that a number out of turn cannot start the cutover and
    // make the daemon refuse events.
    if (auto step = numbered(cell->second)) return std::move(*step);
  }
  begin_handover(origin, cell);
  std::lock_guard lock(cell->first);
  auto& s = cell->second;
  if (s.ended) return {};
  if (auto step = numbered(s)) return std::move(*step);  // another notice came meanwhile
  if (answer) s.answers = *answer;
  if (asked) s.asked = std::max(s.asked, *asked);
  return next_message(s);
}

CutoverStep MigrationSourceHandler::handover_answer(std::uint64_t origin, std::uint64_t position) {
  auto cell = find(origin);
  if (!cell) return {};
  begin_handover(origin, cell);
  std::lock_guard lock(cell->first);
  auto& s = cell->second;
  if (s.ended) return {};
  // The first position the target reports is the zero point for counting. With a base of 100, 3
  // events handed over and a part of 2 outstanding, `before` is 103: a position of 105 moves on,
  // 104 waits, and 103 resends the part if a resend is armed.
  if (!s.handover_base) s.handover_base = position;
  const std::uint64_t before = *s.handover_base + s.handed_over;
  if (!s.outstanding || position >= before + s.handover.front().size()) return next_message(s);
  // Not answered yet. Sent again only when the target, asked by the orchestrator, shows none of
  // it applied: a part applied (a delivery failed there) is finished by the target itself.
  if (s.resend_armed && position == before) {
    s.resend_armed = false;
    return {CutoverStep::Kind::Send, s.handover.front(), false};
  }
  return {CutoverStep::Kind::Wait, {}};
}

// Allows one resend, spent by handover_answer. next_message clears it, so that a resend armed for
// one part is not applied to the following one.
void MigrationSourceHandler::arm_resend(std::uint64_t origin) {
  auto cell = find(origin);
  if (!cell) return;
  std::lock_guard lock(cell->first);
  if (cell->second.outstanding) cell->second.resend_armed = true;
}

std::optional<std::uint64_t> MigrationSourceHandler::handed_over(std::uint64_t origin) const {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  if (cell->second.phase != MigrationPhase::Cutover) return std::nullopt;
  // Counts the events of answered parts only; the part still outstanding is not in it.
  return cell->second.handed_over;
}

// Drops the migration and leaves the daemon registered. The record is taken out under the map's
// lock and ended after that lock is released.
void MigrationSourceHandler::abort(std::uint64_t origin) {
  Cell taken;
  migrations_.write(origin, [&](auto& m) {
    if (auto it = m.find(origin); it != m.end()) {
      taken = std::move(it->second);
      m.erase(it);
    }
  });
  end(taken);
}

// Returns whether the daemon is still here. It competes with claim_give_up under the record's
// mutex, and the first to set its flag decides: given_up makes this return false, and ended makes
// claim_give_up refuse.
bool MigrationSourceHandler::settle(std::uint64_t origin) {
  if (auto cell = find(origin)) {
    {
      std::lock_guard lock(cell->first);
      if (cell->second.given_up) return false;
      // Set under the same hold as the check above. If it were left to abort, a claim_give_up
      // could succeed in between.
      cell->second.ended = true;
    }
    abort(origin);
  }
  return registry_->contains(origin);
}

void MigrationSourceHandler::abort_ordered_by(std::uint64_t orchestrator) {
  std::vector<Cell> taken;
  migrations_.for_each_shard_mut([&](auto& map) {
    boost::unordered::erase_if(map, [&](const auto& kv) {
      bool ordered = false;
      {
        // The record's mutex is taken under the shard's lock here, so code holding a record's
        // mutex must not call into the map.
        std::lock_guard lock(kv.second->first);
        ordered = kv.second->second.orchestrator_node == orchestrator;
      }
      if (ordered) taken.push_back(kv.second);
      return ordered;
    });
  });
  for (const auto& cell : taken) end(cell);
}

bool MigrationSourceHandler::claim_give_up(std::uint64_t origin) {
  auto cell = find(origin);
  if (!cell) return false;
  std::lock_guard lock(cell->first);
  auto& s = cell->second;
  // A repeated claim succeeds again, while a record that ended without being given up is refused
  // because the daemon stays.
  if (s.phase != MigrationPhase::Cutover || (s.ended && !s.given_up)) return false;
  s.given_up = true;
  return true;
}

std::expected<void, MigrationError> MigrationSourceHandler::cleanup(std::uint64_t origin) {
  auto cell = find(origin);
  if (!cell) {
    // Without a record, a daemon that is already gone counts as success, so a repeated cleanup
    // does no harm; one still registered is an error and is left alone.
    if (registry_->contains(origin)) return std::unexpected(MigrationError::daemon_not_found(origin));
    return {};
  }
  {
    std::lock_guard lock(cell->first);
    if (cell->second.phase != MigrationPhase::Cutover) {
      return std::unexpected(MigrationError::wrong_phase(MigrationPhase::Cutover, cell->second.phase));
    }
    // Ended meanwhile (the orchestrator settled it): the daemon stays here.
    if (cell->second.ended && !cell->second.given_up) return std::unexpected(MigrationError::daemon_not_found(origin));
    cell->second.given_up = true;
  }
  (void)registry_->unregister(origin);
  // The record goes only after the daemon was unregistered. Until then its tap still refuses
  // events and a new start_snapshot is turned away; ending it earlier would let the daemon accept
  // events that are in no handover part.
  migrations_.erase(origin);
  end(cell);
  return {};
}

}  // namespace vyx::compute::migration
