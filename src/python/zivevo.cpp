// The supervisor area: the error envelope and conversions shared by every supervisor class,
// and the daemon-author SDK classes `ZiveVoDaemonSdk` and `AsyncZiveVoDaemonSdk`.
//
// The synchronous SDK owns a private runtime (shared with its handles) on which the loop and
// the executor run; its waiting methods block the calling thread with the interpreter lock
// released. The asynchronous twin takes over the core SDK and runs its shutdown on the
// module's shared runtime.
#include "python/zivevo.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "compute/daemon/error.h"
#include "core/rt/block_on.h"
#include "core/rt/mutex.h"
#include "python/async_bridge.h"
#include "python/blocking.h"
#include "python/exceptions.h"
#include "python/identity.h"
#include "python/rpc.h"

namespace vyx::python::zivevo_py {

namespace dm = vyx::compute::daemon;

// --- errors and conversions --------------------------------------------------------------------

std::nullptr_t raise_sdk_err(std::string_view kind, std::string_view message) {
  PyObject* type = exception_type(exceptions::ZiveVoSdkError);
  if (type == nullptr) return nullptr;
  Ref text = new_str(fmt::format("<<zivevo-sdk-kind:{}>>{}", kind, message));
  if (!text) return nullptr;
  Ref error = Ref::steal(PyObject_CallOneArg(type, text.get()));
  if (!error) return nullptr;
  Ref k = new_str(kind), m = new_str(message);
  if (!k || !m || PyObject_SetAttrString(error.get(), "kind", k.get()) != 0 ||
      PyObject_SetAttrString(error.get(), "message", m.get()) != 0) {
    PyErr_Clear();  // the envelope alone still says it all
  }
  PyErr_SetObject(type, error.get());
  return nullptr;
}

std::string take_error_text() { return rpc::take_exception_text(); }

std::string conversion_text(const ConversionError& e) {
  if (e.value) return rpc::exception_text(e.value.get());
  const char* name = e.type ? reinterpret_cast<PyTypeObject*>(e.type.get())->tp_name : "TypeError";
  return fmt::format("{}: {}", name, e.message);
}

inline namespace zivevo_local {
namespace {

// An unsigned 64-bit value from anything Python can use as an index.
Converted<std::uint64_t> index_u64(PyObject* o) {
  if (!PyLong_Check(o) && Py_TYPE(o)->tp_as_number != nullptr && Py_TYPE(o)->tp_as_number->nb_index != nullptr) {
    Ref i = Ref::steal(PyNumber_Index(o));
    if (!i) {
      std::string text = take_error_text();
      return std::unexpected(ConversionError(PyExc_TypeError, text));
    }
    return to_int<std::uint64_t>(i.get());
  }
  return to_int<std::uint64_t>(o);
}

}  // namespace
}  // namespace zivevo_local

std::optional<zv::ZiveVoConfig> zivevo_config_from_dict(PyObject* dict) {
  zv::ZiveVoConfig c;
  if (dict == nullptr || dict == Py_None) return c;
  static constexpr std::array<const char*, 4> kKeys = {"this_node", "tick_interval_ms", "event_queue_capacity",
                                                       "action_queue_capacity"};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    Ref key = new_str(kKeys[i]);
    if (!key) return std::nullopt;
    PyObject* v = PyDict_GetItemWithError(dict, key.get());
    if (v == nullptr) {
      if (PyErr_Occurred()) return std::nullopt;
      continue;
    }
    auto n = index_u64(v);
    if (!n) {
      raise_sdk_err("invalid_config", fmt::format("{} must be int: {}", kKeys[i], conversion_text(n.error())));
      return std::nullopt;
    }
    switch (i) {
      case 0: c.this_node = *n; break;
      case 1: c.tick_interval = zv::Duration::from_millis(*n); break;
      case 2: c.event_queue_capacity = *n; break;
      case 3: c.action_queue_capacity = *n; break;
    }
  }
  return c;
}

std::optional<zv::ZiveVoConfig> runnable_config_from_dict(PyObject* dict) {
  auto c = zivevo_config_from_dict(dict);
  if (!c) return std::nullopt;
  if (auto ok = zv::validate_config(*c, zv::supervisor_now()); !ok) {
    raise_sdk_err(ok.error().kind, ok.error().message);
    return std::nullopt;
  }
  return c;
}

std::optional<zv::LogLevel> parse_log_level(std::string_view t) {
  using L = zv::LogLevel;
  struct Spelling {
    std::string_view text;
    L level;
  };
  static constexpr Spelling kSpellings[] = {
      {"trace", L::Trace}, {"TRACE", L::Trace},   {"Trace", L::Trace},     {"debug", L::Debug}, {"DEBUG", L::Debug},
      {"Debug", L::Debug}, {"info", L::Info},     {"INFO", L::Info},       {"Info", L::Info},   {"warn", L::Warn},
      {"WARN", L::Warn},   {"Warn", L::Warn},     {"warning", L::Warn},    {"WARNING", L::Warn}, {"error", L::Error},
      {"ERROR", L::Error}, {"Error", L::Error},
  };
  for (const auto& s : kSpellings) {
    if (s.text == t) return s.level;
  }
  raise_sdk_err("invalid_log_level", "log level must be one of trace|debug|info|warn|error; got " + quoted_text(t));
  return std::nullopt;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
  return out;
}

inline namespace zivevo_local {
namespace {

// Sets d[key] = value (a new reference); false with the exception set.
bool put(PyObject* d, const char* key, Ref value) { return value && PyDict_SetItemString(d, key, value.get()) == 0; }

Ref none() { return Ref::borrow(Py_None); }
template <class T>
Ref opt_u64(const std::optional<T>& v) {
  return v ? new_u64(*v) : none();
}
Ref opt_f64(const std::optional<double>& v) { return v ? Ref::steal(PyFloat_FromDouble(*v)) : none(); }
Ref opt_f32(const std::optional<float>& v) { return v ? Ref::steal(PyFloat_FromDouble(*v)) : none(); }
Ref opt_str(const std::optional<std::string>& v) { return v ? new_str(*v) : none(); }

const char* node_health_name(zv::NodeHealth h) {
  switch (h) {
    case zv::NodeHealth::Healthy: return "Healthy";
    case zv::NodeHealth::Degraded: return "Degraded";
    case zv::NodeHealth::Unreachable: return "Unreachable";
  }
  return "Healthy";
}

Ref control_dict(const char* kind, const char* key, Ref value) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "kind", new_str(kind))) return {};
  if (key != nullptr && !put(d.get(), key, std::move(value))) return {};
  return d;
}

Ref maintenance_dict(const zv::LocalMaintenanceSnapshot& m) {
  using P = zv::MaintenanceMirror;
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "kind", new_str(zv::maintenance_name(m.phase)))) return {};
  if (m.phase == P::Active) return d;
  if (!put(d.get(), "since_ms", new_u64(m.since_ms))) return {};
  if (m.phase == P::EnteringMaintenance && !put(d.get(), "deadline_remaining_ms", opt_u64(m.deadline_remaining_ms))) return {};
  if (m.phase == P::DrainFailed && !put(d.get(), "reason", new_str(m.reason))) return {};
  return d;
}

Ref peer_dict(const zv::PeerSnapshot& p) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  Ref tags = Ref::steal(PyList_New(0));
  if (!tags) return {};
  for (const auto& t : p.capability_set) {
    Ref s = new_str(t);
    if (!s || PyList_Append(tags.get(), s.get()) != 0) return {};
  }
  const bool ok = put(d.get(), "rtt_ms", opt_u64(p.rtt_ms)) &&
                  put(d.get(), "health", p.health ? new_str(node_health_name(*p.health)) : none()) &&
                  put(d.get(), "maintenance", p.maintenance ? new_str(zv::maintenance_name(*p.maintenance)) : none()) &&
                  put(d.get(), "cpu_load_1m", opt_f64(p.cpu_load_1m)) && put(d.get(), "mem_used_bytes", opt_u64(p.mem_used_bytes)) &&
                  put(d.get(), "mem_total_bytes", opt_u64(p.mem_total_bytes)) &&
                  put(d.get(), "disk_used_bytes", opt_u64(p.disk_used_bytes)) &&
                  put(d.get(), "disk_total_bytes", opt_u64(p.disk_total_bytes)) &&
                  put(d.get(), "saturation_trend", opt_f32(p.saturation_trend)) && put(d.get(), "capability_set", std::move(tags)) &&
                  put(d.get(), "software_version", opt_str(p.software_version)) && put(d.get(), "forked_from", opt_u64(p.forked_from));
  return ok ? std::move(d) : Ref{};
}

}  // namespace
}  // namespace zivevo_local

Ref daemon_control_to_dict(const zv::DaemonControl& c) {
  return std::visit(zv::Overload{
                        [](const zv::ctl::Shutdown& s) { return control_dict("Shutdown", "grace_period_ms", new_u64(s.grace_period_ms)); },
                        [](const zv::ctl::DrainStart& s) { return control_dict("DrainStart", "grace_period_ms", new_u64(s.grace_period_ms)); },
                        [](const zv::ctl::DrainFinish&) { return control_dict("DrainFinish", nullptr, {}); },
                        [](const zv::ctl::BackpressureOn& b) {
                          return control_dict("BackpressureOn", "level", Ref::steal(PyFloat_FromDouble(b.level)));
                        },
                        [](const zv::ctl::BackpressureOff&) { return control_dict("BackpressureOff", nullptr, {}); },
                    },
                    c);
}

Ref daemon_control_to_dict(const dm::DaemonControl& c) {
  return std::visit(zv::Overload{
                        [](const dm::control::Shutdown& s) { return daemon_control_to_dict(zv::ctl::Shutdown{s.grace_period_ms}); },
                        [](const dm::control::DrainStart& s) { return daemon_control_to_dict(zv::ctl::DrainStart{s.grace_period_ms}); },
                        [](const dm::control::DrainFinish&) { return daemon_control_to_dict(zv::ctl::DrainFinish{}); },
                        [](const dm::control::BackpressureOn& b) { return daemon_control_to_dict(zv::ctl::BackpressureOn{b.level}); },
                        [](const dm::control::BackpressureOff&) { return daemon_control_to_dict(zv::ctl::BackpressureOff{}); },
                    },
                    c);
}

Ref metadata_view_to_dict(const zv::MetadataView& v) {
  Ref d = Ref::steal(PyDict_New());
  Ref peers = Ref::steal(PyDict_New());
  if (!d || !peers) return {};
  for (const auto& [node, p] : v.peers) {
    Ref k = new_u64(node);
    Ref pd = peer_dict(p);
    if (!k || !pd || PyDict_SetItem(peers.get(), k.get(), pd.get()) != 0) return {};
  }
  const bool ok = put(d.get(), "node_id", new_u64(v.node_id)) && put(d.get(), "daemon_id", new_u64(v.daemon_id)) &&
                  put(d.get(), "daemon_name", new_str(v.daemon_name)) &&
                  put(d.get(), "maintenance_state", maintenance_dict(v.maintenance_state)) && put(d.get(), "peers", std::move(peers));
  return ok ? std::move(d) : Ref{};
}

// --- claims ------------------------------------------------------------------------------------

std::optional<Claim> Claim::shared(Claims& c) {
  if (c.exclusive) {
    raise(PyExc_RuntimeError, "Already mutably borrowed");
    return std::nullopt;
  }
  ++c.shared;
  return Claim(&c, false);
}

std::optional<Claim> Claim::exclusive(Claims& c) {
  if (c.exclusive || c.shared > 0) {
    raise(PyExc_RuntimeError, "Already borrowed");
    return std::nullopt;
  }
  c.exclusive = true;
  return Claim(&c, true);
}

Claim::~Claim() {
  if (c_ == nullptr) return;
  if (exclusive_) {
    c_->exclusive = false;
  } else {
    --c_->shared;
  }
}

bool refuse_blocking(std::string_view method) {
  if (!blocking_would_deadlock()) return false;
  raise(PyExc_RuntimeError,
        fmt::format("{} cannot wait on a thread that runs asynchronous runtime tasks (a daemon callback, for "
                    "example): it would wait on itself",
                    method));
  return true;
}

// --- ZiveVoDaemonSdk ---------------------------------------------------------------------------

inline namespace zivevo_local {
namespace {

constexpr std::string_view kSdkConsumed = "ZiveVoDaemonSdk was already consumed by shutdown";
constexpr std::string_view kAsyncSdkConsumed = "ZiveVoDaemonSdk was already consumed";
constexpr std::string_view kSdkBusy = "another async task holds the SDK's lock";

struct SdkData {
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::optional<zv::ZiveVoDaemonSdk> sdk;
  Claims claims;
};

PyTypeObject* g_sdk_type = nullptr;
SdkData& sdk_data(PyObject* self) { return unbox<SdkData>(self); }

void dealloc_sdk(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  {
    SdkData d = std::move(sdk_data(self));
    // Releasing the last share of the runtime waits for its threads, which may be waiting for
    // the interpreter lock.
    without_gil([&] {
      d.sdk.reset();
      d.runtime.reset();
    });
  }
  sdk_data(self).~SdkData();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* sdk_start(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"config", "control_capacity"};
  static constexpr Signature sig{"ZiveVoDaemonSdk.start", kParams, 0};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* config = given(a[0]) ? a[0] : nullptr;
  if (config != nullptr && !PyDict_Check(config)) {
    raise_named(ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(config))),
                "config");
    return nullptr;
  }
  std::optional<std::uint64_t> capacity;
  if (given(a[1])) {
    auto c = to_int<std::uint64_t>(a[1]);
    if (!c) return raise_named(c.error(), "control_capacity"), nullptr;
    capacity = std::max<std::uint64_t>(*c, 1);
    if (auto ok = zv::validate_control_capacity(*capacity); !ok) return raise_sdk_err(ok.error().kind, ok.error().message);
  }
  auto cfg = runnable_config_from_dict(config);
  if (!cfg) return nullptr;
  rt::RuntimeOptions options;
  options.thread_name = "vyx-zivevo";
  auto runtime = rt::GuardedRuntime::create(options);
  if (!runtime) {
    return raise_sdk_err("runtime_start_failed",
                         fmt::format("failed to build the ZiveVO async runtime: {}", runtime.error().detail));
  }
  auto sdk = zv::ZiveVoDaemonSdk::start(*cfg, std::make_shared<zv::LoggingDispatcher>(cfg->action_queue_capacity),
                                        (*runtime)->handle());
  if (!sdk) return raise_sdk_err(sdk.error().kind, sdk.error().message);
  if (capacity) sdk->set_control_capacity(static_cast<std::size_t>(*capacity));
  PyTypeObject* type = zivevo_daemon_sdk_type();
  if (type == nullptr) return nullptr;
  SdkData d;
  d.runtime = std::move(*runtime);
  d.sdk.emplace(std::move(*sdk));
  Ref out = box(type, std::move(d));
  return out.release();
}

// The bridge of `daemon` and the key pair of `identity`; nullopt with the exception set.
struct Registration {
  std::unique_ptr<dm::MeshDaemon> daemon;
  mesh::identity::EntityKeypair keypair;
};

const identity_py::IdentityData* identity_of(PyObject* o) {
  if (o == nullptr || !PyObject_TypeCheck(o, identity_py::identity_type())) {
    raise_named(ConversionError(PyExc_TypeError,
                                fmt::format("'{}' object cannot be converted to 'Identity'", o ? type_name(o) : "NoneType")),
                "identity");
    return nullptr;
  }
  return &unbox<identity_py::IdentityData>(o);
}

bool bind_register(const char* display, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** a) {
  static constexpr const char* kParams[] = {"daemon", "identity"};
  const Signature sig{display, kParams, 2};
  return bind_arguments(sig, args, nargs, kwnames, a);
}

PyObject* sdk_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_register("ZiveVoDaemonSdk.register_daemon", args, nargs, kwnames, a)) return nullptr;
  auto claim = Claim::shared(sdk_data(self).claims);
  if (!claim) return nullptr;
  const auto* id = identity_of(a[1]);
  if (id == nullptr) return nullptr;
  SdkData& d = sdk_data(self);
  if (!d.sdk) return raise_sdk_err("already_shutdown", kSdkConsumed);
  auto bridge = build_daemon_bridge(a[0]);
  if (!bridge) return nullptr;
  mesh::identity::EntityKeypair keypair = *id->keypair;
  auto handle = without_gil([&] { return d.sdk->register_daemon(std::move(bridge), std::move(keypair)); });
  if (!handle) return raise_sdk_err(handle.error().kind, handle.error().message);
  return new_sync_handle(std::move(*handle), d.runtime).release();
}

PyObject* sdk_dropped(PyObject* self, PyObject*) {
  auto claim = Claim::shared(sdk_data(self).claims);
  if (!claim) return nullptr;
  const SdkData& d = sdk_data(self);
  if (!d.sdk) return raise_sdk_err("already_shutdown", kSdkConsumed);
  return new_u64(d.sdk->dropped_control_events()).release();
}

std::string shutdown_message(const zv::RuntimeShutdownError& e) { return "runtime shutdown failed: " + e.text(); }

// Takes the SDK out and runs its shutdown to completion on the private runtime.
PyObject* shutdown_now(SdkData& d) {
  if (!d.sdk) return raise_sdk_err("already_shutdown", kSdkConsumed);
  if (refuse_blocking("ZiveVoDaemonSdk.shutdown")) return nullptr;
  zv::ZiveVoDaemonSdk sdk = std::move(*d.sdk);
  d.sdk.reset();
  auto runtime = d.runtime;
  // A service handler's thread may wait, but not as an outsider to every runtime: it drives
  // the shutdown itself. Ctrl-C on the main thread ends the wait (KeyboardInterrupt) as the
  // end of the grace would: the SDK stays consumed, its daemons' control queues closed.
  std::string failure;
  auto r = wait_released(runtime->handle(), zv::ZiveVoDaemonSdk::shutdown(std::move(sdk)), drive_for_here(), failure,
                         "shutdown failed");
  if (!r) {
    if (PyErr_Occurred()) return nullptr;
    return raise_sdk_err("shutdown_failed", "runtime shutdown failed: " + failure);
  }
  if (!*r) return raise_sdk_err("shutdown_failed", shutdown_message(r->error()));
  Py_RETURN_NONE;
}

PyObject* sdk_shutdown(PyObject* self, PyObject*) {
  auto claim = Claim::exclusive(sdk_data(self).claims);
  if (!claim) return nullptr;
  return shutdown_now(sdk_data(self));
}

PyObject* sdk_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* sdk_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"_exc_type", "_exc_value", "_exc_traceback"};
  static constexpr Signature sig{"ZiveVoDaemonSdk.__exit__", kParams, 0};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto claim = Claim::exclusive(sdk_data(self).claims);
  if (!claim) return nullptr;
  if (sdk_data(self).sdk) {
    Ref done = Ref::steal(shutdown_now(sdk_data(self)));
    if (!done) return nullptr;
  }
  Py_RETURN_FALSE;
}

PyObject* sdk_repr(PyObject* self) {
  auto claim = Claim::shared(sdk_data(self).claims);
  if (!claim) return nullptr;
  const SdkData& d = sdk_data(self);
  return new_str(fmt::format("ZiveVoDaemonSdk(active={}, dropped_control_events={})", d.sdk ? "true" : "false",
                             d.sdk ? d.sdk->dropped_control_events() : 0))
      .release();
}

PyMethodDef g_sdk_methods[] = {
    {"start", fastcall_method(sdk_start), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "start(config=None, control_capacity=None)\n--\n\n"
     "Start a supervisor for this node on a private runtime and return the SDK.\n\n"
     "Args:\n"
     "    config: None or a dict with \"this_node\", \"tick_interval_ms\" (at least 1), \"event_queue_capacity\"\n"
     "        and \"action_queue_capacity\" (1 to 2**61 - 1); other keys are ignored, missing ones keep\n"
     "        the defaults (0, 500, 1024, 1024).\n"
     "    control_capacity: each daemon's control queue (default 8; 0 counts as 1).\n\n"
     "Raises ZiveVoSdkError \"invalid_config\" for a value that is not an unsigned integer or that the\n"
     "supervisor cannot run, \"runtime_start_failed\" when the runtime cannot be built."},
    {"register_daemon", fastcall_method(sdk_register), METH_FASTCALL | METH_KEYWORDS,
     "register_daemon($self, daemon, identity)\n--\n\n"
     "Host a Python object as a daemon under the identity's origin hash and return its\n"
     "ZiveVoDaemonHandle. The object needs `name` and `process`; `snapshot`, `restore`,\n"
     "`on_control`, `health`, `saturation`, `required_capabilities` and `optional_capabilities`\n"
     "are optional. `health` and `saturation` are read once per supervisor tick and shown in the\n"
     "snapshot; `on_control` receives each control the handle takes from its queue, and the\n"
     "Shutdown of a graceful shutdown.\n\n"
     "Raises ZiveVoSdkError \"invalid_daemon\", \"register_failed\" (the origin is registered already)\n"
     "or \"already_shutdown\"."},
    {"dropped_control_events", sdk_dropped, METH_NOARGS,
     "dropped_control_events($self)\n--\n\nControls lost on full or closed queues of the daemons registered now."},
    {"shutdown", sdk_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Stop the supervisor: the loop within 2 s, then the executor within 2 s, blocking without\n"
     "the interpreter lock. Raises ZiveVoSdkError \"shutdown_failed\" (\"runtime shutdown failed:\n"
     "ExecutorTimeout\", ...) or \"already_shutdown\"; RuntimeError on a runtime thread."},
    {"__enter__", sdk_enter, METH_NOARGS, "__enter__($self)\n--\n\nThe SDK itself."},
    {"__exit__", fastcall_method(sdk_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_value=None, _exc_traceback=None)\n--\n\n"
     "Shut down when still active; returns False, so an exception of the block propagates."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_sdk_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "The daemon-author SDK: one supervisor per node, started with `start`.\n\n"
                    "Operator commands reach the supervisor unverified (no admin verifier is installed) and are\n"
                    "audited as such. A node that exits maintenance stays ExitingMaintenance until every daemon\n"
                    "it supervised when the maintenance began runs again and reports no health other than\n"
                    "Healthy; a daemon that had left the registry before then is not waited for.")},
    {Py_tp_methods, g_sdk_methods},
    {Py_tp_repr, reinterpret_cast<void*>(sdk_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_sdk)},
    {0, nullptr},
};
PyType_Spec g_sdk_spec = {"_vyx.ZiveVoDaemonSdk", sizeof(Boxed<SdkData>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_sdk_slots};

// --- AsyncZiveVoDaemonSdk ----------------------------------------------------------------------

struct AsyncSlot {
  rt::Mutex mutex;
  std::optional<zv::ZiveVoDaemonSdk> sdk;  // guarded by mutex
};
struct AsyncSdkData {
  // The private runtime of the SDK taken over, which runs the supervisor: shared with the sync
  // object and its handles, so that the supervisor outlives a sync object dropped after from_sync.
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::shared_ptr<AsyncSlot> slot;
};

PyTypeObject* g_async_sdk_type = nullptr;
AsyncSlot& async_slot(PyObject* self) { return *unbox<AsyncSdkData>(self).slot; }

void dealloc_async_sdk(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  {
    AsyncSdkData d = std::move(unbox<AsyncSdkData>(self));
    without_gil([&] {
      d.slot.reset();
      d.runtime.reset();
    });
  }
  unbox<AsyncSdkData>(self).~AsyncSdkData();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* async_from_sync(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"sdk"};
  static constexpr Signature sig{"AsyncZiveVoDaemonSdk.from_sync", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  if (!PyObject_TypeCheck(a[0], zivevo_daemon_sdk_type())) {
    raise_named(ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'ZiveVoDaemonSdk'", type_name(a[0]))),
                "sdk");
    return nullptr;
  }
  auto claim = Claim::exclusive(sdk_data(a[0]).claims);
  if (!claim) return nullptr;
  SdkData& d = sdk_data(a[0]);
  if (!d.sdk) return raise_sdk_err("already_shutdown", kAsyncSdkConsumed);
  auto slot = std::make_shared<AsyncSlot>();
  slot->sdk.emplace(std::move(*d.sdk));
  d.sdk.reset();
  PyTypeObject* type = async_zivevo_daemon_sdk_type();
  if (type == nullptr) return nullptr;
  return box(type, AsyncSdkData{d.runtime, std::move(slot)}).release();
}

PyObject* async_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_register("AsyncZiveVoDaemonSdk.register_daemon", args, nargs, kwnames, a)) return nullptr;
  const auto* id = identity_of(a[1]);
  if (id == nullptr) return nullptr;
  auto bridge = build_daemon_bridge(a[0]);
  if (!bridge) return nullptr;
  mesh::identity::EntityKeypair keypair = *id->keypair;
  auto slot = unbox<AsyncSdkData>(self).slot;
  auto guard = slot->mutex.try_lock();
  if (!guard) return raise_sdk_err("busy", kSdkBusy);
  if (!slot->sdk) return raise_sdk_err("already_shutdown", kAsyncSdkConsumed);
  auto handle = without_gil([&] { return slot->sdk->register_daemon(std::move(bridge), std::move(keypair)); });
  if (!handle) return raise_sdk_err(handle.error().kind, handle.error().message);
  return new_async_handle(std::move(*handle)).release();
}

PyObject* async_dropped(PyObject* self, PyObject*) {
  AsyncSlot& slot = async_slot(self);
  auto guard = slot.mutex.try_lock();
  if (!guard) return raise_sdk_err("busy", kSdkBusy);
  if (!slot.sdk) return raise_sdk_err("already_shutdown", kAsyncSdkConsumed);
  return new_u64(slot.sdk->dropped_control_events()).release();
}

async_bridge::Completion sdk_failure(std::string kind, std::string message) {
  return [kind = std::move(kind), message = std::move(message)]() -> Ref {
    raise_sdk_err(kind, message);
    return {};
  };
}

PyObject* async_shutdown(PyObject* self, PyObject*) {
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  auto body = [](std::shared_ptr<AsyncSlot> slot) -> rt::awaitable<async_bridge::Completion> {
    std::optional<zv::ZiveVoDaemonSdk> sdk;
    {
      auto guard = co_await slot->mutex.lock();
      sdk.swap(slot->sdk);
    }
    if (!sdk) co_return sdk_failure("already_shutdown", std::string(kAsyncSdkConsumed));
    auto r = co_await zv::ZiveVoDaemonSdk::shutdown(std::move(*sdk));
    if (!r) co_return sdk_failure("shutdown_failed", shutdown_message(r.error()));
    co_return [] { return Ref::borrow(Py_None); };
  };
  return async_bridge::start(std::move(*bound), body(unbox<AsyncSdkData>(self).slot)).release();
}

PyObject* async_repr(PyObject* self) {
  AsyncSlot& slot = async_slot(self);
  bool active = true;  // held by another task: its state cannot be seen
  if (auto guard = slot.mutex.try_lock()) active = slot.sdk.has_value();
  return new_str(fmt::format("AsyncZiveVoDaemonSdk(active={})", active ? "true" : "false")).release();
}

PyMethodDef g_async_sdk_methods[] = {
    {"from_sync", fastcall_method(async_from_sync), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_sync(sdk)\n--\n\n"
     "Take over the core SDK of a ZiveVoDaemonSdk, which becomes inactive. Its private runtime,\n"
     "which runs the supervisor, is shared with the new object: the supervisor runs until this\n"
     "object is shut down or released, also when the ZiveVoDaemonSdk is dropped first."},
    {"register_daemon", fastcall_method(async_register), METH_FASTCALL | METH_KEYWORDS,
     "register_daemon($self, daemon, identity)\n--\n\n"
     "As ZiveVoDaemonSdk.register_daemon, returning an AsyncZiveVoDaemonHandle at once;\n"
     "\"busy\" while another task holds the SDK's lock."},
    {"dropped_control_events", async_dropped, METH_NOARGS,
     "dropped_control_events($self)\n--\n\nAs ZiveVoDaemonSdk.dropped_control_events; \"busy\" while the lock is held."},
    {"shutdown", async_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\nAwaitable shutdown of the supervisor; a second one fails with \"already_shutdown\"."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_async_sdk_slots[] = {
    {Py_tp_doc, const_cast<char*>("Awaitable twin of ZiveVoDaemonSdk, made with `from_sync`.")},
    {Py_tp_methods, g_async_sdk_methods},
    {Py_tp_repr, reinterpret_cast<void*>(async_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_async_sdk)},
    {0, nullptr},
};
PyType_Spec g_async_sdk_spec = {"_vyx.AsyncZiveVoDaemonSdk", sizeof(Boxed<AsyncSdkData>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_async_sdk_slots};

}  // namespace
}  // namespace zivevo_local

PyTypeObject* zivevo_daemon_sdk_type() { return cached_type(g_sdk_type, g_sdk_spec); }
PyTypeObject* async_zivevo_daemon_sdk_type() { return cached_type(g_async_sdk_type, g_async_sdk_spec); }

std::optional<SdkShare> sdk_share(PyObject* o) {
  PyTypeObject* type = zivevo_daemon_sdk_type();
  if (type == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyObject_TypeCheck(o, type)) return std::nullopt;
  const SdkData& d = sdk_data(o);
  if (!d.sdk) return std::nullopt;
  const auto& r = d.sdk->runtime();
  return SdkShare{d.runtime, r.handle, r.snapshot};
}

}  // namespace vyx::python::zivevo_py
