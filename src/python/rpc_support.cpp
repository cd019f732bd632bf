// The shared pieces of the mesh RPC bindings: deferred reference releases, the translation of
// call errors into the RpcError family and back from handler exceptions, and the guard of
// the blocking wait.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "core/rt/per_process.h"
#include "core/rt/runtime.h"
#include "python/rpc.h"

namespace vyx::python::rpc {

inline namespace rpc_support_local {
namespace {

// The references to drop once a thread holds the interpreter lock. One list for each process:
// a child that fork() made leaves the parent's (its objects are the parent's to drop), and its
// lock, which a parent thread may have held at the fork.
struct Released {
  std::mutex mu;
  std::vector<PyObject*> objects;  // guarded by mu
  bool drain_scheduled = false;    // guarded by mu
};
rt::PerProcess<Released> g_released;

int drain_pending_call(void*) {
  drain_released();
  return 0;
}

}  // namespace
}  // namespace rpc_support_local

Converted<Bytes> bytes_of_sequence(PyObject* o, std::string_view str_text, std::string_view target) {
  return bytes_like(o, [&](PyObject* refused) {
    if (PyUnicode_Check(refused)) return ConversionError(PyExc_TypeError, std::string(str_text));
    return ConversionError(PyExc_TypeError,
                           fmt::format("'{}' object cannot be converted to {}", type_name(refused), target));
  });
}

void release_later(PyObject* o) noexcept {
  if (o == nullptr) return;
  if (Py_IsInitialized() && PyGILState_Check()) {
    Py_DECREF(o);
    return;
  }
  Released& released = g_released.get();
  bool schedule = false;
  {
    std::lock_guard lock(released.mu);
    released.objects.push_back(o);
    schedule = !released.drain_scheduled;
    released.drain_scheduled = true;
  }
  // The main thread runs pending calls between bytecodes; a full queue of them only delays the
  // drain to the next time one of our threads takes the lock.
  if (schedule && Py_IsInitialized() && Py_AddPendingCall(drain_pending_call, nullptr) != 0) {
    std::lock_guard lock(released.mu);
    released.drain_scheduled = false;
  }
}

void drain_released() noexcept {
  Released& released = g_released.get();
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(released.mu);
    batch.swap(released.objects);
    released.drain_scheduled = false;
  }
  for (PyObject* o : batch) Py_DECREF(o);
}

inline namespace rpc_support_local {
namespace {

// The interpreter's state of a thread the interpreter did not start (a runtime's blocking
// thread), made on its first call in and kept until the thread ends. Made and dropped on
// every call instead, it cost each handler call the new state's frame stack (allocated on its
// first frame, freed with it) and the state's teardown, tens of microseconds a call.
int delete_kept_state(void* state) {
  auto* kept = static_cast<PyThreadState*>(state);
  PyThreadState_Clear(kept);
  PyThreadState_Delete(kept);
  return 0;
}

struct KeptThreadState {
  PyThreadState* state = nullptr;
  ~KeptThreadState() {
    // The thread ends (idle for long, or its runtime shuts down): it never waits for the lock
    // here, as whoever holds it may be waiting for this thread to end. The main thread deletes
    // the state with its next pending calls. While the interpreter finalizes, or once it is
    // gone, the state is the interpreter's, which frees every thread state at its end.
    if (state == nullptr || !Py_IsInitialized() || _Py_IsFinalizing()) return;
    (void)Py_AddPendingCall(delete_kept_state, state);
  }
};
thread_local KeptThreadState tl_kept_state;

}  // namespace
}  // namespace rpc_support_local

bool with_gil(const std::function<void()>& fn) {
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return false;
  const bool foreign = tl_kept_state.state == nullptr && PyGILState_GetThisThreadState() == nullptr;
  PyGILState_STATE g = ensure_gil();
  if (foreign) {
    // A second count on the new state, never given back by a call: the release below then
    // only lets go of the lock.
    (void)ensure_gil();
    tl_kept_state.state = PyThreadState_Get();
  }
  // The handler calls park themselves where they may run long; this catches the rest (a
  // finaliser run by a release, say).
  parking_at_exit([&] {
    drain_released();
    fn();
    drain_released();
  });
  PyGILState_Release(g);
  return true;
}

// --- errors ------------------------------------------------------------------------------------

PyErrSpec rpc_error_to_pyerr(const mesh::rpc::RpcError& e) {
  using K = mesh::rpc::RpcError::Kind;
  namespace ex = exceptions;
  switch (e.kind) {
    case K::NoRoute:
      return {&ex::RpcNoRouteError, fmt::format("vrpc:no_route: target={:#x} reason={}", e.target, e.text)};
    case K::Timeout: return {&ex::RpcTimeoutError, fmt::format("vrpc:timeout: elapsed_ms={}", e.millis)};
    case K::Server:
      return {&ex::RpcServerError, fmt::format("vrpc:server_error: status=0x{:04x} message={}", e.status, e.text)};
    case K::Transport: return {&ex::RpcTransportError, "vrpc:transport: " + bus::message(e.transport)};
    case K::Codec:
      return {&ex::RpcCodecError,
              fmt::format("vrpc:{}: {}",
                          e.direction == mesh::rpc::CodecDirection::Encode ? "codec_encode" : "codec_decode", e.text)};
    case K::CapabilityDenied:
      return {&ex::RpcCapabilityDeniedError,
              fmt::format("vrpc:capability_denied: target={:#x} capability={}", e.target, e.text)};
    case K::Cancelled: return {&ex::RpcCancelledError, "vrpc:cancelled: call cancelled by caller"};
  }
  return {&ex::RpcError, "vrpc:" + mesh::rpc::message(e)};
}

PyObject* raise_spec(const PyErrSpec& e) {
  PyObject* type = exception_type(*e.type);
  if (type == nullptr) return nullptr;
  raise(type, e.message);
  return nullptr;
}

inline namespace rpc_support_local {
namespace {

// A bytes or bytearray copy, or the items of another sequence of ints 0..255 (not a str).
std::optional<Bytes> bytes_like(PyObject* o) {
  auto b = bytes_of_sequence(o, {}, {});
  if (!b) return std::nullopt;
  return std::move(*b);
}

}  // namespace
}  // namespace rpc_support_local

std::optional<std::pair<std::uint16_t, Bytes>> extract_app_error(PyObject* exc) {
  PyObject* app = exception_type(exceptions::RpcAppError);
  if (app == nullptr || exc == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  const int is = PyObject_IsInstance(exc, app);
  if (is != 1) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref args = Ref::steal(PyObject_GetAttrString(exc, "args"));
  if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) < 2) {
    PyErr_Clear();
    return std::nullopt;
  }
  auto code = to_int<std::uint16_t>(PyTuple_GET_ITEM(args.get(), 0));
  if (!code) return std::nullopt;
  PyObject* body = PyTuple_GET_ITEM(args.get(), 1);
  if (auto b = bytes_like(body)) return std::pair{*code, std::move(*b)};
  if (PyUnicode_Check(body)) {
    auto text = to_str(body);
    if (!text) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::pair{*code, Bytes(text->begin(), text->end())};
  }
  return std::nullopt;
}

std::string exception_text(PyObject* exc) {
  if (exc == nullptr) return "unknown error";
  std::string text = Py_TYPE(exc)->tp_name;
  const auto dot = text.rfind('.');
  if (dot != std::string::npos) text = text.substr(dot + 1);
  return text + ": " + object_text(exc);
}

std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = exception_text(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

// --- the blocking wait -------------------------------------------------------------------------

inline namespace rpc_support_local {
namespace {
thread_local bool t_blocking_allowed = false;
}  // namespace
}  // namespace rpc_support_local

BlockingAllowed::BlockingAllowed() : previous_(t_blocking_allowed) { t_blocking_allowed = true; }
BlockingAllowed::~BlockingAllowed() { t_blocking_allowed = previous_; }

bool blocking_refused() {
  if (!blocking_would_deadlock()) return false;
  raise(PyExc_RuntimeError,
        "cannot block on a MeshRpc call from a thread that drives the runtime's asynchronous tasks");
  return true;
}

namespace {
// The (node, service) pairs served by coroutine functions, with how many registrations each has.
struct CoroutineServices {
  std::mutex mu;
  std::map<std::pair<std::uint64_t, std::string>, std::size_t, std::less<>> served;  // under mu
};
rt::PerProcess<CoroutineServices> g_coroutine_services;

bool served_by_coroutine(std::uint64_t node, const std::string& service) {
  auto& c = g_coroutine_services.get();
  std::lock_guard lock(c.mu);
  return c.served.contains(std::pair{node, service});
}
}  // namespace

CoroutineServing::CoroutineServing(std::uint64_t node, std::string service) : node_(node), service_(std::move(service)) {
  auto& c = g_coroutine_services.get();
  std::lock_guard lock(c.mu);
  ++c.served[std::pair{node_, service_}];
}

CoroutineServing::CoroutineServing(CoroutineServing&& other) noexcept
    : node_(other.node_), service_(std::move(other.service_)), held_(std::exchange(other.held_, false)) {}

CoroutineServing::~CoroutineServing() {
  if (!held_) return;
  auto& c = g_coroutine_services.get();
  std::lock_guard lock(c.mu);
  auto it = c.served.find(std::pair{node_, service_});
  if (it != c.served.end() && --it->second == 0) c.served.erase(it);
}

bool dispatcher_wait_refused(const char* display, std::optional<std::uint64_t> target, const std::string& service,
                             const std::vector<std::uint64_t>& advertising, const char* instead) {
  if (!on_dispatcher_thread()) return false;
  bool deadlocks = false;
  if (target) {
    deadlocks = served_by_coroutine(*target, service);
  } else {
    deadlocks = !advertising.empty() &&
                std::ranges::all_of(advertising, [&](std::uint64_t n) { return served_by_coroutine(n, service); });
  }
  if (!deadlocks) return false;
  raise(PyExc_RuntimeError,
        fmt::format("{} to service \"{}\" cannot wait on the asyncio dispatcher thread (inside an async handler or "
                    "callback): the service's async handler runs on this same thread, which the call would hold for "
                    "good; await {} instead",
                    display, service, instead));
  return true;
}

}  // namespace vyx::python::rpc

namespace vyx::python {
bool blocking_allowed_here() noexcept { return rpc::t_blocking_allowed; }
bool blocking_would_deadlock() noexcept { return rt::in_runtime_context() && !blocking_allowed_here(); }
bool wait_refused_here() {
  if (!blocking_would_deadlock()) return false;
  raise(PyExc_RuntimeError, kWaitRefusedHere);
  return true;
}
}  // namespace vyx::python
