#include "core/rt/guarded_runtime.h"

#include "core/abort.h"
#include "core/rt/block_on.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace vyx::rt {

namespace {

std::atomic<bool> g_release_elsewhere{false};

// The shutdowns running on threads of their own, counted for settle_released.
struct Releasing {
  std::mutex mu;
  std::condition_variable ended;
  std::size_t running = 0;  // guarded by mu
};
PerProcess<Releasing> g_releasing;

// Runs the waiting shutdown of `runtime` on a thread started for it; false (the runtime still
// in `runtime`) when no thread could be started.
bool shut_down_elsewhere(std::optional<Runtime>& runtime) {
  Releasing& releasing = g_releasing.get();
  // Owned by the thread once it started, by this function while it could not.
  auto* held = new Runtime(std::move(*runtime));
  runtime.reset();
  {
    std::lock_guard lock(releasing.mu);
    ++releasing.running;
  }
  try {
    std::thread([held, &releasing] {
      pthread_setname_np(pthread_self(), "vyx-release");
      std::unique_ptr<Runtime> owned(held);
      owned->shutdown(ShutdownMode::Wait);
      owned.reset();
      std::lock_guard lock(releasing.mu);
      if (--releasing.running == 0) releasing.ended.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(releasing.mu);
    --releasing.running;
  }
  runtime.emplace(std::move(*held));
  delete held;
  return false;
}

}  // namespace

std::expected<std::shared_ptr<GuardedRuntime>, RuntimeError> GuardedRuntime::create(RuntimeOptions options) {
  auto rt = Runtime::create(std::move(options));
  if (!rt) return std::unexpected(std::move(rt.error()));
  return std::make_shared<GuardedRuntime>(std::move(*rt));
}

GuardedRuntime::~GuardedRuntime() {
  if (!slot_) return;
  std::optional<Runtime> rt = std::move(slot_);
  slot_.reset();
  if (in_runtime_context()) {
    rt->shutdown(ShutdownMode::Detach);
    return;
  }
  // In a forked child the shutdown leaves the parent's runtime as it is, at once.
  const bool here = forks_ != fork_generation() || !g_release_elsewhere.load(std::memory_order_acquire);
  if (!here && shut_down_elsewhere(rt)) return;
  rt->shutdown(ShutdownMode::Wait);
}

void GuardedRuntime::release_elsewhere(bool on) noexcept { g_release_elsewhere.store(on, std::memory_order_release); }

bool GuardedRuntime::settle_released(std::chrono::milliseconds bound) {
  Releasing& releasing = g_releasing.get();
  std::unique_lock lock(releasing.mu);
  return releasing.ended.wait_for(lock, bound, [&] { return releasing.running == 0; });
}

Runtime& GuardedRuntime::runtime() {
  if (!slot_) {
    core::abort_with_line("runtime taken only by Drop");
  }
  return *slot_;
}

const Handle& interface_runtime(std::string_view build_failure_line) {
  // Leaked on purpose: the runtime serves C callers until the process ends, including calls
  // made while static objects are being destroyed.
  static const Handle* const handle = [&] {
    auto rt = Runtime::create();
    if (!rt) {
      std::string line(build_failure_line);
      const std::string reason = std::string(rt.error().message()) + ": " + rt.error().detail;
      if (auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, reason);
      core::abort_with_line(line);
    }
    auto* owned = new Runtime(std::move(*rt));
    return &owned->handle();
  }();
  return *handle;
}

}  // namespace vyx::rt
