// The supervisor area of _vyx (zivevo*.cpp): the daemon-author SDK classes, the daemon handles
// and the bridge that runs a Python object as a hosted daemon, with the conversions and the
// error envelope that the operator-console classes use too.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compute/daemon/daemon.h"
#include "core/rt/guarded_runtime.h"
#include "python/binding.h"
#include "supervisor/sdk.h"

namespace vyx::python::zivevo_py {

namespace zv = vyx::supervisor;

// A ZiveVoSdkError whose one argument is "<<zivevo-sdk-kind:{kind}>>{message}", with the
// attributes `kind` and `message`; set as the pending exception. Returns nullptr.
std::nullptr_t raise_sdk_err(std::string_view kind, std::string_view message);

// The four keys of a configuration dict ("this_node", "tick_interval_ms",
// "event_queue_capacity", "action_queue_capacity"); None or a missing key keeps the default.
// nullopt with `invalid_config` (or the dict's own lookup error) set.
std::optional<zv::ZiveVoConfig> zivevo_config_from_dict(PyObject* dict_or_null);
// The same, then refused with `invalid_config` when the supervisor could not run it (zero or
// oversized capacities, a zero tick, a tick too long to schedule).
std::optional<zv::ZiveVoConfig> runnable_config_from_dict(PyObject* dict_or_null);

// "trace", "WARN", "warning", ...: the fixed spellings; nullopt with `invalid_log_level` set.
std::optional<zv::LogLevel> parse_log_level(std::string_view text);

Ref daemon_control_to_dict(const zv::DaemonControl& c);
Ref daemon_control_to_dict(const vyx::compute::daemon::DaemonControl& c);
Ref metadata_view_to_dict(const zv::MetadataView& v);

// "Type: message" of the pending exception, which is cleared.
std::string take_error_text();
// "Type: message" of a failed conversion.
std::string conversion_text(const ConversionError& e);
// The text of a value in double quotes with backslash escapes.
std::string quoted_text(std::string_view text);

// Claims of one Python object by the calling method: shared ones coexist, an exclusive one
// excludes every other. Refused at once with RuntimeError ("Already mutably borrowed" for a
// shared claim, "Already borrowed" for an exclusive one). Touched with the interpreter lock
// held only; a method that waits keeps its claim while it waits without the lock.
struct Claims {
  int shared = 0;
  bool exclusive = false;
};
class Claim {
 public:
  static std::optional<Claim> shared(Claims& c);
  static std::optional<Claim> exclusive(Claims& c);
  Claim(Claim&& o) noexcept : c_(std::exchange(o.c_, nullptr)), exclusive_(o.exclusive_) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  Claim& operator=(Claim&&) = delete;
  ~Claim();

 private:
  Claim(Claims* c, bool exclusive) : c_(c), exclusive_(exclusive) {}
  Claims* c_;
  bool exclusive_;
};

// Refuses (RuntimeError, returning true) a waiting method called on a thread that runs
// asynchronous runtime tasks, such as a daemon callback: it would wait on itself.
bool refuse_blocking(std::string_view method);

// The bridge (zivevo_bridge.cpp): the daemon made of a Python object; nullptr with the
// exception set (`invalid_daemon`, or the object's own exception) when it cannot be built.
std::unique_ptr<vyx::compute::daemon::MeshDaemon> build_daemon_bridge(PyObject* daemon);

// What an operator console attached to a _vyx.ZiveVoDaemonSdk takes from it: a share of the
// private runtime, the inbox and the snapshot. nullopt when `sdk` is no such object or it is
// inactive (nothing raised).
struct SdkShare {
  std::shared_ptr<rt::GuardedRuntime> runtime;
  zv::ZiveVoHandle handle;
  zv::ZiveVoSnapshotSource snapshot;
};
std::optional<SdkShare> sdk_share(PyObject* sdk);

PyTypeObject* zivevo_daemon_sdk_type();
PyTypeObject* async_zivevo_daemon_sdk_type();
PyTypeObject* zivevo_daemon_handle_type();
PyTypeObject* async_zivevo_daemon_handle_type();

// The handle objects made by the SDK classes (zivevo_handle.cpp).
Ref new_sync_handle(zv::ZiveVoDaemonHandle core, std::shared_ptr<rt::GuardedRuntime> runtime);
Ref new_async_handle(zv::ZiveVoDaemonHandle core);

}  // namespace vyx::python::zivevo_py
