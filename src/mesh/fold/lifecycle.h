#pragma once

// One managed daemon's handle. Releasing it never blocks: a drop hook, when there is one, runs
// as a task on the runtime the releasing thread is in; outside any runtime the hook is
// released without running.

#include <memory>

#include "core/rt/join_handle.h"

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
  LifecycleHandle(std::shared_ptr<LifecycleDaemon> daemon, std::shared_ptr<DropHook> drop_hook)
      : daemon_(std::move(daemon)), drop_hook_(std::move(drop_hook)) {}
  LifecycleHandle(LifecycleHandle&&) noexcept = default;
  LifecycleHandle& operator=(LifecycleHandle&&) noexcept;
  LifecycleHandle(const LifecycleHandle&) = delete;
  LifecycleHandle& operator=(const LifecycleHandle&) = delete;
  ~LifecycleHandle() { release(); }

 private:
  void release() noexcept;
  std::shared_ptr<LifecycleDaemon> daemon_;
  std::shared_ptr<DropHook> drop_hook_;
};

}  // namespace vyx::mesh::fold
