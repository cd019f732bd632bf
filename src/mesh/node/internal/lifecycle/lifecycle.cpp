#include "mesh/node/internal/lifecycle/lifecycle.h"

#include "core/rt/time.h"

namespace vyx::mesh::node::lifecycle {

StartOutcome Lifecycle::begin_start() {
  if (stop_requested()) return StartOutcome::kShutDown;
  if (started_.exchange(true)) return StartOutcome::kAlreadyStarted;
  if (accept_in_flight_.load() != 0) {
    started_.store(false);
    return StartOutcome::kAcceptInProgress;
  }
  return StartOutcome::kStarted;
}

bool Lifecycle::begin_accept() {
  accept_in_flight_.fetch_add(1);
  if (started_.load()) {
    accept_in_flight_.fetch_sub(1);
    return false;
  }
  return true;
}

void Lifecycle::append(std::vector<NamedTask> tasks) {
  std::lock_guard lock(tasks_mutex_);
  for (auto& t : tasks) {
    names_.push_back(t.name);
    tasks_.push_back(std::move(t));
  }
}

std::vector<std::string> Lifecycle::task_names() const {
  std::lock_guard lock(tasks_mutex_);
  return names_;
}

void Lifecycle::set_org_routing_task(rt::JoinHandle<void> h) {
  std::lock_guard lock(org_task_mutex_);
  org_routing_task_ = std::move(h);
}

std::optional<rt::JoinHandle<void>> Lifecycle::take_org_routing_task() {
  std::lock_guard lock(org_task_mutex_);
  return std::exchange(org_routing_task_, std::nullopt);
}

rt::awaitable<bool> Lifecycle::join_tasks(std::vector<rt::TaskGroup*> parts) {
  std::vector<NamedTask> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  std::vector<NamedTask> late;
  for (auto& t : tasks) {
    const auto left = deadline - std::chrono::steady_clock::now();
    auto joined = rt::timeout(left, t.handle.result());
    const auto in_time = co_await std::move(joined);
    if (!in_time) late.push_back(std::move(t));
  }
  std::vector<rt::TaskGroup*> late_parts;
  for (rt::TaskGroup* part : parts) {
    if (!co_await part->join(deadline - std::chrono::steady_clock::now())) late_parts.push_back(part);
  }
  if (late.empty() && late_parts.empty()) co_return true;
  // A loop or a task stuck in a call that does not wait on the stop signal: cut it short.
  const auto again = std::chrono::steady_clock::now() + kStopDeadline;
  for (auto& t : late) {
    t.handle.cancel();
    (void)co_await rt::timeout(again - std::chrono::steady_clock::now(), t.handle.result());
  }
  for (rt::TaskGroup* part : late_parts) {
    part->cancel();
    (void)co_await part->join(again - std::chrono::steady_clock::now());
  }
  co_return false;
}

}  // namespace vyx::mesh::node::lifecycle
