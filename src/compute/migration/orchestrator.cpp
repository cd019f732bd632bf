/*
 * Keeps one record per daemon origin for the migrations this node orchestrates and moves it
 * through its phases. start_migration inserts the record, with the snapshot already taken when the
 * source is local, or with a TakeSnapshot for the caller to send when it is remote; later calls
 * find the record, check its phase and change it under the record's own mutex. A record is a
 * shared cell, so a thread that found it may go on using it after it left the table. Ending one
 * through abort_migration_with_reason leaves its outcome in a second, bounded map, which the next
 * start of that origin clears.
 */
#include "compute/migration/orchestrator.h"

#include <cstring>

#include <fmt/format.h>

#include "compute/daemon/snapshot.h"

namespace vyx::compute::migration {

using daemon::hex_id;

// Both checks come before any write, so a refused snapshot leaves the record in Snapshot, and a
// second snapshot can't replace the first because the phase has moved to Transfer by then.
std::expected<void, MigrationError> MigrationState::set_snapshot(StateSnapshot snap) {
  if (phase != MigrationPhase::Snapshot) return std::unexpected(MigrationError::wrong_phase(MigrationPhase::Snapshot, phase));
  const std::uint64_t origin = mesh::identity::origin_hash_of(snap.entity_id);
  if (origin != daemon_origin) {
    return std::unexpected(MigrationError::state_failed(
        fmt::format("snapshot origin {} does not match daemon {}", hex_id(origin), hex_id(daemon_origin))));
  }
  snapshot = std::move(snap);
  phase = MigrationPhase::Transfer;
  return {};
}

// Gives an empty Cell for an unknown origin. The pointer is copied inside the table read and the
// caller locks the cell afterwards, so a busy record doesn't hold up the table.
MigrationOrchestrator::Cell MigrationOrchestrator::find(std::uint64_t origin) const {
  return records_.read(origin, [](const Cell* c) { return c ? *c : Cell{}; });
}

std::expected<std::vector<MigrationMessage>, MigrationError> MigrationOrchestrator::start_migration(
    std::uint64_t origin, std::uint64_t source_node, std::uint64_t target_node) {
  // An origin is claimed from the duplicate check to the insert, so two starts of one origin can
  // never both be recorded. The snapshot is taken between them with no lock of the record table
  // held: a daemon's snapshot may take long (or wait for a lock of its host language), and the
  // other records of the table's part must be read and moved on meanwhile.
  const auto claim = starting_.take(origin);
  // A start under way and a recorded migration are refused alike: the claim covers the time before
  // the record exists, the table the time after.
  if (!claim) return std::unexpected(MigrationError::already_migrating(origin));
  if (records_.contains(origin)) return std::unexpected(MigrationError::already_migrating(origin));

  auto cell = std::make_shared<std::pair<std::mutex, MigrationState>>();
  cell->second = {std::nullopt, origin, source_node, target_node, MigrationPhase::Snapshot};
  // True only when this node is neither end: on local node 1, source 2 with target 3 gives true,
  // source 2 with target 1 gives false.
  cell->second.chunks_to_target = source_node != local_node_ && target_node != local_node_;
  std::optional<std::uint64_t> seq_through;
  Bytes encoded;
  if (source_node == local_node_) {
    std::optional<StateSnapshot> snap;
    if (source_) {
      auto s = source_->start_snapshot(origin, local_node_);
      if (!s) return std::unexpected(s.error());
      snap = std::move(*s);
    } else {
      // Without a source role the registry is asked directly, and it can come back without a
      // snapshot in two ways: an error, or an empty optional. Either ends the start before
      // anything is recorded.
      auto s = registry_->snapshot(origin);
      if (!s) return std::unexpected(snapshot_refused(origin, s.error()));
      if (!s->has_value()) return std::unexpected(MigrationError::state_failed("daemon is stateless or snapshot failed"));
      snap = std::move(**s);
    }
    // Encoding and reading through_seq must come before set_snapshot, which moves the snapshot
    // away.
    auto bytes = snap->try_to_bytes();
    if (!bytes) {
      // start_snapshot has already begun work in the source role. No record will be inserted, so a
      // later abort_migration_with_reason would return daemon_not_found before reaching the
      // source; it has to be ended here.
      if (source_) source_->abort(origin);
      return std::unexpected(MigrationError::state_failed(daemon::message(bytes.error())));
    }
    seq_through = snap->through_seq;
    if (auto set = cell->second.set_snapshot(std::move(*snap)); !set) {
      if (source_) source_->abort(origin);
      return std::unexpected(set.error());
    }
    encoded = std::move(*bytes);
  }
  records_.write(origin, [&](auto& map) { map.emplace(origin, std::move(cell)); });
  // An outcome remembered from an earlier migration of this origin must not be given as the answer
  // for the new one.
  forget_end(origin);
  bump();
  // seq_through is set only on the local path, so its absence means the source is remote and must
  // first be asked for the snapshot. The record then stays in Snapshot until on_snapshot_ready
  // sees chunk 0.
  if (!seq_through) {
    const bool to_target = source_node != local_node_ && target_node != local_node_;
    return std::vector<MigrationMessage>{msg::TakeSnapshot{origin, target_node, to_target}};
  }
  return chunk_snapshot(origin, encoded, *seq_through);
}

// Checks chunk 0 and hands the accepted chunk back to the caller. Later chunks pass unchecked once
// the record is found, since the header fields and the entity id are read from chunk 0 alone. A
// repeated chunk 0 is checked again but changes nothing, because the phase has left Snapshot.
std::expected<msg::SnapshotReady, MigrationError> MigrationOrchestrator::on_snapshot_ready(const msg::SnapshotReady& c) {
  auto cell = find(c.daemon_origin);
  if (!cell) return std::unexpected(MigrationError::daemon_not_found(c.daemon_origin));
  std::lock_guard lock(cell->first);
  MigrationState& state = cell->second;
  if (c.chunk_index != 0) return c;
  const ByteView b = c.snapshot_bytes.view();
  // Enough bytes for the entity id to be read in full below: it starts at kEntityId and is 32
  // bytes long.
  constexpr std::size_t kNeed = daemon::cds1::kEntityId + 32;
  if (b.size() < kNeed) {
    return std::unexpected(MigrationError::state_failed(fmt::format(
        "SnapshotReady chunk 0 is {} bytes \u2014 too short for snapshot envelope (need >= {})", b.size(), kNeed)));
  }
  if (std::memcmp(b.data(), daemon::cds1::kMagic, 4) != 0) {
    return std::unexpected(MigrationError::state_failed(
        fmt::format("SnapshotReady chunk 0 has wrong magic bytes: [{}, {}, {}, {}]", b[0], b[1], b[2], b[3])));
  }
  if (b[daemon::cds1::kVersionAt] != daemon::cds1::kVersion) {
    return std::unexpected(MigrationError::state_failed(fmt::format(
        "SnapshotReady chunk 0 carries snapshot version {} (expected {})", b[daemon::cds1::kVersionAt], daemon::cds1::kVersion)));
  }
  const mesh::identity::EntityId id(std::span<const std::uint8_t, 32>(b.data() + daemon::cds1::kEntityId, 32));
  const std::uint64_t id_origin = mesh::identity::origin_hash_of(id);
  if (id_origin != c.daemon_origin) {
    return std::unexpected(MigrationError::state_failed(fmt::format(
        "SnapshotReady chunk 0 entity_id origin {} does not match daemon_origin {}", hex_id(id_origin), hex_id(c.daemon_origin))));
  }
  // A single chunk is the whole snapshot, so it can be parsed and its through_seq compared with
  // the wire's. With more chunks the record moves to Transfer without a stored snapshot.
  if (c.total_chunks == 1) {
    auto snap = StateSnapshot::from_bytes(b);
    if (!snap) return std::unexpected(MigrationError::state_failed("failed to parse snapshot bytes"));
    if (snap->through_seq != c.seq_through) {
      return std::unexpected(MigrationError::state_failed(fmt::format(
          "SnapshotReady: wire seq_through {} disagrees with snapshot.through_seq {}", c.seq_through, snap->through_seq)));
    }
    if (state.phase == MigrationPhase::Snapshot) {
      if (auto set = state.set_snapshot(std::move(*snap)); !set) return std::unexpected(set.error());
      bump();
    }
  } else if (state.phase == MigrationPhase::Snapshot) {
    state.phase = MigrationPhase::Transfer;
    bump();
  }
  return c;
}

// Taking the record out of the table in one write means that of two concurrent aborts one gets the
// cell and the other daemon_not_found. The cell is locked only afterwards, so a thread still
// changing it finishes first and remember_end sees the final phase.
std::expected<msg::MigrationFailed, MigrationError> MigrationOrchestrator::abort_migration_with_reason(
    std::uint64_t origin, MigrationFailureReason reason) {
  Cell ended = records_.write(origin, [&](auto& map) {
    Cell c;
    if (auto it = map.find(origin); it != map.end()) {
      c = std::move(it->second);
      map.erase(it);
    }
    return c;
  });
  if (!ended) return std::unexpected(MigrationError::daemon_not_found(origin));
  {
    std::lock_guard lock(ended->first);
    // remember_end copies the reason, so it must run before the reason is moved into the returned
    // message.
    remember_end(ended->second, reason);
  }
  bump();
  if (source_) source_->abort(origin);
  return msg::MigrationFailed{origin, std::move(reason)};
}

// The phase may change as soon as the lock is released; a move that depends on it should go
// through advance, which compares and sets under one lock.
std::optional<MigrationPhase> MigrationOrchestrator::status(std::uint64_t origin) const {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  return cell->second.phase;
}

std::optional<std::uint64_t> MigrationOrchestrator::source_node(std::uint64_t origin) const {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  return cell->second.source_node;
}

std::optional<std::uint64_t> MigrationOrchestrator::target_node(std::uint64_t origin) const {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  return cell->second.target_node;
}

// The result tells whether the record exists, not whether it moved. Asked to go from Restore to
// Replay while in Cutover, it returns true and leaves the phase alone.
bool MigrationOrchestrator::advance(std::uint64_t origin, MigrationPhase from, MigrationPhase to) {
  auto cell = find(origin);
  if (!cell) return false;
  bool moved = false;
  {
    std::lock_guard lock(cell->first);
    if (cell->second.phase == from) {
      cell->second.phase = to;
      moved = true;
    }
  }
  if (moved) bump();
  return true;
}

// Only a position beyond the last one counts, so repeated or late answers give nothing. From a
// count of 0, positions 40, 40 and 55 give 1, nothing and 2. The first position is taken even when
// it is 0, because none is stored yet.
std::optional<std::uint64_t> MigrationOrchestrator::note_handover_position(std::uint64_t origin, std::uint64_t position) {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  auto& s = cell->second;
  if (s.phase != MigrationPhase::Cutover || (s.handover_position && position <= *s.handover_position)) {
    return std::nullopt;
  }
  s.handover_position = position;
  // A probe noted before this progress is dropped; take_handover_probe needs a new one.
  s.handover_probed = false;
  return ++s.handover_answers;
}

std::optional<std::uint64_t> MigrationOrchestrator::handover_answers(std::uint64_t origin) const {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  if (cell->second.phase != MigrationPhase::Cutover) return std::nullopt;
  return cell->second.handover_answers;
}

void MigrationOrchestrator::note_handover_probe(std::uint64_t origin) {
  auto cell = find(origin);
  if (!cell) return;
  std::lock_guard lock(cell->first);
  if (cell->second.phase == MigrationPhase::Cutover) cell->second.handover_probed = true;
}

// Hands out a noted probe once, and only after at least one counted position. With 2 answers and
// nothing asked so far it returns {2, 1}, then nothing until note_handover_probe is called again.
std::optional<std::pair<std::uint64_t, std::uint64_t>> MigrationOrchestrator::take_handover_probe(std::uint64_t origin) {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  auto& s = cell->second;
  if (s.phase != MigrationPhase::Cutover || !s.handover_probed || s.handover_answers == 0) return std::nullopt;
  s.handover_probed = false;
  return std::pair{s.handover_answers, ++s.handover_asked};
}

// False also for an unknown origin, so it doesn't prove that a record exists.
bool MigrationOrchestrator::chunks_to_target(std::uint64_t origin) const {
  auto cell = find(origin);
  if (!cell) return false;
  std::lock_guard lock(cell->first);
  return cell->second.chunks_to_target;
}

// Accepted only in Transfer and from the recorded target. An answer with another seq_through or
// another chunk count belongs to a different question and replaces what was stored.
bool MigrationOrchestrator::note_wanted(std::uint64_t origin, std::uint64_t from, std::uint64_t seq_through,
                                        msg::ChunksWanted wanted) {
  auto cell = find(origin);
  if (!cell) return false;
  {
    std::lock_guard lock(cell->first);
    auto& s = cell->second;
    if (s.phase != MigrationPhase::Transfer || s.target_node != from) return false;
    // Answers of one question come in several messages: their ranges add up.
    if (s.wanted && s.wanted_seq == seq_through && s.wanted->total_chunks == wanted.total_chunks) {
      s.wanted->add(std::move(wanted));
    } else {
      s.wanted = std::move(wanted);
      // Marks the first message's part as taken, as one bit: part 3 sets the value 8. The mask
      // keeps the shift below 64, as a wider one is undefined, so part 64 shares bit 0.
      if (s.wanted->parts) s.wanted->taken = 1ull << (s.wanted->part & 63);
    }
    s.wanted_seq = seq_through;
    ++s.wanted_answers;
  }
  bump();
  return true;
}

// Moves the collected ranges out and clears them, so they are handled once; the next answer starts
// a new set even for the same seq_through. The phase isn't checked, so ranges noted in Transfer
// can still be taken later.
std::optional<std::pair<std::uint64_t, msg::ChunksWanted>> MigrationOrchestrator::take_wanted(std::uint64_t origin) {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  auto& s = cell->second;
  if (!s.wanted) return std::nullopt;
  auto out = std::pair{s.wanted_seq, std::move(*s.wanted)};
  s.wanted.reset();
  return out;
}

// take_wanted leaves this count alone, so a higher value shows that another answer came even if
// its ranges were already taken.
std::optional<std::uint64_t> MigrationOrchestrator::wanted_answers(std::uint64_t origin) const {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  return cell->second.wanted_answers;
}

// The first reason stays: a second call in Cutover returns false and changes nothing.
bool MigrationOrchestrator::begin_settling(std::uint64_t origin, MigrationFailureReason reason) {
  auto cell = find(origin);
  if (!cell) return false;
  std::lock_guard lock(cell->first);
  auto& s = cell->second;
  if (s.phase != MigrationPhase::Cutover || s.settling) return false;
  s.settling = std::move(reason);
  return true;
}

// The stored reason outlives Cutover, hence the phase check: once the record moves on, it is no
// longer settling.
bool MigrationOrchestrator::settling(std::uint64_t origin) const {
  auto cell = find(origin);
  if (!cell) return false;
  std::lock_guard lock(cell->first);
  return cell->second.phase == MigrationPhase::Cutover && cell->second.settling.has_value();
}

// Each call that returns the reason uses up one ask. With max_asks 10 and a count of 0, ten calls
// give it and the eleventh gives nothing.
std::optional<MigrationFailureReason> MigrationOrchestrator::settle_question(std::uint64_t origin, std::uint32_t max_asks) {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  auto& s = cell->second;
  if (s.phase != MigrationPhase::Cutover || !s.settling || s.settle_asks >= max_asks) return std::nullopt;
  ++s.settle_asks;
  return s.settling;
}

void MigrationOrchestrator::note_target_failed(std::uint64_t origin) {
  auto cell = find(origin);
  if (!cell) return;
  std::lock_guard lock(cell->first);
  cell->second.target_failed = true;
}

bool MigrationOrchestrator::target_failed(std::uint64_t origin) const {
  auto cell = find(origin);
  if (!cell) return false;
  std::lock_guard lock(cell->first);
  return cell->second.target_failed;
}

// Must come before the record is aborted: remember_end reads this flag to decide whether an end in
// Cutover has a known outcome.
void MigrationOrchestrator::note_source_kept(std::uint64_t origin) {
  auto cell = find(origin);
  if (!cell) return;
  std::lock_guard lock(cell->first);
  cell->second.source_kept = true;
}

// Called with the record's cell locked, so ended_mutex_ is taken inside a cell's mutex and must
// not be held while locking a cell. Nothing is kept when this node is the source or the target.
void MigrationOrchestrator::remember_end(const MigrationState& s, const MigrationFailureReason& reason) {
  if (s.source_node == local_node_ || s.target_node == local_node_) return;
  std::optional<EndedMigration> end;
  switch (s.phase) {
    case MigrationPhase::Snapshot:
    case MigrationPhase::Transfer:
    case MigrationPhase::Restore:
    case MigrationPhase::Replay:
      // No CutoverNotify went yet: the source cannot have given the daemon up.
      end = EndedMigration{s.target_node, reason};
      break;
    case MigrationPhase::Cutover:
      // Without the source's word it is unknown which copy lives on, so end stays empty and any
      // older entry is forgotten.
      if (s.source_kept) end = EndedMigration{s.target_node, reason};
      break;
    case MigrationPhase::Complete:
      // The source's CleanupComplete came: the daemon lives on in the target's copy.
      end = EndedMigration{s.target_node, std::nullopt};
      break;
  }
  if (!end) {
    // forget_end locks ended_mutex_ itself, so it has to be called before the lock below.
    forget_end(s.daemon_origin);
    return;
  }
  std::lock_guard lock(ended_mutex_);
  auto [it, fresh] = ended_.insert_or_assign(s.daemon_origin, std::move(*end));
  // A replaced entry keeps its place, so ended_order_ names each origin once and dropping the
  // front stays in step with the map. With a bound of 2, the ends of A, B and C in turn leave B
  // and C.
  if (!fresh) return;
  ended_order_.push_back(s.daemon_origin);
  if (ended_order_.size() > kEndedKept) {
    ended_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
}

void MigrationOrchestrator::forget_end(std::uint64_t origin) {
  std::lock_guard lock(ended_mutex_);
  // Both containers must lose the origin: a name left in the order would later evict a newer entry
  // of the same origin.
  if (ended_.erase(origin) != 0) std::erase(ended_order_, origin);
}

std::optional<EndedMigration> MigrationOrchestrator::ended(std::uint64_t origin) const {
  std::lock_guard lock(ended_mutex_);
  auto it = ended_.find(origin);
  if (it == ended_.end()) return std::nullopt;
  return it->second;
}

// Unlike abort_migration_with_reason, it remembers no outcome and doesn't touch the source role.
bool MigrationOrchestrator::remove(std::uint64_t origin) {
  const bool removed = records_.erase(origin);
  if (removed) bump();
  return removed;
}

std::vector<std::pair<std::uint64_t, MigrationPhase>> MigrationOrchestrator::records_targeting(std::uint64_t node) const {
  return records_naming(&MigrationState::target_node, node);
}

std::vector<std::pair<std::uint64_t, MigrationPhase>> MigrationOrchestrator::records_from(std::uint64_t node) const {
  return records_naming(&MigrationState::source_node, node);
}

// Cells are collected first and locked after the table walk, so a busy record can't block a shard.
// The result is a moment's view: a listed record may since have moved on or been removed.
std::vector<std::pair<std::uint64_t, MigrationPhase>> MigrationOrchestrator::records_naming(
    std::uint64_t MigrationState::*role, std::uint64_t node) const {
  std::vector<Cell> cells;
  records_.for_each_shard([&](const auto& map) {
    for (const auto& [_, cell] : map) cells.push_back(cell);
  });
  std::vector<std::pair<std::uint64_t, MigrationPhase>> out;
  for (const auto& cell : cells) {
    std::lock_guard lock(cell->first);
    if (cell->second.*role == node) out.emplace_back(cell->second.daemon_origin, cell->second.phase);
  }
  return out;
}

}  // namespace vyx::compute::migration
