// The compute area of _vyx (compute.cpp): the daemon runtime and its value classes, and the
// errors the compute and group bindings raise.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "compute/group_blocks/group.h"
#include "compute/hosted_groups/groups.h"
#include "python/rpc.h"

namespace vyx::compute::runtime {
struct RuntimeError;
class DaemonRuntime;
}  // namespace vyx::compute::runtime

namespace vyx::python::compute {

using rpc::PyErrSpec;

// DaemonError "daemon: <detail>".
PyErrSpec daemon_err(std::string_view detail);
// MigrationError "daemon: migration: <detail>".
PyErrSpec migration_err(std::string_view detail);
// Migration-layer errors become MigrationError with their kind word; every other error
// DaemonError with its message.
PyErrSpec daemon_err_from_sdk(const vyx::compute::runtime::RuntimeError& e);
// DaemonError with the error's message, whatever its kind.
PyErrSpec daemon_err_of(const vyx::compute::runtime::RuntimeError& e);
// Sets `spec` as the pending exception; returns nullptr for the caller to return.
std::nullptr_t raise_err(const PyErrSpec& spec);

// The slots of routed group events, each held until a delivery to its member returns through
// DaemonRuntime.deliver or AsyncDaemonRuntime.deliver (success or failure), then given back.
class RouteLeases {
 public:
  void hold(vyx::compute::group_blocks::RouteLease lease);
  // Gives back the oldest slot held for `origin`, if there is one.
  void delivered(std::uint64_t origin);
  std::size_t held() const noexcept { return held_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> held_{0};
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::deque<vyx::compute::group_blocks::RouteLease>> leases_;  // mutex_
};

// What the group bindings take of a DaemonRuntime object.
struct RuntimeParts {
  std::shared_ptr<vyx::compute::runtime::DaemonRuntime> sdk;
  std::shared_ptr<rt::GuardedRuntime> runtime;  // the mesh's, which `sdk` runs on
  std::shared_ptr<RouteLeases> leases;
  // Builds one daemon of the kind from its Python factory, taking the interpreter lock.
  vyx::compute::hosted_groups::MemberBuilder build;
};
// Nullopt unless `runtime` is a DaemonRuntime.
std::optional<RuntimeParts> runtime_parts(PyObject* runtime, const std::string& kind);

// Runs `op` on the runtime's blocking pool for a call of the main thread, so that Ctrl-C ends
// its wait for a daemon another thread holds: `op` then goes on there and its result is
// dropped. False with the exception set when the wait did not see `op` end.
bool run_pooled(vyx::compute::runtime::DaemonRuntime& sdk, rt::GuardedRuntime& runtime,
                std::function<void()> op);

PyTypeObject* daemon_runtime_type();
PyTypeObject* daemon_handle_type();
PyTypeObject* causal_event_type();
PyTypeObject* migration_handle_type();
PyTypeObject* migration_phases_iter_type();
PyTypeObject* async_daemon_runtime_type();
PyTypeObject* async_migration_handle_type();

}  // namespace vyx::python::compute
