// The compute bindings: DaemonRuntime over a VyxMesh, the bridge that runs Python objects as
// daemons, DaemonHandle, CausalEvent and MigrationHandle, and the two compute exceptions.
//
// Every blocking method converts its arguments with the interpreter lock, lets go of it for the
// SDK call and takes it back to build the result. The daemon callbacks take the lock on
// whichever thread the host runs them; a blocking method called from inside one (or from a
// runtime thread) is refused instead of waiting on itself.
#include "python/compute.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compute/daemon/snapshot.h"
#include "compute/runtime/runtime.h"
#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "mesh/identity/entity_id.h"
#include "mesh/node/mesh_node.h"
#include "python/async_bridge.h"
#include "python/capabilities.h"
#include "python/exceptions.h"
#include "python/identity.h"
#include "python/mesh_handle.h"
#include "python/rpc.h"
#include "python/rpc_handlers.h"

namespace vyx::python::compute {

namespace rtm = vyx::compute::runtime;
namespace dm = vyx::compute::daemon;
namespace mg = vyx::compute::migration;
using rpc::SharedRef;

// --- errors --------------------------------------------------------------------------------

PyErrSpec daemon_err(std::string_view detail) {
  // Only describes the error; nothing is raised here. Code that runs without the interpreter lock
  // can therefore build one and pass it back, and raise_err turns it into the pending exception
  // once the lock is held again. The type is stored as a pointer and looked up when the error is
  // raised.
  return {&exceptions::DaemonError, fmt::format("daemon: {}", detail)};
}

PyErrSpec migration_err(std::string_view detail) {
  // Keeps "daemon: " in front, so both exceptions open with the same prefix: the detail
  // "already-migrating" is raised as "daemon: migration: already-migrating".
  return {&exceptions::MigrationError, fmt::format("daemon: migration: {}", detail)};
}

inline namespace compute_local {
namespace {

// Writes one fixed word for each kind and then its details, separated by colons, so Python code
// can tell failures apart by the start of the text. A snapshot of 70000000 bytes against a limit
// of 67108864 reads "snapshot-too-large: 70000000: 67108864". The return after the switch covers a
// value outside the listed kinds with the SDK's own message.
std::string migration_kind(const mg::MigrationError& e) {
  using K = mg::MigrationError::Kind;
  const auto hex = dm::hex_id;
  switch (e.kind) {
    case K::DaemonNotFound: return "daemon-not-found: " + hex(e.origin);
    case K::TargetUnavailable: return "target-unavailable: " + hex(e.origin);
    case K::NoTargetAvailable: return "no-target-available";
    case K::StateFailed: return "state-failed: " + e.text;
    case K::AlreadyMigrating: return "already-migrating: " + hex(e.origin);
    case K::WrongPhase:
      return fmt::format("wrong-phase: {}: {}", mg::to_string(e.phase_expected), mg::to_string(e.phase_got));
    case K::SnapshotTooLarge: return fmt::format("snapshot-too-large: {}: {}", e.size, e.max);
    // The two numbers are used differently from the line above: size is printed as a count of
    // events and max as a count of bytes.
    case K::BufferFull: return fmt::format("buffer-full: {} events / {} bytes", e.size, e.max);
    case K::WrongPeer:
      return fmt::format("wrong-peer: {}: from={} expected={}", hex(e.origin), hex(e.from), hex(e.expected));
  }
  return "state-failed: " + mg::message(e);
}

// The counterpart of migration_kind for a reason code. It has no origin to print, so
// "already-migrating" stands alone here, where migration_kind adds the hash of the daemon.
std::string failure_kind(const mg::MigrationFailureReason& r) {
  using C = mg::MigrationFailureReason::Code;
  switch (r.code) {
    case C::NotReady: return "not-ready";
    case C::FactoryNotFound: return "factory-not-found";
    case C::ComputeNotSupported: return "compute-not-supported";
    case C::StateFailed: return "state-failed: " + r.text;
    case C::AlreadyMigrating: return "already-migrating";
    case C::IdentityTransportFailed: return "identity-transport-failed: " + r.text;
    case C::NotReadyTimeout: return fmt::format("not-ready-timeout: {}", static_cast<unsigned>(r.attempts));
  }
  return "state-failed: " + mg::message(r);
}

}  // namespace
}  // namespace compute_local

// Spreads SDK errors over the two exceptions: a migration error or a migration failure reason
// becomes MigrationError, and other kinds become DaemonError with the SDK's message. The migration
// calls use this one; start, stop, deliver and the like use daemon_err_of, which gives DaemonError
// whatever the kind is.
PyErrSpec daemon_err_from_sdk(const rtm::RuntimeError& e) {
  using K = rtm::RuntimeError::Kind;
  if (e.kind == K::Migration) return migration_err(migration_kind(e.migration));
  if (e.kind == K::MigrationFailure) return migration_err(failure_kind(e.reason));
  return daemon_err(rtm::message(e));
}

PyErrSpec daemon_err_of(const rtm::RuntimeError& e) { return daemon_err(rtm::message(e)); }

// Needs the interpreter lock. The nullptr_t result lets a caller write "return raise_err(...)" in
// a function that returns a PyObject pointer. If a signal handler raises during the check, its
// exception is left pending and spec is not raised at all.
std::nullptr_t raise_err(const PyErrSpec& spec) {
  // A Ctrl-C that a daemon's callback handed back (hand_back_interrupt) is raised in its place:
  // the failure is what the interrupt made of the call.
  if (PyErr_CheckSignals() != 0) return nullptr;
  if (PyObject* type = exception_type(*spec.type)) raise(type, spec.message);
  return nullptr;
}

inline namespace compute_local {
namespace {

constexpr std::string_view kBlockingRefused = "blocking call from a runtime thread would deadlock";

// Set while this thread runs a Python daemon callback: a blocking method called from there
// would wait for the host lock (or the runtime) the thread already occupies.
thread_local int t_in_callback = 0;

// Counts instead of setting a flag, so the end of an inner scope leaves an outer callback still
// marked. It has to be created on the thread that makes the Python call, because the counter
// belongs to the thread. Copying is deleted since a copy would count down twice for one count up.
struct CallbackScope {
  CallbackScope() { ++t_in_callback; }
  ~CallbackScope() { --t_in_callback; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// True (with DaemonError set) when this thread must not block: in a daemon callback, or on a
// thread of a runtime other than a service handler's (which may wait, as it may for a call).
bool refuse_blocking() {
  // Sets an exception, so it must be called while the interpreter lock is still held, before the
  // wait begins. The counter catches a daemon callback on any thread, including the main thread,
  // where the runtime test alone knows nothing of the host that is occupied.
  if (t_in_callback == 0 && !blocking_would_deadlock()) return false;
  raise_err(daemon_err(kBlockingRefused));
  return true;
}

// The pending exception as "<type>: <str>", consumed.
std::string take_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Before this step the value may still be a bare message or null; normalizing makes it an
  // exception object that can be printed. The three references then belong to Ref objects, and the
  // error indicator stays clear after the return, so the caller can go on calling Python.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  if (!v) return "<unknown error>";
  return rpc::handler_exception_text(v.get());
}

// The text of a failed conversion, as the pending exception would print it.
std::string conversion_text(const ConversionError& e) {
  // A conversion that failed because Python code raised carries that exception object, which is
  // printed as it is. Otherwise the text is put together from type and message, for example
  // "TypeError: Can't extract `str` to `Vec`".
  if (e.value) return rpc::handler_exception_text(e.value.get());
  const char* name = e.type ? reinterpret_cast<PyTypeObject*>(e.type.get())->tp_name : "TypeError";
  return fmt::format("{}: {}", name, e.message);
}

ConversionError refuse_bytes(PyObject* o) {
  // A str is itself a sequence in Python, so the general wording below would not tell the caller
  // what is wrong with it; it gets a message of its own.
  if (PyUnicode_Check(o)) return {PyExc_TypeError, "Can't extract `str` to `Vec`"};
  return {PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o))};
}

Converted<Bytes> to_bytes(PyObject* o) { return bytes_like(o, refuse_bytes); }

// --- CausalEvent ---------------------------------------------------------------------------

struct EventData {
  // The fields are owned copies, so an event stays valid after the SDK event or the Python
  // arguments it came from are gone. It is built in two places: event_new fills it from Python
  // arguments, and PyDaemonBridge::process fills it from an event on its way to a daemon.
  std::uint64_t origin_hash = 0;
  std::uint64_t sequence = 0;
  Bytes payload;
};

PyTypeObject* g_event_type = nullptr;
// Declared ahead because new_event needs the type, while the slots that define it name functions
// written further down.
PyTypeObject* event_type();

Ref new_event(EventData d) { return box(event_type(), std::move(d)); }

PyObject* event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"origin_hash", "sequence", "payload"};
  static constexpr Signature sig{"CausalEvent", kParams, 3};
  PyObject* a[3];
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
  EventData d;
  // Arguments are converted from left to right and the first failure is raised with its parameter
  // name, so of two bad arguments only the earlier is reported. The comma expression raises first
  // and then supplies nullptr as the return value.
  auto origin = to_int<std::uint64_t>(a[0]);
  if (!origin) return raise_noted(origin.error(), "origin_hash"), nullptr;
  auto seq = to_int<std::uint64_t>(a[1]);
  if (!seq) return raise_noted(seq.error(), "sequence"), nullptr;
  auto payload = to_bytes(a[2]);
  if (!payload) return raise_noted(payload.error(), "payload"), nullptr;
  d.origin_hash = *origin;
  d.sequence = *seq;
  d.payload = std::move(*payload);
  return box(type, std::move(d)).release();
}

PyObject* event_origin(PyObject* self, void*) { return new_u64(unbox<EventData>(self).origin_hash).release(); }
PyObject* event_sequence(PyObject* self, void*) { return new_u64(unbox<EventData>(self).sequence).release(); }
PyObject* event_payload(PyObject* self, void*) {
  // Each read builds a new bytes object from the stored payload: two reads compare equal but are
  // not the same object, and a loop over a large payload should read the attribute once.
  const auto& p = unbox<EventData>(self).payload;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p.data()), static_cast<Py_ssize_t>(p.size()));
}
PyObject* event_repr(PyObject* self) {
  const auto& d = unbox<EventData>(self);
  // Prints the length of the payload and not its bytes, so the text stays short for a payload of
  // any size. The origin is shown through hex_id, while the origin_hash attribute gives it as an
  // int.
  return new_str(fmt::format("CausalEvent(origin_hash={}, sequence={}, payload_len={})", dm::hex_id(d.origin_hash),
                             d.sequence, d.payload.size()))
      .release();
}

PyGetSetDef g_event_getset[] = {
    {"origin_hash", event_origin, nullptr, "64-bit hash of the emitting entity.", nullptr},
    {"sequence", event_sequence, nullptr, "Sequence number in the emitter's causal chain.", nullptr},
    {"payload", event_payload, nullptr, "Opaque payload bytes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_event_slots[] = {
    {Py_tp_doc, const_cast<char*>("CausalEvent(origin_hash, sequence, payload)\n--\n\n"
                                  "A causal event handed to a daemon's `process(event)` method. The\n"
                                  "fields follow the core causal event; the 64-bit sequence is a\n"
                                  "Python `int`.")},
    {Py_tp_new, reinterpret_cast<void*>(event_new)},
    {Py_tp_getset, g_event_getset},
    {Py_tp_repr, reinterpret_cast<void*>(event_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<EventData>)},
    {0, nullptr},
};
// The size must be that of the Boxed<EventData> which box creates and dealloc_boxed destroys; a
// change of the struct has to reach all three. Python code may construct this type, unlike the
// handle types below, but cannot subclass it, since the base type flag is not set.
PyType_Spec g_event_spec = {"_vyx.CausalEvent", sizeof(Boxed<EventData>), 0, Py_TPFLAGS_DEFAULT, g_event_slots};
PyTypeObject* event_type() { return cached_type(g_event_type, g_event_spec); }

// --- DaemonHandle --------------------------------------------------------------------------

struct HandleData {
  std::shared_ptr<rtm::Inner> inner;
  std::uint64_t origin_hash = 0;
  mesh::identity::EntityId entity_id;
};

PyTypeObject* g_handle_type = nullptr;
PyTypeObject* handle_type();

void dealloc_handle(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The shared reference is moved out and dropped with the interpreter lock released, because it
  // may be the last one: what then gets torn down can include Python daemons, whose references
  // need that lock, possibly on another thread. The moved-from HandleData is still destroyed on
  // the next line, as box constructed it in place.
  auto inner = std::move(unbox<HandleData>(self).inner);
  without_gil([&] { inner.reset(); });
  unbox<HandleData>(self).~HandleData();
  type->tp_free(self);
  // An instance of a heap type holds a reference to its type. It is given back last, through the
  // pointer read at the top, because self can no longer be used after tp_free.
  Py_DECREF(type);
}

PyObject* handle_origin(PyObject* self, void*) { return new_u64(unbox<HandleData>(self).origin_hash).release(); }
PyObject* handle_entity(PyObject* self, void*) {
  const auto& id = unbox<HandleData>(self).entity_id;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(id.bytes().data()),
                                   static_cast<Py_ssize_t>(id.bytes().size()));
}
PyObject* handle_repr(PyObject* self) {
  return new_str(fmt::format("DaemonHandle(origin_hash={})", dm::hex_id(unbox<HandleData>(self).origin_hash)))
      .release();
}

PyGetSetDef g_handle_getset[] = {
    {"origin_hash", handle_origin, nullptr, "64-bit hash of the daemon's identity.", nullptr},
    {"entity_id", handle_entity, nullptr,
     "Full 32-byte `EntityId` (ed25519 public key). Returned as `bytes`, like the `entity_id` of "
     "`Identity`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_handle_slots[] = {
    {Py_tp_doc, const_cast<char*>("A handle to a running daemon, identified by its `origin_hash`. Dropping\n"
                                  "the handle does not stop the daemon: stop it with\n"
                                  "`DaemonRuntime.stop(handle.origin_hash)`.")},
    {Py_tp_getset, g_handle_getset},
    {Py_tp_repr, reinterpret_cast<void*>(handle_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_handle)},
    {0, nullptr},
};
// Python code cannot call this type. Its instances come from box after a successful spawn, so a
// handle has its fields filled from a daemon that was really hosted.
PyType_Spec g_handle_spec = {"_vyx.DaemonHandle", sizeof(Boxed<HandleData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_handle_slots};
PyTypeObject* handle_type() { return cached_type(g_handle_type, g_handle_spec); }

// --- the bridge ----------------------------------------------------------------------------

// The factories by kind, shared by the runtime object and the constructors it leaves in the
// SDK runtime.
struct FactoryMap {
  // Lookups share the mutex, since daemons can be built on several threads at once; registering
  // and shutting down take it alone. The synchronous methods wait for that exclusive hold through
  // lock_without_gil, so that they do not sit on the interpreter lock while another thread has the
  // mutex.
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, SharedRef> factories;

  SharedRef find(const std::string& kind) const {
    std::shared_lock lock(mutex);
    auto it = factories.find(kind);
    // Returns a reference of its own, taken while the mutex is held, so the factory stays alive
    // for the caller even if shutdown empties the map a moment later. An unknown kind gives an
    // empty reference, which callers test.
    return it == factories.end() ? SharedRef{} : it->second;
  }
};

// A Python daemon object behind the daemon interface. It keeps the callables it read, not the
// object.
class PyDaemonBridge final : public dm::MeshDaemon {
 public:
  // process must be set, because call_process calls it without a test. An empty snapshot or
  // restore is a valid state with a meaning of its own: the daemon keeps no state, or takes none.
  PyDaemonBridge(std::string kind, SharedRef process, mesh::capability::CapabilitySet required,
                 mesh::capability::CapabilitySet optional, SharedRef snapshot, SharedRef restore)
      : kind_(std::move(kind)),
        process_(std::move(process)),
        required_(std::move(required)),
        optional_(std::move(optional)),
        snapshot_(std::move(snapshot)),
        restore_(std::move(restore)) {}

  // These three answer from values stored at construction, so they need no interpreter lock and
  // run no Python code. An attribute changed on the Python object afterwards has no effect on the
  // hosted daemon.
  std::string_view name() const override { return kind_; }
  mesh::capability::CapabilitySet required_capabilities() const override { return required_; }
  mesh::capability::CapabilitySet optional_capabilities() const override { return optional_; }

  dm::ProcessResult process(const dm::CausalEvent& event) override {
    // Copied before the interpreter lock is taken, so the time for a large payload is not spent
    // under the lock; the copy is then moved into the Python event and not made again.
    EventData d{event.link.origin_hash, event.link.sequence, Bytes(event.payload.data(), event.payload.data() + event.payload.size())};
    std::optional<std::string> failure;
    std::vector<dm::SharedBytes> outputs;
    const bool ran = rpc::with_gil([&] {
      CallbackScope scope;
      failure = call_process(std::move(d), outputs);
    });
    // False means the callback did not run, so neither failure nor outputs says anything about the
    // event. This has to be tested first: the empty outputs would otherwise pass for a successful
    // delivery that produced nothing.
    if (!ran) return std::unexpected(dm::DaemonError::process_failed("interpreter is finalizing"));
    // A failure discards the outputs gathered so far: when the third element of a result is not
    // bytes, the first two are lost with it and the event counts as failed.
    if (failure) return std::unexpected(dm::DaemonError::process_failed(std::move(*failure)));
    return outputs;
  }

  // A daemon with no snapshot callable, or whose snapshot returns None, keeps no state. One
  // whose snapshot raises or returns something else keeps state it could not give: that is an
  // error for whoever asked, never a stateless answer (a standby sync would pass it over).
  dm::SnapshotResult snapshot() override {
    // Answered without touching the interpreter lock, so a stateless daemon's snapshot does not
    // wait for Python.
    if (!snapshot_) return std::nullopt;
    // Starts as the stateless answer, which is what the early return for None leaves in place. The
    // other ways out of the callback overwrite it with bytes or an error.
    dm::SnapshotResult state = std::nullopt;
    const bool ran = rpc::with_gil([&] {
      CallbackScope scope;
      Ref r = Ref::steal(PyObject_CallNoArgs(snapshot_.get()));
      // A Ctrl-C that landed in a snapshot run on the main thread is the program's, not the
      // daemon's: it goes back to the interpreter, and the snapshot fails.
      if (!r && hand_back_interrupt()) {
        state = std::unexpected(dm::DaemonError::snapshot_failed(
            fmt::format("snapshot of daemon kind '{}' was interrupted: KeyboardInterrupt", kind_)));
        return;
      }
      if (!r) {
        state = std::unexpected(
            dm::DaemonError::snapshot_failed(fmt::format("snapshot of daemon kind '{}' raised: {}", kind_, take_error_text())));
        return;
      }
      if (r.get() == Py_None) return;
      auto bytes = to_bytes(r.get());
      if (!bytes) {
        state = std::unexpected(dm::DaemonError::snapshot_failed(fmt::format(
            "snapshot of daemon kind '{}' returned a value that is not bytes: {}", kind_, conversion_text(bytes.error()))));
        return;
      }
      state = std::move(*bytes);
    });
    if (!ran) return std::unexpected(dm::DaemonError::snapshot_failed("interpreter is finalizing"));
    return state;
  }

  std::expected<void, dm::DaemonError> restore(ByteView state) override {
    // With no restore callable the bytes are ignored and the call succeeds, so a snapshot can be
    // given to a daemon that does not want it without failing the spawn.
    if (!restore_) return {};
    std::optional<std::string> failure;
    const bool ran = rpc::with_gil([&] {
      CallbackScope scope;
      Ref b = Ref::steal(
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(state.data()), static_cast<Py_ssize_t>(state.size())));
      // If the bytes object could not be made, r stays empty with that exception pending, so the
      // next line reports both failures in one place. The value returned by the Python method is
      // not looked at; only raising counts as failure.
      Ref r = b ? Ref::steal(PyObject_CallOneArg(restore_.get(), b.get())) : Ref{};
      if (!r) failure = "restore raised: " + take_error_text();
    });
    if (!ran) return std::unexpected(dm::DaemonError::restore_failed("interpreter is finalizing"));
    if (failure) return std::unexpected(dm::DaemonError::restore_failed(std::move(*failure)));
    return {};
  }

 private:
  static std::optional<std::string> take_output(PyObject* item, std::vector<dm::SharedBytes>& out) {
    auto bytes = to_bytes(item);
    if (!bytes) return "process output element is not bytes: " + conversion_text(bytes.error());
    // Copied into a buffer the SDK owns, so the output outlives both the Python element and the
    // interpreter lock.
    out.push_back(dm::SharedBytes::copy_of(*bytes));
    return std::nullopt;
  }

  // Needs the interpreter lock. Success is nullopt, with the outputs appended to out in the order
  // the daemon gave them; a failure is returned as text. The Python exception is consumed on the
  // way, since the host that called has C++ code above it and a pending exception would surface in
  // some unrelated call.
  std::optional<std::string> call_process(EventData d, std::vector<dm::SharedBytes>& out) const {
    Ref event = new_event(std::move(d));
    if (!event) return "failed to wrap event: " + take_error_text();
    Ref r = Ref::steal(PyObject_CallOneArg(process_.get(), event.get()));
    if (!r) return "process raised: " + take_error_text();
    if (PyList_Check(r.get())) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(r.get()); ++i) {
        // The element gets a reference of its own and the size is read again in each round,
        // because converting an element may run Python code that changes the list. A list that
        // shrinks meanwhile simply ends the loop earlier.
        Ref item = Ref::borrow(PyList_GET_ITEM(r.get(), i));
        if (auto failed = take_output(item.get(), out)) return failed;
      }
      return std::nullopt;
    }
    Ref it = Ref::steal(PyObject_GetIter(r.get()));
    // A process method that returns nothing ends here: None has no iterator, and the text becomes
    // "process must return a list/iterable of bytes; got TypeError: 'NoneType' object is not
    // iterable". A daemon with no output has to return an empty list.
    if (!it) return "process must return a list/iterable of bytes; got " + take_error_text();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      if (auto failed = take_output(item.get(), out)) return failed;
    }
    // PyIter_Next returns null both at the end and when the iterator raised. Without this test a
    // generator that fails after two items would count as a complete result of two.
    if (PyErr_Occurred()) return "iterating process output: " + take_error_text();
    return std::nullopt;
  }

  std::string kind_;
  SharedRef process_;
  mesh::capability::CapabilitySet required_;
  mesh::capability::CapabilitySet optional_;
  SharedRef snapshot_;
  SharedRef restore_;
};

// Stands in for a Python daemon that could not be built on a runtime thread; every use
// reports why.
class ReconstructionErrorBridge final : public dm::MeshDaemon {
 public:
  // Holds two strings and no Python reference, so it can be created and destroyed even when the
  // interpreter is no longer available, which is one of the cases it stands in for.
  ReconstructionErrorBridge(std::string kind, std::string error) : kind_(std::move(kind)), error_(std::move(error)) {}
  std::string_view name() const override { return kind_; }
  dm::ProcessResult process(const dm::CausalEvent&) override {
    return std::unexpected(dm::DaemonError::process_failed(
        fmt::format("reconstruction failed for daemon kind '{}' on process: {}", kind_, error_)));
  }
  std::expected<void, dm::DaemonError> restore(ByteView) override {
    return std::unexpected(dm::DaemonError::restore_failed(
        fmt::format("reconstruction failed for daemon kind '{}' on restore: {}", kind_, error_)));
  }

 private:
  std::string kind_;
  std::string error_;
};

// The capability set an attribute holds; nullopt with the exception set.
std::optional<mesh::capability::CapabilitySet> extract_optional_caps(PyObject* daemon, const char* attr) {
  Ref v = Ref::steal(PyObject_GetAttrString(daemon, attr));
  if (!v) {
    // Only AttributeError means that the daemon does not declare the attribute. Any other
    // exception, say from a property that fails, stays pending and ends the build, so a daemon is
    // not hosted with requirements that could not be read.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return mesh::capability::CapabilitySet{};
    }
    return std::nullopt;
  }
  if (v.get() == Py_None) return mesh::capability::CapabilitySet{};
  // The attribute is read as data and not called, so a method of this name is refused here like
  // any other value that is not a dict.
  if (!PyDict_Check(v.get())) {
    raise_err(daemon_err(fmt::format("daemon `{}` must be a dict (CapabilitySet shape)", attr)));
    return std::nullopt;
  }
  return capabilities::capability_set_from_py(v.get());
}

// An optional callable attribute: missing, unreadable or None leave it empty.
SharedRef optional_attr(PyObject* o, const char* attr) {
  Ref v = Ref::steal(PyObject_GetAttrString(o, attr));
  if (!v) {
    PyErr_Clear();
    return {};
  }
  if (v.get() == Py_None) return {};
  // Whether the value can be called is not tested here. One that cannot is kept, and the first
  // snapshot or restore then fails with Python's TypeError in its text.
  return SharedRef::steal(std::move(v));
}

// What building a bridge failed on, in both wordings; `exception` when a capability reader's
// exception is pending.
struct BuildFailure {
  std::string inline_detail;    // after "daemon: "; empty: the pending exception is raised
  std::string runtime_detail;   // the reconstruction error text
};

std::expected<std::unique_ptr<dm::MeshDaemon>, BuildFailure> build_with_gil(const std::string& kind,
                                                                           const SharedRef& factory) {
  // An empty reference comes from FactoryMap::find when the kind was never registered or when
  // shutdown has already emptied the map.
  if (!factory) {
    return std::unexpected(BuildFailure{fmt::format("no factory registered for kind '{}'", kind),
                                        "no factory registered for this kind"});
  }
  Ref obj = Ref::steal(PyObject_CallNoArgs(factory.get()));
  if (!obj) {
    const std::string text = take_error_text();
    return std::unexpected(BuildFailure{fmt::format("factory for kind '{}' raised: {}", kind, text),
                                        "Python factory raised: " + text});
  }
  // The bridge keeps this attribute and lets obj go when the function returns. A bound method
  // references its instance and so keeps the daemon alive; a plain function stored on the object
  // does not, and the object may then be gone while its function is still called.
  Ref process = Ref::steal(PyObject_GetAttrString(obj.get(), "process"));
  if (!process) {
    const std::string text = take_error_text();
    return std::unexpected(BuildFailure{fmt::format("factory return for kind '{}' has no `process` method: {}", kind, text),
                                        "factory instance has no `process` attribute: " + text});
  }
  SharedRef snapshot = optional_attr(obj.get(), "snapshot");
  SharedRef restore = optional_attr(obj.get(), "restore");
  auto required = extract_optional_caps(obj.get(), "required_capabilities");
  // The empty first text says that the exception is still pending, and the caller has to deal with
  // it while it holds the lock: build_bridge_inline leaves it for Python to raise, and the
  // builders for runtime threads append it to the second text, which is why that one ends with a
  // colon and a space.
  if (!required) return std::unexpected(BuildFailure{{}, "`required_capabilities` extraction failed: "});
  auto optional = extract_optional_caps(obj.get(), "optional_capabilities");
  if (!optional) return std::unexpected(BuildFailure{{}, "`optional_capabilities` extraction failed: "});
  return std::make_unique<PyDaemonBridge>(kind, SharedRef::steal(std::move(process)), std::move(*required),
                                          std::move(*optional), std::move(snapshot), std::move(restore));
}

// On the Python thread of a spawn: nullptr with the exception set on failure.
std::unique_ptr<dm::MeshDaemon> build_bridge_inline(const FactoryMap& map, const std::string& kind) {
  // Needs the interpreter lock and runs the user's factory. find hands over a reference, so the
  // callable survives being removed from the map by another thread while it runs.
  auto built = build_with_gil(kind, map.find(kind));
  if (built) return std::move(*built);
  if (!built.error().inline_detail.empty()) raise_err(daemon_err(built.error().inline_detail));
  return nullptr;
}

// On any thread: always a daemon, a placeholder when building failed.
std::unique_ptr<dm::MeshDaemon> build_bridge_from_factory(const std::shared_ptr<FactoryMap>& map,
                                                          const std::string& kind) {
  std::unique_ptr<dm::MeshDaemon> daemon;
  // The text for the case that with_gil cannot run its body at all; when the body runs and fails,
  // the builder's own text replaces it.
  std::string error = "interpreter is finalizing";
  rpc::with_gil([&] {
    auto built = build_with_gil(kind, map->find(kind));
    if (built) {
      daemon = std::move(*built);
      return;
    }
    error = built.error().runtime_detail;
    // Must happen inside with_gil: it touches Python objects, and the pending exception would
    // otherwise stay behind on a runtime thread that knows nothing of it.
    if (built.error().inline_detail.empty()) error += take_error_text();
  });
  if (daemon) return daemon;
  // This path has no Python caller to raise to, so the failure goes to stderr as well as into the
  // placeholder. For a kind that is not in the map the line reads "build_bridge_from_factory: kind
  // 'counter': no factory registered for this kind". It is formatted before error is moved away
  // below.
  const std::string line = fmt::format("build_bridge_from_factory: kind '{}': {}\n", kind, error);
  std::fputs(line.c_str(), stderr);
  return std::make_unique<ReconstructionErrorBridge>(kind, std::move(error));
}

dm::DaemonConstructor constructor_for(std::shared_ptr<FactoryMap> map, std::string kind) {
  // Holds the map and the kind, not the callable, so the factory is looked up when a daemon is
  // built. A constructor that runs after shutdown has emptied the map therefore gives the
  // placeholder and does not call a factory that was let go.
  return [map = std::move(map), kind = std::move(kind)] { return build_bridge_from_factory(map, kind); };
}

// The host settings of `config` (None or a dict); nullopt with the exception set.
std::optional<dm::DaemonHostConfig> daemon_host_config_from_dict(PyObject* config) {
  dm::DaemonHostConfig out;
  if (!given(config)) return out;
  auto read = [&](const char* key, auto& field) -> bool {
    // Absent and failed lookups both give null and are told apart by the error indicator. Unlike
    // the capability readers, this one does not treat None as absent: a key that is present goes
    // to the int conversion whatever its value. The dictionary type itself must have been tested
    // before, which is what check_config does for the callers.
    PyObject* v = PyDict_GetItemWithError(config, Ref::steal(PyUnicode_FromString(key)).get());
    if (v == nullptr) return !PyErr_Occurred();
    // The target type is taken from the field, so the range that is accepted follows the
    // declaration in DaemonHostConfig. A key that is missing leaves the default:
    // {"max_log_entries": 500} changes that one setting only.
    auto n = to_int<std::remove_reference_t<decltype(field)>>(v);
    if (!n) {
      raise_err(daemon_err(fmt::format("{} must be int: {}", key, conversion_text(n.error()))));
      return false;
    }
    field = *n;
    return true;
  };
  if (!read("auto_snapshot_interval", out.auto_snapshot_interval)) return std::nullopt;
  if (!read("max_log_entries", out.max_log_entries)) return std::nullopt;
  return out;
}

// --- MigrationHandle -----------------------------------------------------------------------

struct MigrationData {
  rtm::MigrationHandle handle;
  // The mesh runtime on which the blocking waits run. It is null inside an AsyncMigrationHandle,
  // which boxes the same struct, so a method shared by both types must not use it.
  std::shared_ptr<rt::GuardedRuntime> runtime;
};

PyTypeObject* g_migration_type = nullptr;
PyTypeObject* migration_type();

PyObject* phase_name(std::optional<mg::MigrationPhase> phase) {
  // Indexed by the numeric value of the phase, so the order here has to match the enumeration:
  // value 4 prints "cutover". A phase added to the enumeration without a name fails the bound test
  // and reads as None, the same as a record that is gone.
  static constexpr const char* kNames[] = {"snapshot", "transfer", "restore", "replay", "cutover", "complete"};
  if (!phase || static_cast<std::size_t>(*phase) >= std::size(kNames)) Py_RETURN_NONE;
  return new_str(kNames[static_cast<std::size_t>(*phase)]).release();
}

void dealloc_migration(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  {
    // Taken out of the object so that the runtime can be let go without the interpreter lock: this
    // may be the last reference, and ending a runtime can wait for threads that need the lock
    // themselves. For an asynchronous handle the pointer is null and the reset does nothing.
    MigrationData d = std::move(unbox<MigrationData>(self));
    without_gil([&] { d.runtime.reset(); });
  }
  unbox<MigrationData>(self).~MigrationData();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* migration_origin(PyObject* self, void*) {
  return new_u64(unbox<MigrationData>(self).handle.origin_hash()).release();
}
PyObject* migration_source(PyObject* self, void*) {
  return new_u64(unbox<MigrationData>(self).handle.source_node()).release();
}
PyObject* migration_target(PyObject* self, void*) {
  return new_u64(unbox<MigrationData>(self).handle.target_node()).release();
}

// The orchestrator's and the registry's reads below are made with the interpreter lock released:
// a migration's start holds their locks while it takes the daemon's snapshot, which for a Python
// daemon waits for the interpreter lock.
PyObject* migration_phase_method(PyObject* self, PyObject*) {
  const auto& h = unbox<MigrationData>(self).handle;
  return phase_name(without_gil([&] { return h.phase(); }));
}

// Runs one of the handle's awaitables on the mesh runtime with the lock released.
template <class Op>
PyObject* run_migration_op(PyObject* self, Op op) {
  if (refuse_blocking()) return nullptr;
  auto& d = unbox<MigrationData>(self);
  // Copies of the handle and the runtime are held for the whole wait. Other Python threads run
  // while the lock is released, and the awaitable that op returns may refer to the handle it was
  // given, so both have to stay in this frame until the wait ends.
  rtm::MigrationHandle handle = d.handle;
  auto runtime = d.runtime;
  // Ctrl-C ends the wait (the migration goes on) with KeyboardInterrupt.
  std::string failure;
  auto outcome = wait_released(runtime->handle(), op(handle), BlockingDrive::kHere, failure, "migration wait failed");
  // The wait has three ways to go wrong. With a Python exception pending, such as
  // KeyboardInterrupt, that exception is passed on untouched; without one, the text in failure is
  // wrapped as a state-failed migration error; and a wait that did finish can still hold an error
  // from the SDK, handled below.
  if (!outcome) {
    if (PyErr_Occurred()) return nullptr;
    return raise_err(daemon_err_from_sdk(rtm::RuntimeError::from(mg::MigrationError::state_failed(failure))));
  }
  if (!*outcome) return raise_err(daemon_err_from_sdk(outcome->error()));
  Py_RETURN_NONE;
}

PyObject* migration_wait(PyObject* self, PyObject*) {
  return run_migration_op(self, [](rtm::MigrationHandle& h) { return h.wait(); });
}

PyObject* migration_wait_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"timeout_ms"};
  static constexpr Signature sig{"MigrationHandle.wait_with_timeout", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto ms = to_int<std::uint64_t>(a[0]);
  if (!ms) return raise_noted(ms.error(), "timeout_ms"), nullptr;
  // Capped before the conversion to a signed count: 2^40 ms is about 34.8 years, and even
  // expressed in nanoseconds (about 1.1e18) it fits a 64-bit signed integer. A caller who passes
  // 2^64 - 1 to mean "no limit" would otherwise get -1.
  const auto timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, std::uint64_t{1} << 40)));
  return run_migration_op(self, [timeout](rtm::MigrationHandle& h) { return h.wait_with_timeout(timeout); });
}

PyObject* migration_cancel(PyObject* self, PyObject*) {
  return run_migration_op(self, [](rtm::MigrationHandle& h) { return h.cancel(); });
}

// --- MigrationPhasesIter ---

struct PhasesData {
  rtm::MigrationHandle handle;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  // The phase handed out last; empty until the first one. It is what the next call waits to see
  // replaced.
  std::optional<mg::MigrationPhase> last;
  // Set while a call waits for a change with the interpreter lock released. It is read and written
  // with the lock held, so a plain bool is enough.
  bool busy = false;
};

PyTypeObject* g_phases_type = nullptr;
PyTypeObject* phases_type();

void dealloc_phases(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  {
    auto runtime = std::move(unbox<PhasesData>(self).runtime);
    without_gil([&] { runtime.reset(); });
  }
  unbox<PhasesData>(self).~PhasesData();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* phases_iter(PyObject* self) { return Py_NewRef(self); }

// Each distinct phase once, in order; StopIteration (nullptr, no exception) once the record is gone.
PyObject* phases_next(PyObject* self) {
  auto& d = unbox<PhasesData>(self);
  // The wait below lets other threads run, and one of them may call next() on the same iterator.
  // It is refused, because both would wait from the same last phase and hand out the same change
  // twice.
  if (d.busy) {
    raise(PyExc_RuntimeError, "Already borrowed");
    return nullptr;
  }
  std::optional<mg::MigrationPhase> next;
  // The first call answers at once with the present phase and later calls block until it has
  // changed. An iterator made during "transfer" yields "transfer" immediately, and the next step
  // waits until the migration has left that phase.
  if (!d.last) {
    // Read as MigrationHandle.phase reads it, with the interpreter lock released.
    const rtm::MigrationHandle& handle = d.handle;
    next = without_gil([&] { return handle.phase(); });
  } else {
    if (refuse_blocking()) return nullptr;
    d.busy = true;
    const rtm::MigrationHandle handle = d.handle;
    const auto last = *d.last;
    auto runtime = d.runtime;
    std::string failure;
    auto waited = wait_released(runtime->handle(), handle.next_phase(last), BlockingDrive::kHere, failure, "");
    if (waited) next = *waited;
    // Cleared before the return below, so a wait ended by Ctrl-C leaves the iterator usable; last
    // is unchanged then, and the next call waits for the same change again.
    d.busy = false;
  }
  // One return serves two outcomes: with no exception set Python ends the loop, and with
  // KeyboardInterrupt pending from the wait it raises that.
  if (!next) return nullptr;
  d.last = next;
  return phase_name(next);
}

PyType_Slot g_phases_slots[] = {
    {Py_tp_doc, const_cast<char*>("The phases of one migration as they change, never the same name twice in a row;\n"
                                  "ends once the migration's record is gone.")},
    {Py_tp_iter, reinterpret_cast<void*>(phases_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(phases_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_phases)},
    {0, nullptr},
};
PyType_Spec g_phases_spec = {"_vyx.MigrationPhasesIter", sizeof(Boxed<PhasesData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_phases_slots};
PyTypeObject* phases_type() { return cached_type(g_phases_type, g_phases_spec); }

PyObject* migration_phases(PyObject* self, PyObject*) {
  auto& d = unbox<MigrationData>(self);
  // Each call gives an independent iterator with its own last phase, starting at the phase the
  // migration is in when it is first advanced. Holding the runtime as well lets it outlive the
  // handle it came from.
  return box(phases_type(), PhasesData{d.handle, d.runtime, std::nullopt, false}).release();
}

PyObject* migration_repr(PyObject* self) {
  const auto& h = unbox<MigrationData>(self).handle;
  return new_str(fmt::format("MigrationHandle(origin_hash={}, source={}, target={})", dm::hex_id(h.origin_hash()),
                             dm::hex_id(h.source_node()), dm::hex_id(h.target_node())))
      .release();
}

PyGetSetDef g_migration_getset[] = {
    {"origin_hash", migration_origin, nullptr, "64-bit origin hash of the daemon being migrated.", nullptr},
    {"source_node", migration_source, nullptr, "Source node ID (currently hosting the daemon).", nullptr},
    {"target_node", migration_target, nullptr, "Target node ID (post-cutover).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef g_migration_methods[] = {
    {"phase", migration_phase_method, METH_NOARGS,
     "phase($self)\n--\n\nThe current phase name, or `None` once the record is gone (finished or aborted)."},
    {"wait", migration_wait, METH_NOARGS,
     "wait($self)\n--\n\nBlock until the migration completes. Raises `MigrationError` when it failed; every\n"
     "wait on the same migration raises the same failure. Releases the interpreter lock."},
    {"wait_with_timeout", fastcall_method(migration_wait_timeout), METH_FASTCALL | METH_KEYWORDS,
     "wait_with_timeout($self, timeout_ms)\n--\n\nLike `wait`, ending the migration when it has not completed\n"
     "within `timeout_ms` milliseconds, with one live copy: in the middle of the hand-over the source\n"
     "is asked whether it kept the daemon, and its answer, after this returned, has the target drop\n"
     "its copy or take the daemon over."},
    {"phases", migration_phases, METH_NOARGS,
     "phases($self)\n--\n\nAn iterator over the migration's phase names as they change; it ends once the\n"
     "record is gone."},
    {"cancel", migration_cancel, METH_NOARGS,
     "cancel($self)\n--\n\nAbort the migration and tell both peers (in the middle of the hand-over, as\n"
     "`wait_with_timeout` does at its deadline); a later `wait` raises\n"
     "\"daemon: migration: state-failed: cancel requested\". After the source gave the daemon up, the\n"
     "migration completes."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_migration_slots[] = {
    {Py_tp_doc, const_cast<char*>("Follows one migration started with `DaemonRuntime.start_migration`. It owns\n"
                                  "nothing: dropping it neither cancels nor stops the migration.")},
    {Py_tp_getset, g_migration_getset},
    {Py_tp_methods, g_migration_methods},
    {Py_tp_repr, reinterpret_cast<void*>(migration_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_migration)},
    {0, nullptr},
};
PyType_Spec g_migration_spec = {"_vyx.MigrationHandle", sizeof(Boxed<MigrationData>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_migration_slots};
// Built on first use and kept in the global, like the other types here, so the pointer used by box
// and the one exported at the end are the same type object.
PyTypeObject* migration_type() { return cached_type(g_migration_type, g_migration_spec); }

// --- DaemonRuntime -------------------------------------------------------------------------

struct RuntimeData {
  // The sdk does the work, and the runtime is where the blocking calls of the main thread and the
  // migration waits are driven. An AsyncDaemonRuntime boxes this same struct with a null runtime
  // while sharing the other three pointers, so a factory registered through either object is known
  // to both.
  std::shared_ptr<rtm::DaemonRuntime> sdk;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::shared_ptr<FactoryMap> factories;
  std::shared_ptr<RouteLeases> leases = std::make_shared<RouteLeases>();
};

RuntimeData& data(PyObject* self) { return unbox<RuntimeData>(self); }

}  // namespace
}  // namespace compute_local

void RouteLeases::hold(vyx::compute::group_blocks::RouteLease lease) {
  // Leases are kept by origin with the oldest in front. The count is raised once the lease is
  // stored, and release_route reads it without the mutex to skip the lookup when nothing is held.
  std::lock_guard lock(mutex_);
  leases_[lease.origin_hash].push_back(std::move(lease));
  held_.fetch_add(1, std::memory_order_release);
}

void RouteLeases::delivered(std::uint64_t origin) {
  // Declared before the lock guard, so it is destroyed after the mutex is released: the lease
  // gives its slot back in its destructor's time and not while other deliveries wait for this
  // mutex.
  std::optional<vyx::compute::group_blocks::RouteLease> released;
  std::lock_guard lock(mutex_);
  auto it = leases_.find(origin);
  if (it == leases_.end()) return;
  // With two leases for one origin the first delivery frees the older. A queue that becomes empty
  // is erased together with its key, so an origin found in the map has at least one lease and
  // front() is valid without a test.
  released = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) leases_.erase(it);
  held_.fetch_sub(1, std::memory_order_release);
}

// After Ctrl-C this returns false while op may still be running, or waiting to run, on the pool.
// So op has to own what it uses, by value or through a shared pointer; a reference to the caller's
// frame would dangle.
bool run_pooled(rtm::DaemonRuntime& sdk, rt::GuardedRuntime& runtime, std::function<void()> op) {
  std::string failure;
  auto ran = wait_released(runtime.handle(), sdk.run_on_pool(std::move(op)), BlockingDrive::kSpawn, failure,
                           "the operation failed");
  if (!ran) {
    // An exception that is already pending is the interrupt that ended the wait. It is kept,
    // because raising the failure text over it would hide a KeyboardInterrupt from the program.
    if (!PyErr_Occurred()) raise_err(daemon_err(failure));
    return false;
  }
  // The wait itself went well but the pool did not take the job, so op has not run and its result
  // must not be read; the caller gets the error of a runtime that was shut down.
  if (!*ran) {
    raise_err(daemon_err_of(rtm::RuntimeError::of(rtm::RuntimeError::Kind::RuntimeShutDown)));
    return false;
  }
  return true;
}

std::optional<RuntimeParts> runtime_parts(PyObject* runtime, const std::string& kind) {
  // An object of another type gives nullopt with no exception set, so the caller has to raise its
  // own. An AsyncDaemonRuntime is such an object: its type is separate, and its runtime pointer is
  // null.
  if (!PyObject_TypeCheck(runtime, daemon_runtime_type())) return std::nullopt;
  const auto& d = data(runtime);
  // Captures the map and the kind, not the Python object, so it can be called from any thread
  // after that object is gone. The constructor passed in is ignored: this closure calls the Python
  // factory itself and reports a failure as text, where the registered constructor would hand back
  // a placeholder daemon.
  auto build = [factories = d.factories, kind](const dm::DaemonConstructor&)
      -> std::expected<std::unique_ptr<dm::MeshDaemon>, std::string> {
    std::unique_ptr<dm::MeshDaemon> daemon;
    std::string error = "interpreter is finalizing";
    rpc::with_gil([&] {
      auto built = build_with_gil(kind, factories->find(kind));
      if (built) {
        daemon = std::move(*built);
        return;
      }
      // The inline wording is used when there is one, since it names the kind. When it is empty an
      // exception is pending, and its text is added here, while the lock is still held.
      error = built.error().inline_detail.empty() ? built.error().runtime_detail + take_error_text()
                                                  : built.error().inline_detail;
    });
    if (!daemon) return std::unexpected(std::move(error));
    return daemon;
  };
  return RuntimeParts{d.sdk, d.runtime, d.leases, std::move(build)};
}

inline namespace compute_local {
namespace {

// A delivery returned: the slot of the group event routed to `origin` goes back.
void release_route(const std::shared_ptr<RouteLeases>& leases, std::uint64_t origin) {
  // The unlocked read keeps ordinary deliveries away from the mutex when no group event is in
  // flight. An origin without a lease is passed over by delivered, so a delivery need not know
  // whether its event came through a group.
  if (leases->held() != 0) leases->delivered(origin);
}

PyObject* runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"mesh"};
  static constexpr Signature sig{"DaemonRuntime", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
  // Checked before the two lookups below, which take the object for a mesh. A mesh of the right
  // type can still fail them: after its own shutdown it has no node or runtime to give, and that
  // is a RuntimeError, not a TypeError.
  if (!is_vyx_mesh(a[0])) {
    raise(PyExc_TypeError, fmt::format("argument 'mesh': '{}' object cannot be converted to 'VyxMesh'", type_name(a[0])));
    return nullptr;
  }
  auto node = mesh_node_of(a[0]);
  auto runtime = mesh_runtime_of(a[0]);
  if (!node || !runtime) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return nullptr;
  }
  // A statement of its own because it reads runtime->handle(), while the next line moves runtime
  // into the boxed data; written as one expression, the handle could be read after the move.
  auto sdk = std::make_shared<rtm::DaemonRuntime>(runtime->handle(), std::move(node));
  return box(type, RuntimeData{std::move(sdk), std::move(runtime), std::make_shared<FactoryMap>()}).release();
}

void dealloc_runtime(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  {
    RuntimeData d = std::move(data(self));
    // The SDK object goes first, since it was built on a handle of the runtime and may still need
    // it while it ends. Both go without the interpreter lock: daemons destroyed on the way take
    // that lock themselves, perhaps on another thread.
    without_gil([&] {
      d.sdk.reset();
      d.runtime.reset();
    });
    // Released with the interpreter lock held again, because this may be the last owner of the map
    // and the map holds Python callables. Constructors left in the SDK and an asynchronous twin
    // can keep it alive beyond this point.
    d.factories.reset();
  }
  data(self).~RuntimeData();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* runtime_start(PyObject* self, PyObject*) {
  if (refuse_blocking()) return nullptr;
  // A copy keeps the SDK object alive through the call by itself, whatever other threads do with
  // Python objects while the lock is released.
  auto sdk = data(self).sdk;
  auto r = without_gil([&] { return sdk->start(); });
  if (!r) return raise_err(daemon_err_of(r.error()));
  Py_RETURN_NONE;
}

// The main thread's shutdown: the deliveries on other threads that it waits for are waited
// for on the pool, so that Ctrl-C ends the wait. Interrupted, the shutdown goes on there and
// ends once they do; a shutdown again waits for them once more.
bool shutdown_watched(const RuntimeData& d) {
  // The attempt succeeds when no delivery has to be waited for, and then the pool is not involved.
  // Only a daemon in use on another thread leads to the wait below.
  if (without_gil([&] { return d.sdk->try_shutdown(); })) return true;
  std::string failure;
  auto ended = wait_released(d.runtime->handle(), d.sdk->shutdown_on_pool(), BlockingDrive::kSpawn, failure,
                             "the shutdown failed");
  if (!ended) {
    if (!PyErr_Occurred()) raise_err(daemon_err(failure));
    return false;
  }
  // Done on the pool, or by an earlier shutdown whose pool job ended it: what is left is the
  // wait for the runtime's tasks.
  without_gil([&] { d.sdk->shutdown(); });
  return true;
}

PyObject* runtime_shutdown(PyObject* self, PyObject*) {
  if (refuse_blocking()) return nullptr;
  auto sdk = data(self).sdk;
  bool ended = true;
  // Python runs signal handlers on the main thread alone, so only there can Ctrl-C end a wait and
  // only there is the detour over the pool worth making. Other threads block in the SDK directly.
  if (_PyOS_IsMainThread() != 0) {
    ended = shutdown_watched(data(self));
  } else {
    without_gil([&] { sdk->shutdown(); });
  }
  // Declared outside the block, so the factories are let go after the mutex is released. Releasing
  // one may run Python code, and code that registers a factory would need the same mutex. The map
  // is emptied even when the wait above was interrupted.
  std::unordered_map<std::string, SharedRef> dropped;
  {
    std::unique_lock lock(data(self).factories->mutex, std::defer_lock);
    lock_without_gil(lock);
    dropped.swap(data(self).factories->factories);
  }
  if (!ended) {
    // The factories go with the interrupt kept aside: their destructors run no code with it set.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    dropped.clear();
    PyErr_Restore(type, value, trace);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* runtime_is_ready(PyObject* self, PyObject*) { return PyBool_FromLong(data(self).sdk->is_ready() ? 1 : 0); }
PyObject* runtime_daemon_count(PyObject* self, PyObject*) {
  const auto& sdk = data(self).sdk;
  return PyLong_FromSize_t(without_gil([&] { return sdk->daemon_count(); }));
}
PyObject* runtime_repr(PyObject* self) {
  const auto& sdk = *data(self).sdk;
  return new_str(fmt::format("DaemonRuntime(ready={}, daemons={})", sdk.is_ready(), sdk.daemon_count())).release();
}

PyObject* runtime_register_factory(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"kind", "factory"};
  static constexpr Signature sig{"DaemonRuntime.register_factory", kParams, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto kind_view = to_str(a[0]);
  if (!kind_view) return raise_noted(kind_view.error(), "kind"), nullptr;
  const std::string kind(*kind_view);
  auto& d = data(self);
  // Undoes the insert below when a later step refuses the kind. extract takes the entry out
  // without destroying it, and the explicit unlock makes sure that its reference to the callable
  // is given up after the mutex is free.
  auto forget = [&] {
    std::unique_lock lock(d.factories->mutex, std::defer_lock);
    lock_without_gil(lock);
    auto node = d.factories->factories.extract(kind);
    lock.unlock();
  };
  {
    std::unique_lock lock(d.factories->mutex, std::defer_lock);
    lock_without_gil(lock);
    // The insert reserves the kind: of two threads registering the same one, a single call gets
    // true, and the earlier factory is not replaced. The mutex is released before raising, because
    // raise_err may run a signal handler written in Python.
    if (!d.factories->factories.try_emplace(kind, SharedRef::borrow(a[1])).second) {
      lock.unlock();
      return raise_err(daemon_err(fmt::format("factory for kind '{}' is already registered", kind)));
    }
  }
  // Tested after the insert, not before. If the runtime is not yet shutting down here, a shutdown
  // that begins later swaps the map out after this entry was made and so removes it; with the test
  // first, an entry could slip in behind the swap and stay.
  if (d.sdk->state() == rtm::RuntimeState::ShuttingDown) {
    forget();
    return raise_err(daemon_err(rtm::message(rtm::RuntimeError::of(rtm::RuntimeError::Kind::RuntimeShutDown))));
  }
  // Refusal by the SDK takes the map entry back as well, so the map and the SDK agree about which
  // kinds exist, and a later attempt is not told that the kind is already registered.
  auto registered = d.sdk->register_factory(kind, constructor_for(d.factories, kind));
  if (!registered) {
    forget();
    return raise_err(daemon_err_of(registered.error()));
  }
  Py_RETURN_NONE;
}

PyObject* runtime_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"origin_hash"};
  static constexpr Signature sig{"DaemonRuntime.stop", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto origin = to_int<std::uint64_t>(a[0]);
  if (!origin) return raise_noted(origin.error(), "origin_hash"), nullptr;
  // Comes after the conversion, so a bad argument raises its own error even inside a callback, and
  // before the lock is released, since the refusal raises.
  if (refuse_blocking()) return nullptr;
  auto sdk = data(self).sdk;
  auto r = without_gil([&] { return sdk->stop(*origin); });
  if (!r) return raise_err(daemon_err_of(r.error()));
  Py_RETURN_NONE;
}

// The arguments both spawns share, converted.
struct SpawnArgs {
  std::string kind;
  // Borrowed from the Python Identity that was passed in, so it is good only while the call still
  // has its arguments. Both spawns copy the shared key pair out of it before they let go of the
  // lock or start a coroutine.
  const identity_py::IdentityData* identity = nullptr;
  std::optional<dm::StateSnapshot> snapshot;
  dm::DaemonHostConfig config;
  // Already built, because the factory is Python code that runs on the calling thread; the SDK
  // receives a finished daemon.
  std::unique_ptr<dm::MeshDaemon> daemon;
};

bool check_config(PyObject* config) {
  // An omitted config and None both mean the defaults. The readers that follow look keys up
  // without testing the type, so this must have passed before daemon_host_config_from_dict is
  // called.
  if (!given(config) || PyDict_Check(config)) return true;
  raise_noted(ConversionError(PyExc_TypeError,
                              fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(config))),
              "config");
  return false;
}

// Converts and prepares one spawn on the calling thread (the factory is called here); false
// with the exception set.
bool spawn_prepare(PyObject* self, PyObject* kind_arg, PyObject* identity_arg, PyObject* snapshot_arg,
                   PyObject* config_arg, SpawnArgs& s) {
  auto& d = data(self);
  auto kind = to_str(kind_arg);
  if (!kind) return raise_noted(kind.error(), "kind"), false;
  s.kind = std::string(*kind);
  s.identity = identity_py::identity_arg(identity_arg, "identity");
  if (s.identity == nullptr) return false;
  ByteView snapshot_bytes;
  if (snapshot_arg != nullptr) {
    if (!PyBytes_Check(snapshot_arg)) {
      raise_noted(ConversionError(PyExc_TypeError,
                                  fmt::format("'{}' object cannot be converted to 'PyBytes'", type_name(snapshot_arg))),
                  "snapshot_bytes");
      return false;
    }
    // Points into the bytes object without copying. That holds because the caller's argument keeps
    // the object alive and bytes do not change, and the view is used up by from_bytes before this
    // function returns.
    snapshot_bytes = ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(snapshot_arg)),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(snapshot_arg)));
  }
  if (!check_config(config_arg)) return false;
  // An early answer for an unknown kind, so a spawn with both a wrong kind and a damaged snapshot
  // reports the kind. The builder looks the factory up again further down, since the entry may
  // have been removed in between.
  if (!d.factories->find(s.kind)) {
    raise_err(daemon_err(fmt::format("no factory registered for kind '{}'", s.kind)));
    return false;
  }
  if (snapshot_arg != nullptr) {
    s.snapshot = dm::StateSnapshot::from_bytes(snapshot_bytes);
    if (!s.snapshot) return raise_err(daemon_err("snapshot decode failed")), false;
  }
  auto config = daemon_host_config_from_dict(config_arg);
  if (!config) return false;
  s.config = *config;
  // The last step, because it runs the user's code: with a bad identity, snapshot or config the
  // factory is not called, and a factory with side effects does not leave a daemon behind that
  // nobody hosts.
  s.daemon = build_bridge_inline(*d.factories, s.kind);
  return s.daemon != nullptr;
}

// The SDK half of a spawn; no Python object is touched.
std::expected<HandleData, PyErrSpec> spawn_execute(const std::shared_ptr<rtm::DaemonRuntime>& sdk,
                                                   const std::shared_ptr<FactoryMap>& factories, SpawnArgs s,
                                                   std::shared_ptr<const mesh::identity::EntityKeypair> keypair) {
  // The daemon that was built in advance is hosted now; the constructor goes along for one that
  // has to be built later on a runtime thread, where failures turn into the placeholder.
  const dm::DaemonConstructor ctor = constructor_for(factories, s.kind);
  // s was taken by value, so the daemon belongs to this call. When the spawn fails it is destroyed
  // here without the interpreter lock, and its Python references take the lock for themselves.
  auto daemon = std::move(s.daemon);
  auto spawned = s.snapshot ? sdk->spawn_from_snapshot_with_daemon(ctor, *keypair, std::move(daemon), *s.snapshot, s.config)
                            : sdk->spawn_with_daemon(ctor, *keypair, std::move(daemon), s.config);
  if (!spawned) return std::unexpected(daemon_err_of(spawned.error()));
  return HandleData{std::move(spawned->inner), spawned->origin_hash, spawned->entity_id};
}

PyObject* spawn_common(PyObject* self, PyObject* kind_arg, PyObject* identity_arg, PyObject* snapshot_arg,
                       PyObject* config_arg) {
  if (refuse_blocking()) return nullptr;
  SpawnArgs s;
  if (!spawn_prepare(self, kind_arg, identity_arg, snapshot_arg, config_arg, s)) return nullptr;
  // Shared ownership, taken while the lock is held: the Identity behind s.identity is a Python
  // object and is not to be touched once the lock is released below.
  auto keypair = s.identity->keypair;
  auto sdk = data(self).sdk;
  auto factories = data(self).factories;
  auto spawned = without_gil([&] { return spawn_execute(sdk, factories, std::move(s), keypair); });
  if (!spawned) return raise_err(spawned.error());
  return box(handle_type(), std::move(*spawned)).release();
}

PyObject* runtime_spawn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"kind", "identity", "config"};
  // The number is the count of required parameters: kind and identity must be given, while config
  // may be left out, and a slot left out reaches the readers as no value.
  static constexpr Signature sig{"DaemonRuntime.spawn", kParams, 2};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  // The null snapshot selects a plain spawn. It is not the same as None from Python:
  // spawn_from_snapshot passes its argument on, and None is refused there because it is not bytes.
  return spawn_common(self, a[0], a[1], nullptr, a[2]);
}

PyObject* runtime_spawn_from_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"kind", "identity", "snapshot_bytes", "config"};
  static constexpr Signature sig{"DaemonRuntime.spawn_from_snapshot", kParams, 3};
  PyObject* a[4];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  return spawn_common(self, a[0], a[1], a[2], a[3]);
}

// A delivery's outputs as a list of bytes; empty with the exception set.
Ref output_list(const std::vector<dm::CausalEvent>& out) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(out.size())));
  // PyList_SET_ITEM takes over the reference to b, so it is not released here. If a bytes object
  // cannot be made, the partly filled list is dropped with its remaining slots still null, which a
  // list allows while it is being destroyed. The loop condition also covers a list that could not
  // be created.
  for (std::size_t i = 0; list && i < out.size(); ++i) {
    const auto& p = out[i].payload;
    PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p.data()), static_cast<Py_ssize_t>(p.size()));
    if (b == nullptr) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b);
  }
  return list;
}

// Takes the SDK and the runtime out of the boxed data. The runtime pointer is followed without a
// test, so this is for the synchronous class only.
bool run_pooled(const RuntimeData& d, std::function<void()> op) { return compute::run_pooled(*d.sdk, *d.runtime, std::move(op)); }

// The route slot of a delivery, given back once: by the delivery, or when a delivery that
// never ran is dropped.
struct RouteBack {
  std::shared_ptr<RouteLeases> leases;
  std::uint64_t origin = 0;
  bool owed = true;
  void now() {
    if (std::exchange(owed, false)) release_route(leases, origin);
  }
  ~RouteBack() { now(); }
};

using Delivered = std::expected<std::vector<dm::CausalEvent>, rtm::RuntimeError>;

// A delivery of the main thread: at once while the daemon is free, else waited for on the pool.
PyObject* deliver_watched(const RuntimeData& d, std::uint64_t origin, dm::CausalEvent event) {
  // The result has two levels: an error, or an optional that is empty when the daemon was busy and
  // the event was not delivered. Only the empty case goes on to the pool; an error is final and is
  // raised at once. The event is not moved here, because the second attempt needs it.
  auto tried = without_gil([&] { return d.sdk->try_deliver(origin, event); });
  if (!tried || *tried) {
    release_route(d.leases, origin);
    if (!tried) return raise_err(daemon_err_of(tried.error()));
    return output_list(**tried).release();
  }
  auto back = std::make_shared<RouteBack>(RouteBack{d.leases, origin});
  // Shared with the pool job, because Ctrl-C can end this function while the job still has to
  // write its result; a local variable would be gone by then.
  auto out = std::make_shared<std::optional<Delivered>>();
  if (!run_pooled(d, [sdk = d.sdk, origin, event = std::move(event), out, back] {
        *out = sdk->deliver(origin, event);
        back->now();
      })) {
    return nullptr;
  }
  back->now();
  // The outer optional can be read without a test: run_pooled returned true, so the job ran to its
  // end and filled it.
  if (!**out) return raise_err(daemon_err_of((*out)->error()));
  return output_list(***out).release();
}

PyObject* runtime_deliver(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"origin_hash", "event"};
  static constexpr Signature sig{"DaemonRuntime.deliver", kParams, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto origin = to_int<std::uint64_t>(a[0]);
  if (!origin) return raise_noted(origin.error(), "origin_hash"), nullptr;
  if (!PyObject_TypeCheck(a[1], event_type())) {
    raise_noted(ConversionError(PyExc_TypeError,
                                fmt::format("'{}' object cannot be converted to 'CausalEvent'", type_name(a[1]))),
                "event");
    return nullptr;
  }
  if (refuse_blocking()) return nullptr;
  const auto& e = unbox<EventData>(a[1]);
  dm::CausalEvent event;
  event.link.origin_hash = e.origin_hash;
  event.link.sequence = e.sequence;
  // The payload is copied while the interpreter lock is held, so from here on the delivery uses no
  // Python object, and the CausalEvent may be shared with other threads.
  event.payload = dm::SharedBytes::copy_of(e.payload);
  auto sdk = data(self).sdk;
  const auto& leases = data(self).leases;
  if (_PyOS_IsMainThread() != 0) return deliver_watched(data(self), *origin, std::move(event));
  // Off the main thread the call simply blocks until the daemon is free. The outputs come back as
  // C++ data and are turned into Python objects only after the lock is held again.
  auto out = without_gil([&] {
    auto r = sdk->deliver(*origin, event);
    release_route(leases, *origin);
    return r;
  });
  if (!out) return raise_err(daemon_err_of(out.error()));
  return output_list(*out).release();
}

PyObject* runtime_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"origin_hash"};
  static constexpr Signature sig{"DaemonRuntime.snapshot", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto origin = to_int<std::uint64_t>(a[0]);
  if (!origin) return raise_noted(origin.error(), "origin_hash"), nullptr;
  if (refuse_blocking()) return nullptr;
  auto sdk = data(self).sdk;
  // Encoded before the lock is taken back: the bytes are copied once into the result.
  using Encoded = std::expected<std::optional<Bytes>, PyErrSpec>;
  // Maps the SDK's answer to three outcomes: an error with its exception type already chosen, an
  // empty optional for a daemon without state, and the encoded bytes. It captures nothing and
  // touches no Python object, so it can run without the lock and on the pool.
  const auto encode = [](std::expected<std::optional<dm::StateSnapshot>, rtm::RuntimeError> snap) -> Encoded {
    if (!snap) return std::unexpected(daemon_err_of(snap.error()));
    if (!*snap) return std::optional<Bytes>{};
    auto bytes = (*snap)->try_to_bytes();
    if (!bytes) return std::unexpected(daemon_err("snapshot failed: " + dm::message(bytes.error())));
    return std::optional<Bytes>(std::move(*bytes));
  };
  Encoded encoded;
  if (_PyOS_IsMainThread() != 0) {
    // A daemon another thread holds is waited for on the pool, so that Ctrl-C ends the wait.
    auto quick = without_gil([&]() -> std::optional<Encoded> {
      auto snap = sdk->try_snapshot(*origin);
      if (!snap) return std::nullopt;
      return encode(std::move(*snap));
    });
    // An empty quick means that the daemon was busy and no snapshot was taken. That differs from a
    // filled one holding an empty optional, which is the final answer for a daemon without state
    // and becomes None below.
    if (quick) {
      encoded = std::move(*quick);
    } else {
      auto out = std::make_shared<Encoded>();
      // Captured by value, with the result behind a shared pointer, since after an interrupt the
      // job can outlive this frame. The pool is used for the second attempt only, which waits
      // until the daemon is free.
      if (!run_pooled(data(self), [sdk, o = *origin, encode, out] { *out = encode(sdk->snapshot(o)); })) return nullptr;
      encoded = std::move(*out);
    }
  } else {
    encoded = without_gil([&] { return encode(sdk->snapshot(*origin)); });
  }
  if (!encoded) return raise_err(encoded.error());
  if (!*encoded) Py_RETURN_NONE;
  const Bytes& b = **encoded;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

PyObject* runtime_migration_phase(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"origin_hash"};
  static constexpr Signature sig{"DaemonRuntime.migration_phase", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto origin = to_int<std::uint64_t>(a[0]);
  if (!origin) return raise_noted(origin.error(), "origin_hash"), nullptr;
  const auto& sdk = data(self).sdk;
  return phase_name(without_gil([&] { return sdk->migration_phase(*origin); }));
}

PyObject* runtime_orphaned_migrations(PyObject* self, PyObject*) {
  auto sdk = data(self).sdk;
  // The list is copied out of the SDK first, and the Python dictionaries are made afterwards with
  // the lock held, so no SDK lock is kept while Python allocates.
  const auto orphans = without_gil([&] { return sdk->orphaned_migrations(); });
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& o : orphans) {
    // The casts have to match the format letters: K reads an unsigned long long and n a
    // Py_ssize_t, and a variable argument list converts nothing by itself.
    Ref d = Ref::steal(Py_BuildValue("{s:K,s:K,s:K,s:n}", "origin_hash", static_cast<unsigned long long>(o.daemon_origin),
                                     "orchestrator_node", static_cast<unsigned long long>(o.orchestrator_node),
                                     "replayed_seq", static_cast<unsigned long long>(o.replayed_seq), "pending_events",
                                     static_cast<Py_ssize_t>(o.pending_events)));
    // PyList_Append takes a reference of its own, so d still releases the one it holds; this
    // differs from PyList_SET_ITEM in output_list, which takes the caller's.
    if (!d || PyList_Append(out.get(), d.get()) != 0) return nullptr;
  }
  return out.release();
}

PyObject* runtime_resolve_orphaned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"origin_hash", "resolution"};
  static constexpr Signature sig{"DaemonRuntime.resolve_orphaned", kParams, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto origin = to_int<std::uint64_t>(a[0]);
  if (!origin) return raise_noted(origin.error(), "origin_hash"), nullptr;
  auto word = to_str(a[1]);
  if (!word) return raise_noted(word.error(), "resolution"), nullptr;
  rtm::OrphanResolution how{};
  // The words are compared exactly, so "Activate" is refused. An unknown word is an error and not
  // a default, because one of the two choices gives up a daemon.
  if (*word == "activate") {
    how = rtm::OrphanResolution::Activate;
  } else if (*word == "discard") {
    how = rtm::OrphanResolution::Discard;
  } else {
    return raise_err(daemon_err(fmt::format("resolution must be \"activate\" or \"discard\", not \"{}\"", *word)));
  }
  auto sdk = data(self).sdk;
  // Discarding releases the daemon, whose Python object takes the interpreter lock itself.
  auto r = without_gil([&] { return sdk->resolve_orphaned(*origin, how); });
  if (!r) return raise_err(daemon_err_of(r.error()));
  Py_RETURN_NONE;
}

// The options of start_migration_with; nullopt with the exception set.
std::optional<rtm::MigrationOpts> migration_opts(PyObject* opts) {
  rtm::MigrationOpts out;
  if (!PyDict_Check(opts)) {
    raise_noted(ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(opts))),
                "opts");
    return std::nullopt;
  }
  PyObject* transport = PyDict_GetItemString(opts, "transport_identity");
  // Only a missing key keeps the default. A key that is present is converted whatever its value,
  // so None is not read as absent here, unlike in the capability dictionaries. Keys other than the
  // two read here are ignored.
  if (transport != nullptr) {
    auto b = to_bool(transport);
    if (!b) {
      raise_err(daemon_err("transport_identity must be bool: " + conversion_text(b.error())));
      return std::nullopt;
    }
    out.transport_identity = *b;
  }
  PyObject* retry = PyDict_GetItemString(opts, "retry_not_ready_ms");
  if (retry != nullptr) {
    auto ms = to_int<std::uint64_t>(retry);
    if (!ms) {
      raise_err(daemon_err("retry_not_ready_ms must be non-negative int: " + conversion_text(ms.error())));
      return std::nullopt;
    }
    if (*ms == 0) {
      out.retry_not_ready.reset();
    } else {
      out.retry_not_ready = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, std::uint64_t{1} << 62)));
    }
  }
  return out;
}

PyObject* start_common(PyObject* self, PyObject* const* a, std::optional<rtm::MigrationOpts> opts) {
  std::uint64_t ids[3];
  static constexpr const char* kNames[] = {"origin_hash", "source_node", "target_node"};
  for (int i = 0; i < 3; ++i) {
    auto v = to_int<std::uint64_t>(a[i]);
    if (!v) return raise_noted(v.error(), kNames[i]), nullptr;
    ids[i] = *v;
  }
  // Empty opts means that the caller's options are still in a[3]. runtime_start_migration passes
  // the defaults and leaves that slot null, so it must not be read in that case.
  if (!opts) {
    opts = migration_opts(a[3]);
    if (!opts) return nullptr;
  }
  if (refuse_blocking()) return nullptr;
  auto sdk = data(self).sdk;
  auto runtime = data(self).runtime;
  // Ctrl-C ends the wait for the first messages' send (KeyboardInterrupt); the start goes on.
  std::string failure;
  auto started = wait_released(runtime->handle(), sdk->start_migration_with(ids[0], ids[1], ids[2], *opts),
                               BlockingDrive::kHere, failure, "migration start failed");
  // Handled as in run_migration_op: a pending interrupt is passed on, and any other end of the
  // wait becomes a state-failed error. After an interrupt no handle is returned, though the start
  // goes on; migration_phase with the origin hash still tells how far it is.
  if (!started) {
    if (PyErr_Occurred()) return nullptr;
    return raise_err(daemon_err_from_sdk(rtm::RuntimeError::from(mg::MigrationError::state_failed(failure))));
  }
  if (!*started) return raise_err(daemon_err_from_sdk(started->error()));
  // The handle takes the runtime with it, so its waits can be driven even after the DaemonRuntime
  // object has been let go.
  return box(migration_type(), MigrationData{std::move(**started), std::move(runtime)}).release();
}

PyObject* runtime_start_migration(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"origin_hash", "source_node", "target_node"};
  static constexpr Signature sig{"DaemonRuntime.start_migration", kParams, 3};
  PyObject* a[4] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  return start_common(self, a, rtm::MigrationOpts{});
}

PyObject* runtime_start_migration_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"origin_hash", "source_node", "target_node", "opts"};
  static constexpr Signature sig{"DaemonRuntime.start_migration_with", kParams, 4};
  PyObject* a[4];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  return start_common(self, a, std::nullopt);
}

PyObject* runtime_expect_migration(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"kind", "origin_hash", "config", "source"};
  static constexpr Signature sig{"DaemonRuntime.expect_migration", kParams, 2};
  PyObject* a[4];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto kind = to_str(a[0]);
  if (!kind) return raise_noted(kind.error(), "kind"), nullptr;
  auto origin = to_int<std::uint64_t>(a[1]);
  if (!origin) return raise_noted(origin.error(), "origin_hash"), nullptr;
  if (!check_config(a[2])) return nullptr;
  auto config = daemon_host_config_from_dict(a[2]);
  if (!config) return nullptr;
  std::optional<std::uint64_t> source;
  // Omitted and None both leave source empty, which places no limit on the sending node. 0 is a
  // number like any other and is passed on as a node id.
  if (a[3] && a[3] != Py_None) {
    auto id = to_int<std::uint64_t>(a[3]);
    if (!id) return raise_noted(id.error(), "source"), nullptr;
    source = *id;
  }
  auto r = data(self).sdk->expect_migration(std::string(*kind), *origin, *config, source);
  if (!r) return raise_err(daemon_err_from_sdk(r.error()));
  Py_RETURN_NONE;
}

PyObject* runtime_allow_orchestrators(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"node_ids"};
  static constexpr Signature sig{"DaemonRuntime.allow_orchestrators", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  // str and bytes are sequences in Python, so they are turned away by name; bytes would otherwise
  // be read as small node ids, b"\x05" as node 5. A set is refused too, because it is not a
  // sequence.
  if (PyUnicode_Check(a[0]) || PyBytes_Check(a[0]) || !PySequence_Check(a[0])) {
    raise(PyExc_TypeError, fmt::format("argument 'node_ids': '{}' object is not a sequence of node ids", type_name(a[0])));
    return nullptr;
  }
  Ref items = Ref::steal(PySequence_Fast(a[0], "expected a sequence"));
  if (!items) return nullptr;
  auto allowed = std::make_shared<std::unordered_set<std::uint64_t>>();
  // The whole list is converted before anything is handed to the SDK, so a bad id in the middle
  // leaves the authorization as it was. Duplicates fall together in the set, and an empty list
  // gives an empty set.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    auto id = to_int<std::uint64_t>(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!id) return raise_noted(id.error(), "node_ids"), nullptr;
    allowed->insert(*id);
  }
  data(self).sdk->set_orchestrator_authorization(
      {mg::OrchestratorAuthorization::Kind::AllowList, std::move(allowed)});
  Py_RETURN_NONE;
}

PyObject* runtime_register_target_identity(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  static constexpr const char* kParams[] = {"kind", "identity", "config"};
  static constexpr Signature sig{"DaemonRuntime.register_migration_target_identity", kParams, 2};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto kind = to_str(a[0]);
  if (!kind) return raise_noted(kind.error(), "kind"), nullptr;
  const auto* identity = identity_py::identity_arg(a[1], "identity");
  if (identity == nullptr) return nullptr;
  if (!check_config(a[2])) return nullptr;
  auto config = daemon_host_config_from_dict(a[2]);
  if (!config) return nullptr;
  // The key pair comes from the argument and the origin is not passed separately, in contrast to
  // expect_migration, which is given the origin hash and waits for the key pair to arrive with the
  // migration.
  auto r = data(self).sdk->register_migration_target_identity(std::string(*kind), *identity->keypair, *config);
  if (!r) return raise_err(daemon_err_from_sdk(r.error()));
  Py_RETURN_NONE;
}

// The flags must agree with the signature of the function behind them. METH_FASTCALL with
// METH_KEYWORDS passes an array, a count and a tuple of keyword names, and METH_NOARGS passes null
// as the second argument; an entry with the wrong flags would be called with arguments that it
// misreads.
PyMethodDef g_runtime_methods[] = {
    {"start", runtime_start, METH_NOARGS,
     "start($self)\n--\n\nMove the runtime to `Ready` and install the migration subprotocol handler on the\n"
     "node. A second call is a no-op; a call on a shut-down runtime raises `DaemonError`."},
    {"shutdown", runtime_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\nTear the runtime down: drain the daemons, clear the factory registrations and\n"
     "uninstall this runtime's migration handler. The `VyxMesh` is left untouched."},
    {"is_ready", runtime_is_ready, METH_NOARGS,
     "is_ready($self)\n--\n\n`True` iff the runtime is `Ready`: started, not shut down, and its mesh not shut down."},
    {"daemon_count", runtime_daemon_count, METH_NOARGS,
     "daemon_count($self)\n--\n\nNumber of daemons currently registered."},
    {"register_factory", fastcall_method(runtime_register_factory), METH_FASTCALL | METH_KEYWORDS,
     "register_factory($self, kind, factory)\n--\n\nRegister the callable that builds daemons of `kind`. It must\n"
     "return a `MeshDaemon`-shaped object with a `process(event)` method and optional `snapshot()` and\n"
     "`restore(state)` methods. A second registration of the same kind raises `DaemonError`."},
    {"spawn", fastcall_method(runtime_spawn), METH_FASTCALL | METH_KEYWORDS,
     "spawn($self, kind, identity, config=None)\n--\n\nBuild a daemon of `kind` and host it under `identity`.\n"
     "`config` may set \"auto_snapshot_interval\" and \"max_log_entries\". Returns a `DaemonHandle`."},
    {"stop", fastcall_method(runtime_stop), METH_FASTCALL | METH_KEYWORDS,
     "stop($self, origin_hash)\n--\n\nStop a daemon by removing it from the runtime's registry. Idempotent\n"
     "during shutdown; other failures raise `DaemonError` with the `daemon:` prefix."},
    {"snapshot", fastcall_method(runtime_snapshot), METH_FASTCALL | METH_KEYWORDS,
     "snapshot($self, origin_hash)\n--\n\nThe daemon's snapshot as opaque `bytes`, or `None` for a daemon\n"
     "without state (no `snapshot` method, or one returning None). A `snapshot` method that raises or\n"
     "returns something other than bytes raises `DaemonError` \"daemon: snapshot failed: ...\", naming the\n"
     "exception. Feed the bytes back to `spawn_from_snapshot` under the same identity."},
    {"spawn_from_snapshot", fastcall_method(runtime_spawn_from_snapshot), METH_FASTCALL | METH_KEYWORDS,
     "spawn_from_snapshot($self, kind, identity, snapshot_bytes, config=None)\n--\n\nLike `spawn`, restoring the\n"
     "daemon from `snapshot_bytes` before it receives any event."},
    {"deliver", fastcall_method(runtime_deliver), METH_FASTCALL | METH_KEYWORDS,
     "deliver($self, origin_hash, event)\n--\n\nHand `event` (a `CausalEvent`) to the daemon `origin_hash` and\n"
     "return its outputs as a `list` of `bytes`."},
    {"start_migration", fastcall_method(runtime_start_migration), METH_FASTCALL | METH_KEYWORDS,
     "start_migration($self, origin_hash, source_node, target_node)\n--\n\nStart migrating the daemon to\n"
     "`target_node`, sealing its identity into the snapshot. Returns a `MigrationHandle`.\n\n"
     "The snapshot (the daemon's state and a few hundred bytes beside it) is at most 64 MiB: a larger\n"
     "one fails the migration with MigrationError (\"snapshot-too-large: <size>: 67108864\") before\n"
     "the snapshot leaves, and the daemon stays where it runs."},
    {"start_migration_with", fastcall_method(runtime_start_migration_with), METH_FASTCALL | METH_KEYWORDS,
     "start_migration_with($self, origin_hash, source_node, target_node, opts)\n--\n\nLike `start_migration`\n"
     "with options: \"transport_identity\" (bool, default True) and \"retry_not_ready_ms\" (int, default\n"
     "30000; 0 means the first not-ready answer is final)."},
    {"expect_migration", fastcall_method(runtime_expect_migration), METH_FASTCALL | METH_KEYWORDS,
     "expect_migration($self, kind, origin_hash, config=None, source=None)\n--\n\nPrepare this node to receive\n"
     "the daemon `origin_hash` of `kind`; its key pair arrives with the migration. With `source`, only that\n"
     "node's snapshot and hand-over are taken."},
    {"allow_orchestrators", fastcall_method(runtime_allow_orchestrators), METH_FASTCALL | METH_KEYWORDS,
     "allow_orchestrators($self, node_ids)\n--\n\nLet the nodes `node_ids` (besides this one) order migrations\n"
     "of the daemons hosted here. Takes effect at `start`; none may by default."},
    {"register_migration_target_identity", fastcall_method(runtime_register_target_identity),
     METH_FASTCALL | METH_KEYWORDS,
     "register_migration_target_identity($self, kind, identity, config=None)\n--\n\nPrepare this node to\n"
     "receive a daemon migrated without its identity: `identity` is provisioned here."},
    {"migration_phase", fastcall_method(runtime_migration_phase), METH_FASTCALL | METH_KEYWORDS,
     "migration_phase($self, origin_hash)\n--\n\nThe phase name of the daemon's migration in flight, or `None`."},
    {"orphaned_migrations", runtime_orphaned_migrations, METH_NOARGS,
     "orphaned_migrations($self)\n--\n\nMigrations received here whose orchestrator was declared failed before\n"
     "cutover, as dicts (origin_hash, orchestrator_node, replayed_seq, pending_events): each restored daemon\n"
     "waits for `resolve_orphaned`."},
    {"resolve_orphaned", fastcall_method(runtime_resolve_orphaned), METH_FASTCALL | METH_KEYWORDS,
     "resolve_orphaned($self, origin_hash, resolution)\n--\n\n\"activate\" keeps the orphaned daemon (its\n"
     "migration completes here), \"discard\" unregisters it."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_runtime_slots[] = {
    {Py_tp_doc, const_cast<char*>("DaemonRuntime(mesh)\n--\n\nThe Python surface for the compute runtime: one\n"
                                  "instance per `VyxMesh`. `AsyncDaemonRuntime` is the awaitable equivalent\n"
                                  "over the same runtime.")},
    {Py_tp_new, reinterpret_cast<void*>(runtime_new)},
    {Py_tp_methods, g_runtime_methods},
    {Py_tp_repr, reinterpret_cast<void*>(runtime_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_runtime)},
    {0, nullptr},
};
PyType_Spec g_runtime_spec = {"_vyx.DaemonRuntime", sizeof(Boxed<RuntimeData>), 0, Py_TPFLAGS_DEFAULT, g_runtime_slots};
PyTypeObject* g_runtime_type = nullptr;

// --- the asyncio twins ----------------------------------------------------------------------

using async_bridge::Completion;

// Captures only the description, so it can be made on a runtime thread without the interpreter
// lock. The exception is raised when the completion is called, which has to happen with the lock
// held; the empty Ref then tells the caller that an exception is pending.
Completion fails(PyErrSpec spec) {
  return [spec = std::move(spec)]() -> Ref {
    raise_err(spec);
    return {};
  };
}
Completion none() {
  return [] { return Ref::borrow(Py_None); };
}

// The awaitable of `bound`, done with `spec` as its exception.
PyObject* done_with_error(async_bridge::Bound bound, const PyErrSpec& spec) {
  // The exception is raised and fetched back at once, as a way to get a normalized exception
  // object to store in the future. The error indicator is clear again afterwards, so the method
  // returns its awaitable normally and the error appears when that is awaited.
  raise_err(spec);
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  if (!v) return nullptr;
  Ref r = Ref::steal(PyObject_CallMethod(bound.future.get(), "set_exception", "O", v.get()));
  if (!r) return nullptr;
  return bound.future.release();
}

// Starts `body` on the caller's running loop; with no running loop asyncio's RuntimeError is
// raised and the body (with whatever it holds) is dropped unstarted.
PyObject* launch(rt::awaitable<Completion> body) {
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), std::move(body)).release();
}

// The same for a spawn: a cancelled awaitable still registers its daemon.
PyObject* launch_to_the_end(rt::awaitable<Completion> body) {
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start_to_the_end(std::move(*bound), std::move(body)).release();
}

PyObject* launch_void(std::function<std::expected<void, rtm::RuntimeError>()> op) {
  // The coroutine lambda captures nothing and gets op as a parameter. Parameters are copied into
  // the coroutine frame, while captures stay in the lambda object, which is destroyed at the end
  // of this statement, before the body has finished. The other coroutines below are written the
  // same way.
  return launch([](auto op) -> rt::awaitable<Completion> {
    auto r = op();
    if (!r) co_return fails(daemon_err_of(r.error()));
    co_return none();
  }(std::move(op)));
}

// AsyncMigrationHandle: the MigrationHandle's state without a mesh runtime; its waits run on the
// bindings runtime.
PyTypeObject* g_async_migration_type = nullptr;
PyTypeObject* async_migration_type();

template <class Op>
PyObject* launch_migration_op(PyObject* self, Op op) {
  rtm::MigrationHandle handle = unbox<MigrationData>(self).handle;
  // The handle and op both live in the coroutine frame, so the awaitable made by op(h) may refer
  // to the handle for as long as it is suspended. Nothing refers to self, and the Python handle
  // can be dropped while its wait is in progress.
  return launch([](rtm::MigrationHandle h, Op op) -> rt::awaitable<Completion> {
    auto r = co_await op(h);
    if (!r) co_return fails(daemon_err_from_sdk(r.error()));
    co_return none();
  }(std::move(handle), std::move(op)));
}

PyObject* async_migration_wait(PyObject* self, PyObject*) {
  return launch_migration_op(self, [](rtm::MigrationHandle& h) { return h.wait(); });
}
PyObject* async_migration_wait_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"timeout_ms"};
  static constexpr Signature sig{"AsyncMigrationHandle.wait_with_timeout", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto ms = to_int<std::uint64_t>(a[0]);
  if (!ms) return raise_noted(ms.error(), "timeout_ms"), nullptr;
  // The same cap as in the synchronous method: 5000 passes unchanged, and anything above 2^40 ms
  // counts as 2^40.
  const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, std::uint64_t{1} << 40)));
  return launch_migration_op(self, [timeout](rtm::MigrationHandle& h) { return h.wait_with_timeout(timeout); });
}
PyObject* async_migration_cancel(PyObject* self, PyObject*) {
  return launch_migration_op(self, [](rtm::MigrationHandle& h) { return h.cancel(); });
}
PyObject* async_migration_repr(PyObject* self) {
  const auto& h = unbox<MigrationData>(self).handle;
  return new_str(fmt::format("AsyncMigrationHandle(origin_hash={}, source={}, target={})", dm::hex_id(h.origin_hash()),
                             dm::hex_id(h.source_node()), dm::hex_id(h.target_node())))
      .release();
}

PyMethodDef g_async_migration_methods[] = {
    {"phase", migration_phase_method, METH_NOARGS,
     "phase($self)\n--\n\nThe current phase name, or `None` once the record is gone."},
    {"wait", async_migration_wait, METH_NOARGS,
     "wait($self)\n--\n\nAwaitable: resolves when the migration completes, raises `MigrationError` when it failed."},
    {"wait_with_timeout", fastcall_method(async_migration_wait_timeout), METH_FASTCALL | METH_KEYWORDS,
     "wait_with_timeout($self, timeout_ms)\n--\n\nAwaitable `wait` that aborts the migration after `timeout_ms`."},
    {"cancel", async_migration_cancel, METH_NOARGS, "cancel($self)\n--\n\nAwaitable: abort the migration."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_async_migration_slots[] = {
    {Py_tp_doc, const_cast<char*>("Awaitable sibling of `MigrationHandle`; owns nothing of the migration.")},
    {Py_tp_getset, g_migration_getset},
    {Py_tp_methods, g_async_migration_methods},
    {Py_tp_repr, reinterpret_cast<void*>(async_migration_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_migration)},
    {0, nullptr},
};
// Boxes the same MigrationData as MigrationHandle. That is what allows this type to reuse the
// attribute table, the phase method and the deallocator, which unbox that struct without looking
// at the type.
PyType_Spec g_async_migration_spec = {"_vyx.AsyncMigrationHandle", sizeof(Boxed<MigrationData>), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_async_migration_slots};
PyTypeObject* async_migration_type() { return cached_type(g_async_migration_type, g_async_migration_spec); }

// AsyncDaemonRuntime: the same three references as DaemonRuntime, without the mesh runtime,
// so the plain methods are the synchronous class's own.
PyTypeObject* g_async_runtime_type = nullptr;

PyObject* async_runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"rt"};
  static constexpr Signature sig{"AsyncDaemonRuntime", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
  if (!PyObject_TypeCheck(a[0], daemon_runtime_type())) {
    raise_noted(ConversionError(PyExc_TypeError,
                                fmt::format("'{}' object cannot be converted to 'DaemonRuntime'", type_name(a[0]))),
                "rt");
    return nullptr;
  }
  const auto& d = data(a[0]);
  // The null pointer stands where the mesh runtime would be: the awaitables here do not drive a
  // wait on it. The SDK object, the factories and the leases are those of the DaemonRuntime passed
  // in, so shutting either object down ends both.
  return box(type, RuntimeData{d.sdk, nullptr, d.factories, d.leases}).release();
}

PyObject* async_runtime_repr(PyObject* self) {
  const auto& sdk = *data(self).sdk;
  return new_str(fmt::format("AsyncDaemonRuntime(ready={}, daemons={})", sdk.is_ready(), sdk.daemon_count())).release();
}

PyObject* async_start(PyObject* self, PyObject*) {
  // Captures the SDK object and not self, so the awaitable stays valid when the Python object is
  // released before it has run. start() is called when the coroutine runs, not by this method.
  return launch_void([sdk = data(self).sdk] { return sdk->start(); });
}

PyObject* async_shutdown(PyObject* self, PyObject*) {
  auto sdk = data(self).sdk;
  auto factories = data(self).factories;
  return launch([](auto sdk, auto factories) -> rt::awaitable<Completion> {
    sdk->shutdown();
    // The factories are taken out under the mutex and carried into the completion, which lets them
    // go there: releasing a callable touches Python objects, and the body of the coroutine does
    // not hold the interpreter lock for that. The shared pointer keeps the closure copyable.
    auto dropped = std::make_shared<std::unordered_map<std::string, SharedRef>>();
    {
      std::unique_lock lock(factories->mutex);
      dropped->swap(factories->factories);
    }
    co_return [dropped] {
      dropped->clear();
      return Ref::borrow(Py_None);
    };
  }(std::move(sdk), std::move(factories)));
}

PyObject* async_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"origin_hash"};
  static constexpr Signature sig{"AsyncDaemonRuntime.stop", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto origin = to_int<std::uint64_t>(a[0]);
  if (!origin) return raise_noted(origin.error(), "origin_hash"), nullptr;
  return launch_void([sdk = data(self).sdk, o = *origin] { return sdk->stop(o); });
}

PyObject* async_spawn_common(PyObject* self, PyObject* kind, PyObject* identity, PyObject* snapshot, PyObject* config) {
  SpawnArgs s;
  // The arguments are converted and the factory is called right here, on the thread of the event
  // loop. Their failures are therefore raised by the call itself, and a slow factory holds up the
  // loop; only the hosting in the SDK is left to the awaitable.
  if (!spawn_prepare(self, kind, identity, snapshot, config, s)) return nullptr;
  auto keypair = s.identity->keypair;
  // The Identity may be gone by the time the coroutine runs, so the borrowed pointer is cleared
  // and the key pair travels as a shared pointer of its own.
  s.identity = nullptr;
  return launch_to_the_end([](auto sdk, auto factories, SpawnArgs s, auto keypair) -> rt::awaitable<Completion> {
    auto spawned = spawn_execute(sdk, factories, std::move(s), std::move(keypair));
    if (!spawned) co_return fails(spawned.error());
    // The handle is a Python object and so is made in the completion. Up to then the result is
    // plain C++ data that can cross threads without the interpreter lock.
    co_return [h = std::move(*spawned)]() mutable { return box(handle_type(), std::move(h)); };
  }(data(self).sdk, data(self).factories, std::move(s), std::move(keypair)));
}

PyObject* async_spawn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"kind", "identity", "config"};
  static constexpr Signature sig{"AsyncDaemonRuntime.spawn", kParams, 2};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  return async_spawn_common(self, a[0], a[1], nullptr, a[2]);
}

PyObject* async_spawn_from_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"kind", "identity", "snapshot_bytes", "config"};
  static constexpr Signature sig{"AsyncDaemonRuntime.spawn_from_snapshot", kParams, 3};
  PyObject* a[4];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  return async_spawn_common(self, a[0], a[1], a[2], a[3]);
}

PyObject* async_deliver(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"origin_hash", "event"};
  static constexpr Signature sig{"AsyncDaemonRuntime.deliver", kParams, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto origin = to_int<std::uint64_t>(a[0]);
  if (!origin) return raise_noted(origin.error(), "origin_hash"), nullptr;
  if (!PyObject_TypeCheck(a[1], event_type())) {
    raise_noted(ConversionError(PyExc_TypeError,
                                fmt::format("'{}' object cannot be converted to 'CausalEvent'", type_name(a[1]))),
                "event");
    return nullptr;
  }
  const auto& e = unbox<EventData>(a[1]);
  dm::CausalEvent event;
  event.link.origin_hash = e.origin_hash;
  event.link.sequence = e.sequence;
  event.payload = dm::SharedBytes::copy_of(e.payload);
  // Bound before the event is handed over, so a call without a running loop raises with the event
  // undelivered. Were the delivery made first, the daemon would have processed an event whose
  // outputs had nowhere to go.
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  const auto& d = data(self);
  // A Python daemon works under the interpreter lock wherever it runs, so when its host is free
  // the delivery runs here, at once, and the future is handed back done: no thread hops. A
  // host held by another call (or by the callback this call comes from) is left to a task.
  if (t_in_callback == 0) {
    // The event is passed without being moved, because the task below needs it when the daemon
    // turns out to be busy. An empty optional is that case; an error or a list of outputs is final
    // and settles the future here.
    auto now = d.sdk->try_deliver(*origin, event);
    if (!now || *now) {
      release_route(d.leases, *origin);
      if (!now) return done_with_error(std::move(*bound), daemon_err_of(now.error()));
      Ref list = output_list(**now);
      if (!list) return nullptr;
      return async_bridge::ready(std::move(*bound), std::move(list)).release();
    }
  }
  // The origin, the event and the shared pointers go into the coroutine as values, so it depends
  // neither on self nor on the CausalEvent. The delivery waits for the daemon there, and the list
  // of bytes is built in the completion.
  return async_bridge::start(std::move(*bound), [](auto sdk, auto leases, std::uint64_t o,
                                                   dm::CausalEvent event) -> rt::awaitable<Completion> {
    auto out = sdk->deliver(o, event);
    release_route(leases, o);
    if (!out) co_return fails(daemon_err_of(out.error()));
    co_return [out = std::move(*out)]() -> Ref { return output_list(out); };
  }(d.sdk, d.leases, *origin, std::move(event))).release();
}

PyObject* async_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"origin_hash"};
  static constexpr Signature sig{"AsyncDaemonRuntime.snapshot", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto origin = to_int<std::uint64_t>(a[0]);
  if (!origin) return raise_noted(origin.error(), "origin_hash"), nullptr;
  // Taking the snapshot and encoding it both happen in the coroutine, and the completion makes
  // just the final copy into a bytes object. A daemon without state ends with None, and an
  // encoding failure gets the same "snapshot failed: " text as in the synchronous method.
  return launch([](auto sdk, std::uint64_t o) -> rt::awaitable<Completion> {
    auto snap = sdk->snapshot(o);
    if (!snap) co_return fails(daemon_err_of(snap.error()));
    if (!*snap) co_return none();
    auto bytes = (*snap)->try_to_bytes();
    if (!bytes) co_return fails(daemon_err("snapshot failed: " + dm::message(bytes.error())));
    co_return [b = std::move(*bytes)]() -> Ref {
      return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
    };
  }(data(self).sdk, *origin));
}

PyObject* async_start_common(PyObject* self, PyObject* const* a, std::optional<rtm::MigrationOpts> opts) {
  std::uint64_t ids[3];
  static constexpr const char* kNames[] = {"origin_hash", "source_node", "target_node"};
  for (int i = 0; i < 3; ++i) {
    auto v = to_int<std::uint64_t>(a[i]);
    if (!v) return raise_noted(v.error(), kNames[i]), nullptr;
    ids[i] = *v;
  }
  if (!opts) {
    opts = migration_opts(a[3]);
    if (!opts) return nullptr;
  }
  // The three ids and the options were checked above, so a bad argument raises from the call and
  // not from the awaitable. They are passed by value, since the array a belongs to the caller's
  // frame.
  return launch([](auto sdk, std::uint64_t o, std::uint64_t src, std::uint64_t dst,
                   rtm::MigrationOpts opts) -> rt::awaitable<Completion> {
    auto started = co_await sdk->start_migration_with(o, src, dst, opts);
    if (!started) co_return fails(daemon_err_from_sdk(started.error()));
    // The handle is made without a mesh runtime, which its asynchronous methods do not use.
    co_return [h = std::move(*started)]() mutable { return box(async_migration_type(), MigrationData{std::move(h), nullptr}); };
  }(data(self).sdk, ids[0], ids[1], ids[2], *opts));
}

PyObject* async_start_migration(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"origin_hash", "source_node", "target_node"};
  static constexpr Signature sig{"AsyncDaemonRuntime.start_migration", kParams, 3};
  PyObject* a[4] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  return async_start_common(self, a, rtm::MigrationOpts{});
}

PyObject* async_start_migration_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"origin_hash", "source_node", "target_node", "opts"};
  static constexpr Signature sig{"AsyncDaemonRuntime.start_migration_with", kParams, 4};
  PyObject* a[4];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  return async_start_common(self, a, std::nullopt);
}

// Entries that name a runtime_ function share the code of DaemonRuntime and work on an object
// whose runtime pointer is null. Such a function may use the sdk and the factories but not
// data(self).runtime; a method that drives a wait needs an asynchronous version of its own, as
// start, stop and deliver have.
PyMethodDef g_async_runtime_methods[] = {
    {"is_ready", runtime_is_ready, METH_NOARGS, "is_ready($self)\n--\n\n"},
    {"daemon_count", runtime_daemon_count, METH_NOARGS, "daemon_count($self)\n--\n\n"},
    {"register_factory", fastcall_method(runtime_register_factory), METH_FASTCALL | METH_KEYWORDS,
     "register_factory($self, kind, factory)\n--\n\nRegister a factory callable under `kind`. Sync \xe2\x80\x94 same as\n"
     ":meth:`DaemonRuntime.register_factory`."},
    {"start", async_start, METH_NOARGS, "start($self)\n--\n\nTransition to `Ready`. Returns an awaitable."},
    {"shutdown", async_shutdown, METH_NOARGS, "shutdown($self)\n--\n\nTear down the runtime. Returns an awaitable."},
    {"spawn", fastcall_method(async_spawn), METH_FASTCALL | METH_KEYWORDS,
     "spawn($self, kind, identity, config=None)\n--\n\nSpawn a daemon of `kind` under the given identity. Returns\n"
     "an awaitable yielding a `DaemonHandle`."},
    {"spawn_from_snapshot", fastcall_method(async_spawn_from_snapshot), METH_FASTCALL | METH_KEYWORDS,
     "spawn_from_snapshot($self, kind, identity, snapshot_bytes, config=None)\n--\n\n"
     "Spawn from a previously-taken snapshot. Awaitable."},
    {"stop", fastcall_method(async_stop), METH_FASTCALL | METH_KEYWORDS, "stop($self, origin_hash)\n--\n\nStop a daemon. Awaitable."},
    {"snapshot", fastcall_method(async_snapshot), METH_FASTCALL | METH_KEYWORDS,
     "snapshot($self, origin_hash)\n--\n\nTake a snapshot. Awaitable resolving to ``Optional[bytes]``."},
    {"deliver", fastcall_method(async_deliver), METH_FASTCALL | METH_KEYWORDS,
     "deliver($self, origin_hash, event)\n--\n\nDirect ingress for one causal event. Awaitable resolving to\n"
     "``list[bytes]`` of outputs."},
    {"start_migration", fastcall_method(async_start_migration), METH_FASTCALL | METH_KEYWORDS,
     "start_migration($self, origin_hash, source_node, target_node)\n--\n\n"
     "Initiate a migration. Awaitable yielding `AsyncMigrationHandle`."},
    {"start_migration_with", fastcall_method(async_start_migration_with), METH_FASTCALL | METH_KEYWORDS,
     "start_migration_with($self, origin_hash, source_node, target_node, opts)\n--\n\n"
     "`start_migration` with caller-supplied options. Awaitable."},
    {"expect_migration", fastcall_method(runtime_expect_migration), METH_FASTCALL | METH_KEYWORDS,
     "expect_migration($self, kind, origin_hash, config=None, source=None)\n--\n\n"},
    {"allow_orchestrators", fastcall_method(runtime_allow_orchestrators), METH_FASTCALL | METH_KEYWORDS,
     "allow_orchestrators($self, node_ids)\n--\n\n"},
    {"register_migration_target_identity", fastcall_method(runtime_register_target_identity),
     METH_FASTCALL | METH_KEYWORDS, "register_migration_target_identity($self, kind, identity, config=None)\n--\n\n"},
    {"migration_phase", fastcall_method(runtime_migration_phase), METH_FASTCALL | METH_KEYWORDS,
     "migration_phase($self, origin_hash)\n--\n\n"},
    {"orphaned_migrations", runtime_orphaned_migrations, METH_NOARGS, "orphaned_migrations($self)\n--\n\n"},
    {"resolve_orphaned", fastcall_method(runtime_resolve_orphaned), METH_FASTCALL | METH_KEYWORDS,
     "resolve_orphaned($self, origin_hash, resolution)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_async_runtime_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncDaemonRuntime(rt)\n--\n\nAsync sibling of [`PyDaemonRuntime`]. Construct from a sync\n"
                                  "`DaemonRuntime`; the underlying SDK runtime is shared.\n\n"
                                  "Sync equivalent: :class:`DaemonRuntime`.")},
    {Py_tp_new, reinterpret_cast<void*>(async_runtime_new)},
    {Py_tp_methods, g_async_runtime_methods},
    {Py_tp_repr, reinterpret_cast<void*>(async_runtime_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_runtime)},
    {0, nullptr},
};
PyType_Spec g_async_runtime_spec = {"_vyx.AsyncDaemonRuntime", sizeof(Boxed<RuntimeData>), 0, Py_TPFLAGS_DEFAULT,
                                    g_async_runtime_slots};

}  // namespace
}  // namespace compute_local

// The types and their tables are local to this translation unit, and these accessors are how other
// code reaches them. Each goes through cached_type, so they also serve for type checks, as
// runtime_parts and async_runtime_new do with this one.
PyTypeObject* daemon_runtime_type() { return cached_type(g_runtime_type, g_runtime_spec); }
PyTypeObject* daemon_handle_type() { return handle_type(); }
PyTypeObject* causal_event_type() { return event_type(); }
PyTypeObject* migration_handle_type() { return migration_type(); }
PyTypeObject* migration_phases_iter_type() { return phases_type(); }
PyTypeObject* async_daemon_runtime_type() { return cached_type(g_async_runtime_type, g_async_runtime_spec); }
PyTypeObject* async_migration_handle_type() { return async_migration_type(); }

}  // namespace vyx::python::compute
