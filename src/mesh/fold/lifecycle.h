#pragma once

// One managed daemon's handle. Releasing it never blocks: a drop hook, when there is one, runs
// as a task of the task group its owner handed in, when the releasing thread is in a runtime;
// outside any runtime, or once that group has stopped, the hook is released without running.

#include <memory>

#include "core/rt/join_handle.h"
#include "core/rt/task_group.h"

namespace vyx::mesh::fold {

class LifecycleDaemon {
 public:
  virtual ~LifecycleDaemon() = default;
};

class DropHook {
 public:
  virtual ~DropHook() = default;
  // Called once, on a runtime task, when the handle that owns the hook goes.
  virtual rt::awaitable<void> on_drop() = 0;
};

class LifecycleHandle {
 public:
  LifecycleHandle(std::shared_ptr<LifecycleDaemon> daemon, std::shared_ptr<DropHook> drop_hook, rt::TaskGroupRef hooks)
      : daemon_(std::move(daemon)), drop_hook_(std::move(drop_hook)), hooks_(std::move(hooks)) {}
  LifecycleHandle(LifecycleHandle&&) noexcept = default;
  LifecycleHandle& operator=(LifecycleHandle&&) noexcept;
  LifecycleHandle(const LifecycleHandle&) = delete;
  LifecycleHandle& operator=(const LifecycleHandle&) = delete;
  ~LifecycleHandle() { release(); }

 private:
  void release() noexcept;
  std::shared_ptr<LifecycleDaemon> daemon_;
  std::shared_ptr<DropHook> drop_hook_;
  rt::TaskGroupRef hooks_;
};

}  // namespace vyx::mesh::fold
