#include "storage/zuzove/workflow/trigger.h"

namespace vyx::zuzove::trigger {

using workflow::WorkflowStatus;

namespace {

const workflow::TaskState* task_of(const TriggerContext& ctx, std::uint64_t id) {
  auto it = ctx.state.tasks.find(id);
  return it == ctx.state.tasks.end() ? nullptr : &it->second;
}

std::uint64_t watched_task(const Trigger& t) {
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        if constexpr (requires { v.task; }) {
          return v.task;
        } else {
          return 0;
        }
      },
      t);
}

}  // namespace

std::string_view to_string(Action::Kind k) noexcept { return k == Action::Kind::Start ? "start" : "submit"; }

bool is_satisfied(const Trigger& t, const TriggerContext& ctx) {
  if (const auto* at = std::get_if<AtTick>(&t)) return ctx.tick >= at->tick;
  const workflow::TaskState* task = task_of(ctx, watched_task(t));
  if (task == nullptr) return false;
  if (std::holds_alternative<AfterTerminal>(t)) return workflow::is_terminal(task->status);
  if (task->status != WorkflowStatus::Done) return false;
  if (const auto* r = std::get_if<IfResult>(&t)) {
    auto by_task = ctx.results.find(r->task);
    if (by_task == ctx.results.end()) return false;
    auto v = by_task->second.find(r->key);
    return v != by_task->second.end() && v->second == r->value;
  }
  return true;
}

void TriggerEngine::arm(Trigger trigger, Action action) {
  if (const auto* at = std::get_if<AtTick>(&trigger)) {
    by_tick_[at->tick].emplace_back(std::move(trigger), action);
  } else {
    const std::uint64_t task = watched_task(trigger);
    by_task_[task].emplace_back(std::move(trigger), action);
  }
}

std::size_t TriggerEngine::armed_count() const noexcept {
  std::size_t n = 0;
  for (const auto& [_, l] : by_task_) n += l.size();
  for (const auto& [_, l] : by_tick_) n += l.size();
  return n;
}

std::vector<Action> TriggerEngine::on_task_change(std::uint64_t task, const TriggerContext& ctx) {
  std::vector<Action> fired;
  auto it = by_task_.find(task);
  if (it == by_task_.end()) return fired;
  auto pairs = std::move(it->second);
  by_task_.erase(it);
  std::vector<std::pair<Trigger, Action>> stay;
  for (auto& p : pairs) {
    if (is_satisfied(p.first, ctx)) {
      fired.push_back(p.second);
      continue;
    }
    if (!std::holds_alternative<AfterTerminal>(p.first)) {
      const workflow::TaskState* t = task_of(ctx, watched_task(p.first));
      if (t != nullptr && workflow::is_terminal(t->status)) continue;  // can no longer fire
    }
    stay.push_back(std::move(p));
  }
  if (!stay.empty()) by_task_[task] = std::move(stay);
  return fired;
}

std::vector<Action> TriggerEngine::on_tick(std::uint64_t now) {
  std::vector<Action> fired;
  if (by_tick_.empty()) return fired;
  const std::uint64_t split = now == UINT64_MAX ? now : now + 1;
  const auto end = by_tick_.lower_bound(split);
  for (auto it = by_tick_.begin(); it != end; ++it) {
    for (const auto& p : it->second) fired.push_back(p.second);
  }
  by_tick_.erase(by_tick_.begin(), end);
  return fired;
}

void TriggerEngineHolder::arm(Trigger t, Action a) {
  std::lock_guard lock(engine_mu_);
  engine_.arm(std::move(t), a);
}
void TriggerEngineHolder::arm_after_task(std::uint64_t task, Action action) { arm(AfterTask{task}, action); }
void TriggerEngineHolder::arm_after_terminal(std::uint64_t task, Action action) { arm(AfterTerminal{task}, action); }
void TriggerEngineHolder::arm_at_tick(std::uint64_t tick, Action action) { arm(AtTick{tick}, action); }
void TriggerEngineHolder::arm_if_result(std::uint64_t task, std::string key, std::string value, Action action) {
  arm(IfResult{task, std::move(key), std::move(value)}, action);
}

void TriggerEngineHolder::record_result(std::uint64_t task, std::string key, std::string value) {
  std::lock_guard lock(results_mu_);
  results_[task][std::move(key)] = std::move(value);
}

std::vector<Action> TriggerEngineHolder::on_task_change(std::uint64_t task, std::uint64_t tick) {
  return wf_.core().read([&](const workflow::WorkflowState& state) {
    std::lock_guard results(results_mu_);
    std::lock_guard engine(engine_mu_);
    return engine_.on_task_change(task, TriggerContext{state, results_, tick});
  });
}

std::vector<Action> TriggerEngineHolder::on_tick(std::uint64_t now) {
  return wf_.core().read([&](const workflow::WorkflowState&) {
    std::lock_guard results(results_mu_);
    std::lock_guard engine(engine_mu_);
    return engine_.on_tick(now);
  });
}

std::size_t TriggerEngineHolder::armed_count() const {
  std::lock_guard lock(engine_mu_);
  return engine_.armed_count();
}

}  // namespace vyx::zuzove::trigger
