// The executor side of agent task hand-off: the per-node task table keyed by submitter and
// task id, the one runner per accepted task, and cancellation.
//
// Rules the table keeps:
// - Resubmitting an id is idempotent for an identical brief (accepted again, whatever the
//   task's state, and no second run); a different brief under the same id is rejected and the
//   stored task is left alone.
// - Each accepted task gets one runner task: accepted -> running -> completed / failed /
//   cancelled. A terminal state is final. A cancel request only sets the task's flag; the
//   record reads "accepted" or "running" until the runner records "cancelled".
// - A runner that ends abnormally (its executor threw, in `run` or in its computation, or the
//   runtime dropped it at shutdown) records "cancelled" when the flag was set, else "failed"
//   with "executor panicked".
// - Every submission first prunes terminal entries older than one hour (3,600 s exactly
//   stays); nothing else prunes. There is no size limit on the table nor on the runners that
//   run at once, and no persistence: a restart forgets every task.
// - With a `ReportLimit`, every record stays one a status reply can carry: a brief whose
//   record would leave no room for a short failure text is rejected, and a run whose end
//   (its result or its failure text) would make the record too long ends "failed" with a
//   text that gives both sizes.
// - With an end signal (the serving node's shutdown), its stop cancels every task in flight
//   as a cancel request would: the computation is dropped and the task records "cancelled".
//   Without one, and after the registry is dropped, runners run on to their end.
//
// Concurrency: one mutex guards the table, held only for map operations and the cancel flag's
// write, never across a wait. Runners run on the runtime the registry was built with, as
// members of its task group; dropping the registry stops the group without cancelling them,
// and runners keep the table alive until they end.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "sdk/a2a/task_records.h"

namespace vyx::sdk::a2a {

// One task's cancellation flag: copies share it; it goes from false to true once and never
// back, waking every waiter.
class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool is_cancelled() const;
  // Completes once the flag is set; at once when it already is.
  rt::awaitable<void> cancelled() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// What the host supplies to perform tasks. `run` returns the task's computation without
// starting it; its value is the result reference, its error the failure text. The computation
// may watch the token; the runner also drops it on cancellation. Called concurrently from many
// runners.
class TaskExecutor {
 public:
  using Outcome = std::expected<std::string, std::string>;
  virtual ~TaskExecutor() = default;
  virtual rt::awaitable<Outcome> run(TaskBrief brief, CancelToken cancel) = 0;
};

// How long a record may be for its submitter to read it: `reply_body(json)` is the body a
// status reply carrying the record's JSON text takes, at most `max_reply_body` bytes.
struct ReportLimit {
  std::function<std::size_t(std::string_view)> reply_body;
  std::size_t max_reply_body = 0;
};

// The node id of the node that sent a request, as the server saw it.
using TaskOwner = std::uint64_t;

// Whole Unix seconds; 0 before the epoch. Injected for tests.
using WallClock = std::function<std::uint64_t()>;

// The shared table: what status and cancel requests and the runners reach.
class TaskTable {
 public:
  struct Entry {
    TaskState state;
    TaskBrief brief;
    CancelToken cancel;
    std::uint64_t updated_at = 0;
  };

  explicit TaskTable(WallClock clock);

  // A copy of the entry, or nothing. Never prunes.
  std::optional<TaskRecord> status(TaskOwner owner, std::string_view task_id) const;
  // True when the task is in flight: its flag is now set (the state is left to the runner).
  bool cancel(TaskOwner owner, std::string_view task_id);
  // The runner's only way to change an entry: in-flight entries take the new state and the
  // time; a missing or terminal entry is left as it is.
  void set_state(TaskOwner owner, const std::string& task_id, TaskState state);
  // The runner's last change: as `set_state`, but a task whose flag is set by then ends
  // cancelled, whatever `end` says. The flag is read under the table's lock, which a cancel
  // request holds while it sets it, so a cancel answered true always ends the task cancelled.
  void finish(TaskOwner owner, const std::string& task_id, TaskState end, const CancelToken& cancel);

  std::size_t size() const;
  // The table's clock: what `set_state` would stamp now.
  std::uint64_t now() const { return clock_(); }

 private:
  friend class TaskRegistry;
  using Key = std::pair<TaskOwner, std::string>;
  struct Less {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const { return a < b; }
    bool operator()(const Key& a, const std::pair<TaskOwner, std::string_view>& b) const {
      return a.first != b.first ? a.first < b.first : std::string_view(a.second) < b.second;
    }
    bool operator()(const std::pair<TaskOwner, std::string_view>& a, const Key& b) const {
      return a.first != b.first ? a.first < b.first : a.second < std::string_view(b.second);
    }
  };

  mutable std::mutex mu_;
  std::map<Key, Entry, Less> tasks_;
  WallClock clock_;
};

class TaskRegistry {
 public:
  // Runners start on `runtime`; `ends` (see the rules above) cancels the tasks in flight when
  // it stops.
  TaskRegistry(std::shared_ptr<TaskExecutor> executor, rt::Handle runtime, WallClock clock = {},
               std::optional<ReportLimit> limit = std::nullopt, std::optional<rt::StopSignal> ends = std::nullopt);

  // Admits a brief from `owner` (see the rules above): a new task starts its runner before
  // this returns its acknowledgement.
  TaskAck submit(TaskOwner owner, TaskBrief brief);

  const std::shared_ptr<TaskTable>& table() const noexcept { return table_; }

  // What the runners apply beside the table: shared with them, fixed at construction.
  struct Limits {
    std::optional<ReportLimit> report;
    std::optional<rt::StopSignal> ends;
  };

 private:
  std::shared_ptr<TaskTable> table_;
  std::shared_ptr<TaskExecutor> executor_;
  std::shared_ptr<const Limits> limits_;
  rt::TaskGroup runners_;
};

// "task id " + the id quoted + " already names a different brief for this submitter; ...".
std::string conflicting_brief_reason(std::string_view task_id);

}  // namespace vyx::sdk::a2a
