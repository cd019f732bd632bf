// The daemon handles: `ZiveVoDaemonHandle`, whose waits block the calling thread on the SDK's
// private runtime with the interpreter lock released, and `AsyncZiveVoDaemonHandle`, whose
// core handle sits in a slot behind an asynchronous lock and whose waits run on the module's
// shared runtime.
//
// Calls that hand a control to the daemon's own `on_control` (try_next_control, the receive of
// next_control) run without the interpreter lock: the daemon's host is locked there, and a
// supervisor thread may hold that lock while it waits for the interpreter.
#include <fmt/format.h>

#include <mutex>

#include "compute/daemon/error.h"
#include "core/rt/block_on.h"
#include "core/rt/mutex.h"
#include "python/async_bridge.h"
#include "python/capabilities.h"
#include "python/rpc.h"
#include "python/zivevo.h"

namespace vyx::python::zivevo_py {

// The sync and async handles below share the argument, log and capability helpers. They differ in
// how they guard the core handle: the first uses Claims, the second a lock in a shared Slot.
inline namespace zivevo_handle_local {
namespace {

using Clock = std::chrono::steady_clock;
using async_bridge::Completion;

constexpr std::string_view kConsumed = "daemon handle was already consumed by graceful_shutdown";
constexpr std::string_view kAsyncConsumed = "daemon handle was already consumed";
constexpr std::string_view kBusy = "another async task holds the handle's lock";
constexpr std::uint64_t kDefaultGraceMs = 5'000;

// None or an unsigned 64-bit count of milliseconds; false with the exception set.
bool optional_ms(PyObject* arg, const char* param, std::optional<std::uint64_t>& out) {
  // Leaves `out` untouched when no value was given, so callers pass an empty optional. Zero counts
  // as a value: grace_ms=0 asks for no grace, whereas None later becomes 5000 ms.
  if (!given(arg)) return true;
  auto v = to_int<std::uint64_t>(arg);
  if (!v) {
    raise_named(v.error(), param);
    return false;
  }
  out = *v;
  return true;
}

// now + ms, or nothing when that cannot be represented (no deadline).
std::optional<Clock::time_point> deadline_in(std::uint64_t ms) {
  const auto now = Clock::now();
  // The milliseconds left before the clock's largest time point. Comparing against this first
  // keeps both the cast to a signed number and the addition below from overflowing: 250 gives now
  // plus 250 ms, the largest 64-bit value gives nullopt.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (ms >= static_cast<std::uint64_t>(room)) return std::nullopt;
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// A time-out too large for the clock is treated like none at all and waits without limit. Zero
// still goes through next_control_until, with a deadline that is already due. The caller must keep
// `h` alive until the coroutine ends, as it is held by reference.
rt::awaitable<std::optional<zv::DaemonControl>> receive(zv::ZiveVoDaemonHandle& h, std::optional<std::uint64_t> timeout_ms) {
  if (timeout_ms) {
    if (auto deadline = deadline_in(*timeout_ms)) co_return co_await h.next_control_until(*deadline);
  }
  co_return co_await h.next_control();
}

Ref control_or_none(const std::optional<zv::DaemonControl>& c) {
  return c ? daemon_control_to_dict(*c) : Ref::borrow(Py_None);
}

// publish_log's level: the lower-case spellings callers write as literals are interned str
// objects, known by identity before any text is read; any other str goes by its text.
std::optional<zv::LogLevel> interned_level(PyObject* o) {
  using L = zv::LogLevel;
  struct Known {
    PyObject* text;
    L level;
  };
  // Built on the first call and kept for the life of the process. The references are never
  // released, so the stored addresses cannot be reused by another str.
  static const std::array<Known, 5> kKnown = {{{PyUnicode_InternFromString("trace"), L::Trace},
                                               {PyUnicode_InternFromString("debug"), L::Debug},
                                               {PyUnicode_InternFromString("info"), L::Info},
                                               {PyUnicode_InternFromString("warn"), L::Warn},
                                               {PyUnicode_InternFromString("error"), L::Error}}};
  for (const Known& k : kKnown) {
    if (k.text == o) return k.level;
  }
  return std::nullopt;
}

// Both arguments of publish_log; `message` borrows the str's own UTF-8 text, valid for the call.
bool bind_log(const char* display, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::optional<zv::LogLevel>& level,
              std::string_view& message) {
  PyObject* a[2];
  // Two positional arguments, the usual call, skip the general binder. Keywords or a wrong count
  // go through bind_arguments, which also reports the errors.
  if (kwnames == nullptr && nargs == 2) {
    a[0] = args[0];
    a[1] = args[1];
  } else {
    static constexpr const char* kParams[] = {"level", "message"};
    const Signature sig{display, kParams, 2};
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return false;
  }
  // The level's text is only read when identity fails, and parsed only after the message was
  // converted. A call with both an unknown level and a message that is no str therefore reports
  // the message.
  level = interned_level(a[0]);
  std::string_view level_text;
  if (!level) {
    auto l = to_str(a[0]);
    if (!l) return raise_named(l.error(), "level"), false;
    level_text = *l;
  }
  // Both conditions are needed: the exact type rules out subclasses, and compact ASCII means one
  // byte per character, so the length in characters is also the length in UTF-8 bytes. A text such
  // as "é" takes the to_str path.
  if (PyUnicode_CheckExact(a[1]) && PyUnicode_IS_COMPACT_ASCII(a[1])) {
    // An ASCII str holds its text right behind its header: no call needed to read it.
    message = std::string_view(static_cast<const char*>(PyUnicode_DATA(a[1])), static_cast<std::size_t>(PyUnicode_GET_LENGTH(a[1])));
  } else {
    auto m = to_str(a[1]);
    if (!m) return raise_named(m.error(), "message"), false;
    message = *m;
  }
  if (!level) level = parse_log_level(level_text);
  return level.has_value();
}

// Turns a refused line, such as one for a full queue, into a ZiveVoSdkError with the core's own
// kind and message. The caller must hold its claim or lock on the handle until this returns.
PyObject* publish(const zv::ZiveVoDaemonHandle& h, zv::LogLevel level, std::string_view message) {
  auto r = h.publish_log(level, message);
  if (!r) return raise_sdk_err(r.error().kind, r.error().message);
  Py_RETURN_NONE;
}

// The `caps` argument: None, or a dict; false with TypeError set.
bool bind_caps(const char* display, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject*& caps) {
  static constexpr const char* kParams[] = {"caps"};
  const Signature sig{display, kParams, 0};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return false;
  caps = given(a[0]) ? a[0] : nullptr;
  if (caps != nullptr && !PyDict_Check(caps)) {
    raise_named(ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(caps))), "caps");
    return false;
  }
  return true;
}

// Reads the capability dict and discards the set: it is only checked.
PyObject* check_caps(PyObject* caps) {
  // The exception raised by the conversion is taken and its text reused, so callers see one kind,
  // "invalid_capabilities", whatever was wrong inside the dict.
  if (caps != nullptr && !capabilities::capability_set_from_py(caps)) return raise_sdk_err("invalid_capabilities", take_error_text());
  Py_RETURN_NONE;
}

// Gives text like ZiveVoDaemonHandle(daemon_id=..., name=..., active=true). The flag is printed in
// lower case, not as Python's True.
std::string handle_repr(const char* cls, std::uint64_t id, const std::string& name, bool active) {
  return fmt::format("{}(daemon_id={}, name={}, active={})", cls, vyx::compute::daemon::hex_id(id), quoted_text(name),
                     active ? "true" : "false");
}

// --- ZiveVoDaemonHandle ------------------------------------------------------------------------

struct HandleData {
  std::string name;
  std::optional<zv::ZiveVoDaemonHandle> inner;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::uint64_t daemon_id = 0;
  Claims claims;
};

PyTypeObject* g_handle_type = nullptr;
// Unboxes without checking the type, so `self` must already be known to be a ZiveVoDaemonHandle;
// ah_from_sync tests its argument before calling this.
HandleData& hd(PyObject* self) { return unbox<HandleData>(self); }

void dealloc_handle(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  {
    // The contents are moved out so that they can be released without the interpreter lock.
    // Dropping an active handle unregisters its daemon, and a thread involved in that may itself
    // be waiting for the interpreter.
    HandleData d = std::move(hd(self));
    without_gil([&] {
      // The handle goes before the runtime, so the runtime reference is still held while the
      // handle is torn down.
      d.inner.reset();
      d.runtime.reset();
    });
  }
  // The moved-from object still has to be destroyed before its memory is freed. An instance of a
  // heap type owns a reference to that type, which is given back last, after tp_free has been read
  // from it.
  hd(self).~HandleData();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* h_daemon_id(PyObject* self, void*) { return new_u64(hd(self).daemon_id).release(); }
PyObject* h_daemon_name(PyObject* self, void*) { return new_str(hd(self).name).release(); }

PyObject* h_metadata(PyObject* self, PyObject*) {
  // The claim lives until the function returns, so a concurrent shutdown cannot empty `inner`
  // between the test and the use.
  auto claim = Claim::shared(hd(self).claims);
  if (!claim) return nullptr;
  if (!hd(self).inner) return raise_sdk_err("already_shutdown", kConsumed);
  return metadata_view_to_dict(hd(self).inner->metadata()).release();
}

PyObject* h_refresh(PyObject* self, PyObject*) {
  // Exclusive, because the refresh replaces the cached view that h_metadata may be reading under a
  // shared claim.
  auto claim = Claim::exclusive(hd(self).claims);
  if (!claim) return nullptr;
  if (!hd(self).inner) return raise_sdk_err("already_shutdown", kConsumed);
  hd(self).inner->refresh_metadata();
  return metadata_view_to_dict(hd(self).inner->metadata()).release();
}

// Daemons log from their hot paths: the whole call, down to the copy of the text into the inbox's
// log lane, is compiled into this one function (a chain of calls and the results they hand back
// cost as much as the line's own work).
[[gnu::flatten]] PyObject* h_publish_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<zv::LogLevel> level;
  std::string_view message;
  // Arguments are bound before the claim is taken, so bad arguments are reported even on a
  // consumed or busy handle. `message` points into the caller's str, which the call keeps alive.
  if (!bind_log("ZiveVoDaemonHandle.publish_log", args, nargs, kwnames, level, message)) return nullptr;
  auto claim = Claim::shared(hd(self).claims);
  if (!claim) return nullptr;
  if (!hd(self).inner) return raise_sdk_err("already_shutdown", kConsumed);
  return publish(*hd(self).inner, *level, message);
}

PyObject* h_next_control(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"timeout_ms"};
  static constexpr Signature sig{"ZiveVoDaemonHandle.next_control", kParams, 0};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::uint64_t> timeout;
  if (!optional_ms(a[0], "timeout_ms", timeout)) return nullptr;
  // Held for the whole wait, during which other Python threads run. A second receive, a shutdown
  // or a publish on the same handle is refused meanwhile, so nothing can move `inner` away from
  // under the coroutine.
  auto claim = Claim::exclusive(hd(self).claims);
  if (!claim) return nullptr;
  HandleData& d = hd(self);
  if (!d.inner) return raise_sdk_err("already_shutdown", kConsumed);
  // Checked after the consumed test, so a spent handle reports "already_shutdown" on a runtime
  // thread too.
  if (refuse_blocking("ZiveVoDaemonHandle.next_control")) return nullptr;
  // An own reference to the runtime, which keeps it in existence until the wait is over.
  auto runtime = d.runtime;
  // Ctrl-C on the main thread ends the wait (KeyboardInterrupt): the receive is cancelled and
  // the control messages still queued stay for the next call.
  std::string failure;
  auto c = wait_released(runtime->handle(), receive(*d.inner, timeout),
                         drive_for_here(), failure,
                         "next_control failed");
  if (!c) {
    // An interrupted wait already has its KeyboardInterrupt pending, which must not be replaced.
    // Only when nothing is pending is the failure text raised as a RuntimeError.
    if (!PyErr_Occurred()) raise(PyExc_RuntimeError, failure);
    return nullptr;
  }
  return control_or_none(*c).release();
}

PyObject* h_try_next_control(PyObject* self, PyObject*) {
  auto claim = Claim::exclusive(hd(self).claims);
  if (!claim) return nullptr;
  HandleData& d = hd(self);
  if (!d.inner) return raise_sdk_err("already_shutdown", kConsumed);
  // The control is fetched with the lock released and converted to a dict after it is taken again,
  // as building Python objects needs it.
  auto c = without_gil([&] { return d.inner->try_next_control(); });
  return control_or_none(c).release();
}

PyObject* h_publish_caps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* caps = nullptr;
  if (!bind_caps("ZiveVoDaemonHandle.publish_capabilities", args, nargs, kwnames, caps)) return nullptr;
  auto claim = Claim::shared(hd(self).claims);
  if (!claim) return nullptr;
  // A consumed handle is refused before the dict is looked at, even though the check itself does
  // not use the core handle.
  if (!hd(self).inner) return raise_sdk_err("already_shutdown", kConsumed);
  return check_caps(caps);
}

// Consumes the handle and runs its graceful shutdown on the SDK runtime.
PyObject* shutdown_sync(HandleData& d, std::optional<std::uint64_t> grace_ms) {
  if (!d.inner) return raise_sdk_err("already_shutdown", kConsumed);
  if (refuse_blocking("ZiveVoDaemonHandle.graceful_shutdown")) return nullptr;
  zv::ZiveVoDaemonHandle inner = std::move(*d.inner);
  // Moving out of an optional's value leaves the optional engaged, so it must be reset for later
  // calls to see the handle as consumed. This happens before the wait, so a failed or interrupted
  // shutdown is not undone and cannot be repeated.
  d.inner.reset();
  const auto grace = zv::Duration::from_millis(grace_ms.value_or(kDefaultGraceMs));
  auto runtime = d.runtime;
  // Ctrl-C on the main thread ends the wait (KeyboardInterrupt) as the end of the grace would:
  // the cancelled shutdown drops the handle, which unregisters the daemon at once.
  std::string failure;
  if (!wait_released(runtime->handle(), zv::ZiveVoDaemonHandle::graceful_shutdown(std::move(inner), grace),
                     drive_for_here(), failure,
                     "graceful_shutdown failed")) {
    if (!PyErr_Occurred()) raise(PyExc_RuntimeError, failure);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* h_graceful_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"grace_ms"};
  static constexpr Signature sig{"ZiveVoDaemonHandle.graceful_shutdown", kParams, 0};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::uint64_t> grace;
  if (!optional_ms(a[0], "grace_ms", grace)) return nullptr;
  auto claim = Claim::exclusive(hd(self).claims);
  if (!claim) return nullptr;
  return shutdown_sync(hd(self), grace);
}

PyObject* h_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// After an explicit graceful_shutdown inside the `with` block, `inner` is empty and nothing is
// left to do. Otherwise the default grace applies, and a failing shutdown raises from here.
PyObject* h_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"_exc_type", "_exc_value", "_exc_traceback"};
  static constexpr Signature sig{"ZiveVoDaemonHandle.__exit__", kParams, 0};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto claim = Claim::exclusive(hd(self).claims);
  if (!claim) return nullptr;
  if (hd(self).inner) {
    Ref done = Ref::steal(shutdown_sync(hd(self), std::nullopt));
    if (!done) return nullptr;
  }
  // False tells Python not to swallow an exception raised in the `with` block.
  Py_RETURN_FALSE;
}

PyObject* h_repr(PyObject* self) {
  // Only the active flag needs the claim, since a shutdown in another thread may be emptying
  // `inner`.
  auto claim = Claim::shared(hd(self).claims);
  if (!claim) return nullptr;
  const HandleData& d = hd(self);
  return new_str(handle_repr("ZiveVoDaemonHandle", d.daemon_id, d.name, d.inner.has_value())).release();
}

PyGetSetDef g_handle_getset[] = {
    {"daemon_id", h_daemon_id, nullptr, "The daemon's origin hash.", nullptr},
    {"daemon_name", h_daemon_name, nullptr, "The name the daemon registered with.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags must match the C signature of each function: METH_NOARGS entries take two parameters,
// the fastcall ones receive an argument array plus keyword names. The null entry ends the table.
PyMethodDef g_handle_methods[] = {
    {"metadata", h_metadata, METH_NOARGS,
     "metadata($self)\n--\n\nThe cached metadata view (node, daemon, the node's maintenance state, peers),\n"
     "as built at registration or by the last refresh_metadata."},
    {"refresh_metadata", h_refresh, METH_NOARGS,
     "refresh_metadata($self)\n--\n\nRebuild the metadata view from the latest published snapshot and return it."},
    {"publish_log", fastcall_method(h_publish_log), METH_FASTCALL | METH_KEYWORDS,
     "publish_log($self, level, message)\n--\n\n"
     "Queue one line for the supervisor's log ring without waiting. Levels: trace, debug, info,\n"
     "warn (or warning), error, in lower case, upper case or capitalised. Raises ZiveVoSdkError\n"
     "\"queue_full\" when the supervisor's inbox is full, or its waiting lines hold 16 MiB of text\n"
     "(the line is dropped), \"loop_closed\" once the supervisor has stopped, \"invalid_log_level\"."},
    {"next_control", fastcall_method(h_next_control), METH_FASTCALL | METH_KEYWORDS,
     "next_control($self, timeout_ms=None)\n--\n\n"
     "The next control message as a dict (\"kind\": \"Shutdown\", \"DrainStart\", ...), or None at the\n"
     "time-out or once the queue is closed (the daemon unregistered, or the SDK shut down or\n"
     "released: a wait in progress then ends too). A queued control is returned even with\n"
     "timeout_ms 0.\n"
     "Blocks without the interpreter lock; RuntimeError on a runtime thread (a daemon callback)."},
    {"try_next_control", h_try_next_control, METH_NOARGS,
     "try_next_control($self)\n--\n\nA queued control message as a dict, or None; never waits."},
    {"publish_capabilities", fastcall_method(h_publish_caps), METH_FASTCALL | METH_KEYWORDS,
     "publish_capabilities($self, caps=None)\n--\n\n"
     "Check a capability dict (\"hardware\", \"software\", \"models\", \"tools\", \"tags\", \"limits\",\n"
     "\"metadata\"): a malformed one raises ZiveVoSdkError \"invalid_capabilities\". Nothing is\n"
     "published or stored: the daemon's advertised capabilities do not change."},
    {"graceful_shutdown", fastcall_method(h_graceful_shutdown), METH_FASTCALL | METH_KEYWORDS,
     "graceful_shutdown($self, grace_ms=None)\n--\n\n"
     "Send the daemon Shutdown with the grace period (default 5000 ms; also to its on_control),\n"
     "wait until it leaves the registry or the grace period ends, then unregister it. Consumes\n"
     "the handle. Blocks without the interpreter lock; RuntimeError on a runtime thread."},
    {"__enter__", h_enter, METH_NOARGS, "__enter__($self)\n--\n\nThe handle itself."},
    {"__exit__", fastcall_method(h_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_value=None, _exc_traceback=None)\n--\n\n"
     "graceful_shutdown with 5 s when still active; returns False."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_handle_slots[] = {
    {Py_tp_doc, const_cast<char*>("One registered daemon's line to its supervisor. Released while active, it\n"
                                  "unregisters the daemon without a Shutdown control.")},
    {Py_tp_getset, g_handle_getset},
    {Py_tp_methods, g_handle_methods},
    {Py_tp_repr, reinterpret_cast<void*>(h_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_handle)},
    {0, nullptr},
};
// Instantiation from Python is disallowed, so instances come from new_sync_handle and hd() finds a
// fully built HandleData. The size is that of the box, not of HandleData alone.
PyType_Spec g_handle_spec = {"_vyx.ZiveVoDaemonHandle", sizeof(Boxed<HandleData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_handle_slots};

// --- AsyncZiveVoDaemonHandle -------------------------------------------------------------------

struct Slot {
  rt::Mutex mutex;
  std::optional<zv::ZiveVoDaemonHandle> handle;  // guarded by mutex
  // Set by graceful_shutdown: pending receives end with None, later ones return None.
  std::atomic<bool> closing{false};
  // A separate lock from `mutex`, because a shutdown must reach the waiters while one of them is
  // holding `mutex`.
  std::mutex waiters_mutex;
  std::vector<rt::JoinHandle<void>> waiters;  // guarded by waiters_mutex: pending next_control bodies
};

struct AsyncHandleData {
  std::string name;
  std::uint64_t daemon_id = 0;
  std::shared_ptr<Slot> slot;
};

PyTypeObject* g_async_handle_type = nullptr;
AsyncHandleData& ahd(PyObject* self) { return unbox<AsyncHandleData>(self); }

// Releases only this object's share of the slot, without the interpreter lock, since it may be the
// last one and would then drop the core handle here.
void dealloc_async_handle(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  {
    AsyncHandleData d = std::move(ahd(self));
    without_gil([&] { d.slot.reset(); });
  }
  ahd(self).~AsyncHandleData();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* ah_daemon_id(PyObject* self, void*) { return new_u64(ahd(self).daemon_id).release(); }
PyObject* ah_daemon_name(PyObject* self, void*) { return new_str(ahd(self).name).release(); }

// The tried lock: a guard with the slot holding a handle, or nullopt with "busy" or
// "already_shutdown" set (`empty_is_error` false: nothing set for an empty slot).
std::optional<rt::MutexGuard> tried(Slot& s, bool empty_is_error = true) {
  auto g = s.mutex.try_lock();
  if (!g) return raise_sdk_err("busy", kBusy), std::nullopt;
  if (!s.handle) {
    if (empty_is_error) raise_sdk_err("already_shutdown", kAsyncConsumed);
    return std::nullopt;
  }
  return g;
}

PyObject* ah_publish_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<zv::LogLevel> level;
  std::string_view message;
  if (!bind_log("AsyncZiveVoDaemonHandle.publish_log", args, nargs, kwnames, level, message)) return nullptr;
  Slot& s = *ahd(self).slot;
  // `g` looks unused after the test, but its lifetime is what keeps a shutdown task from taking
  // the handle during publish.
  auto g = tried(s);
  if (!g) return nullptr;
  return publish(*s.handle, *level, message);
}

PyObject* ah_try_next_control(PyObject* self, PyObject*) {
  Slot& s = *ahd(self).slot;
  auto g = tried(s, false);
  if (!g) {
    // With empty_is_error false, a nullopt has two meanings: "busy" leaves an exception pending,
    // an empty slot does not and becomes None.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  auto c = without_gil([&] { return s.handle->try_next_control(); });
  return control_or_none(c).release();
}

PyObject* ah_publish_caps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* caps = nullptr;
  if (!bind_caps("AsyncZiveVoDaemonHandle.publish_capabilities", args, nargs, kwnames, caps)) return nullptr;
  // The guard is only needed to tell busy and consumed handles apart; the check of the dict does
  // not touch the core handle.
  auto g = tried(*ahd(self).slot);
  if (!g) return nullptr;
  return check_caps(caps);
}

bool aborted(const std::exception_ptr& e) { return rt::is_cancellation(e); }

PyObject* ah_next_control(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"timeout_ms"};
  static constexpr Signature sig{"AsyncZiveVoDaemonHandle.next_control", kParams, 0};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::uint64_t> timeout;
  if (!optional_ms(a[0], "timeout_ms", timeout)) return nullptr;
  // Tied to the running event loop before any work is started, so a call without one fails with no
  // task left behind.
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  auto slot = ahd(self).slot;
  // Slot and time-out are parameters, not captures: parameters are copied into the coroutine's
  // frame, while captures would live in the lambda object, which is gone once ah_next_control
  // returns.
  auto body = [](std::shared_ptr<Slot> s, std::optional<std::uint64_t> timeout) -> rt::awaitable<Completion> {
    std::optional<zv::DaemonControl> got;
    std::exception_ptr failure;
    try {
      // Waiting for the lock lies inside the try as well, so a receive still queued behind another
      // one also ends with None when a shutdown cancels it. The guard ends with the try block,
      // which frees the lock before the result is handed over.
      auto guard = co_await s->mutex.lock();
      // `closing` is read after the lock was obtained, as a shutdown may have begun during that
      // wait. Skipping the receive leaves `got` empty, which becomes None.
      if (s->handle && !s->closing.load()) got = co_await receive(*s->handle, timeout);
    } catch (...) {
      failure = std::current_exception();
    }
    // A graceful shutdown ends a pending receive with None; any other failure is the task's.
    if (failure && !(aborted(failure) && s->closing.load())) std::rethrow_exception(failure);
    // Returns a closure that builds the dict later, since the coroutine runs on the runtime and
    // Python objects may only be made with the interpreter lock held.
    co_return [got = std::move(got)] { return control_or_none(got); };
  };
  auto on_started = [slot](const rt::JoinHandle<void>& task) {
    std::lock_guard lock(slot->waiters_mutex);
    // Finished tasks are dropped whenever a new one is added, so the list does not grow with every
    // receive over the handle's life.
    std::erase_if(slot->waiters, [](const auto& w) { return w.is_finished(); });
    slot->waiters.push_back(task);
  };
  return async_bridge::start(std::move(*bound), body(slot, timeout), on_started).release();
}

PyObject* ah_graceful_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"grace_ms"};
  static constexpr Signature sig{"AsyncZiveVoDaemonHandle.graceful_shutdown", kParams, 0};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::uint64_t> grace;
  if (!optional_ms(a[0], "grace_ms", grace)) return nullptr;
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  auto slot = ahd(self).slot;
  // A receive waiting without a time-out would hold the lock for ever: it ends with None first.
  slot->closing.store(true);
  {
    std::lock_guard lock(slot->waiters_mutex);
    for (const auto& w : slot->waiters) w.cancel();
    slot->waiters.clear();
  }
  // Runs as a task because the cancelled receives still have to unwind and give up the lock before
  // the handle can be taken.
  auto body = [](std::shared_ptr<Slot> s, zv::Duration grace) -> rt::awaitable<Completion> {
    std::optional<zv::ZiveVoDaemonHandle> h;
    {
      auto guard = co_await s->mutex.lock();
      // Swapping leaves the slot truly empty, which a move from the optional would not. The guard
      // ends right after, so during the grace period other calls report a consumed handle instead
      // of "busy".
      h.swap(s->handle);
    }
    // Of two shutdowns started together, the one that gets the lock second finds the slot empty
    // and ends here.
    if (!h) {
      co_return [] { return raise_sdk_err("already_shutdown", kAsyncConsumed), Ref{}; };
    }
    co_await zv::ZiveVoDaemonHandle::graceful_shutdown(std::move(*h), grace);
    co_return [] { return Ref::borrow(Py_None); };
  };
  return async_bridge::start(std::move(*bound), body(slot, zv::Duration::from_millis(grace.value_or(kDefaultGraceMs)))).release();
}

PyObject* ah_from_sync(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"handle"};
  static constexpr Signature sig{"AsyncZiveVoDaemonHandle.from_sync", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  // hd() does not check types, so any other object has to be turned away before its memory is read
  // as a HandleData.
  if (!PyObject_TypeCheck(a[0], zivevo_daemon_handle_type())) {
    raise_named(ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'ZiveVoDaemonHandle'", type_name(a[0]))),
                "handle");
    return nullptr;
  }
  // Fails while another thread is inside next_control or another exclusive call on that handle, so
  // the core handle is never taken from a running receive.
  auto claim = Claim::exclusive(hd(a[0]).claims);
  if (!claim) return nullptr;
  HandleData& d = hd(a[0]);
  if (!d.inner) return raise_sdk_err("already_shutdown", kAsyncConsumed);
  zv::ZiveVoDaemonHandle inner = std::move(*d.inner);
  // Marks the synchronous handle as consumed: its later calls raise "already_shutdown", and
  // leaving a `with` block on it does nothing.
  d.inner.reset();
  return new_async_handle(std::move(inner)).release();
}

PyObject* ah_repr(PyObject* self) {
  const AsyncHandleData& d = ahd(self);
  bool active = true;  // another task holds the lock: its state cannot be seen
  // The guard lives only for this statement. A receive waiting for a control holds the lock, so
  // the repr then shows active=true without waiting for it.
  if (auto g = d.slot->mutex.try_lock()) active = d.slot->handle.has_value();
  return new_str(handle_repr("AsyncZiveVoDaemonHandle", d.daemon_id, d.name, active)).release();
}

PyGetSetDef g_async_handle_getset[] = {
    {"daemon_id", ah_daemon_id, nullptr, "The daemon's origin hash.", nullptr},
    {"daemon_name", ah_daemon_name, nullptr, "The name the daemon registered with.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// from_sync is a static method, so its first C parameter is null and stays unnamed; the other
// functions read their slot from `self`.
PyMethodDef g_async_handle_methods[] = {
    {"from_sync", fastcall_method(ah_from_sync), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_sync(handle)\n--\n\nTake over a ZiveVoDaemonHandle's core handle; the synchronous handle is consumed."},
    {"publish_log", fastcall_method(ah_publish_log), METH_FASTCALL | METH_KEYWORDS,
     "publish_log($self, level, message)\n--\n\nAs ZiveVoDaemonHandle.publish_log, at once; \"busy\" while another task holds the lock."},
    {"try_next_control", ah_try_next_control, METH_NOARGS,
     "try_next_control($self)\n--\n\nA queued control as a dict, or None (also once consumed); \"busy\" while the lock is held."},
    {"publish_capabilities", fastcall_method(ah_publish_caps), METH_FASTCALL | METH_KEYWORDS,
     "publish_capabilities($self, caps=None)\n--\n\nAs ZiveVoDaemonHandle.publish_capabilities: checks only."},
    {"next_control", fastcall_method(ah_next_control), METH_FASTCALL | METH_KEYWORDS,
     "next_control($self, timeout_ms=None)\n--\n\n"
     "Awaitable: the next control as a dict, or None at the time-out, once the queue is closed\n"
     "(also by the SDK's shutdown),\n"
     "once the handle is consumed, or when graceful_shutdown is called meanwhile. It holds the\n"
     "handle's lock while it waits; calls queue in arrival order."},
    {"graceful_shutdown", fastcall_method(ah_graceful_shutdown), METH_FASTCALL | METH_KEYWORDS,
     "graceful_shutdown($self, grace_ms=None)\n--\n\n"
     "Awaitable graceful shutdown (default grace 5000 ms). A next_control still waiting ends with\n"
     "None first; a second shutdown fails with \"already_shutdown\"."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_async_handle_slots[] = {
    {Py_tp_doc, const_cast<char*>("Awaitable twin of ZiveVoDaemonHandle; its core handle sits behind an asynchronous lock.")},
    {Py_tp_getset, g_async_handle_getset},
    {Py_tp_methods, g_async_handle_methods},
    {Py_tp_repr, reinterpret_cast<void*>(ah_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_async_handle)},
    {0, nullptr},
};
// As with the synchronous type, Python code cannot create instances: they come from
// new_async_handle, which always sets the slot that the methods dereference without a test.
PyType_Spec g_async_handle_spec = {"_vyx.AsyncZiveVoDaemonHandle", sizeof(Boxed<AsyncHandleData>), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_async_handle_slots};

}  // namespace
}  // namespace zivevo_handle_local

PyTypeObject* zivevo_daemon_handle_type() { return cached_type(g_handle_type, g_handle_spec); }
PyTypeObject* async_zivevo_daemon_handle_type() { return cached_type(g_async_handle_type, g_async_handle_spec); }

// Takes ownership of the core handle. Returns an empty Ref if the type could not be created, in
// which case `core` is dropped on return.
Ref new_sync_handle(zv::ZiveVoDaemonHandle core, std::shared_ptr<rt::GuardedRuntime> runtime) {
  PyTypeObject* type = zivevo_daemon_handle_type();
  if (type == nullptr) return {};
  HandleData d;
  // Name and id must be read before the move on the way into `inner`, after which `core` no longer
  // holds them.
  d.name = core.name();
  d.daemon_id = core.origin();
  d.inner.emplace(std::move(core));
  d.runtime = std::move(runtime);
  return box(type, std::move(d));
}

// Used by from_sync as well as for new handles. No runtime is passed in, since the waits of this
// type run on the module's shared runtime.
Ref new_async_handle(zv::ZiveVoDaemonHandle core) {
  PyTypeObject* type = async_zivevo_daemon_handle_type();
  if (type == nullptr) return {};
  auto slot = std::make_shared<Slot>();
  // Built before `core` is moved into the slot, because name and id are read from it here. The
  // slot pointer is copied so that it can still be filled on the next line.
  AsyncHandleData d{core.name(), core.origin(), slot};
  slot->handle.emplace(std::move(core));
  return box(type, std::move(d));
}

}  // namespace vyx::python::zivevo_py
