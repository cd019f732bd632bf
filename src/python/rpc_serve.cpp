// Serving vRPC services from Python: the four serve methods of MeshRpc and the ServeHandle
// that keeps a service registered.
#include <fmt/format.h>

#include <mutex>

#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_server.h"
#include "python/rpc_handlers.h"
#include "python/rpc_methods.h"
#include "python/rpc_types.h"

namespace vyx::python::rpc {

// Registers Python callables as mesh services and ties each registration to the life of a Python
// handle object. The serve methods share one path: arguments are checked, the callable is wrapped
// in a native handler, the service is registered inside the runtime's context, and the native
// handle goes into a mutex-guarded slot that the Python object owns. Closing, leaving a with-block
// and deallocation all end in the same function, which empties the slot and unregisters with the
// interpreter lock released. Two further entry points take a handler or a native handle that the
// caller has already built.
inline namespace rpc_serve_local {
namespace {

namespace srv = mesh::node::rpc_server;

// The state behind one Python handle. A mutex cannot be moved, so the slot lives on the heap and
// the box holds a shared pointer to it.
struct ServeSlot {
  std::mutex mu;
  // Being empty is the closed state itself; there is no separate flag. It is read and changed
  // under `mu`.
  std::optional<srv::ServeHandle> handle;  // present while serving
  // While held, it counts this service among those served by coroutine functions, which
  // `dispatcher_wait_refused` consults to refuse a wait that would block its own handler.
  std::optional<CoroutineServing> coroutine;  // with a coroutine handler, while serving
};
using ServeData = std::shared_ptr<ServeSlot>;

// Unregisters at most once. The first caller takes the handle out of the slot; a later one finds
// it empty and does nothing. The mutex stays held until unregistering is over, so a concurrent
// close returns only after the service is gone.
void close_slot(ServeSlot& slot) {
  std::optional<srv::ServeHandle> h;
  {
    std::unique_lock lock(slot.mu, std::defer_lock);
    // Whoever is closing holds this mutex while taking the interpreter lock back after
    // `without_gil`. A thread that waited for the mutex with the interpreter lock in hand would
    // deadlock with it, so the wait is done without that lock.
    lock_without_gil(lock);
    h.swap(slot.handle);
    slot.coroutine.reset();
    // Destroying the native handle is what unregisters the service. The interpreter lock is
    // released for it, so that other Python threads, handlers among them, can run meanwhile.
    if (h) without_gil([&] { h.reset(); });
  }
}

// A handle that Python drops without calling `close()` still unregisters here. The slot has to be
// closed first, since `dealloc_boxed` destroys the pointer to it.
void serve_dealloc(PyObject* self) {
  close_slot(*unbox<ServeData>(self));
  dealloc_boxed<ServeData>(self);
}

PyObject* serve_close(PyObject* self, PyObject*) {
  close_slot(*unbox<ServeData>(self));
  Py_RETURN_NONE;
}

// Takes the slot's mutex as well, so a call made during a close waits for it to finish and then
// returns True.
PyObject* serve_is_closed(PyObject* self, PyObject*) {
  auto& slot = *unbox<ServeData>(self);
  std::unique_lock lock(slot.mu, std::defer_lock);
  lock_without_gil(lock);
  return PyBool_FromLong(slot.handle ? 0 : 1);
}

PyObject* serve_enter(PyObject* self, PyObject*) { return Ref::borrow(self).release(); }

// The three arguments are bound only to check the call; their values are not used. Returning False
// lets an exception from the with-block go on.
PyObject* serve_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"_exc_type", "_exc_value", "_traceback"};
  static constexpr Signature sig{"ServeHandle.__exit__", kParams, 3};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  close_slot(*unbox<ServeData>(self));
  Py_RETURN_FALSE;
}

// CPython reads the `name($self, ...)` line followed by `--` and a blank line as the method's text
// signature, so that head has to keep its form for `inspect.signature` and `help` to work.
PyMethodDef g_serve_methods[] = {
    {"close", serve_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Unregister the service. Idempotent \xe2\x80\x94 repeated calls are\n"
     "no-ops. After close, in-flight handlers continue to\n"
     "completion but no new requests will be dispatched: a\n"
     "request that comes later is refused at once with status 4\n"
     "('service closed: request refused before its handler ran')."},
    {"is_closed", serve_is_closed, METH_NOARGS, "is_closed($self)\n--\n\n`True` once `close()` has been called."},
    {"__enter__", serve_enter, METH_NOARGS,
     "__enter__($self)\n--\n\nContext-manager protocol \xe2\x80\x94 returns self for `as h:`."},
    {"__exit__", fastcall(serve_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"
     "Context-manager exit \xe2\x80\x94 unregisters via `close()` regardless\n"
     "of whether the with-block raised. Returns `False` so any\n"
     "in-flight exception propagates."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_serve_slots[] = {
    {Py_tp_methods, g_serve_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(serve_dealloc)},
    {0, nullptr},
};
// With instantiation from Python disallowed, each handle comes from `wrap_served` or
// `wrap_serve_handle`, which both box a non-null slot. The methods dereference it without a check
// on that ground.
PyType_Spec g_serve_spec = {"_vyx.ServeHandle", sizeof(Boxed<ServeData>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_serve_slots};
PyTypeObject* g_serve_type = nullptr;

// Turns a refused registration into a Python exception, or moves the native handle into a new
// slot. If boxing fails, the slot is destroyed along with the handle in it, so no service stays
// registered without an owner.
PyObject* wrap_served(srv::ServeResult served) {
  if (!served) return raise_spec(rpc_base_error("serve failed: " + mesh::rpc::message(served.error())));
  auto slot = std::make_shared<ServeSlot>();
  slot->handle.emplace(std::move(*served));
  return box(cached_type(g_serve_type, g_serve_spec), std::move(slot)).release();
}

enum class Shape : std::uint8_t { Unary, Streaming, ClientStream, Duplex };

// The common body of the four serve methods. Arguments are all converted before anything is
// registered, so a bad service name type or timeout raises with the node unchanged. `display`
// appears in the argument errors as the method's name.
PyObject* serve_shape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Shape shape,
                      const char* display) {
  static constexpr const char* kParams[] = {"service", "handler", "handler_timeout_ms"};
  // The 2 is the number of required parameters: `handler_timeout_ms`, the third, may be left out,
  // and `given` then reports it as absent.
  const Signature sig{display, kParams, 2};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto service = to_str(a[0]);
  if (!service) {
    raise_named(service.error(), "service");
    return nullptr;
  }
  // Stays empty when no timeout was given, which keeps that case distinct from an explicit 0 when
  // `handler_timeout` decides what applies.
  std::optional<std::uint64_t> ms;
  if (given(a[2])) {
    auto v = to_int<std::uint64_t>(a[2]);
    if (!v) {
      raise_named(v.error(), "handler_timeout_ms");
      return nullptr;
    }
    ms = *v;
  }
  const HandlerTimeout timeout = handler_timeout(ms);
  auto& d = mesh_rpc_data(self);
  // The registered handler outlives this call, while `a[1]` is only borrowed from the caller, so
  // the callable needs a counted reference of its own.
  SharedRef fn = SharedRef::borrow(a[1]);
  const std::string name(*service);
  srv::ServeResult served = [&]() -> srv::ServeResult {
    // The guard keeps the runtime entered until the lambda returns. The lambda thus bounds the
    // context to the registration, and `wrap_served` creates its Python objects outside it.
    auto entered = d.runtime->handle().enter();
    switch (shape) {
      case Shape::Unary:
        return mesh::node::MeshNode::serve_rpc_unary_impl(d.node, name, make_sync_unary(fn, timeout), srv::ServeAccess::make_public());
      case Shape::Streaming: return mesh::node::MeshNode::serve_rpc_streaming(d.node, name, make_sync_streaming(fn, timeout));
      case Shape::ClientStream:
        return mesh::node::MeshNode::serve_rpc_client_stream(d.node, name, make_sync_client_stream(fn, timeout, d.runtime));
      case Shape::Duplex: return mesh::node::MeshNode::serve_rpc_duplex(d.node, name, make_sync_duplex(fn, timeout, d.runtime));
    }
    // Reached only if `shape` holds none of the enumerators; it gives the lambda a result on that
    // path too.
    return std::unexpected(mesh::rpc::ServeError{mesh::rpc::ServeError::Kind::InvalidServiceName, name});
  }();
  return wrap_served(std::move(served));
}

}  // namespace
}  // namespace rpc_serve_local

PyObject* mesh_rpc_serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return serve_shape(self, args, nargs, kwnames, rpc_serve_local::Shape::Unary, "MeshRpc.serve");
}
PyObject* mesh_rpc_serve_streaming(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return serve_shape(self, args, nargs, kwnames, rpc_serve_local::Shape::Streaming, "MeshRpc.serve_streaming");
}
PyObject* mesh_rpc_serve_client_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return serve_shape(self, args, nargs, kwnames, rpc_serve_local::Shape::ClientStream, "MeshRpc.serve_client_stream");
}
PyObject* mesh_rpc_serve_duplex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return serve_shape(self, args, nargs, kwnames, rpc_serve_local::Shape::Duplex, "MeshRpc.serve_duplex");
}

// The same registration as the unary shape, for a handler already built in C++: there are no
// Python arguments to parse and no timeout to apply here. The caller gives up its reference to the
// handler.
PyObject* serve_unary_handler(PyObject* self, const std::string& service, std::shared_ptr<mesh::rpc::RpcHandler> handler) {
  auto& d = mesh_rpc_data(self);
  srv::ServeResult served = [&] {
    auto entered = d.runtime->handle().enter();
    return mesh::node::MeshNode::serve_rpc_unary_impl(d.node, service, std::move(handler), srv::ServeAccess::make_public());
  }();
  return wrap_served(std::move(served));
}

PyTypeObject* serve_handle_type() { return cached_type(g_serve_type, g_serve_spec); }

// For a caller that has done the registration itself. It takes ownership of the native handle and
// returns an empty Ref if the Python object cannot be made.
Ref wrap_serve_handle(mesh::node::rpc_server::ServeHandle handle, std::optional<CoroutineServing> coroutine) {
  auto slot = std::make_shared<ServeSlot>();
  slot->handle.emplace(std::move(handle));
  // A moved-from CoroutineServing no longer holds its count, so the move keeps the total right: a
  // service registered once stays at 1 through it and falls to 0 when the slot is closed.
  if (coroutine) slot->coroutine.emplace(std::move(*coroutine));
  return box(cached_type(g_serve_type, g_serve_spec), std::move(slot));
}

}  // namespace vyx::python::rpc
