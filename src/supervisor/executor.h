// The action executor: the second task of a supervisor runtime. It takes the loop's pending
// actions one at a time, paces replica and blob work (node-wide spacing of replica pulls, a
// cooldown per chain, a sliding one-second window of blob migrations), defers what pacing holds
// back and retries what fails with a retry delay, both within one budget per action, and
// turns every action it gives up into a failure record. It also follows its own depth against
// two watermarks and counts everything it does.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/rt/channel.h"
#include "supervisor/action.h"
#include "supervisor/dispatch.h"
#include "supervisor/loop.h"

namespace vyx::supervisor {

struct ExecutorCounts {
  std::uint64_t dispatched = 0, failed = 0, deferred = 0, backoff_gated = 0, retried = 0, backpressure_engaged = 0,
                backpressure_released = 0, chain_append_errors = 0;
  friend bool operator==(const ExecutorCounts&, const ExecutorCounts&) = default;
};

struct ExecutorStats {
  std::atomic<std::uint64_t> dispatched{0}, failed{0}, deferred{0}, backoff_gated{0}, retried{0},
      backpressure_engaged{0}, backpressure_released{0}, chain_append_errors{0};
  ExecutorCounts load() const;
};

struct ActionDisposition {
  enum class Kind : std::uint8_t { Dispatched = 0, Failed = 1, Gated = 2 } kind = Kind::Dispatched;
  std::string reason;                    // Failed, Gated
  std::optional<std::uint64_t> in_ms;    // Failed: retry_in_ms; Gated: for_ms
  friend bool operator==(const ActionDisposition&, const ActionDisposition&) = default;
};

struct ActionChainRecord {
  ActionDisposition disposition;
  std::string kind;
  std::uint64_t action_id = 0;
  std::uint64_t recorded_at_ms = 0;
};

class ActionChainAppender {
 public:
  virtual ~ActionChainAppender() = default;
  virtual std::expected<void, ChainError> append(ActionChainRecord r) = 0;
};
struct NoOpActionChainAppender final : ActionChainAppender {
  std::expected<void, ChainError> append(ActionChainRecord) override { return {}; }
};

struct BackpressureState {
  std::unordered_map<std::uint64_t, Instant> replica_cooldowns;
  std::unordered_map<DaemonRef, Instant, DaemonRefHash> daemon_backoffs;
  std::deque<std::pair<std::uint64_t, Instant>> blob_window;  // (action id, admitted at)
  std::optional<Instant> last_pull_at;
  std::optional<std::uint64_t> last_pull_action;
  std::uint64_t queue_depth = 0;
  bool engaged = false;
};

struct DeferredEntry {
  PendingAction pending;
  Instant due = 0;
  std::uint32_t defer_count = 0;
};

class ActionExecutor {
 public:
  struct Parts {
    std::shared_ptr<ActionDispatcher> dispatcher;
    std::shared_ptr<FailureRing> failures = std::make_shared<FailureRing>();
    std::shared_ptr<FailureChainAppender> failure_appender = std::make_shared<NoOpFailureChainAppender>();
    std::shared_ptr<ExecutorStats> stats = std::make_shared<ExecutorStats>();
    std::shared_ptr<ActionChainAppender> chain_appender = std::make_shared<NoOpActionChainAppender>();
  };
  // The monotonic clock, and the number of actions waiting in the action queue.
  using Clock = std::function<Instant()>;
  using Queued = std::function<std::size_t()>;

  ActionExecutor(std::shared_ptr<const ZiveVoConfig> config, Parts parts, Clock clock, Queued queued);

  void handle_one(PendingAction p) { handle_one_retry(std::move(p), 0); }
  // Admits, defers, dispatches or gives up one action.
  void handle_one_retry(PendingAction p, std::uint32_t defer_count);
  // The earliest deferred entry's due instant.
  std::optional<Instant> next_due() const;
  // Takes the earliest deferred entry out and handles it again.
  void release_earliest();
  // Samples the depth (queued plus deferred) and applies the watermarks.
  void sample_depth();
  void record_failure(std::string source, std::string reason);

  const BackpressureState& backpressure() const { return bp_; }
  std::size_t deferred_count() const { return heap_.size(); }
  const ExecutorStats& stats() const { return *parts_.stats; }
  const std::shared_ptr<ExecutorStats>& shared_stats() const { return parts_.stats; }

 private:
  struct Later {
    bool operator()(const DeferredEntry& a, const DeferredEntry& b) const { return a.due > b.due; }
  };
  void watermark(std::uint64_t depth);
  void prune(Instant now);
  // The delay pacing imposes on `p` at `now`, or nothing when it is admitted (and its pacing
  // recorded).
  std::optional<Duration> pace(const PendingAction& p, Instant now);
  void defer(PendingAction p, std::uint32_t defer_count, Instant now, Duration d);
  void dispatch_now_with_defer_count(PendingAction p, std::uint32_t defer_count);
  void release_pacing(const PendingAction& p);
  void offer(const PendingAction& p, ActionDisposition d);

  std::shared_ptr<const ZiveVoConfig> config_;
  Parts parts_;
  Clock clock_;
  Queued queued_;
  BackpressureState bp_;
  std::priority_queue<DeferredEntry, std::vector<DeferredEntry>, Later> heap_;
};

// The executor task: waits for whichever comes first of the next pending action, the due time
// of the earliest deferred entry and a 100 ms depth sample (the ready ones in a random order),
// handles it and waits again. Ends when the action queue is closed and empty, dropping what is
// still deferred, and returns the statistics.
rt::awaitable<std::shared_ptr<ExecutorStats>> run_executor(std::unique_ptr<ActionExecutor> executor,
                                                          std::shared_ptr<rt::Receiver<PendingAction>> actions);

}  // namespace vyx::supervisor
