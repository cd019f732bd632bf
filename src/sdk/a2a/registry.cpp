#include "sdk/a2a/registry.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/clock.h"
#include "core/json_text.h"

namespace vyx::sdk::a2a {

namespace {

constexpr std::uint64_t kRetentionSecs = 3600;

std::uint64_t age(std::uint64_t now, std::uint64_t updated_at) { return now > updated_at ? now - updated_at : 0; }

// Records how a runner ended that did not get to record it: while armed, its destruction
// (an exception out of the executor, or the runtime dropping the runner) ends the task.
class PanicGuard {
 public:
  PanicGuard(std::shared_ptr<TaskTable> table, TaskOwner owner, std::string task_id, CancelToken cancel)
      : table_(std::move(table)), owner_(owner), task_id_(std::move(task_id)), cancel_(std::move(cancel)) {}
  PanicGuard(const PanicGuard&) = delete;
  PanicGuard& operator=(const PanicGuard&) = delete;
  ~PanicGuard() {
    if (!armed_) return;
    table_->finish(owner_, task_id_, TaskState::failed("executor panicked"), cancel_);
  }
  void disarm() noexcept { armed_ = false; }

 private:
  std::shared_ptr<TaskTable> table_;
  TaskOwner owner_;
  std::string task_id_;
  CancelToken cancel_;
  bool armed_ = true;
};

// The executor's computation with its exception caught: the race below must end when the
// computation ends, however it ends (a race of awaitables waits for one that succeeds).
rt::awaitable<std::optional<TaskExecutor::Outcome>> caught(rt::awaitable<TaskExecutor::Outcome> work) {
  try {
    co_return co_await std::move(work);
  } catch (...) {
    co_return std::nullopt;
  }
}

// Ends when the task's cancel flag is set or, first, when the end signal stops; the stop then
// sets the flag, so the task ends as a cancelled one does.
rt::awaitable<void> cancelled_or_ended(CancelToken cancel, std::optional<rt::StopSignal> ends) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ends) {
    (void)co_await (cancel.cancelled() || ends->stopped());
    cancel.cancel();
  } else {
    co_await cancel.cancelled();
  }
}

// The failure text of a record too long for its submitter to read, or nothing.
std::optional<std::string> unreportable(const ReportLimit& limit, std::string_view what, std::size_t what_bytes,
                                        const TaskRecord& record) {
  const std::size_t body = limit.reply_body(to_json(record));
  if (body <= limit.max_reply_body) return std::nullopt;
  return std::string(what) + " (" + std::to_string(what_bytes) +
         " bytes) is too long to be reported: the task's status record would take " + std::to_string(body) +
         " bytes of a status reply's body, past its limit of " + std::to_string(limit.max_reply_body);
}

// The longest failure text `unreportable` writes, for the room a brief must leave.
constexpr std::size_t kFailureRoom = 256;

// A task's end as it can be reported: a result or failure text that would make the record
// too long is replaced by a failure that says so.
void make_reportable(const ReportLimit& limit, TaskBrief brief, std::uint64_t now, TaskState& end) {
  if (end.kind() != TaskState::Kind::Completed && end.kind() != TaskState::Kind::Failed) return;
  const std::size_t bytes = end.text().size();
  const std::string_view what =
      end.kind() == TaskState::Kind::Completed ? "the task's result reference" : "the task's failure text";
  TaskRecord record{std::move(brief), std::move(end), now};
  auto refused = unreportable(limit, what, bytes, record);
  end = refused ? TaskState::failed(std::move(*refused)) : std::move(record.state);
}

rt::awaitable<void> run_task(std::shared_ptr<TaskTable> table, std::shared_ptr<TaskExecutor> executor,
                             std::shared_ptr<const TaskRegistry::Limits> limits, TaskOwner owner, TaskBrief brief,
                             CancelToken cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string task_id = brief.task_id;
  std::optional<TaskBrief> kept;
  if (limits->report) kept = brief;
  table->set_state(owner, task_id, TaskState::running());
  PanicGuard guard(table, owner, task_id, cancel);
  auto work = caught(executor->run(std::move(brief), cancel));
  // Cancellation first drops the executor's computation (it sees operation_aborted at its
  // wait); whatever it returned meanwhile is discarded below.
  auto raced = co_await (std::move(work) || cancelled_or_ended(cancel, limits->ends));
  // A computation that threw leaves the guard armed to record it.
  if (raced.index() == 0 && !std::get<0>(raced)) co_return;
  guard.disarm();
  TaskState end = TaskState::cancelled();
  if (!cancel.is_cancelled() && raced.index() == 0) {
    auto& outcome = *std::get<0>(raced);
    end = outcome ? TaskState::completed(std::move(*outcome)) : TaskState::failed(std::move(outcome.error()));
  }
  if (kept) make_reportable(*limits->report, std::move(*kept), table->now(), end);
  table->finish(owner, task_id, std::move(end), cancel);
}

}  // namespace

// ---- CancelToken ----

struct CancelToken::State {
  State() : cell(rt::watch(false)) {}
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> cell;
};

CancelToken::CancelToken() : st_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  st_->cell.first.send_modify([](bool& v) { v = true; });
}

bool CancelToken::is_cancelled() const { return st_->cell.first.borrow(); }

rt::awaitable<void> CancelToken::cancelled() const {
  auto st = st_;  // the sender lives as long as this wait
  auto rx = st->cell.first.subscribe();
  while (!rx.borrow_and_update()) {
    auto changed = co_await rx.changed();
    if (!changed) co_return;
  }
}

// ---- TaskTable ----

TaskTable::TaskTable(WallClock clock) : clock_(clock ? std::move(clock) : WallClock(&core::unix_secs)) {}

std::optional<TaskRecord> TaskTable::status(TaskOwner owner, std::string_view task_id) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(std::pair{owner, task_id});
  if (it == tasks_.end()) return std::nullopt;
  return TaskRecord{it->second.brief, it->second.state, it->second.updated_at};
}

bool TaskTable::cancel(TaskOwner owner, std::string_view task_id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(std::pair{owner, task_id});
  if (it == tasks_.end() || it->second.state.terminal()) return false;
  it->second.cancel.cancel();
  return true;
}

void TaskTable::set_state(TaskOwner owner, const std::string& task_id, TaskState state) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(std::pair<TaskOwner, std::string_view>{owner, task_id});
  if (it == tasks_.end() || it->second.state.terminal()) return;
  it->second.state = std::move(state);
  it->second.updated_at = clock_();
}

void TaskTable::finish(TaskOwner owner, const std::string& task_id, TaskState end, const CancelToken& cancel) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(std::pair<TaskOwner, std::string_view>{owner, task_id});
  if (it == tasks_.end() || it->second.state.terminal()) return;
  it->second.state = cancel.is_cancelled() ? TaskState::cancelled() : std::move(end);
  it->second.updated_at = clock_();
}

std::size_t TaskTable::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

// ---- TaskRegistry ----

TaskRegistry::TaskRegistry(std::shared_ptr<TaskExecutor> executor, rt::Handle runtime, WallClock clock,
                           std::optional<ReportLimit> limit, std::optional<rt::StopSignal> ends)
    : table_(std::make_shared<TaskTable>(std::move(clock))),
      executor_(std::move(executor)),
      limits_(std::make_shared<const Limits>(Limits{std::move(limit), std::move(ends)})),
      runners_(std::move(runtime)) {}

TaskAck TaskRegistry::submit(TaskOwner owner, TaskBrief brief) {
  if (limits_->report) {
    const std::size_t bytes = to_json(brief).size();
    TaskRecord longest{brief, TaskState::failed(std::string(kFailureRoom, 'x')), table_->now()};
    if (auto refused = unreportable(*limits_->report, "the brief", bytes, longest)) return TaskAck::reject(*refused);
  }
  CancelToken token;
  {
    std::lock_guard lock(table_->mu_);
    const std::uint64_t now = table_->clock_();
    std::erase_if(table_->tasks_, [&](const auto& kv) {
      return kv.second.state.terminal() && age(now, kv.second.updated_at) > kRetentionSecs;
    });
    auto it = table_->tasks_.find(std::pair<TaskOwner, std::string_view>{owner, brief.task_id});
    if (it != table_->tasks_.end()) {
      if (it->second.brief == brief) return TaskAck::accept(brief.task_id);
      return TaskAck::reject(conflicting_brief_reason(brief.task_id));
    }
    table_->tasks_.emplace(TaskTable::Key{owner, brief.task_id},
                           TaskTable::Entry{TaskState::accepted(), brief, token, now});
  }
  TaskAck ack = TaskAck::accept(brief.task_id);
  runners_.spawn(run_task(table_, executor_, limits_, owner, std::move(brief), std::move(token)));
  return ack;
}

std::string conflicting_brief_reason(std::string_view task_id) {
  return "task id " + core::json::debug_quote(task_id) +
         " already names a different brief for this submitter; re-submitting an id is idempotent only for an identical "
         "brief";
}

}  // namespace vyx::sdk::a2a
