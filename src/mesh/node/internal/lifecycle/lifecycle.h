// The node's life: whether it was started, the responder handshakes that keep it from
// starting, its one task group (whose stop signal is the node's shutdown flag and wake-up;
// every part that runs tasks of its own holds a child of it), the handles of its loops in
// spawn order, the routing supervisor's handle, and the node's reference to itself.
//
// Stopping: request_stop closes the group and its children and wakes every task waiting on
// them; each loop ends at its current wait. join_tasks then waits for the kept handles one by
// one, in spawn order, then for the parts' groups in the order given, within kStopDeadline
// altogether; loops and part tasks still running then are cancelled and waited for once more
// within the same bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/rt/join_handle.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "mesh/node/internal/lifecycle/self_ref.h"
#include "mesh/node/start_outcome.h"

namespace vyx::mesh::node::lifecycle {

struct NamedTask {
  std::string name;
  rt::JoinHandle<void> handle;
};

class Lifecycle {
 public:
  static constexpr std::chrono::seconds kStopDeadline{2};

  explicit Lifecycle(rt::Handle runtime) : runtime_(runtime), group_(std::move(runtime)) {}

  // The gate of start: refused after shutdown, effective once, and backed off while an accept
  // is in progress (started and the accept count form a two-sided guard with seq_cst order).
  StartOutcome begin_start();
  bool started() const noexcept { return started_.load(); }

  // Responder handshakes: refused (false) once started; every successful begin needs an end.
  bool begin_accept();
  void end_accept() noexcept { accept_in_flight_.fetch_sub(1); }

  rt::TaskGroup& group() noexcept { return group_; }
  rt::StopSignal signal() const { return group_.signal(); }
  const rt::Handle& runtime() const noexcept { return runtime_; }

  void append(std::vector<NamedTask> tasks);
  std::vector<std::string> task_names() const;

  void request_stop() { group_.stop(); }
  bool stop_requested() const { return group_.stop_requested(); }
  // Waits for the kept handles (taken out, so a second call finds none), then for the members
  // of `parts`; true when all ended within the bound without being cancelled.
  rt::awaitable<bool> join_tasks(std::vector<rt::TaskGroup*> parts = {});

  // The routing supervisor's handle.
  void set_org_routing_task(rt::JoinHandle<void> h);
  std::optional<rt::JoinHandle<void>> take_org_routing_task();

  const std::shared_ptr<SelfRef>& self() const noexcept { return self_; }

 private:
  rt::Handle runtime_;
  rt::TaskGroup group_;
  std::atomic<bool> started_{false};
  std::atomic<std::uint64_t> accept_in_flight_{0};
  mutable std::mutex tasks_mutex_;
  std::vector<NamedTask> tasks_;  // guarded by tasks_mutex_
  std::vector<std::string> names_;  // guarded by tasks_mutex_; every loop ever kept, in order
  std::mutex org_task_mutex_;
  std::optional<rt::JoinHandle<void>> org_routing_task_;  // guarded by org_task_mutex_
  std::shared_ptr<SelfRef> self_ = std::make_shared<SelfRef>();
};

}  // namespace vyx::mesh::node::lifecycle
