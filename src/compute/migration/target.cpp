/*
 * Rebuilds a daemon from a snapshot, keeps deliveries away from it while its pending events are
 * replayed, and then either activates it or removes it again. An active migration lives in
 * `migrations_` as a shared cell holding a mutex and its state; completing it moves a short record
 * to `completed_`, from which later questions are answered. Events enter `pending`, and
 * drain_pending passes the gapless run after `replayed_seq` to the registry, through the hold that
 * refuses other callers. Cells are copied or moved out of the map before their mutex is taken, so
 * a state is not locked from inside a map callback.
 */
#include "compute/migration/target.h"

#include <fmt/format.h>

#include <utility>

namespace vyx::compute::migration {

namespace {
// The hold whose replay runs on this thread. Being per thread, it lets the replay through while
// deliveries from other threads are still refused.
thread_local const RestoredHold* replaying = nullptr;
}  // namespace

std::expected<daemon::DeliveryTap::Admit, daemon::DaemonError> RestoredHold::admit(const CausalEvent&) {
  // Checked first, so after release the tap detaches whoever delivers. The acquire pairs with the
  // release store in release(): what was written before it is visible here.
  if (released_.load(std::memory_order_acquire)) return Admit::Detach;
  if (replaying == this) return Admit::Pass;
  return std::unexpected(daemon::DaemonError::process_failed(
      fmt::format("daemon {} is migrating: not yet activated on this node", daemon::hex_id(origin_))));
}

// Keeps the previous hold for the destructor to put back, so nested replays on one thread unwind
// in order.
RestoredHold::Replay::Replay(const RestoredHold* hold) noexcept : previous_(std::exchange(replaying, hold)) {}
RestoredHold::Replay::~Replay() { replaying = previous_; }

void TargetMigrationState::put_pending(CausalEvent event) {
  const std::uint64_t seq = event.link.sequence;
  const std::size_t len = event.payload.size();
  // `event` is copied here, not moved, so it is still intact for the assignment below when the
  // sequence is already taken.
  auto [it, inserted] = pending.try_emplace(seq, event);
  if (!inserted) {
    // The replaced payload leaves the count before the new one enters: with 100 bytes pending, 50
    // replacing 30 gives 120.
    pending_bytes -= std::min(pending_bytes, it->second.payload.size());
    it->second = std::move(event);
  }
  pending_bytes = len > SIZE_MAX - pending_bytes ? SIZE_MAX : pending_bytes + len;
}

void TargetMigrationState::append_pending(CausalEvent event) {
  // The key comes from the queue and not from the event's link. With `replayed_seq` 10 and nothing
  // pending the event gets 11; with 11 and 12 pending it gets 13; behind a lone 15 it gets 16 and
  // waits for the gap to close.
  std::uint64_t key = pending.empty() ? replayed_seq : std::max(replayed_seq, pending.rbegin()->first);
  if (key != UINT64_MAX) ++key;
  const std::size_t len = event.payload.size();
  pending.insert_or_assign(key, std::move(event));
  pending_bytes = len > SIZE_MAX - pending_bytes ? SIZE_MAX : pending_bytes + len;
}

bool TargetMigrationState::repeats_last_batch(const std::vector<CausalEvent>& events, std::uint64_t from) {
  if (events.empty()) {
    if (!batch_sender || *batch_sender == from) marked_new = true;
    return false;
  }
  // `marked_new` starts true, so a first message is not taken for a copy. Messages A, A make the
  // second a repeat; A, empty, A make the last one new.
  if (!marked_new && events == last_batch) return true;
  last_batch = events;
  batch_sender = from;
  marked_new = false;
  return false;
}

std::optional<CausalEvent> TargetMigrationState::remove_pending(std::uint64_t sequence) {
  auto it = pending.find(sequence);
  if (it == pending.end()) return std::nullopt;
  CausalEvent e = std::move(it->second);
  pending.erase(it);
  // The count may have been capped at SIZE_MAX, so the subtraction is bounded at zero rather than
  // trusted to match.
  pending_bytes -= std::min(pending_bytes, e.payload.size());
  return e;
}

MigrationTargetHandler::Cell MigrationTargetHandler::find(std::uint64_t origin) const {
  // Returns a shared copy of the cell, empty when there is none. The state stays valid for the
  // holder even if complete or abort erases the entry meanwhile.
  return migrations_.read(origin, [](const Cell* c) { return c ? *c : Cell{}; });
}

std::expected<void, MigrationError> MigrationTargetHandler::restore_snapshot(
    std::uint64_t origin, const StateSnapshot& snapshot, std::uint64_t orchestrator, mesh::identity::EntityKeypair keypair,
    std::unique_ptr<daemon::MeshDaemon> daemon, daemon::DaemonHostConfig config, std::optional<std::uint64_t> snapshot_from) {
  if (migrations_.contains(origin)) return std::unexpected(MigrationError::already_migrating(origin));
  const std::uint64_t snap_origin = mesh::identity::origin_hash_of(snapshot.entity_id);
  if (snap_origin != origin) {
    return std::unexpected(MigrationError::state_failed(fmt::format(
        "snapshot origin {} does not match daemon {}", daemon::hex_id(snap_origin), daemon::hex_id(origin))));
  }
  auto host = daemon::DaemonHost::from_snapshot(std::move(daemon), std::move(keypair), snapshot, config);
  if (!host) return std::unexpected(MigrationError::state_failed(daemon::message(host.error())));
  auto hold = std::make_shared<RestoredHold>(origin);
  // Attached before the host is registered: once the registry can deliver to the copy, the hold is
  // already in place.
  host->attach_tap(hold);
  if (auto reg = registry_->register_host(std::move(*host)); !reg) {
    return std::unexpected(MigrationError::state_failed(daemon::message(reg.error())));
  }
  auto cell = std::make_shared<std::pair<std::mutex, TargetMigrationState>>();
  auto& st = cell->second;
  st.daemon_origin = origin;
  st.orchestrator_node = orchestrator;
  st.snapshot_from = snapshot_from.value_or(orchestrator);
  // Replay resumes right after the snapshot: with through_seq 40, the first event delivered is the
  // one under key 41.
  st.replayed_seq = snapshot.through_seq;
  st.restored_seq = snapshot.through_seq;
  st.hold = std::move(hold);
  // Declared outside the callback so that a replaced cell is let go after the map write, not
  // during it.
  Cell displaced;
  migrations_.write(origin, [&](auto& m) {
    auto [it, inserted] = m.try_emplace(origin, cell);
    if (!inserted) displaced = std::exchange(it->second, cell);
  });
  bump();
  return {};
}

// Takes the gapless run out, drops stale keys, then delivers. With `replayed_seq` 10 and keys 9,
// 11, 12, 14 pending, it delivers 11 and 12, discards 9, leaves 14 and ends at 12.
std::expected<void, MigrationError> MigrationTargetHandler::drain_pending(TargetMigrationState& state) {
  std::vector<std::pair<std::uint64_t, CausalEvent>> ready;
  std::uint64_t next = state.replayed_seq == UINT64_MAX ? UINT64_MAX : state.replayed_seq + 1;
  while (auto e = state.remove_pending(next)) {
    ready.emplace_back(next, std::move(*e));
    // Stops before the increment would wrap to 0 and pick up the wrong events.
    if (next == UINT64_MAX) break;
    ++next;
  }
  while (!state.pending.empty() && state.pending.begin()->first <= state.replayed_seq) {
    (void)state.remove_pending(state.pending.begin()->first);
  }
  // Lasts to the end of the function, early return included; without it the copy's own hold would
  // refuse these deliveries.
  const RestoredHold::Replay replay(state.hold.get());
  for (std::size_t k = 0; k < ready.size(); ++k) {
    auto out = registry_->deliver(state.daemon_origin, ready[k].second);
    if (!out) {
      // On failure the position covers just what was accepted, and the failed event and those
      // after it go back under their keys. If 11 passes and 12 fails, the position is 11 and the
      // next drain starts with 12 again. A failure at the first event leaves the position as it
      // was.
      if (k > 0) state.replayed_seq = ready[k - 1].first;
      for (std::size_t j = k; j < ready.size(); ++j) {
        state.pending_bytes += ready[j].second.payload.size();
        state.pending.insert_or_assign(ready[j].first, std::move(ready[j].second));
      }
      return std::unexpected(MigrationError::state_failed(daemon::message(out.error())));
    }
  }
  if (!ready.empty()) state.replayed_seq = ready.back().first;
  return {};
}

std::expected<void, MigrationError> MigrationTargetHandler::complete(std::uint64_t origin) {
  Cell taken;
  migrations_.write(origin, [&](auto& m) {
    if (auto it = m.find(origin); it != m.end()) {
      taken = std::move(it->second);
      m.erase(it);
    }
  });
  if (!taken) {
    // A repeated completion succeeds without doing anything twice.
    if (completed_.contains(origin)) return {};
    return std::unexpected(MigrationError::daemon_not_found(origin));
  }
  CompletedTargetState done;
  {
    // Waits for whoever holds the state, such as a drain in progress, so the recorded position is
    // final.
    std::lock_guard lock(taken->first);
    done = {taken->second.orchestrator_node, taken->second.snapshot_from, taken->second.replayed_seq};
    // Events still waiting, for instance behind a gap, are dropped here; a caller that wants them
    // applied drains first.
    taken->second.pending.clear();
    if (taken->second.hold) taken->second.hold->release();
  }
  completed_.write(origin, [&](auto& m) { m.insert_or_assign(origin, done); });
  factories_->remove(origin);
  bump();
  return {};
}

void MigrationTargetHandler::abort(std::uint64_t origin) {
  Cell taken;
  migrations_.write(origin, [&](auto& m) {
    if (auto it = m.find(origin); it != m.end()) {
      taken = std::move(it->second);
      m.erase(it);
    }
  });
  // Unregisters only when an active migration was taken. For a completed one just its record goes,
  // and the activated daemon stays registered.
  if (taken) (void)registry_->unregister(origin);
  completed_.erase(origin);
  if (taken) bump();
}

std::optional<std::uint64_t> MigrationTargetHandler::orchestrator_node(std::uint64_t origin) const {
  if (auto cell = find(origin)) {
    std::lock_guard lock(cell->first);
    return cell->second.orchestrator_node;
  }
  return completed_.read(origin, [](const CompletedTargetState* c) {
    return c ? std::optional<std::uint64_t>(c->orchestrator_node) : std::nullopt;
  });
}

std::optional<std::uint64_t> MigrationTargetHandler::snapshot_from(std::uint64_t origin) const {
  if (auto cell = find(origin)) {
    std::lock_guard lock(cell->first);
    return cell->second.snapshot_from;
  }
  return completed_.read(origin, [](const CompletedTargetState* c) {
    return c ? std::optional<std::uint64_t>(c->snapshot_from) : std::nullopt;
  });
}

std::optional<std::uint64_t> MigrationTargetHandler::completed_replayed_seq(std::uint64_t origin) const {
  // Gives nothing while the migration is still active, so a value here also tells that it
  // completed.
  return completed_.read(origin, [](const CompletedTargetState* c) {
    return c ? std::optional<std::uint64_t>(c->replayed_seq) : std::nullopt;
  });
}

std::vector<std::uint64_t> MigrationTargetHandler::orphan_by_orchestrator(std::uint64_t orchestrator) {
  std::vector<Cell> cells;
  migrations_.for_each_shard([&](const auto& m) {
    for (const auto& [_, c] : m) cells.push_back(c);
  });
  std::vector<std::uint64_t> out;
  for (const auto& c : cells) {
    std::lock_guard lock(c->first);
    auto& s = c->second;
    // Those already orphaned are skipped, so a second report of the same node does not return them
    // again.
    if (s.orchestrator_node == orchestrator && s.phase != MigrationPhase::Cutover && !s.orphaned) {
      s.orphaned = true;
      s.orchestrator_lost = true;
      out.push_back(s.daemon_origin);
    }
  }
  if (!out.empty()) bump();
  return out;
}

void MigrationTargetHandler::orphan(std::uint64_t origin) {
  if (auto c = find(origin)) {
    {
      std::lock_guard lock(c->first);
      // Leaves `orchestrator_lost` alone, which keeps this case apart from an orchestrator
      // reported gone.
      c->second.orphaned = true;
    }
    bump();
  }
}

void MigrationTargetHandler::heard_again(std::uint64_t node) {
  std::vector<Cell> cells;
  migrations_.for_each_shard([&](const auto& m) {
    for (const auto& [_, c] : m) cells.push_back(c);
  });
  bool any = false;
  for (const auto& c : cells) {
    std::lock_guard lock(c->first);
    if (c->second.orchestrator_node == node) {
      // A count rather than a flag, so each return of the node can be told from the one before; it
      // rises for migrations that are not orphaned too.
      ++c->second.heard_again;
      any = true;
    }
  }
  if (any) bump();
}

std::vector<OrphanedMigration> MigrationTargetHandler::orphaned() const {
  std::vector<Cell> cells;
  migrations_.for_each_shard([&](const auto& m) {
    for (const auto& [_, c] : m) cells.push_back(c);
  });
  std::vector<OrphanedMigration> out;
  for (const auto& c : cells) {
    // Each entry is consistent in itself, but the states are locked one after another: the list is
    // no single moment's picture, and a migration in it may have ended since.
    std::lock_guard lock(c->first);
    const auto& s = c->second;
    if (s.orphaned) out.push_back({s.daemon_origin, s.orchestrator_node, s.replayed_seq, s.pending.size()});
  }
  return out;
}

}  // namespace vyx::compute::migration
