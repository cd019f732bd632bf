// The supervisor's read model: an immutable picture built from the loop's state on every tick
// and published into a slot that readers copy without locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compute/migration/error.h"
#include "supervisor/action.h"
#include "supervisor/event.h"

namespace vyx::supervisor {

using compute::migration::MigrationPhase;

// Whole milliseconds between two instants, never negative.
constexpr std::uint64_t elapsed_ms(Instant since, Instant now) { return since <= now ? (now - since) / 1'000'000 : 0; }
// Rounds down, so 2,500,000 ns left reads as 2. Zero means the instant has passed or is less than
// a millisecond away.
constexpr std::uint64_t remaining_ms(Instant until, Instant now) { return until >= now ? (until - now) / 1'000'000 : 0; }

struct RestartStateSnapshot {
  BackoffTracker::State state = BackoffTracker::State::Idle;
  // Time left when the snapshot was built, not an instant. It can read 0 while the state is still
  // BackingOff, until a tick returns the tracker to Idle.
  std::uint64_t until_ms = 0;  // BackingOff and CrashLooping
  friend bool operator==(const RestartStateSnapshot&, const RestartStateSnapshot&) = default;
};

struct DaemonSnapshot {
  std::string name;
  Lifecycle lifecycle = Lifecycle::Stopped;
  std::optional<DaemonHealth> health;
  float saturation = 0.0f;
  RestartStateSnapshot restart_state;
  std::uint64_t placement = 0;
  // Counted from the start while running, from the latest stop or crash while stopped.
  std::uint64_t age_ms = 0;
  friend bool operator==(const DaemonSnapshot&, const DaemonSnapshot&) = default;
};

struct ReplicaSnapshot {
  std::vector<std::uint64_t> holders;
  // Unset when no count was asked for, which is not the same as a wanted count of 0.
  std::optional<std::uint32_t> desired_count;
  std::optional<std::uint64_t> leader;
  friend bool operator==(const ReplicaSnapshot&, const ReplicaSnapshot&) = default;
};

// One row merged from round-trip, health, maintenance and inventory tables that fill
// independently. An unset field means that its source has given no value, so it must not be read
// as zero.
struct PeerSnapshot {
  std::optional<std::uint64_t> rtt_ms;
  std::optional<NodeHealth> health;
  std::optional<MaintenanceMirror> maintenance;
  std::optional<double> cpu_load_1m;
  std::optional<std::uint64_t> mem_used_bytes, mem_total_bytes, disk_used_bytes, disk_total_bytes;
  std::optional<float> saturation_trend;
  // Has no unset state: it is empty both for a peer without inventory and for one that reports no
  // capabilities.
  std::set<std::string> capability_set;
  std::optional<std::string> software_version;
  std::optional<std::uint64_t> forked_from;
  friend bool operator==(const PeerSnapshot&, const PeerSnapshot&) = default;
};

struct AvoidEntrySnapshot {
  std::string reason;
  // What remained when the snapshot was built, not the full term the entry was given.
  std::uint64_t ttl_ms = 0;
  friend bool operator==(const AvoidEntrySnapshot&, const AvoidEntrySnapshot&) = default;
};

struct LocalMaintenanceSnapshot {
  MaintenanceMirror phase = MaintenanceMirror::Active;
  std::uint64_t since_ms = 0;                          // all but Active
  std::optional<std::uint64_t> deadline_remaining_ms;  // EnteringMaintenance
  std::string reason;                                  // DrainFailed
  friend bool operator==(const LocalMaintenanceSnapshot&, const LocalMaintenanceSnapshot&) = default;
};

struct PendingActionSnapshot {
  std::uint64_t id = 0;
  std::string kind;
  std::uint64_t age_ms = 0;
  friend bool operator==(const PendingActionSnapshot&, const PendingActionSnapshot&) = default;
};

// Copied into the snapshot as it stands. Its time is not made relative to `now`, so an old record
// does not make two snapshots differ.
struct FailureRecord {
  std::uint64_t seq = 0;
  std::string source;
  std::string reason;
  std::uint64_t recorded_at_ms = 0;
  friend bool operator==(const FailureRecord&, const FailureRecord&) = default;
};

struct LogRecord {
  std::uint64_t seq = 0;
  std::uint64_t ts_ms = 0;
  LogLevel level = LogLevel::Info;
  std::optional<std::uint64_t> daemon_id;
  std::optional<std::uint64_t> node_id;
  std::string message;
  bool chain_pending = false;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// from_state_at passes these through with the durations the caller supplied. Unlike daemon ages
// they are not recomputed for the snapshot's instant, so a moved elapsed_ms makes two snapshots
// unequal even when both are built for the same `now`.
struct MigrationSnapshot {
  std::uint64_t daemon_origin = 0;
  MigrationPhase phase = MigrationPhase::Snapshot;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t source_node = 0;
  std::uint64_t target_node = 0;
  std::uint64_t age_in_phase_ms = 0;
  std::optional<std::uint64_t> snapshot_bytes;
  std::uint32_t retries = 0;
  std::optional<std::uint8_t> progress_pct;
  std::uint32_t buffered_events = 0;
  friend bool operator==(const MigrationSnapshot&, const MigrationSnapshot&) = default;
};

struct VerificationOutcome {
  // The default is Unverified although Accepted has the value 0, so an outcome nobody filled in
  // cannot read as accepted.
  enum class Kind : std::uint8_t { Accepted = 0, Rejected = 1, Unverified = 2 } kind = Kind::Unverified;
  std::string reject_kind;  // Rejected
  std::string message;      // Rejected
  friend bool operator==(const VerificationOutcome&, const VerificationOutcome&) = default;
};

struct AdminAuditRecord {
  std::uint64_t seq = 0;
  std::uint64_t committed_at_ms = 0;
  AdminEvent event;
  std::vector<std::uint64_t> operator_ids;
  VerificationOutcome outcome;
  bool chain_pending = false;
  friend bool operator==(const AdminAuditRecord&, const AdminAuditRecord&) = default;
};

// An immutable array shared by reference count; equality compares the elements.
template <class T>
class SharedList {
 public:
  // Default-constructed lists share one empty array per element type, so the accessors can
  // dereference without a null check. A moved-from list does hold null and must be assigned before
  // it is read again.
  SharedList() : items_(empty()) {}
  explicit SharedList(std::vector<T> v) : items_(std::make_shared<const std::vector<T>>(std::move(v))) {}
  const std::vector<T>& operator*() const { return *items_; }
  const std::vector<T>* operator->() const { return items_.get(); }
  // The array's address. Equal addresses mean shared storage while both lists are alive; once an
  // array is freed, its address may come back for another one.
  const void* identity() const { return items_.get(); }
  // Copies of one list are settled by the pointer test alone. Arrays built separately are compared
  // element by element, so a rebuilt list with the same content is still equal.
  friend bool operator==(const SharedList& a, const SharedList& b) { return a.items_ == b.items_ || *a.items_ == *b.items_; }

 private:
  // Never destroyed: a supervisor task still running while the process exits (its runtime
  // abandoned at interpreter exit) must find it alive after static destructors have run.
  static std::shared_ptr<const std::vector<T>> empty() {
    static const auto* e = new std::shared_ptr<const std::vector<T>>(std::make_shared<const std::vector<T>>());
    return *e;
  }
  std::shared_ptr<const std::vector<T>> items_;
};

// Copying this copies the maps and the failure deque in full, but the SharedList members only add
// a reference.
struct ZiveVoSnapshot {
  std::map<std::uint64_t, DaemonSnapshot> daemons;
  std::map<std::uint64_t, ReplicaSnapshot> replicas;
  std::map<std::uint64_t, PeerSnapshot> peers;
  std::map<std::uint64_t, AvoidEntrySnapshot> avoid_list;
  LocalMaintenanceSnapshot local_maintenance;
  SharedList<PendingActionSnapshot> recently_emitted;
  std::deque<FailureRecord> recent_failures;
  // Unset when the cluster is not frozen.
  std::optional<std::uint64_t> freeze_remaining_ms;
  SharedList<AdminAuditRecord> admin_audit;
  SharedList<LogRecord> log_ring;
  SharedList<MigrationSnapshot> in_flight_migrations;
  // from_state_at leaves this at 0; SupervisorLoop::publish fills it in afterwards.
  std::uint64_t runtime_epoch_id = 0;
  // Compares the time fields too, so a ticking age alone makes two snapshots unequal.
  // SupervisorLoop::publish therefore compares builds made for one fixed instant.
  friend bool operator==(const ZiveVoSnapshot&, const ZiveVoSnapshot&) = default;

  static ZiveVoSnapshot from_state_at(const ZiveVoState& state, Instant now,
                                      const std::unordered_map<std::uint64_t, std::uint32_t>& desired_counts,
                                      const std::deque<PendingAction>& recently_emitted,
                                      const std::deque<FailureRecord>& recent_failures,
                                      std::vector<MigrationSnapshot> in_flight_migrations,
                                      const std::deque<AdminAuditRecord>& admin_audit,
                                      const std::deque<LogRecord>& log_ring, std::uint64_t local_node);
};

// The published slot: the loop swaps in a new snapshot; readers take an owned copy that shares
// the long lists.
class SnapshotSlot {
 public:
  // Takes a first snapshot so that a reader arriving before the first publish finds one.
  explicit SnapshotSlot(ZiveVoSnapshot initial)
      : current_(std::make_shared<const ZiveVoSnapshot>(std::move(initial))) {}
  // The pointer must not be null, since ZiveVoSnapshotReader::read dereferences it unchecked. The
  // release store pairs with the acquire in load, so whoever sees the pointer also sees the
  // finished snapshot behind it.
  void publish(std::shared_ptr<const ZiveVoSnapshot> s) { current_.store(std::move(s), std::memory_order_release); }
  // The returned pointer keeps its snapshot alive through later publishes.
  std::shared_ptr<const ZiveVoSnapshot> load() const { return current_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::shared_ptr<const ZiveVoSnapshot>> current_;
};

class ZiveVoSnapshotReader {
 public:
  explicit ZiveVoSnapshotReader(std::shared_ptr<const SnapshotSlot> slot) : slot_(std::move(slot)) {}
  // The temporary pointer lasts until the copy is complete, so a publish in the middle cannot free
  // the snapshot being copied.
  ZiveVoSnapshot read() const { return *slot_->load(); }

 private:
  // Shared ownership lets a reader outlive the loop and go on returning the last published
  // snapshot.
  std::shared_ptr<const SnapshotSlot> slot_;
};

}  // namespace vyx::supervisor
