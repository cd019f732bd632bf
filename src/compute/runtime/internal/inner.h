// The shared state behind DaemonRuntime, its handles and the hooks it gives the migration
// handler. Each map has its own mutex, held only for the map operation; no two are held at
// once, except that cancel holds failure_mutex across the abort of a record, so that a wait
// never finds the record gone before its reason is stored.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "compute/group_blocks/group.h"
#include "compute/runtime/runtime.h"
#include "core/rt/task_group.h"
#include "compute/migration/wire.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/migration_hook.h"

namespace vyx::compute::runtime {

struct Inner {
  Inner(rt::Handle runtime, std::shared_ptr<mesh::node::MeshNode> node);

  // The state byte; a value above 2 is a broken invariant and stops the process.
  RuntimeState load_state() const;
  // RuntimeNotReady, RuntimeShutDown, or MeshShutDown for a ready runtime whose node shut down.
  std::optional<RuntimeError> refuse_unless_ready() const;
  // The node has shut down (or begun to): one atomic load, read on every delivery.
  bool mesh_shut_down() const { return mesh_stop.stop_requested(); }

  rt::Handle runtime;
  std::shared_ptr<mesh::node::MeshNode> node;
  std::uint64_t local_node = 0;
  std::shared_ptr<daemon::DaemonRegistry> registry = std::make_shared<daemon::DaemonRegistry>();
  std::shared_ptr<daemon::DaemonFactoryRegistry> factories = std::make_shared<daemon::DaemonFactoryRegistry>();
  std::shared_ptr<migration::MigrationSourceHandler> source;
  std::shared_ptr<migration::MigrationOrchestrator> orchestrator;
  std::shared_ptr<migration::MigrationTargetHandler> target;
  // Where the group code places members: the node's capability index, an empty local set and
  // the local node id.
  std::shared_ptr<const group_blocks::Scheduler> scheduler;

  mutable std::shared_mutex kinds_mutex;
  std::unordered_map<std::string, std::shared_ptr<const DaemonConstructor>> kind_factories;  // kinds_mutex

  std::mutex failure_mutex;
  std::unordered_map<std::uint64_t, migration::MigrationFailureReason> failure_reasons;  // failure_mutex

  std::mutex observers_mutex;
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::shared_ptr<const std::function<void(const CausalEvent&)>>>>>
      deliver_observers;  // observers_mutex
  std::atomic<std::uint64_t> next_observer_id{1};
  // Observers registered and not released: deliveries skip the map while there are none.
  std::atomic<std::size_t> observer_count{0};
  // Shows `event`, just delivered to `origin`, to that origin's observers (no lock held then).
  void tell_deliver_observers(std::uint64_t origin, const CausalEvent& event);

  // One watch_peers registration: the changes not yet handed to it, in the order the failure
  // detector gave them, and whether a job on the blocking pool is handing them over.
  struct PeerWatcher {
    explicit PeerWatcher(std::function<void(const PeerChange&)> f) : fn(std::move(f)) {}
    const std::function<void(const PeerChange&)> fn;
    std::mutex mutex;
    std::deque<PeerChange> queue;  // mutex
    bool draining = false;         // mutex
  };
  std::mutex peer_watchers_mutex;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<PeerWatcher>>> peer_watchers;  // peer_watchers_mutex
  // Hands `change` to every peer watcher on the blocking pool. Each watcher gets the changes
  // one call at a time, in order: a node's recovery is never handled before (or while) the
  // failure before it is, nor its next failure before that recovery.
  void tell_peer_watchers(PeerChange change);

  std::mutex authorization_mutex;
  migration::OrchestratorAuthorization authorization;  // authorization_mutex
  // The handler start put on the node; shutdown takes it off only while it is still there, so
  // a runtime started later on the same node keeps its migrations.
  std::shared_ptr<mesh::node::hooks::MigrationSubprotocolHandler> installed_handler;  // authorization_mutex
  std::shared_ptr<migration::MigrationSubprotocolHandler> migration_handler;  // authorization_mutex: the one it wraps
  void remove_own_handler();

  // The resend loop of each migration this node orchestrates (one per start; a re-start after
  // NotReady replaces it) and what it has sent in the record's current phase, for the reason a
  // time-out gives.
  struct Drive {
    std::uint64_t generation = 0;
  };
  std::mutex drives_mutex;
  std::unordered_map<std::uint64_t, Drive> drives;  // drives_mutex
  std::uint64_t next_drive = 1;                     // drives_mutex

  // The rounds of a snapshot's chunks this node sent as a source answering its orchestrator's
  // asks, per (destination, daemon origin): an ask's answer is the next round of the snapshot,
  // unless a round of the same snapshot is still being sent (the ask is a repeat that crossed
  // it); the chunks of another snapshot end that round and start again from the first.
  // With the chunks going to the target itself, the target is then asked which it lacks and
  // sent those alone; once it has answered (`heard`), an ask is answered with the question in
  // place of a round, and a target that never answered is not asked again (`asks` false).
  struct ChunkRounds {
    std::uint32_t sent = 0;
    bool heard = false;
    bool asks = true;
    std::uint64_t generation = 0;
    bool sending = false;
    std::uint64_t seq_through = 0;
    std::uint32_t total = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::mutex chunk_rounds_mutex;
  std::map<std::pair<std::uint64_t, std::uint64_t>, ChunkRounds> chunk_rounds;  // chunk_rounds_mutex

  // The target's work on the migrations this node receives (a snapshot's chunks and its
  // restore, the replay of handed-over events, the activation), taken off the node's receive
  // path: per origin, the messages in the order they came, handled on the blocking pool by one
  // drain at a time. An origin with an entry has its drain running, and every message for it
  // queues behind the others, up to kInboxBytes (past that they are dropped, as a full socket
  // would drop them: the orchestrator sends what it waits on again).
  struct Inbound {
    Bytes payload;
    std::uint64_t from = 0;
  };
  struct Inbox {
    std::deque<Inbound> queue;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kInboxBytes = migration::kMaxReassemblyBytes + (1u << 20);
  std::mutex inbox_mutex;
  std::unordered_map<std::uint64_t, Inbox> target_inbox;  // inbox_mutex

  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(RuntimeState::Registering)};
  rt::StopSignal mesh_stop;  // the node's
  // The channel re-binding tasks of the hooks.
  rt::TaskGroup tasks;
};

// Rethrows what a member of `tasks` threw; one that the group, stopped by the shutdown, refused
// or cancelled throws nothing.
inline void rethrow_failure(const rt::JoinError& e) {
  if (e.exception && !rt::is_cancellation(e.exception)) std::rethrow_exception(e.exception);
}

// What a member of `tasks` returned (`T` an expected of RuntimeError), its exception rethrown;
// RuntimeShutDown when the stopped group refused or cancelled it.
template <class T>
T member_outcome(std::expected<T, rt::JoinError> r) {
  if (r) return std::move(*r);
  rethrow_failure(r.error());
  return std::unexpected(RuntimeError::of(RuntimeError::Kind::RuntimeShutDown));
}

// Has the copy of `origin` just restored here ask its orchestrator for the migration's outcome
// until it is known (a task of the runtime's group).
void ask_for_outcome_until_known(const std::shared_ptr<Inner>& inner, std::uint64_t origin);

// Sends what the migration handler returned outside a message's handling (those for this node
// through it), as a task of the runtime's group.
void send_soon(const std::shared_ptr<Inner>& inner, migration::Outbound out);

// Sends what the migration handler answered, those for this node through it, in order.
rt::awaitable<void> send_answers(std::shared_ptr<Inner> inner, migration::Outbound out);

// Sends a source's answer to an ask for the chunks of `origin`'s snapshot, as the next round of
// that snapshot to `dest`, from a task of the runtime's group.
void send_source_chunks(const std::shared_ptr<Inner>& inner, std::uint64_t dest, std::uint64_t origin,
                        std::vector<Bytes> payloads);

// The SnapshotReady chunks of one snapshot, to be sent by `node` to `dest`, cut again to fit one
// packet toward it: on a path narrower than the transport's packets a 7,000-byte chunk travels
// in pieces, and the loss of any of them loses the chunk until a whole round of the snapshot is
// sent again (while the pieces of chunks that did not complete fill the receiver's budget for
// them, so that later rounds lose more). Any node takes chunks of any size up to 7,000 bytes.
std::vector<migration::MigrationMessage> fit_snapshot_chunks(const mesh::node::MeshNode& node,
                                                             std::vector<migration::MigrationMessage> chunks,
                                                             std::uint64_t dest);
// The same for the encoded messages a handler answered with: the chunks to each destination.
std::vector<mesh::node::hooks::OutboundMigrationMessage> fit_outbound_chunks(
    const mesh::node::MeshNode& node, std::vector<mesh::node::hooks::OutboundMigrationMessage> out);

}  // namespace vyx::compute::runtime
