#pragma once

// The workflow model: per-task { step, status, attempts } folded from events on
// "zuzove/workflow", plus cancellation requests and parent/child lineage links. Every rule of
// the lifecycle lives in the fold: a refused change (a transition of a finished task, a retry
// of a done one) is an event folded as no change, never an error to the writer.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/zuzove/adapter.h"

namespace vyx::zuzove::workflow {

inline constexpr std::string_view kWorkflowChannel = "zuzove/workflow";
inline constexpr std::uint8_t DISPATCH_WF_SUBMITTED = 1;         // id
inline constexpr std::uint8_t DISPATCH_WF_TRANSITION = 2;        // id, status
inline constexpr std::uint8_t DISPATCH_WF_ADVANCED = 3;          // id
inline constexpr std::uint8_t DISPATCH_WF_RETRIED = 4;           // id
inline constexpr std::uint8_t DISPATCH_WF_DELETED = 5;           // id
inline constexpr std::uint8_t DISPATCH_WF_CANCEL_REQUESTED = 6;  // id
inline constexpr std::uint8_t DISPATCH_WF_LINKED = 7;            // parent, child

enum class WorkflowStatus : std::uint8_t { Submitted = 0, Running = 1, Waiting = 2, Blocked = 3, Done = 4, Failed = 5 };
std::string_view to_string(WorkflowStatus s) noexcept;  // "submitted", ... "failed"
std::optional<WorkflowStatus> status_from_text(std::string_view text);
constexpr bool is_terminal(WorkflowStatus s) noexcept { return s == WorkflowStatus::Done || s == WorkflowStatus::Failed; }

struct TaskState {
  std::uint32_t step = 0;
  WorkflowStatus status = WorkflowStatus::Submitted;
  std::uint32_t attempts = 0;
  bool operator==(const TaskState&) const = default;
};

struct WorkflowState {
  std::unordered_map<std::uint64_t, TaskState> tasks;
  std::unordered_set<std::uint64_t> cancel_requested;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> children;
  std::unordered_map<std::uint64_t, std::uint64_t> parents;

  // The id, then its transitive descendants breadth first in link order, each once.
  std::vector<std::uint64_t> subtree(std::uint64_t id) const;
  bool operator==(const WorkflowState&) const = default;
};

struct WorkflowStatusCounts {
  std::uint64_t submitted = 0, running = 0, waiting = 0, blocked = 0, done = 0, failed = 0;
  bool operator==(const WorkflowStatusCounts&) const = default;
};

struct WorkflowFold {
  static constexpr std::string_view kModel = "workflow";
  // Its front ends have no close: the last handle ends the fold.
  static constexpr bool kLastHandleCloses = true;
  static rezaz::RezazResult<void> apply(const rezaz::RezazEvent& ev, WorkflowState& state);
};

void encode_workflow_state(const WorkflowState& s, core::Writer& w);
// `read`, when given, is set to the number of bytes the state took.
std::expected<WorkflowState, core::CodecError> decode_workflow_state(ByteView bytes, std::size_t* read = nullptr);

class WorkflowAdapter {
 public:
  using Core = ZuzoveAdapter<WorkflowState, WorkflowFold>;
  static constexpr std::string_view kChannel = kWorkflowChannel;

  static rt::awaitable<ZuzoveResult<WorkflowAdapter>> open_with_config(rezaz::Rezaz& rz, rezaz::RezazFileConfig config,
                                                                       std::uint64_t origin_hash);
  static rt::awaitable<ZuzoveResult<WorkflowAdapter>> open_from_snapshot_with_config(
      rezaz::Rezaz& rz, rezaz::RezazFileConfig config, std::uint64_t origin_hash, Bytes snapshot,
      std::optional<std::uint64_t> last_seq);

  // Each returns the log seq of the appended event.
  ZuzoveResult<std::uint64_t> submit(std::uint64_t id) const;
  ZuzoveResult<std::uint64_t> transition(std::uint64_t id, WorkflowStatus status) const;
  ZuzoveResult<std::uint64_t> advance(std::uint64_t id) const;
  ZuzoveResult<std::uint64_t> retry(std::uint64_t id) const;
  // The model's delete: the task and its whole linked subtree.
  ZuzoveResult<std::uint64_t> remove(std::uint64_t id) const;
  ZuzoveResult<std::uint64_t> request_cancel(std::uint64_t id) const;
  ZuzoveResult<std::uint64_t> link(std::uint64_t parent, std::uint64_t child) const;
  ZuzoveResult<std::uint64_t> start(std::uint64_t id) const { return transition(id, WorkflowStatus::Running); }
  ZuzoveResult<std::uint64_t> wait(std::uint64_t id) const { return transition(id, WorkflowStatus::Waiting); }
  ZuzoveResult<std::uint64_t> block(std::uint64_t id) const { return transition(id, WorkflowStatus::Blocked); }
  ZuzoveResult<std::uint64_t> complete(std::uint64_t id) const { return transition(id, WorkflowStatus::Done); }
  ZuzoveResult<std::uint64_t> fail(std::uint64_t id) const { return transition(id, WorkflowStatus::Failed); }

  std::optional<TaskState> get(std::uint64_t id) const;
  bool is_cancel_requested(std::uint64_t id) const;
  WorkflowStatusCounts status_counts() const;
  std::vector<std::uint64_t> subtree(std::uint64_t id) const;
  SnapshotBytes snapshot() const { return core_.snapshot(encode_workflow_state); }

  const Core& core() const noexcept { return core_; }
  void close() const { core_.close(); }
  bool is_running() const { return core_.is_running(); }

 private:
  explicit WorkflowAdapter(Core c) : core_(std::move(c)) {}
  ZuzoveResult<std::uint64_t> write_id(std::uint8_t dispatch, std::uint64_t id) const;
  Core core_;
};

}  // namespace vyx::zuzove::workflow
