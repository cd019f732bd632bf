#include "compute/migration/source.h"

namespace vyx::compute::migration {

MigrationSourceHandler::Cell MigrationSourceHandler::find(std::uint64_t origin) const {
  return migrations_.read(origin, [](const Cell* c) { return c ? *c : Cell{}; });
}

std::expected<StateSnapshot, MigrationError> MigrationSourceHandler::start_snapshot(std::uint64_t origin,
                                                                                   std::uint64_t orchestrator) {
  if (!registry_->contains(origin)) return std::unexpected(MigrationError::daemon_not_found(origin));
  if (migrations_.contains(origin)) return std::unexpected(MigrationError::already_migrating(origin));
  const bool claimed = snapshotting_.write(origin, [&](auto& m) { return m.try_emplace(origin, true).second; });
  if (!claimed) return std::unexpected(MigrationError::already_migrating(origin));
  struct Release {
    MigrationSourceHandler* self;
    std::uint64_t origin;
    ~Release() { self->snapshotting_.erase(origin); }
  } release{this, origin};

  auto snap = registry_->snapshot(origin);
  if (!snap) return std::unexpected(MigrationError::state_failed(daemon::message(snap.error())));
  if (!snap->has_value()) return std::unexpected(MigrationError::state_failed("daemon is stateless or snapshot failed"));

  auto cell = std::make_shared<std::pair<std::mutex, SourceMigrationState>>();
  cell->second.orchestrator_node = orchestrator;
  const bool inserted = migrations_.write(origin, [&](auto& m) { return m.try_emplace(origin, cell).second; });
  if (!inserted) return std::unexpected(MigrationError::already_migrating(origin));
  return std::move(**snap);
}

std::optional<std::uint64_t> MigrationSourceHandler::orchestrator_node(std::uint64_t origin) const {
  auto cell = find(origin);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->first);
  return cell->second.orchestrator_node;
}

bool MigrationSourceHandler::begin_cutover(std::uint64_t origin, std::vector<CausalEvent>& taken) {
  auto cell = find(origin);
  if (!cell) return false;
  std::lock_guard lock(cell->first);
  cell->second.phase = MigrationPhase::Cutover;
  taken = std::move(cell->second.buffered_events);
  cell->second.buffered_events.clear();
  cell->second.buffered_bytes = 0;
  return true;
}

void MigrationSourceHandler::abort(std::uint64_t origin) { migrations_.erase(origin); }

void MigrationSourceHandler::abort_ordered_by(std::uint64_t orchestrator) {
  migrations_.for_each_shard_mut([&](auto& map) {
    boost::unordered::erase_if(map, [&](const auto& kv) {
      std::lock_guard lock(kv.second->first);
      return kv.second->second.orchestrator_node == orchestrator;
    });
  });
}

std::expected<void, MigrationError> MigrationSourceHandler::cleanup(std::uint64_t origin) {
  auto cell = find(origin);
  if (!cell) return {};
  {
    std::lock_guard lock(cell->first);
    if (cell->second.phase != MigrationPhase::Cutover) {
      return std::unexpected(MigrationError::wrong_phase(MigrationPhase::Cutover, cell->second.phase));
    }
  }
  (void)registry_->unregister(origin);
  migrations_.erase(origin);
  return {};
}

}  // namespace vyx::compute::migration
