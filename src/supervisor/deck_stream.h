// The reading side of the console: the status summary of a snapshot and five endless streams
// over the published snapshot: whole snapshots, status summaries that changed, and the new
// entries of the audit, log and failure lists.
//
// Every stream paces itself with a poll timer of the client's poll interval (never below
// 1 ms): the first tick is due at creation and ticks missed by a slow consumer fall due one
// after another until it has caught up. The snapshot and summary streams also wake on the
// loop's change counter; once that counter's sender is gone (the loop ended) they run on the
// timer alone. The record streams remember the highest sequence number they have examined, so
// a record is handed out once and a record that failed the filter is never looked at again.
//
// The streams do not end of themselves. Once the loop is gone (`loop_ended`), nothing new can
// be published; `final_item` then hands out what is left (the records published last, the
// final snapshot or summary once) and nothing after that, which is where a host ends them.
//
// A stream is used by one task at a time. Its waits hold nothing but the stream itself: a wait
// abandoned at any point (a cancelled task, a `next_before` limit) leaves it consistent, and a
// later call continues where it stood.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "core/rt/join_handle.h"
#include "core/rt/watch.h"
#include "supervisor/deck.h"
#include "supervisor/snapshot.h"

namespace vyx::supervisor {

struct StatusSummary {
  struct Peers {
    std::uint64_t healthy = 0, degraded = 0, unreachable = 0, unknown = 0;
    friend bool operator==(const Peers&, const Peers&) = default;
  } peers;
  struct Daemons {
    std::uint64_t running = 0, starting = 0, stopping = 0, stopped = 0, backing_off = 0, crash_looping = 0;
    friend bool operator==(const Daemons&, const Daemons&) = default;
  } daemons;
  std::uint64_t replica_chains = 0;
  std::uint64_t avoid_list_entries = 0;
  std::uint64_t recently_emitted_count = 0;
  std::uint64_t recent_failure_count = 0;
  std::uint64_t admin_audit_ring_depth = 0;
  std::optional<std::uint64_t> freeze_remaining_ms;
  // Any phase but Active: entering, in or leaving maintenance, a failed drain, recovery.
  bool local_maintenance_active = false;
  friend bool operator==(const StatusSummary&, const StatusSummary&) = default;
};

StatusSummary build_status_summary(const ZiveVoSnapshot& s);
// Counted on the published snapshot itself, without copying it.
StatusSummary status_summary(const DeckClient& client);

using SteadyTime = std::chrono::steady_clock::time_point;
inline constexpr SteadyTime kNoLimit = SteadyTime::max();

// The streams' poll timer: due at creation, then every period; missed ticks fall due back to
// back. A period up to 1 ms becomes 1 ms.
class PollTimer {
 public:
  explicit PollTimer(Duration period);
  bool due(SteadyTime now) const { return now >= next_; }
  // Takes the tick that is due.
  void consume() { next_ += period_; }
  SteadyTime next() const { return next_; }
  std::chrono::nanoseconds period() const { return period_; }

 private:
  std::chrono::nanoseconds period_;
  SteadyTime next_;
};

// Whole snapshots, on every change notice and every tick (a notice and a tick due together give
// one item). Snapshots are not compared with earlier ones.
class SnapshotStream {
 public:
  explicit SnapshotStream(const DeckClient& client);
  // The next item, or nothing when `limit` passes first.
  rt::awaitable<std::optional<ZiveVoSnapshot>> next_before(SteadyTime limit);
  rt::awaitable<ZiveVoSnapshot> next();
  bool loop_ended() const { return changes_.sender_gone(); }
  // Once the loop is gone: the final snapshot, once.
  std::optional<ZiveVoSnapshot> final_item();

 private:
  friend class StatusSummaryStream;
  bool take_final() { return !std::exchange(final_given_, true); }
  // Waits for a notice or a tick (true), or for `limit` (false).
  rt::awaitable<bool> wake_before(SteadyTime limit);

  std::shared_ptr<const SnapshotSlot> slot_;
  rt::WatchReceiver<std::uint64_t> changes_;
  bool changes_closed_ = false;
  bool final_given_ = false;
  PollTimer timer_;
};

// Status summaries on the same wake-ups, yielded only when they differ from the last one
// yielded (the first always is).
class StatusSummaryStream {
 public:
  explicit StatusSummaryStream(const DeckClient& client) : wake_(client) {}
  rt::awaitable<std::optional<StatusSummary>> next_before(SteadyTime limit);
  rt::awaitable<StatusSummary> next();
  const std::optional<StatusSummary>& last() const { return last_; }
  bool loop_ended() const { return wake_.loop_ended(); }
  // Once the loop is gone: the final summary, once, unless it is the last one yielded.
  std::optional<StatusSummary> final_item();

 private:
  SnapshotStream wake_;
  std::optional<StatusSummary> last_;
};

struct AuditFilter {
  std::optional<std::uint64_t> by_operator;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> between;  // committed_at_ms, both ends included
  bool force_only = false;                                          // ICE actions only
  bool matches(const AdminAuditRecord& r) const;
};

struct LogFilter {
  std::optional<LogLevel> min_level;
  std::optional<std::uint64_t> daemon_id;  // a record without one fails
  std::optional<std::uint64_t> node_id;    // a record without one fails
  bool matches(const LogRecord& r) const;
};

namespace detail {
struct AuditList {
  using Record = AdminAuditRecord;
  AuditFilter filter;
  const std::vector<Record>& of(const ZiveVoSnapshot& s) const { return *s.admin_audit; }
  bool matches(const Record& r) const { return filter.matches(r); }
};
struct LogList {
  using Record = LogRecord;
  LogFilter filter;
  const std::vector<Record>& of(const ZiveVoSnapshot& s) const { return *s.log_ring; }
  bool matches(const Record& r) const { return filter.matches(r); }
};
struct FailureList {
  using Record = FailureRecord;
  const std::deque<Record>& of(const ZiveVoSnapshot& s) const { return s.recent_failures; }
  bool matches(const Record&) const { return true; }
};
}  // namespace detail

// The new records of one list of the snapshot, oldest first, from `cursor` on (the highest
// sequence number examined; records at or below it are never handed out).
template <class List>
class RecordStream {
 public:
  using Record = typename List::Record;
  RecordStream(const DeckClient& client, List list, std::uint64_t cursor)
      : reader_(client.snapshot_slot()), loop_(client.changes()), list_(std::move(list)), cursor_(cursor),
        timer_(client.config().snapshot_poll_interval) {}

  rt::awaitable<std::optional<Record>> next_before(SteadyTime limit);
  rt::awaitable<Record> next() {
    std::optional<Record> r;
    while (!r) r = co_await next_before(kNoLimit);
    co_return std::move(*r);
  }
  std::uint64_t cursor() const { return cursor_; }
  bool loop_ended() const { return loop_.sender_gone(); }
  // Once the loop is gone: the records not handed out yet, the final snapshot's included.
  std::optional<Record> final_item();

 private:
  void scan();

  ZiveVoSnapshotReader reader_;
  rt::WatchReceiver<std::uint64_t> loop_;  // read only to learn that the loop is gone
  bool final_scanned_ = false;
  List list_;
  std::uint64_t cursor_;
  PollTimer timer_;
  std::deque<Record> buffer_;
};

using AuditStream = RecordStream<detail::AuditList>;
using LogStream = RecordStream<detail::LogList>;
using FailureStream = RecordStream<detail::FailureList>;

extern template class RecordStream<detail::AuditList>;
extern template class RecordStream<detail::LogList>;
extern template class RecordStream<detail::FailureList>;

inline AuditStream audit_stream(const DeckClient& c, AuditFilter f, std::uint64_t since) {
  return AuditStream(c, detail::AuditList{f}, since);
}
inline LogStream log_stream(const DeckClient& c, LogFilter f, std::uint64_t since_seq) {
  return LogStream(c, detail::LogList{f}, since_seq);
}
inline FailureStream failure_stream(const DeckClient& c, std::uint64_t since_seq) {
  return FailureStream(c, detail::FailureList{}, since_seq);
}

}  // namespace vyx::supervisor
