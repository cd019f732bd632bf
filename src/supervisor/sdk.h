// The daemon-author SDK: starting a node's supervisor runtime (the loop and the executor as
// two tasks, with everything they share), registering daemons with their control queues and
// log lines, and shutting the runtime down with a summary of the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "compute/daemon/registry.h"
#include "core/rt/channel.h"
#include "core/rt/join_handle.h"
#include "core/rt/notify.h"
#include "core/rt/runtime.h"
#include "core/rt/watch.h"
#include "mesh/identity/entity_keypair.h"
#include "supervisor/config.h"
#include "supervisor/dispatch.h"
#include "supervisor/executor.h"
#include "supervisor/log_batch.h"
#include "supervisor/snapshot.h"
#include "supervisor/supervisor.h"

namespace vyx::supervisor {

// The sending side of a loop's inbox. Copies reach the same loop.
class ZiveVoHandle {
 public:
  struct LoopClosed {};
  explicit ZiveVoHandle(rt::Sender<ZiveVoEvent> tx, std::size_t capacity = 1024)
      : tx_(std::move(tx)), wake_at_(std::max<std::size_t>(1, capacity / 2)), logs_(std::make_shared<LogLane>()) {}
  // Waits for room; LoopClosed (the event dropped) once the loop has stopped.
  rt::awaitable<std::expected<void, LoopClosed>> publish(ZiveVoEvent e) const;
  // Never waits: Full or Closed, the event dropped.
  std::expected<void, rt::Error> try_publish(ZiveVoEvent e) const;
  // The same, waking the loop only once the inbox is half full: until then the event is
  // applied with the loop's next event or right after its next tick.
  std::expected<void, rt::Error> try_publish_quiet(ZiveVoEvent e) const;
  // A DaemonLog line as try_publish_quiet sends it, kept in the inbox's log lane (it counts
  // against the inbox's capacity and wakes the loop at the same fill): the loop that runs with
  // log_lane() applies it as that event. Copies of a handle share its lane; a handle built
  // anew over the same sender has a lane of its own, which no loop reads.
  std::expected<void, rt::Error> try_publish_log(std::optional<std::uint64_t> daemon_id, LogLevel level,
                                                 std::string_view message) const {
    LogLane& lane = *logs_;
    // Full too once the waiting lines hold kLogLaneBytes of text (a line alone always goes in):
    // long lines would otherwise hold as much as the inbox's count of them.
    const std::size_t waiting = lane.pending_bytes.load(std::memory_order_relaxed);
    if (waiting != 0 && message.size() > kLogLaneBytes - std::min(waiting, kLogLaneBytes)) {
      return std::unexpected(rt::Error::Full);
    }
    if (auto refused = tx_.try_send_side(wake_at_, [&] {
          lane.pending.append(daemon_id, level, message);
          lane.pending_bytes.store(lane.pending.text_bytes(), std::memory_order_relaxed);
        })) {
      return std::unexpected(*refused);
    }
    return {};
  }
  const rt::Sender<ZiveVoEvent>& sender() const { return tx_; }
  const std::shared_ptr<LogLane>& log_lane() const { return logs_; }

 private:
  rt::Sender<ZiveVoEvent> tx_;
  std::size_t wake_at_;
  std::shared_ptr<LogLane> logs_;
};

// The published snapshot and its change counter, which moves only when the snapshot's data
// change.
class ZiveVoSnapshotSource {
 public:
  ZiveVoSnapshotSource(std::shared_ptr<const SnapshotSlot> slot, rt::WatchReceiver<std::uint64_t> changes)
      : reader_(slot), slot_(std::move(slot)), changes_(std::move(changes)) {}
  ZiveVoSnapshot read() const { return reader_.read(); }
  const ZiveVoSnapshotReader& reader() const { return reader_; }
  const std::shared_ptr<const SnapshotSlot>& slot() const { return slot_; }
  // A receiver of the change counter of its own (copies keep their own seen version).
  rt::WatchReceiver<std::uint64_t> subscribe() const { return changes_; }

 private:
  ZiveVoSnapshotReader reader_;
  std::shared_ptr<const SnapshotSlot> slot_;
  rt::WatchReceiver<std::uint64_t> changes_;
};

struct DaemonSdkError {
  std::string kind;  // "register_failed", "queue_full", "loop_closed"
  std::string message;
  friend bool operator==(const DaemonSdkError&, const DaemonSdkError&) = default;
};

// Turns registry notifications into inbox events without waiting; a full or closed inbox
// drops the event and counts it. It also wakes the graceful shutdown of a daemon that leaves
// the registry.
class ZiveVoDaemonLifecycleSink final : public compute::daemon::DaemonLifecycleObserver {
 public:
  explicit ZiveVoDaemonLifecycleSink(rt::Sender<ZiveVoEvent> inbox) : inbox_(std::move(inbox)) {}
  void observe(const compute::daemon::DaemonLifecycleEvent& e) override;
  // The same, saying whether the event reaches the inbox: taken at once, or held to be sent
  // once there is room.
  bool tell(const compute::daemon::DaemonLifecycleEvent& e);
  // Sends what is held, in order, as far as the inbox takes it (the loop's tick calls it).
  void flush();
  // Events lost: found the inbox closed, or a full one when they could not be held.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Signalled when `origin` leaves the registry, and when the supervisor stops.
  std::shared_ptr<rt::Notify> departure(std::uint64_t origin);
  void forget(std::uint64_t origin);
  // The supervisor has stopped: graceful shutdowns in wait end now.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  bool flush_locked();

  rt::Sender<ZiveVoEvent> inbox_;
  std::atomic<std::uint64_t> dropped_{0};
  // A start, stop or crash that found the inbox full waits here rather than being lost (the
  // supervisor would show a daemon gone as running for ever), and while anything waits every
  // later event queues behind it, so that the loop takes them in the order they happened.
  std::mutex held_mutex_;
  std::deque<ZiveVoEvent> held_;  // guarded by held_mutex_
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<rt::Notify>> departures_;  // guarded by mutex_
};

// The daemons that crashed on a delivery through the SDK and wait for the supervisor's restart
// back-off (or crash-loop hold) to end, and when each daemon last started as far as the SDK
// knows (registered or taken back): a snapshot that shows a daemon stopped before that shows
// an earlier crash, not the one waited on.
struct CrashWatch {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::string> down;  // guarded by mutex: origin to name
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> started;  // guarded by mutex

  bool is_down(std::uint64_t origin) {
    std::lock_guard lock(mutex);
    return down.contains(origin);
  }
  void take_back(std::uint64_t origin) {
    std::lock_guard lock(mutex);
    down.erase(origin);
  }
  void starting(std::uint64_t origin, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mutex);
    down.erase(origin);
    started.insert_or_assign(origin, at);
  }
};

struct MetadataView {
  std::uint64_t node_id = 0;
  std::uint64_t daemon_id = 0;
  std::string daemon_name;
  LocalMaintenanceSnapshot maintenance_state;
  std::map<std::uint64_t, PeerSnapshot> peers;
};

// One registered daemon's side: its control queue, its log lines, the node's metadata and the
// end of its registration. Releasing it unregisters the daemon (without a Shutdown control).
class ZiveVoDaemonHandle {
 public:
  ZiveVoDaemonHandle(ZiveVoDaemonHandle&&) noexcept = default;
  ZiveVoDaemonHandle& operator=(ZiveVoDaemonHandle&& o) noexcept;
  ~ZiveVoDaemonHandle();

  const std::string& name() const { return s_->name; }
  std::uint64_t origin() const { return s_->origin; }
  std::uint64_t this_node() const { return s_->this_node; }

  // Never waits: "queue_full" or "loop_closed", the line dropped. A line wakes the loop only
  // when it fills the inbox to half (daemons log from their hot paths, and the log ring is
  // read through the snapshot, published on ticks): it reaches the ring with the loop's next
  // event or right after the next tick.
  std::expected<void, DaemonSdkError> publish_log(LogLevel level, std::string_view message) const {
    if (auto r = s_->handle.try_publish_log(s_->origin, level, message); !r) return std::unexpected(log_refused(r.error()));
    return {};
  }
  // The next control; nothing once the queue is closed and drained. Each control taken is also
  // handed to the daemon's own on_control (skipped while the daemon is busy).
  rt::awaitable<std::optional<DaemonControl>> next_control();
  // The same, ending with nothing at `deadline`; a queued control is returned even when the
  // deadline has passed.
  rt::awaitable<std::optional<DaemonControl>> next_control_until(std::chrono::steady_clock::time_point deadline);
  std::optional<DaemonControl> try_next_control();
  // Queues Shutdown with the grace period for the daemon, waits until the daemon leaves the
  // registry, the grace period ends or the supervisor stops, then unregisters it.
  static rt::awaitable<void> graceful_shutdown(ZiveVoDaemonHandle h, Duration grace);

  const MetadataView& metadata() const { return s_->metadata; }
  void refresh_metadata();

 private:
  friend class ZiveVoDaemonSdk;
  struct State {
    std::string name;
    std::unique_ptr<rt::Receiver<DaemonControl>> controls;
    std::shared_ptr<compute::daemon::DaemonRegistry> registry;
    DaemonControlRouter router;
    MetadataView metadata;
    ZiveVoSnapshotReader snapshot;
    ZiveVoHandle handle;
    std::uint64_t origin = 0;
    std::uint64_t this_node = 0;
    std::shared_ptr<ZiveVoDaemonLifecycleSink> sink;
    std::shared_ptr<rt::Notify> departed;
    bool unregistered = false;
  };
  explicit ZiveVoDaemonHandle(std::unique_ptr<State> s) : s_(std::move(s)) {}
  static DaemonSdkError log_refused(rt::Error e);
  void unregister_inner();
  void hand_to_daemon(const DaemonControl& c) const;
  std::unique_ptr<State> s_;
};

struct RuntimeShutdownError {
  enum class Kind : std::uint8_t { LoopTimeout = 0, LoopJoinError = 1, ExecutorTimeout = 2, ExecutorJoinError = 3 };
  Kind kind = Kind::LoopTimeout;
  std::string join_failure;  // the join variants: how the task ended
  // "LoopTimeout", "LoopJoinError(task was cancelled)", ...
  std::string text() const;
};

struct ShutdownSummary {
  ExecutorCounts executor;
  std::uint64_t reconcile_passes = 0;
  std::uint64_t dropped_actions = 0;
};

// The owner of the two tasks and of what they share with the rest of the node. Released with
// a task still held, it cancels that task.
class ZiveVoRuntime {
 public:
  ZiveVoRuntime(ZiveVoHandle handle, ZiveVoSnapshotSource snapshot) : handle(std::move(handle)), snapshot(std::move(snapshot)) {}
  ZiveVoRuntime(const ZiveVoRuntime&) = delete;
  ZiveVoRuntime& operator=(const ZiveVoRuntime&) = delete;
  ~ZiveVoRuntime();

  // Sends Shutdown (waiting for room), then joins the loop and the executor, each within
  // `timeout` of its own.
  static rt::awaitable<std::expected<ShutdownSummary, RuntimeShutdownError>> shutdown_with_timeout(
      std::unique_ptr<ZiveVoRuntime> rt, Duration timeout);

  ZiveVoHandle handle;
  ZiveVoSnapshotSource snapshot;
  std::optional<rt::JoinHandle<std::uint64_t>> loop_task;
  std::optional<rt::JoinHandle<std::shared_ptr<ExecutorStats>>> exec_task;
  std::optional<rt::JoinHandle<void>> chunk_task;  // make_log_chunks for the inbox's log lane
  std::shared_ptr<ExecutorStats> executor_stats;
  std::shared_ptr<ProbeLists> probes;
  std::shared_ptr<ScorerSlot> placement_scorer;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_actions;
  std::shared_ptr<compute::daemon::DaemonRegistry> registry;
  std::shared_ptr<ByteSources> byte_sources;
  std::shared_ptr<FailureRing> failures;
  std::uint64_t this_node = 0;
  std::shared_ptr<CrashWatch> crashes;
};

inline constexpr Duration kShutdownTimeout = Duration::from_secs(2);
inline constexpr std::size_t kDefaultControlCapacity = 8;

// Shut down or released, the SDK closes its daemons' control queues: their handles' waits end
// with nothing, as no control can come any more.
class ZiveVoDaemonSdk {
 public:
  ZiveVoDaemonSdk(ZiveVoDaemonSdk&&) noexcept = default;
  ZiveVoDaemonSdk& operator=(ZiveVoDaemonSdk&& o) noexcept;
  ~ZiveVoDaemonSdk();

  // Builds and connects every part and spawns the loop and the executor on `runtime`. A
  // configuration that cannot run is refused before anything is built.
  static std::expected<ZiveVoDaemonSdk, ConfigError> start(ZiveVoConfig config, std::shared_ptr<ActionDispatcher> dispatcher,
                                                           const rt::Handle& runtime);
  // The same on the runtime whose context the calling thread is in (fatal outside one).
  static std::expected<ZiveVoDaemonSdk, ConfigError> start(ZiveVoConfig config, std::shared_ptr<ActionDispatcher> dispatcher);

  // Hosts the daemon under the key pair's origin hash and gives it a control queue of
  // `control_capacity`. "register_failed" with the registry's text when the origin is taken.
  std::expected<ZiveVoDaemonHandle, DaemonSdkError> register_daemon(std::unique_ptr<compute::daemon::MeshDaemon> d,
                                                                    mesh::identity::EntityKeypair identity);
  // Hands one event to a registered daemon and returns what it emitted; blocks while the
  // daemon works. A daemon whose `process` fails (returns an error or throws) has crashed: the
  // supervisor is told, which starts the daemon's restart back-off (0.5 s, 1 s, 2 s, 4 s; the
  // fifth crash within 60 s holds it down for 300 s), and the call fails with "crashed" and the
  // daemon's error. Until that back-off ends, deliveries to it fail with "daemon_down"; then the
  // same daemon object is taken back and the supervisor told it started. "not_found" when no
  // daemon is registered under `origin`.
  std::expected<std::vector<compute::daemon::CausalEvent>, DaemonSdkError> deliver(std::uint64_t origin,
                                                                                 const compute::daemon::CausalEvent& event);
  // Controls dropped for the daemons registered now.
  std::uint64_t dropped_control_events() const { return router_.dropped_total(); }
  void set_control_capacity(std::size_t c) { control_capacity_ = c; }
  std::size_t control_capacity() const { return control_capacity_; }

  static rt::awaitable<std::expected<ShutdownSummary, RuntimeShutdownError>> shutdown(ZiveVoDaemonSdk sdk,
                                                                                      Duration timeout = kShutdownTimeout);

  ZiveVoRuntime& runtime() { return *runtime_; }
  const ZiveVoRuntime& runtime() const { return *runtime_; }
  const DaemonControlRouter& router() const { return router_; }
  const ZiveVoDaemonLifecycleSink& lifecycle_sink() const { return *sink_; }

 private:
  ZiveVoDaemonSdk(std::unique_ptr<ZiveVoRuntime> rt, DaemonControlRouter router, std::shared_ptr<ZiveVoDaemonLifecycleSink> sink,
                  std::shared_ptr<CrashWatch> crashes)
      : runtime_(std::move(rt)), router_(std::move(router)), sink_(std::move(sink)), crashes_(std::move(crashes)) {}
  // The runtime is gone: the daemons' control queues close, and their graceful shutdowns stop waiting.
  void close_daemons();
  std::unique_ptr<ZiveVoRuntime> runtime_;
  DaemonControlRouter router_;
  std::shared_ptr<ZiveVoDaemonLifecycleSink> sink_;
  std::shared_ptr<CrashWatch> crashes_;
  std::size_t control_capacity_ = kDefaultControlCapacity;
};

// A runtime epoch id: 8 random bytes, or clock, process id and a process-wide counter when the
// random source fails.
std::uint64_t draw_runtime_epoch_id();

}  // namespace vyx::supervisor
