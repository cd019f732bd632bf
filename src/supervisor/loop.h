// The loop's per-event step: the freeze gate and verification of operator commands, the audit
// and log rings, desired state, and drain notices when this node's maintenance phase changes.
// Runs on the loop task alone, so none of it takes a lock; only the failure ring is shared
// with the executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "supervisor/control.h"
#include "supervisor/event.h"
#include "supervisor/ice.h"
#include "supervisor/snapshot.h"

namespace vyx::supervisor {

inline constexpr std::size_t kAuditRingCapacity = 256;
// What one audit record keeps of a command's text (a daemon's name): a longer text is kept up to
// this many bytes, cut on a character boundary and marked "... (N bytes cut)". The command
// itself runs, or is refused, with its text whole; the audit chain gets the record as kept.
inline constexpr std::size_t kAuditTextBytes = 1024;
inline constexpr std::size_t kLogRingCapacity = 2048;
// The ring's text, its messages together: older lines go once the newest pass it (the newest
// line is kept whatever its length). Every snapshot copies the ring.
inline constexpr std::size_t kLogRingBytes = std::size_t{8} << 20;
inline constexpr std::size_t kFailureRingCapacity = 256;

struct ChainError {
  std::string message;
};

class AdminAuditChainAppender {
 public:
  virtual ~AdminAuditChainAppender() = default;
  virtual std::expected<void, ChainError> append(const AdminAuditRecord& r) = 0;
};
class LogChainAppender {
 public:
  virtual ~LogChainAppender() = default;
  virtual std::expected<void, ChainError> append(const LogRecord& r) = 0;
};
class FailureChainAppender {
 public:
  virtual ~FailureChainAppender() = default;
  virtual std::expected<void, ChainError> append(const FailureRecord& r) = 0;
};

struct MigrationAbortError {
  std::string message;
  std::string display() const { return "migration-abort dispatcher failed: " + message; }
};
class MigrationAborter {
 public:
  virtual ~MigrationAborter() = default;
  virtual std::expected<void, MigrationAbortError> abort(std::uint64_t migration) = 0;
  virtual bool is_no_op() const = 0;
};
class MigrationSnapshotSource {
 public:
  virtual ~MigrationSnapshotSource() = default;
  virtual std::vector<MigrationSnapshot> list() = 0;
};

struct NoOpAdminAuditChainAppender final : AdminAuditChainAppender {
  std::expected<void, ChainError> append(const AdminAuditRecord&) override { return {}; }
};
struct NoOpLogChainAppender final : LogChainAppender {
  std::expected<void, ChainError> append(const LogRecord&) override { return {}; }
};
struct NoOpFailureChainAppender final : FailureChainAppender {
  std::expected<void, ChainError> append(const FailureRecord&) override { return {}; }
};
struct NoOpMigrationAborter final : MigrationAborter {
  std::expected<void, MigrationAbortError> abort(std::uint64_t) override { return {}; }
  bool is_no_op() const override { return true; }
};
struct NoOpMigrationSnapshotSource final : MigrationSnapshotSource {
  std::vector<MigrationSnapshot> list() override { return {}; }
};

// The failure records the loop and the executor share, numbered from one counter.
struct FailureRing {
  mutable std::mutex mutex;
  std::deque<FailureRecord> records;  // guarded by mutex
  std::atomic<std::uint64_t> seq{0};

  std::deque<FailureRecord> copy() const {
    std::lock_guard lock(mutex);
    return records;
  }
  // Numbers a new record from `seq` and keeps the newest kFailureRingCapacity; returns a copy.
  FailureRecord push(std::string source, std::string reason, std::uint64_t recorded_at_ms);
};

// Wall-clock milliseconds since the epoch, 0 before it.
std::uint64_t wall_ms();

// Numbers a failure from the ring's counter, offers it to `chain` (when given; its result is
// ignored) and appends it, dropping the oldest record of a full ring.
void append_failure(FailureRing& ring, FailureChainAppender* chain, std::string source, std::string reason);

class CommandLoop {
 public:
  struct Parts {
    std::shared_ptr<AdminAuditChainAppender> audit_chain = std::make_shared<NoOpAdminAuditChainAppender>();
    std::shared_ptr<LogChainAppender> log_chain = std::make_shared<NoOpLogChainAppender>();
    std::shared_ptr<MigrationAborter> migration_aborter = std::make_shared<NoOpMigrationAborter>();
    std::shared_ptr<FailureRing> failures;                   // optional
    std::shared_ptr<FailureChainAppender> failure_chain;     // optional
    std::shared_ptr<ControlSink> control_sink;               // optional
    std::shared_ptr<const AdminVerifier> verifier;           // optional: unverified without
  };

  CommandLoop(std::shared_ptr<const ZiveVoConfig> config, Parts parts) : config_(std::move(config)), parts_(std::move(parts)) {}

  // One event; `now` is the monotonic instant of the call (a Tick sets the state's clock to it).
  void apply(const ZiveVoEvent& event, Instant now);
  // The same; a log line's text moves into its record.
  void apply(ZiveVoEvent&& event, Instant now);
  void record_runtime_failure(std::string source, std::string reason);
  // An event that came in behind the loop's shutdown and is not applied: an operator command
  // (plain, signed or an ICE commit) is audited Rejected "loop_closed", so that every command
  // the inbox took has its record; anything else is dropped.
  void refuse_unapplied(const ZiveVoEvent& event);

  ZiveVoState& state() { return state_; }
  const ZiveVoState& state() const { return state_; }
  DesiredState& desired() { return desired_; }
  const DesiredState& desired() const { return desired_; }
  const std::deque<AdminAuditRecord>& admin_audit() const { return admin_audit_; }
  const std::deque<LogRecord>& log_ring() const { return log_ring_; }
  const AppliedEnvelopes& applied_envelopes() const { return applied_; }
  const ZiveVoConfig& config() const { return *config_; }

 private:
  Instant state_now(Instant now) const { return state_.clock.value_or(now); }
  bool freeze_gate(const AdminEvent& e, Instant now) const;
  void record_admin_audit(const AdminEvent& e, std::vector<std::uint64_t> operator_ids, VerificationOutcome outcome);
  void apply_command(const AdminEvent& e, Instant now);
  void drop_replica_intents(const AdminEvent& e);
  void emit_maintenance_transitions(Instant now);
  void append_log(const ev::DaemonLog& l, std::string message);

  std::shared_ptr<const ZiveVoConfig> config_;
  Parts parts_;
  ZiveVoState state_;
  DesiredState desired_;
  std::deque<AdminAuditRecord> admin_audit_;
  std::uint64_t admin_audit_seq_ = 0;
  std::deque<LogRecord> log_ring_;
  std::size_t log_ring_bytes_ = 0;  // of its messages
  std::uint64_t log_seq_ = 0;
  std::size_t last_maintenance_phase_ = 0;
  // Signed envelopes applied within their freshness window (with a verifier only: unverified
  // commands are applied as they come).
  AppliedEnvelopes applied_;
};

}  // namespace vyx::supervisor
