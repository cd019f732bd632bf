// The compute runtime of one mesh node: the daemons it hosts, the factories of daemons it
// expects by migration, the migration roles and the 0x0500 handler it installs on the node
// when it starts. A shared handle: copies share one state, and the handles it returns keep
// that state alive (observer handles do not).
//
// Life: Registering (created) -> Ready (start installed the handler) -> ShuttingDown (final).
// The node's shutdown ends Ready as well: from then on the runtime reports ShuttingDown and
// refuses what a ready runtime does with MeshShutDown, deliveries that waited for a busy daemon
// included (a delivery the daemon is already working on runs to its end); a
// runtime on a node that was never started stays ready. Shutdown unregisters every daemon, drops their factory entries, forgets stored failure
// reasons, empties the node's handler slot and stops the re-binding tasks (they end at their
// next wait). Any operation may be called from any thread; deliveries block the calling
// thread while the daemon works, and no lock is held across a call into a daemon, an
// observer or the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/daemon/registry.h"
#include "compute/migration/handler.h"
#include "compute/runtime/error.h"
#include "core/rt/runtime.h"

namespace vyx::mesh::node {
class MeshNode;
}
namespace vyx::compute::group_blocks {
struct Scheduler;
}

namespace vyx::compute::runtime {

using daemon::CausalEvent;
using daemon::DaemonConstructor;
using daemon::DaemonHostConfig;
using daemon::StateSnapshot;
using migration::MigrationPhase;

enum class RuntimeState : std::uint8_t { Registering = 0, Ready = 1, ShuttingDown = 2 };

struct MigrationOpts {
  // How long after the start a NotReady answer of the target is retried; nothing: never.
  std::optional<std::chrono::milliseconds> retry_not_ready = std::chrono::seconds(30);
  // Seal the daemon's key pair into the snapshot for the target.
  bool transport_identity = true;
};

enum class OrphanResolution : std::uint8_t {
  Activate,  // keep the restored daemon with what it has replayed
  Discard,   // unregister it
};

struct Inner;
class DaemonRuntime;

// Releasing the handle removes the observer (nothing once the runtime is gone).
class ObserverHandle {
 public:
  ObserverHandle() = default;
  ObserverHandle(std::weak_ptr<Inner> inner, std::uint64_t origin, std::uint64_t id)
      : inner_(std::move(inner)), origin_(origin), id_(id) {}
  ObserverHandle(ObserverHandle&& o) noexcept = default;
  ObserverHandle& operator=(ObserverHandle&& o) noexcept;
  ~ObserverHandle() { release(); }
  void release();
  std::uint64_t id() const noexcept { return id_; }

 private:
  std::weak_ptr<Inner> inner_;
  std::uint64_t origin_ = 0;
  std::uint64_t id_ = 0;
};

// What the node's failure detector says of a peer, as the runtime passes it on.
struct PeerChange {
  enum class Kind : std::uint8_t { Failed, Recovered };
  Kind kind = Kind::Failed;
  std::uint64_t node = 0;
};

// Releasing the handle stops the calls (nothing once the runtime is gone); a call already
// queued may still run.
class PeerWatchHandle {
 public:
  PeerWatchHandle() = default;
  PeerWatchHandle(std::weak_ptr<Inner> inner, std::uint64_t id) : inner_(std::move(inner)), id_(id) {}
  PeerWatchHandle(PeerWatchHandle&& o) noexcept = default;
  PeerWatchHandle& operator=(PeerWatchHandle&& o) noexcept;
  ~PeerWatchHandle() { release(); }
  void release();

 private:
  std::weak_ptr<Inner> inner_;
  std::uint64_t id_ = 0;
};

struct DaemonHandle {
  std::shared_ptr<Inner> inner;
  std::uint64_t origin_hash = 0;
  mesh::identity::EntityId entity_id;
};

// Follows one migration started on this node (its orchestrator). It holds no state of its own:
// every query goes to the orchestrator's record and to the failure reasons peers reported.
class MigrationHandle {
 public:
  MigrationHandle(MigrationOpts opts, std::shared_ptr<Inner> inner, std::uint64_t origin, std::uint64_t source,
                  std::uint64_t target)
      : opts_(opts), inner_(std::move(inner)), origin_(origin), source_(source), target_(target) {}

  std::uint64_t origin_hash() const noexcept { return origin_; }
  std::uint64_t source_node() const noexcept { return source_; }
  std::uint64_t target_node() const noexcept { return target_; }
  // Nothing once the record is gone, whether the migration succeeded or failed.
  std::optional<MigrationPhase> phase() const;
  // The phase once it differs from `last`, or nothing once the record is gone; wakes on the
  // orchestrator's record changes.
  rt::awaitable<std::optional<MigrationPhase>> next_phase(MigrationPhase last) const;

  // Success when the migration completed. Wakes on every change of the orchestrator's records
  // (no polling); re-starts the migration with growing pauses while the target answers
  // NotReady, and ends it at the deadline with one live copy
  // (migration::MigrationSubprotocolHandler::end_migration): in Cutover with a remote source the
  // record stays until the source's answer has the target drop its copy or be activated.
  rt::awaitable<std::expected<void, RuntimeError>> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);
  rt::awaitable<std::expected<void, RuntimeError>> wait() { return wait_until(std::nullopt); }
  rt::awaitable<std::expected<void, RuntimeError>> wait_with_timeout(std::chrono::milliseconds timeout);
  // Ends the migration as a deadline does, with "cancel requested" as its failure for any wait on
  // it; after the source gave the daemon up it lets the migration complete.
  rt::awaitable<std::expected<void, RuntimeError>> cancel();

 private:
  rt::awaitable<std::expected<std::optional<migration::MigrationFailureReason>, RuntimeError>> attempt(
      std::optional<std::chrono::steady_clock::time_point> deadline);

  MigrationOpts opts_;
  std::shared_ptr<Inner> inner_;
  std::uint64_t origin_;
  std::uint64_t source_;
  std::uint64_t target_;
};

class DaemonRuntime {
 public:
  // Tasks the runtime starts (channel re-binding after a migration) run on `runtime`, the
  // runtime the node runs on.
  DaemonRuntime(rt::Handle runtime, std::shared_ptr<mesh::node::MeshNode> node);

  // ShuttingDown also once the node shut down after start().
  RuntimeState state() const;
  bool is_ready() const { return state() == RuntimeState::Ready; }
  std::size_t daemon_count() const;

  std::expected<void, RuntimeError> start();
  // Refuses everything from now on, waits for the deliveries in progress, unregisters every
  // daemon, takes the node's migration handler back and stops the runtime's tasks (waiting a
  // bounded while for them). Callable again: a later call ends what an earlier one left.
  void shutdown();
  // shutdown() unless a delivery on another thread holds a daemon now: then false, with the
  // runtime refusing everything from now on and the daemons no delivery held unregistered; the
  // busy ones, the migration handler and the tasks stay for shutdown_on_pool or shutdown.
  bool try_shutdown();
  // shutdown() run on the runtime's blocking pool, for a caller whose wait may be cancelled:
  // it then goes on there, and ends the shutdown once the deliveries it waits for end. It does
  // not wait for the runtime's tasks (it is one of them): a shutdown() afterwards does. False
  // when the runtime's tasks were stopped already (an earlier shutdown ended).
  rt::awaitable<bool> shutdown_on_pool();
  // Which other nodes may order a migration of a daemon hosted here (this node always may):
  // none unless set. Read by start(), so it is set before it.
  void set_orchestrator_authorization(migration::OrchestratorAuthorization authorization);

  std::expected<void, RuntimeError> register_factory(std::string kind, DaemonConstructor constructor);
  std::expected<std::shared_ptr<const DaemonConstructor>, RuntimeError> factory_for_kind(const std::string& kind) const;

  std::expected<DaemonHandle, RuntimeError> spawn_with_daemon(DaemonConstructor constructor,
                                                              const mesh::identity::EntityKeypair& identity,
                                                              std::unique_ptr<daemon::MeshDaemon> daemon,
                                                              DaemonHostConfig config = {});
  std::expected<DaemonHandle, RuntimeError> spawn_from_snapshot_with_daemon(DaemonConstructor constructor,
                                                                            const mesh::identity::EntityKeypair& identity,
                                                                            std::unique_ptr<daemon::MeshDaemon> daemon,
                                                                            const StateSnapshot& snapshot,
                                                                            DaemonHostConfig config = {});
  std::expected<void, RuntimeError> stop(std::uint64_t origin);
  std::expected<std::vector<CausalEvent>, RuntimeError> deliver(std::uint64_t origin, const CausalEvent& event);
  // Runs `op` on the runtime's blocking pool as a member of the runtime's tasks and waits for
  // it, for a caller whose wait may be cancelled: `op` then goes on there, and ends by itself.
  // False (and `op` never runs) once the runtime is shut down. A delivery or a snapshot waits
  // so for a daemon that another call holds.
  rt::awaitable<bool> run_on_pool(std::function<void()> op);
  // deliver without waiting for the daemon: nothing (and nothing done) while another call
  // holds it.
  std::expected<std::optional<std::vector<CausalEvent>>, RuntimeError> try_deliver(std::uint64_t origin,
                                                                                  const CausalEvent& event);
  std::expected<std::optional<StateSnapshot>, RuntimeError> snapshot(std::uint64_t origin);
  // snapshot without waiting for the daemon: nothing (and nothing done) while another call
  // holds it, else what snapshot returns.
  std::optional<std::expected<std::optional<StateSnapshot>, RuntimeError>> try_snapshot(std::uint64_t origin);
  ObserverHandle register_deliver_observer(std::uint64_t origin, std::function<void(const CausalEvent&)> observer);
  // Calls `watcher` for every peer the node's failure detector declares failed or hears from
  // again, while the runtime is started. The calls run on the runtime's blocking pool, never on
  // the node's receive or liveness path, one at a time and in the order the detector gave the
  // changes (a slow call holds back only this watcher's later ones).
  PeerWatchHandle watch_peers(std::function<void(const PeerChange&)> watcher);

  // The daemon of `origin` will arrive by migration, its identity in the snapshot's envelope.
  // With `expected_source`, only that node's snapshot is taken.
  std::expected<void, RuntimeError> expect_migration(const std::string& kind, std::uint64_t origin,
                                                     DaemonHostConfig config = {},
                                                     std::optional<std::uint64_t> expected_source = std::nullopt);
  // The same for a migration without envelope: the identity is provisioned here. Without
  // `expected_source` any node that knows the origin may push state under this identity.
  std::expected<void, RuntimeError> register_migration_target_identity(
      const std::string& kind, const mesh::identity::EntityKeypair& identity, DaemonHostConfig config = {},
      std::optional<std::uint64_t> expected_source = std::nullopt);

  std::optional<MigrationPhase> migration_phase(std::uint64_t origin) const;
  // Migrations received here whose orchestrator failed before cutover, waiting for the host.
  std::vector<migration::OrphanedMigration> orphaned_migrations() const;
  // Activate keeps the daemon (the migration is completed here); Discard unregisters it.
  std::expected<void, RuntimeError> resolve_orphaned(std::uint64_t origin, OrphanResolution how);

  rt::awaitable<std::expected<MigrationHandle, RuntimeError>> start_migration(std::uint64_t origin,
                                                                               std::uint64_t source_node,
                                                                               std::uint64_t target_node);
  rt::awaitable<std::expected<MigrationHandle, RuntimeError>> start_migration_with(std::uint64_t origin,
                                                                                    std::uint64_t source_node,
                                                                                    std::uint64_t target_node,
                                                                                    MigrationOpts opts);
  rt::awaitable<std::expected<void, RuntimeError>> send_migration_message(std::uint64_t dest,
                                                                          migration::MigrationMessage message);

  const std::shared_ptr<daemon::DaemonRegistry>& registry() const;
  const std::shared_ptr<daemon::DaemonFactoryRegistry>& factories() const;
  // What daemon groups place their members with.
  const std::shared_ptr<const group_blocks::Scheduler>& scheduler() const;
  const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace vyx::compute::runtime
