// The compute area of _vyx (compute.cpp): the daemon runtime and its value classes, and the
// errors the compute and group bindings raise.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string_view>

#include "python/rpc.h"

namespace vyx::compute::runtime {
struct RuntimeError;
}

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

PyTypeObject* daemon_runtime_type();
PyTypeObject* daemon_handle_type();
PyTypeObject* causal_event_type();
PyTypeObject* migration_handle_type();
PyTypeObject* migration_phases_iter_type();
PyTypeObject* async_daemon_runtime_type();
PyTypeObject* async_migration_handle_type();

}  // namespace vyx::python::compute
