// The side of a node that gives a daemon away: it takes the snapshot, remembers who
// orchestrates the migration and, after cutover, removes the daemon from the registry. One
// state per origin, each behind its own mutex; `snapshotting` keeps a second snapshot of the
// same origin out while the registry takes one (no lock is held meanwhile).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "compute/daemon/registry.h"
#include "compute/migration/error.h"

namespace vyx::compute::migration {

using daemon::CausalEvent;
using daemon::DaemonRegistry;
using daemon::StateSnapshot;

struct SourceMigrationState {
  std::vector<CausalEvent> buffered_events;
  std::size_t buffered_bytes = 0;
  std::uint64_t orchestrator_node = 0;
  MigrationPhase phase = MigrationPhase::Snapshot;
};

class MigrationSourceHandler {
 public:
  explicit MigrationSourceHandler(std::shared_ptr<DaemonRegistry> registry) : registry_(std::move(registry)) {}

  std::expected<StateSnapshot, MigrationError> start_snapshot(std::uint64_t daemon_origin, std::uint64_t orchestrator_node);
  std::optional<std::uint64_t> orchestrator_node(std::uint64_t daemon_origin) const;
  // Marks the cutover and hands over what was buffered; false when no state exists.
  bool begin_cutover(std::uint64_t daemon_origin, std::vector<CausalEvent>& taken);
  void abort(std::uint64_t daemon_origin);
  // Drops every state ordered by `orchestrator` (a node reported gone); the daemons stay.
  void abort_ordered_by(std::uint64_t orchestrator);
  // After cutover: unregisters the daemon and drops the state. WrongPhase before it.
  std::expected<void, MigrationError> cleanup(std::uint64_t daemon_origin);
  bool has_state(std::uint64_t daemon_origin) const { return migrations_.contains(daemon_origin); }

 private:
  using Cell = std::shared_ptr<std::pair<std::mutex, SourceMigrationState>>;
  Cell find(std::uint64_t origin) const;

  std::shared_ptr<DaemonRegistry> registry_;
  core::ShardedMap<std::uint64_t, Cell, daemon::U64Hash> migrations_;
  core::ShardedMap<std::uint64_t, bool, daemon::U64Hash> snapshotting_;
};

}  // namespace vyx::compute::migration
