#pragma once

// The trigger engine: an in-memory dependency engine over one workflow adapter's folded state.
// The caller arms triggers (a condition on a task, or a logical tick, paired with an action);
// when a task changed or the clock advanced it asks which fire now, gets their actions in
// order, and applies them itself. Every trigger fires at most once. Nothing is persisted.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "storage/zuzove/workflow/workflow.h"

namespace vyx::zuzove::trigger {

struct AfterTask {
  std::uint64_t task;
};
struct IfResult {
  std::uint64_t task;
  std::string key;
  std::string value;
};
struct AfterTerminal {
  std::uint64_t task;
};
struct AtTick {
  std::uint64_t tick;
};
using Trigger = std::variant<AfterTask, IfResult, AfterTerminal, AtTick>;

struct Action {
  enum class Kind : std::uint8_t { Submit = 0, Start = 1 };
  Kind kind = Kind::Submit;
  std::uint64_t id = 0;
  bool operator==(const Action&) const = default;
};
std::string_view to_string(Action::Kind k) noexcept;  // "submit", "start"

using Results = std::unordered_map<std::uint64_t, std::unordered_map<std::string, std::string>>;

struct TriggerContext {
  const workflow::WorkflowState& state;
  const Results& results;
  std::uint64_t tick = 0;
};

bool is_satisfied(const Trigger& t, const TriggerContext& ctx);

class TriggerEngine {
 public:
  // Appends the pair to its list; duplicates fire twice.
  void arm(Trigger trigger, Action action);
  std::size_t armed_count() const noexcept;
  // Fires the satisfied triggers armed on `task`; drops task conditions that can no longer
  // hold (their task finished without meeting them).
  std::vector<Action> on_task_change(std::uint64_t task, const TriggerContext& ctx);
  // Fires every AtTick due at `now`, ascending by tick.
  std::vector<Action> on_tick(std::uint64_t now);

 private:
  std::unordered_map<std::uint64_t, std::vector<std::pair<Trigger, Action>>> by_task_;
  std::map<std::uint64_t, std::vector<std::pair<Trigger, Action>>> by_tick_;
};

// An engine bound to one workflow adapter, with the recorded results beside it. Lock order for
// evaluation: the workflow state's read lock, the results mutex, then the engine mutex.
class TriggerEngineHolder {
 public:
  explicit TriggerEngineHolder(workflow::WorkflowAdapter wf) : wf_(std::move(wf)) {}

  void arm_after_task(std::uint64_t task, Action action);
  void arm_after_terminal(std::uint64_t task, Action action);
  void arm_at_tick(std::uint64_t tick, Action action);
  void arm_if_result(std::uint64_t task, std::string key, std::string value, Action action);
  void record_result(std::uint64_t task, std::string key, std::string value);
  std::vector<Action> on_task_change(std::uint64_t task, std::uint64_t tick = 0);
  std::vector<Action> on_tick(std::uint64_t now);
  std::size_t armed_count() const;

 private:
  void arm(Trigger t, Action a);
  workflow::WorkflowAdapter wf_;
  mutable std::mutex results_mu_;
  Results results_;
  mutable std::mutex engine_mu_;
  TriggerEngine engine_;
};

}  // namespace vyx::zuzove::trigger
