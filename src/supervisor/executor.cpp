/*
 * Decides for one supervisor action at a time whether to dispatch it, put it off or give it up.
 * run_executor feeds new actions into handle_one_retry, and release_earliest feeds deferred ones
 * back in with the count they have reached. There an action passes the daemon gate and then pace,
 * which records an admission that release_pacing takes back if the dispatch fails. What is put off
 * waits in a heap ordered by due time, and dispatches, failures and gatings are reported through
 * offer. The pacing state and the heap have no lock, so a single task must drive the executor.
 */
#include "supervisor/executor.h"

#include <fmt/format.h>

#include <chrono>
#include <random>

#include "core/abort.h"

namespace vyx::supervisor {

// Each counter is read on its own with relaxed order, so the result is a set of separate readings
// and not one consistent moment.
ExecutorCounts ExecutorStats::load() const {
  auto v = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {v(dispatched), v(failed), v(deferred), v(backoff_gated), v(retried), v(backpressure_engaged),
          v(backpressure_released), v(chain_append_errors)};
}

namespace {

void bump(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// Stays at the maximum instead of wrapping to 0, which would hand the action a fresh retry budget.
std::uint32_t next_attempt(std::uint32_t defer_count) {
  return defer_count == std::numeric_limits<std::uint32_t>::max() ? defer_count : defer_count + 1;
}

std::string source_of(const PendingAction& p) { return "action-id:" + std::to_string(p.id); }

// The daemon a start, stop or backoff action names.
const DaemonRef* gated_daemon(const ZiveVoAction& a) {
  if (const auto* s = std::get_if<act::StartDaemon>(&a)) return &s->daemon;
  if (const auto* s = std::get_if<act::StopDaemon>(&a)) return &s->daemon;
  if (const auto* s = std::get_if<act::ApplyBackoff>(&a)) return &s->daemon;
  return nullptr;
}

// Gives zero when `to` is not after `from`, as the unsigned subtraction would otherwise wrap. A
// gap of 2'500'000'000 ns becomes 2 s and 500'000'000 ns.
Duration between(Instant from, Instant to) {
  const std::uint64_t n = to > from ? to - from : 0;
  return {n / 1'000'000'000ULL, static_cast<std::uint32_t>(n % 1'000'000'000ULL)};
}

constexpr Duration kBlobDefer = Duration::from_millis(100);
constexpr std::uint64_t kBlobWindowNs = 1'000'000'000ULL;

}  // namespace

// The dispatcher has no default in Parts and must be supplied. It, the config and the stats are
// dereferenced later without a null check.
ActionExecutor::ActionExecutor(std::shared_ptr<const ZiveVoConfig> config, Parts parts, Clock clock, Queued queued)
    : config_(std::move(config)), parts_(std::move(parts)), clock_(std::move(clock)), queued_(std::move(queued)) {}

// The gap between the two marks keeps the state from flapping. With marks 10 and 20, a depth of 20
// engages, 15 changes nothing in either state, and 10 releases. The counters move on a change of
// state only.
void ActionExecutor::watermark(std::uint64_t depth) {
  bp_.queue_depth = depth;
  if (bp_.engaged && depth <= config_->backpressure_low_watermark) {
    bp_.engaged = false;
    bump(parts_.stats->backpressure_released);
  } else if (!bp_.engaged && depth >= config_->backpressure_high_watermark) {
    bp_.engaged = true;
    bump(parts_.stats->backpressure_engaged);
  }
}

void ActionExecutor::sample_depth() { watermark(queued_() + heap_.size()); }

std::optional<Instant> ActionExecutor::next_due() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.top().due;
}

void ActionExecutor::release_earliest() {
  if (heap_.empty()) core::fatal("deferred heap non-empty");
  // top() gives a const reference into the heap, so the entry is copied before pop() destroys it.
  DeferredEntry e = heap_.top();
  heap_.pop();
  handle_one_retry(std::move(e.pending), e.defer_count);
}

// Must run before pace with the same `now`: pace takes a cooldown it finds as still active and
// counts the whole blob window without looking at times.
void ActionExecutor::prune(Instant now) {
  std::erase_if(bp_.daemon_backoffs, [&](const auto& kv) { return kv.second <= now; });
  std::erase_if(bp_.replica_cooldowns, [&](const auto& kv) { return kv.second <= now; });
  // Clamped at 0 because the unsigned difference would wrap to a huge cutoff and empty the window.
  // A migration admitted at 5.0 s stops counting at 6.0 s.
  const Instant cutoff = now >= kBlobWindowNs ? now - kBlobWindowNs : 0;
  std::erase_if(bp_.blob_window, [&](const auto& e) { return e.second <= cutoff; });
}

// Checks and records in one step, so a call that returns nothing has already used up the slot. A
// delayed action leaves the pacing state as it was.
std::optional<Duration> ActionExecutor::pace(const PendingAction& p, Instant now) {
  const ZiveVoAction& a = p.action;
  if (const auto* pull = std::get_if<act::PullReplica>(&a)) {
    if (auto it = bp_.replica_cooldowns.find(pull->chain); it != bp_.replica_cooldowns.end()) {
      return between(now, it->second);
    }
    if (bp_.last_pull_at) {
      // With the last pull at 10 s and an interval of 2 s, a pull at 10.5 s is put off by 1.5 s,
      // whatever its chain.
      const Instant next = add_saturating(*bp_.last_pull_at, config_->pull_replica_min_interval);
      if (next > now) return between(now, next);
    }
    bp_.last_pull_at = now;
    bp_.last_pull_action = p.id;
    bp_.replica_cooldowns[pull->chain] = add_saturating(now, config_->replica_chain_cooldown);
    return std::nullopt;
  }
  if (const auto* drop = std::get_if<act::DropReplica>(&a)) {
    if (auto it = bp_.replica_cooldowns.find(drop->chain); it != bp_.replica_cooldowns.end()) {
      return between(now, it->second);
    }
    // Pulls and drops share one cooldown map, so a drop also holds back a later pull of the same
    // chain, and the reverse. Drops take no part in the node-wide spacing.
    bp_.replica_cooldowns[drop->chain] = add_saturating(now, config_->replica_chain_cooldown);
    return std::nullopt;
  }
  if (std::holds_alternative<act::MigrateBlob>(a)) {
    // The delay is a fixed step and not the time until a slot frees, so a migration may be
    // deferred several times, each time spending one unit of its budget. A limit of 0 admits none.
    if (bp_.blob_window.size() >= config_->migrate_blob_per_second) return kBlobDefer;
    bp_.blob_window.emplace_back(p.id, now);
  }
  return std::nullopt;
}

// With max_defer_count 3, an action goes into the heap with counts 1, 2 and 3, and the fourth
// deferral gives it up. Dispatch retries raise the same count.
void ActionExecutor::defer(PendingAction p, std::uint32_t defer_count, Instant now, Duration d) {
  const std::uint32_t attempts = next_attempt(defer_count);
  if (attempts > config_->max_defer_count) {
    bump(parts_.stats->failed);
    const std::string reason = fmt::format("deferred {} times — exceeds max_defer_count {}", attempts, config_->max_defer_count);
    record_failure(source_of(p), reason);
    offer(p, {ActionDisposition::Kind::Failed, reason, std::nullopt});
    return;
  }
  bump(parts_.stats->deferred);
  heap_.push({std::move(p), add_saturating(now, d), attempts});
}

void ActionExecutor::handle_one_retry(PendingAction p, std::uint32_t defer_count) {
  const Instant now = clock_();
  prune(now);
  // The action in hand is in neither the queue nor the heap any more, hence the 1.
  watermark(queued_() + heap_.size() + 1);
  if (const DaemonRef* d = gated_daemon(p.action)) {
    if (auto it = bp_.daemon_backoffs.find(*d); it != bp_.daemon_backoffs.end() && it->second > now) {
      const std::uint64_t ms = remaining_ms(it->second, now);
      // A gated action ends here: it is not put into the heap, and it counts as gated, not as
      // failed.
      bump(parts_.stats->backoff_gated);
      record_failure(source_of(p), fmt::format("gated (daemon-backoff) for {} ms", ms));
      offer(p, {ActionDisposition::Kind::Gated, "daemon-backoff", ms});
      return;
    }
  }
  if (auto d = pace(p, now)) {
    defer(std::move(p), defer_count, now, *d);
    return;
  }
  dispatch_now_with_defer_count(std::move(p), defer_count);
}

// Undoes what pace recorded for an action whose dispatch failed; otherwise its retry would be held
// back by its own cooldown. Erasing is enough, since pace admits an action only when no cooldown
// for its chain is left.
void ActionExecutor::release_pacing(const PendingAction& p) {
  if (const auto* pull = std::get_if<act::PullReplica>(&p.action)) {
    // The spacing is cleared only if this pull was the last one admitted, so that a later pull
    // keeps its own.
    if (bp_.last_pull_action == p.id) {
      bp_.last_pull_at.reset();
      bp_.last_pull_action.reset();
    }
    bp_.replica_cooldowns.erase(pull->chain);
  } else if (const auto* drop = std::get_if<act::DropReplica>(&p.action)) {
    bp_.replica_cooldowns.erase(drop->chain);
  } else if (std::holds_alternative<act::MigrateBlob>(p.action)) {
    std::erase_if(bp_.blob_window, [&](const auto& e) { return e.first == p.id; });
  }
}

void ActionExecutor::dispatch_now_with_defer_count(PendingAction p, std::uint32_t defer_count) {
  std::expected<void, DispatchError> r;
  try {
    r = parts_.dispatcher->dispatch(p.action);
  } catch (...) {
    // An exception becomes an error without a retry delay, so the action fails for good while the
    // executor task goes on.
    r = std::unexpected(DispatchError{"dispatcher panicked", std::nullopt});
  }
  if (r) {
    bump(parts_.stats->dispatched);
    offer(p, {ActionDisposition::Kind::Dispatched, {}, std::nullopt});
    return;
  }
  release_pacing(p);
  sample_depth();
  DispatchError& e = r.error();
  if (!e.retry_after) {
    bump(parts_.stats->failed);
    record_failure(source_of(p), e.reason);
    offer(p, {ActionDisposition::Kind::Failed, e.reason, std::nullopt});
    return;
  }
  const std::uint32_t attempts = next_attempt(defer_count);
  if (attempts > config_->max_defer_count) {
    bump(parts_.stats->failed);
    const std::string reason = fmt::format("dispatch retry budget exhausted after {} attempts", attempts);
    record_failure(source_of(p), reason);
    offer(p, {ActionDisposition::Kind::Failed, reason, std::nullopt});
    return;
  }
  // A retry is reported as Failed with its delay but leaves the `failed` counter alone, which
  // counts only actions given up. The offer has to come before `p` is moved into the heap.
  bump(parts_.stats->retried);
  offer(p, {ActionDisposition::Kind::Failed, e.reason, e.retry_after->millis()});
  // The clock is read again so that the delay runs from the end of the dispatch, however long that
  // took.
  const Instant due = add_saturating(clock_(), *e.retry_after);
  heap_.push({std::move(p), due, attempts});
}

void ActionExecutor::offer(const PendingAction& p, ActionDisposition d) {
  ActionChainRecord r{std::move(d), action_kind_name(p.action), p.id, wall_ms()};
  // A record that cannot be appended is only counted; the action's outcome stays as it is.
  if (!parts_.chain_appender->append(std::move(r))) bump(parts_.stats->chain_append_errors);
}

void ActionExecutor::record_failure(std::string source, std::string reason) {
  append_failure(*parts_.failures, parts_.failure_appender.get(), std::move(source), std::move(reason));
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Takes the instant as nanoseconds since the steady clock's epoch, so the executor's Clock must
// count from there too. Saturated instants exceed the signed range and would turn negative, and so
// due at once, without the clamp.
SteadyClock::time_point steady_at(Instant i) {
  constexpr auto max_ns = static_cast<Instant>(std::numeric_limits<SteadyClock::rep>::max());
  if (i >= max_ns) return SteadyClock::time_point::max();
  return SteadyClock::time_point(std::chrono::nanoseconds(static_cast<SteadyClock::rep>(i)));
}

constexpr auto kSamplePeriod = std::chrono::milliseconds(100);

}  // namespace

rt::awaitable<std::shared_ptr<ExecutorStats>> run_executor(std::unique_ptr<ActionExecutor> ex,
                                                          std::shared_ptr<rt::Receiver<PendingAction>> actions) {
  std::minstd_rand rng(std::random_device{}());
  auto next_sample = SteadyClock::now();  // the first sample is immediate
  for (;;) {
    // Each round polls the three sources in a random order, so that none has priority.
    std::array<int, 3> order{0, 1, 2};
    std::shuffle(order.begin(), order.end(), rng);
    bool handled = false;
    for (int source : order) {
      if (source == 0) {
        auto r = actions->try_recv();
        if (r) {
          ex->handle_one(std::move(*r));
          handled = true;
        } else if (r.error() == rt::Error::Closed) {
          co_return ex->shared_stats();
        }
      } else if (source == 1) {
        auto due = ex->next_due();
        if (due && steady_at(*due) <= SteadyClock::now()) {
          ex->release_earliest();
          handled = true;
        }
      } else {
        const auto now = SteadyClock::now();
        if (next_sample <= now) {
          ex->sample_depth();
          // Missed samples are not caught up: the next one is a full period after this one.
          next_sample += kSamplePeriod;
          // A sample due at 0 ms but taken at 30 ms is followed by one at 100 ms; taken at 350 ms,
          // it is followed by one at 450 ms.
          if (next_sample <= now) next_sample = now + kSamplePeriod;
          handled = true;
        }
      }
      // One event per round, so the order is drawn anew before the next and a full queue cannot
      // starve the heap or the sampling.
      if (handled) break;
    }
    if (handled) continue;
    auto wake = next_sample;
    // Sleeping past the earliest due time would delay that entry until the next sample or action.
    if (auto due = ex->next_due()) wake = std::min(wake, steady_at(*due));
    auto r = co_await actions->recv_until(wake);
    if (!r) continue;  // a deadline passed: the next round finds what is due
    // The outer result fails on a deadline, while an empty inner value means the queue is closed.
    if (!*r) co_return ex->shared_stats();
    ex->handle_one(std::move(**r));
  }
}

}  // namespace vyx::supervisor
