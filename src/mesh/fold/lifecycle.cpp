#include "mesh/fold/lifecycle.h"

#include "core/rt/runtime.h"

namespace vyx::mesh::fold {

namespace {

rt::awaitable<void> run_hook(std::shared_ptr<DropHook> hook) {
  co_await hook->on_drop();
}

}  // namespace

LifecycleHandle& LifecycleHandle::operator=(LifecycleHandle&& o) noexcept {
  if (this != &o) {
    release();
    daemon_ = std::move(o.daemon_);
    drop_hook_ = std::move(o.drop_hook_);
    hooks_ = o.hooks_;
  }
  return *this;
}

void LifecycleHandle::release() noexcept {
  auto hook = std::move(drop_hook_);
  if (hook) {
    try {
      if (auto runtime = rt::Runtime::current(); runtime && !runtime->is_shutting_down()) {
        hooks_.spawn(run_hook(std::move(hook)));
      }
    } catch (...) {
      // A runtime being torn down refuses the task; the hook is released without running.
    }
  }
  hook.reset();
  daemon_.reset();
}

}  // namespace vyx::mesh::fold
