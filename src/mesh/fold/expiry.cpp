#include "mesh/fold/expiry.h"

#include "core/rt/runtime.h"
#include "core/rt/time.h"

namespace vyx::mesh::fold {

struct ExpiryTask::Impl {
  rt::JoinHandle<void> task;
};

ExpiryTask::ExpiryTask() noexcept = default;
ExpiryTask::ExpiryTask(ExpiryTask&&) noexcept = default;
ExpiryTask& ExpiryTask::operator=(ExpiryTask&& o) noexcept {
  if (this != &o) {
    if (impl_ && impl_->task.valid()) impl_->task.cancel();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
ExpiryTask::~ExpiryTask() {
  if (impl_ && impl_->task.valid()) impl_->task.cancel();
}

bool ExpiryTask::running() const noexcept {
  return impl_ && impl_->task.valid() && !impl_->task.is_finished();
}

namespace {

rt::awaitable<void> sweep_loop(std::chrono::milliseconds period, std::weak_ptr<ExpirySweep> weak) {
  rt::Interval ticks(period);
  for (;;) {
    co_await ticks.tick();
    auto fold = weak.lock();
    if (!fold) co_return;
    fold->sweep_expired(std::chrono::steady_clock::now());
  }
}

}  // namespace

ExpiryTask spawn_expiry_task(const rt::Handle& runtime, std::chrono::milliseconds period,
                             std::weak_ptr<ExpirySweep> fold) {
  ExpiryTask t;
  t.impl_ = std::make_unique<ExpiryTask::Impl>();
  t.impl_->task = runtime.spawn(sweep_loop(period, std::move(fold)));
  return t;
}

}  // namespace vyx::mesh::fold
