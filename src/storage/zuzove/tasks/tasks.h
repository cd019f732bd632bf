#pragma once

// The tasks model: titled tasks created, renamed, completed and deleted as events on
// "zuzove/tasks". Ids, titles and times come from the caller; the fold never reads a clock, so
// folding the same file always gives the same state. Writers never look at the state: an
// event about an unknown id is appended and then folded as no change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/zuzove/adapter.h"
#include "storage/zuzove/query.h"

namespace vyx::zuzove {

inline constexpr std::string_view kTasksChannel = "zuzove/tasks";
inline constexpr std::uint8_t DISPATCH_TASK_CREATED = 1;    // id, title, now_ns
inline constexpr std::uint8_t DISPATCH_TASK_RENAMED = 2;    // id, title, now_ns
inline constexpr std::uint8_t DISPATCH_TASK_COMPLETED = 3;  // id, now_ns
inline constexpr std::uint8_t DISPATCH_TASK_DELETED = 4;    // id

enum class TaskStatus : std::uint8_t { Pending = 0, Completed = 1 };
std::string_view to_string(TaskStatus s) noexcept;  // "pending", "completed"

struct Task {
  std::uint64_t id = 0;
  std::string title;
  TaskStatus status = TaskStatus::Pending;
  std::uint64_t created_ns = 0;
  std::uint64_t updated_ns = 0;
  bool operator==(const Task&) const = default;
};

struct TasksState {
  std::unordered_map<std::uint64_t, Task> tasks;
  bool operator==(const TasksState&) const = default;
};

struct TasksFold {
  static constexpr std::string_view kModel = "tasks";
  // Folds on after its last handle goes, until closed.
  static constexpr bool kLastHandleCloses = false;
  static rezaz::RezazResult<void> apply(const rezaz::RezazEvent& ev, TasksState& state);
};

// Snapshot state bytes: the task count, then per task its key and its fields in order.
void encode_tasks_state(const TasksState& s, core::Writer& w);
// `read`, when given, is set to the number of bytes the state took.
std::expected<TasksState, core::CodecError> decode_tasks_state(ByteView bytes, std::size_t* read = nullptr);

using TasksOrderBy = OrderBy;

// A task query; absent criteria do not filter. Time bounds are inclusive.
struct TasksFilterSpec {
  std::optional<TaskStatus> status;
  std::optional<AsciiInsensitiveNeedle> title_contains;
  std::optional<std::uint64_t> created_after_ns;
  std::optional<std::uint64_t> created_before_ns;
  std::optional<std::uint64_t> updated_after_ns;
  std::optional<std::uint64_t> updated_before_ns;
  std::optional<TasksOrderBy> order_by;
  std::optional<std::size_t> limit;

  std::vector<Task> execute(const TasksState& state) const;
};

// Builds a TasksFilterSpec field by field.
class TasksQuery {
 public:
  TasksQuery& status(TaskStatus s) { spec_.status = s; return *this; }
  TasksQuery& title_contains(std::string_view text) { spec_.title_contains.emplace(text); return *this; }
  TasksQuery& created_after_ns(std::uint64_t v) { spec_.created_after_ns = v; return *this; }
  TasksQuery& created_before_ns(std::uint64_t v) { spec_.created_before_ns = v; return *this; }
  TasksQuery& updated_after_ns(std::uint64_t v) { spec_.updated_after_ns = v; return *this; }
  TasksQuery& updated_before_ns(std::uint64_t v) { spec_.updated_before_ns = v; return *this; }
  TasksQuery& order_by(TasksOrderBy o) { spec_.order_by = o; return *this; }
  TasksQuery& limit(std::size_t n) { spec_.limit = n; return *this; }
  const TasksFilterSpec& spec() const noexcept { return spec_; }

 private:
  TasksFilterSpec spec_;
};

using TasksWatchStream = WatchStream<std::vector<Task>>;

class TasksAdapter {
 public:
  using Core = ZuzoveAdapter<TasksState, TasksFold>;
  static constexpr std::string_view kChannel = kTasksChannel;

  // Returns once the file as it stands has been folded. Must run on the runtime.
  static rt::awaitable<ZuzoveResult<TasksAdapter>> open_with_config(rezaz::Rezaz& rz, rezaz::RezazFileConfig config,
                                                                    std::uint64_t origin_hash);
  static rt::awaitable<ZuzoveResult<TasksAdapter>> open_from_snapshot_with_config(
      rezaz::Rezaz& rz, rezaz::RezazFileConfig config, std::uint64_t origin_hash, Bytes snapshot,
      std::optional<std::uint64_t> last_seq);

  // Each returns the log seq of the appended event.
  ZuzoveResult<std::uint64_t> create(std::uint64_t id, std::string_view title, std::uint64_t now_ns) const;
  ZuzoveResult<std::uint64_t> rename(std::uint64_t id, std::string_view title, std::uint64_t now_ns) const;
  ZuzoveResult<std::uint64_t> complete(std::uint64_t id, std::uint64_t now_ns) const;
  // The model's delete.
  ZuzoveResult<std::uint64_t> remove(std::uint64_t id) const;

  SnapshotBytes snapshot() const { return core_.snapshot(encode_tasks_state); }
  std::size_t count() const;
  std::optional<Task> get(std::uint64_t id) const;
  std::vector<Task> list(const TasksFilterSpec& spec) const;

  // A stream of result lists for the filter `spec` (ordered by id unless it says otherwise).
  TasksWatchStream watch(TasksFilterSpec spec = {}) const;
  // The current list and a stream of later lists that does not repeat it.
  std::pair<std::vector<Task>, TasksWatchStream> snapshot_and_watch(TasksFilterSpec spec = {}) const;

  rezaz::WriteToken token(std::uint64_t seq) const { return {core_.origin_hash(), seq}; }
  const Core& core() const noexcept { return core_; }
  void close() const { core_.close(); }
  bool is_running() const { return core_.is_running(); }

 private:
  explicit TasksAdapter(Core c) : core_(std::move(c)) {}
  Core core_;
};

}  // namespace vyx::zuzove
