/*
 * Feeds a console from the published snapshot with whole snapshots, status summaries, and filtered
 * audit, log and failure records. The snapshot and summary streams share wake_before, which wakes
 * on a change notice or on the poll timer, whichever comes first. The record streams use the timer
 * alone and keep a sequence cursor to skip what they have already scanned. The next_before calls
 * give up at a limit, while the final_item calls return what is left without waiting.
 */
#include "supervisor/deck_stream.h"

#include <algorithm>

#include "core/rt/time.h"

namespace vyx::supervisor {

namespace {

using Clock = std::chrono::steady_clock;

void count(const ZiveVoSnapshot& s, StatusSummary& out) {
  for (const auto& [_, p] : s.peers) {
    if (!p.health) {
      ++out.peers.unknown;
      continue;
    }
    switch (*p.health) {
      case NodeHealth::Healthy: ++out.peers.healthy; break;
      case NodeHealth::Degraded: ++out.peers.degraded; break;
      case NodeHealth::Unreachable: ++out.peers.unreachable; break;
    }
  }
  for (const auto& [_, d] : s.daemons) {
    switch (d.lifecycle) {
      case Lifecycle::Running: ++out.daemons.running; break;
      case Lifecycle::Starting: ++out.daemons.starting; break;
      case Lifecycle::Stopping: ++out.daemons.stopping; break;
      case Lifecycle::Stopped: ++out.daemons.stopped; break;
    }
    // Counted on top of the lifecycle: a Stopped daemon that is BackingOff adds one to both
    // stopped and backing_off, so the daemon counters can add up to more than the number of
    // daemons.
    switch (d.restart_state.state) {
      case BackoffTracker::State::BackingOff: ++out.daemons.backing_off; break;
      case BackoffTracker::State::CrashLooping: ++out.daemons.crash_looping; break;
      case BackoffTracker::State::Idle: break;
    }
  }
  out.replica_chains = s.replicas.size();
  out.avoid_list_entries = s.avoid_list.size();
  out.recently_emitted_count = s.recently_emitted->size();
  out.recent_failure_count = s.recent_failures.size();
  out.admin_audit_ring_depth = s.admin_audit->size();
  out.freeze_remaining_ms = s.freeze_remaining_ms;
  // Every phase other than Active counts, including DrainFailed and Recovery.
  out.local_maintenance_active = s.local_maintenance.phase != MaintenanceMirror::Active;
}

}  // namespace

StatusSummary build_status_summary(const ZiveVoSnapshot& s) {
  StatusSummary out;
  count(s, out);
  return out;
}

StatusSummary status_summary(const DeckClient& client) { return build_status_summary(*client.published()); }

// The period is capped at INT64_MAX before the signed cast, since a larger value would turn
// negative and then be raised to 1 ms. next_ starts at the present time, so the first tick does
// not wait a full period.
PollTimer::PollTimer(Duration period)
    : period_(std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(1),
                                                 std::chrono::nanoseconds(static_cast<std::int64_t>(
                                                     std::min<std::uint64_t>(period.nanos_total(), INT64_MAX))))),
      next_(Clock::now()) {}

SnapshotStream::SnapshotStream(const DeckClient& client)
    : slot_(client.snapshot_slot()), changes_(client.changes()), timer_(client.config().snapshot_poll_interval) {}

namespace {

enum class ChangeWait : std::uint8_t { Changed, TimedOut, Closed };

rt::awaitable<ChangeWait> wait_change(rt::WatchReceiver<std::uint64_t>& changes, Clock::duration within) {
  auto r = co_await rt::timeout(within, changes.changed());
  if (!r) co_return ChangeWait::TimedOut;
  // The outer result is empty on a timeout; the inner one has no value once the sending side is
  // gone.
  co_return r->has_value() ? ChangeWait::Changed : ChangeWait::Closed;
}

}  // namespace

rt::awaitable<bool> SnapshotStream::wake_before(SteadyTime limit) {
  for (;;) {
    bool woke = false;
    // Notice and timer are both consumed in one pass, so when both are ready the caller wakes once
    // and not twice.
    if (!changes_closed_ && changes_.has_changed()) {
      (void)changes_.borrow_and_update();
      woke = true;
    }
    const SteadyTime now = Clock::now();
    if (timer_.due(now)) {
      timer_.consume();
      woke = true;
    }
    // Tested before the limit, so a change or tick that is already pending is still delivered when
    // the limit has passed.
    if (woke) co_return true;
    if (now >= limit) co_return false;
    SteadyTime until = timer_.next();
    if (limit < until) until = limit;
    if (changes_closed_) {
      co_await rt::sleep_until(until);
      continue;
    }
    // A notice that changed() saw is marked seen there, so it counts through the result; a tick
    // due by then is taken with it.
    const ChangeWait w = co_await wait_change(changes_, until - now);
    if (w == ChangeWait::Closed) changes_closed_ = true;  // the loop is gone: the timer alone paces from now
    if (w == ChangeWait::Changed) {
      if (timer_.due(Clock::now())) timer_.consume();
      co_return true;
    }
  }
}

rt::awaitable<std::optional<ZiveVoSnapshot>> SnapshotStream::next_before(SteadyTime limit) {
  const bool woke = co_await wake_before(limit);
  std::optional<ZiveVoSnapshot> out;
  if (woke) {
    // The local pointer keeps this snapshot alive while it is copied, even if the loop publishes a
    // newer one meanwhile.
    const std::shared_ptr<const ZiveVoSnapshot> current = slot_->load();
    out.emplace(*current);
  }
  co_return out;
}

rt::awaitable<ZiveVoSnapshot> SnapshotStream::next() {
  (void)co_await wake_before(kNoLimit);
  const std::shared_ptr<const ZiveVoSnapshot> current = slot_->load();
  co_return ZiveVoSnapshot(*current);
}

std::optional<ZiveVoSnapshot> SnapshotStream::final_item() {
  if (!take_final()) return std::nullopt;
  return ZiveVoSnapshot(*slot_->load());
}

std::optional<StatusSummary> StatusSummaryStream::final_item() {
  if (!wake_.take_final()) return std::nullopt;
  StatusSummary s = build_status_summary(*wake_.slot_->load());
  // A last summary equal to the one already delivered is not repeated.
  if (last_ && *last_ == s) return std::nullopt;
  last_ = s;
  return s;
}

rt::awaitable<std::optional<StatusSummary>> StatusSummaryStream::next_before(SteadyTime limit) {
  for (;;) {
    if (!co_await wake_.wake_before(limit)) co_return std::nullopt;
    StatusSummary s = build_status_summary(*wake_.slot_->load());
    // Wakes that leave the summary unchanged are swallowed and the wait goes on. The limit is a
    // point in time, not a duration, so going round again does not extend it.
    if (!last_ || *last_ != s) {
      last_ = s;
      co_return s;
    }
  }
}

rt::awaitable<StatusSummary> StatusSummaryStream::next() {
  std::optional<StatusSummary> s;
  while (!s) s = co_await next_before(kNoLimit);
  co_return *s;
}

// Criteria that are not set let every record through, and those that are set must all hold. Both
// ends of the time range are included.
bool AuditFilter::matches(const AdminAuditRecord& r) const {
  if (by_operator && std::find(r.operator_ids.begin(), r.operator_ids.end(), *by_operator) == r.operator_ids.end()) {
    return false;
  }
  if (between && (r.committed_at_ms < between->first || r.committed_at_ms > between->second)) return false;
  // Relies on the order of the event variant: alternatives from kIceIndexOffset onward count as
  // forced.
  if (force_only && r.event.index() < kIceIndexOffset) return false;
  return true;
}

bool LogFilter::matches(const LogRecord& r) const {
  if (min_level && r.level < *min_level) return false;
  if (daemon_id && r.daemon_id != daemon_id) return false;
  if (node_id && r.node_id != node_id) return false;
  return true;
}

template <class List>
void RecordStream<List>::scan() {
  const ZiveVoSnapshot s = reader_.read();
  // Fixed for the whole pass, so the list need not be sorted by seq. With a cursor of 5 and
  // records 8 then 7, both are taken; comparing with the moving cursor_ would lose 7.
  const std::uint64_t from = cursor_;
  for (const auto& r : list_.of(s)) {
    if (r.seq <= from) continue;
    // Advances for records the filter rejects too, so they are not examined again in later scans.
    cursor_ = std::max(cursor_, r.seq);
    if (list_.matches(r)) buffer_.push_back(r);
  }
}

template <class List>
rt::awaitable<std::optional<typename RecordStream<List>::Record>> RecordStream<List>::next_before(SteadyTime limit) {
  for (;;) {
    // One scan can buffer many records, so the buffer is emptied first, one record per call,
    // without regard to timer or limit.
    if (!buffer_.empty()) {
      Record r = std::move(buffer_.front());
      buffer_.pop_front();
      co_return r;
    }
    const auto now = Clock::now();
    if (timer_.due(now)) {
      timer_.consume();
      scan();
      continue;
    }
    if (now >= limit) co_return std::nullopt;
    const SteadyTime next = timer_.next();
    co_await rt::sleep_until(limit < next ? limit : next);
  }
}

template <class List>
std::optional<typename RecordStream<List>::Record> RecordStream<List>::final_item() {
  // Scans at most once, and only when the buffer is empty. While records remain, the exchange is
  // not evaluated and the final scan stays available, so callers can repeat the call until it
  // returns nothing.
  if (buffer_.empty() && !std::exchange(final_scanned_, true)) scan();
  if (buffer_.empty()) return std::nullopt;
  Record r = std::move(buffer_.front());
  buffer_.pop_front();
  return r;
}

// The member templates are defined in this source file, so a further list type needs its own line
// here to link.
template class RecordStream<detail::AuditList>;
template class RecordStream<detail::LogList>;
template class RecordStream<detail::FailureList>;

}  // namespace vyx::supervisor
