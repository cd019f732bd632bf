// The interpreter-exit hook: releases every blob adapter of the process-wide registry while the
// interpreter can still run the finalisers of adapters implemented in Python, waits for the
// runtimes that handles dropped earlier are still shutting down on threads of their own (from
// here on a dropped handle's runtime shuts down where it is dropped), then shuts the awaitable
// bridge's gate, so that no runtime thread asks for the interpreter lock while the interpreter
// finalises.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/rt/guarded_runtime.h"
#include "python/areas.h"
#include "python/async_bridge.h"
#include "storage/blob/adapter.h"

namespace vyx::python {

inline namespace exit_hook_local {
namespace {

// Each of those shutdowns ends within its runtime's grace (5 s) and a little more; they run side
// by side. The bound is for one that does not, so that the exit goes on without it.
constexpr std::chrono::seconds kSettleBound{10};

void trace(const std::string& line) {
  if (std::getenv("VYX_PY_TRACE_ATEXIT") == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

PyObject* drain_blob_adapters(PyObject*, PyObject*) {
  std::size_t total = 0;
  std::size_t drained = 0;
  std::size_t missing = 0;
  try {
    auto& registry = blob::global_registry();
    const auto ids = registry.ids();
    total = ids.size();
    for (const auto& id : ids) {
      // Dropped here, with the interpreter lock held: an adapter may hold Python objects.
      if (registry.unregister(id)) {
        ++drained;
      } else {
        ++missing;  // unregistered by someone else since the snapshot
      }
    }
  } catch (...) {
    // The hook never raises; what could not be drained is left to process exit.
  }
  trace(fmt::format("vyx.py: atexit blob-adapter drain \xe2\x80\x94 total={} drained={} missing={}\n", total,
                    drained, missing));
  rt::GuardedRuntime::release_elsewhere(false);
  if (!rt::GuardedRuntime::settle_released(std::chrono::milliseconds{0})) {
    // Their tasks may need the interpreter lock to end.
    const bool settled = without_gil([] { return rt::GuardedRuntime::settle_released(kSettleBound); });
    trace(fmt::format("vyx.py: atexit released runtimes waited for \xe2\x80\x94 settled={}\n", settled ? "yes" : "no"));
  }
  async_bridge::shut_at_exit();
  Py_RETURN_NONE;
}

}  // namespace
}  // namespace exit_hook_local

PyMethodDef drain_blob_adapters_def = {"_drain_blob_adapters", drain_blob_adapters, METH_NOARGS, nullptr};

}  // namespace vyx::python
