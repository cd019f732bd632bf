#include "python/async_bridge.h"

#include <atomic>

namespace vyx::python::async_bridge {

namespace {

// Both are leaked on purpose: the runtime serves until the process ends, also while the
// interpreter finalises.
std::atomic<rt::Runtime*> g_runtime{nullptr};
std::atomic<const rt::Handle*> g_bridge{nullptr};

}  // namespace

rt::Runtime* runtime() noexcept { return g_runtime.load(std::memory_order_acquire); }

rt::Runtime* store_runtime(rt::Runtime offered) {
  auto* fresh = new rt::Runtime(std::move(offered));
  rt::Runtime* expected = nullptr;
  if (g_runtime.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another initialisation stored first; this one was never used
  return expected;
}

bool init_with_runtime(const rt::Handle& runtime) noexcept {
  const rt::Handle* expected = nullptr;
  return g_bridge.compare_exchange_strong(expected, &runtime, std::memory_order_acq_rel);
}

const rt::Handle* bridge_runtime() noexcept { return g_bridge.load(std::memory_order_acquire); }

}  // namespace vyx::python::async_bridge
