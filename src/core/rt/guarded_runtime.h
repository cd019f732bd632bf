// Runtimes owned by host-facing objects (Python classes, C handles) and the process-wide
// interface runtime of the C functions.
#pragma once

#include "core/rt/runtime.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace vyx::rt {

// An owned runtime in an optional slot, shared through std::shared_ptr by every object that
// uses it. Only the destructor takes the runtime out. Released on a thread that is inside a
// runtime context (a worker, a blocking thread, an entered scope) it tells the runtime to shut
// down and abandons its threads with zero wait, so the releasing thread never blocks on itself;
// released anywhere else it waits for the runtime's threads, there or, while releases go
// elsewhere, on a thread started for that one shutdown. A runtime that a child made by fork()
// releases is its parent's: the release leaves it as it is and returns at once.
class GuardedRuntime {
 public:
  static std::expected<std::shared_ptr<GuardedRuntime>, RuntimeError> create(RuntimeOptions options = {});

  // Off by default. While on, a release outside any runtime context returns at once and the
  // waiting shutdown runs on a thread of its own, for a host whose threads must not block where
  // they drop their objects (an event loop's thread). Where no thread can be started, the
  // release waits in place. The setting is the process's, and a child made by fork() keeps it.
  static void release_elsewhere(bool on) noexcept;
  // Waits up to `bound` for the shutdowns that releases of this process handed to threads of
  // their own; true once none is left. A child made by fork() has none of its parent's.
  static bool settle_released(std::chrono::milliseconds bound);

  explicit GuardedRuntime(Runtime runtime) noexcept : slot_(std::move(runtime)) {}
  GuardedRuntime(const GuardedRuntime&) = delete;
  GuardedRuntime& operator=(const GuardedRuntime&) = delete;
  ~GuardedRuntime();

  Runtime& runtime();
  const Handle& handle() { return runtime().handle(); }

 private:
  std::optional<Runtime> slot_;
  std::uint64_t forks_ = fork_generation();  // of the process that built the runtime
};

// The one runtime of the process that the C interface families share: built by the first
// caller (concurrent first callers wait for that one build) with the default options, never
// shut down. If it cannot be built the process ends: `build_failure_line`, with "{}" replaced
// by the system's reason, goes to standard error first. Only the first call's line matters.
const Handle& interface_runtime(
    std::string_view build_failure_line = "FATAL: runtime build failure ({}); aborting");

}  // namespace vyx::rt
