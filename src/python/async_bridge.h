// The module's shared asynchronous runtime and the bridge's slot for it. The runtime is built
// by the first module initialisation of the process (worker threads "vyx-py-async") and never
// shut down; every awaitable of the Python classes runs on it. The Python bus class `Vyx`
// does not use it: each bus owns a runtime of its own.
#pragma once

#include <expected>
#include <string>

#include "core/rt/runtime.h"

namespace vyx::python::async_bridge {

inline constexpr const char* kThreadName = "vyx-py-async";

// The shared runtime, or nullptr before the first successful module initialisation.
rt::Runtime* runtime() noexcept;

// Offers a runtime to the once-only holder: the first one stored wins and a later offer is
// dropped. Returns the stored runtime.
rt::Runtime* store_runtime(rt::Runtime runtime);

// Hands the runtime on which every awaitable runs to the bridge. The bridge borrows it and
// takes it once per process: a second hand-over is refused with false.
bool init_with_runtime(const rt::Handle& runtime) noexcept;
// The runtime the bridge was handed, or nullptr.
const rt::Handle* bridge_runtime() noexcept;

}  // namespace vyx::python::async_bridge
