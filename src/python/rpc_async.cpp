// AsyncMeshRpc, the asyncio face of vRPC over a VyxMesh: awaitable unary calls and serving
// with plain or `async def` handlers. The streaming call objects of this class are still to
// come.
#include <fmt/format.h>

#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc/server.h"
#include "python/mesh_handle.h"
#include "python/rpc_awaitable.h"
#include "python/rpc_handlers.h"
#include "python/rpc_methods.h"
#include "python/rpc_types.h"

namespace vyx::python::rpc {

namespace {

namespace mrpc = mesh::rpc;

PyObject* async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"mesh"};
  static constexpr Signature sig{"AsyncMeshRpc", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
  if (!is_vyx_mesh(a[0])) {
    raise(PyExc_TypeError,
          fmt::format("argument 'mesh': '{}' object cannot be converted to 'VyxMesh'", type_name(a[0])));
    return nullptr;
  }
  auto node = mesh_node_of(a[0]);
  auto runtime = mesh_runtime_of(a[0]);
  if (!node || !runtime) {
    raise(PyExc_RuntimeError, "MeshNode has been shut down");
    return nullptr;
  }
  PyObject* o = type->tp_alloc(type, 0);
  if (o == nullptr) return nullptr;
  new (&reinterpret_cast<Boxed<MeshRpcData>*>(o)->value) MeshRpcData{std::move(node), std::move(runtime)};
  return o;
}

void async_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  MeshRpcData d = std::move(mesh_rpc_data(self));
  without_gil([&] {
    d.node.reset();
    d.runtime.reset();
  });
  mesh_rpc_data(self).~MeshRpcData();
  type->tp_free(self);
  Py_DECREF(type);
}

AwaitWork call_work(std::shared_ptr<MeshNode> node, std::uint64_t target, std::string service, mrpc::SharedBytes body,
                    CallOptions options) {
  auto op = node->call(target, std::move(service), std::move(body), std::move(options));
  auto reply = co_await std::move(op);
  node.reset();
  if (!reply) co_return AwaitOutcome::failed(rpc_error_to_pyerr(reply.error()));
  co_return AwaitOutcome::body(std::move(reply->body));
}

PyObject* async_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"target_node_id", "service", "request", "opts"};
  static constexpr Signature sig{"AsyncMeshRpc.call", kParams, 3};
  PyObject* a[4];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto target = to_int<std::uint64_t>(a[0]);
  if (!target) {
    raise_named(target.error(), "target_node_id");
    return nullptr;
  }
  auto service = to_str(a[1]);
  if (!service) {
    raise_named(service.error(), "service");
    return nullptr;
  }
  if (!PyBytes_Check(a[2])) {
    raise(PyExc_TypeError, fmt::format("argument 'request': '{}' object cannot be converted to 'PyBytes'", type_name(a[2])));
    return nullptr;
  }
  if (given(a[3]) && !PyDict_Check(a[3])) {
    raise(PyExc_TypeError, fmt::format("argument 'opts': '{}' object cannot be converted to 'PyDict'", type_name(a[3])));
    return nullptr;
  }
  ParsedOptions parsed;
  if (!call_options_from_dict(given(a[3]) ? a[3] : nullptr, parsed)) return nullptr;
  auto body = mrpc::SharedBytes::copy_of(ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[2])),
                                                  static_cast<std::size_t>(PyBytes_GET_SIZE(a[2]))));
  auto node = mesh_rpc_data(self).node;
  std::string name(*service);
  return await_with_cancel(node, [&](std::uint64_t token) {
           parsed.cancel_token = token;
           return call_work(node, *target, std::move(name), std::move(body), to_call_options(parsed));
         })
      .release();
}

PyObject* async_serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"service", "handler", "handler_timeout_ms"};
  static constexpr Signature sig{"AsyncMeshRpc.serve", kParams, 2};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto service = to_str(a[0]);
  if (!service) {
    raise_named(service.error(), "service");
    return nullptr;
  }
  std::optional<std::uint64_t> ms;
  if (given(a[2])) {
    auto v = to_int<std::uint64_t>(a[2]);
    if (!v) {
      raise_named(v.error(), "handler_timeout_ms");
      return nullptr;
    }
    ms = *v;
  }
  Ref inspect = import_module("inspect");
  if (!inspect) return nullptr;
  Ref is_coro = Ref::steal(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O", a[1]));
  if (!is_coro) return nullptr;
  const HandlerTimeout timeout = handler_timeout(ms);
  SharedRef fn = SharedRef::borrow(a[1]);
  auto handler = PyObject_IsTrue(is_coro.get()) == 1 ? make_async_unary(fn, timeout) : make_sync_unary(fn, timeout);
  return serve_unary_handler(self, std::string(*service), std::move(handler));
}

PyMethodDef g_methods[] = {
    {"call", fastcall(async_call), METH_FASTCALL | METH_KEYWORDS,
     "call($self, target_node_id, service, request, opts=None)\n--\n\n"
     "Awaitable direct-addressed unary call: resolves to the response body as `bytes` or\n"
     "raises an `RpcError` subclass. Cancelling the awaitable cancels the call on the node.\n"
     "`opts` as for MeshRpc.call, without `cancel` and `cancel_token`."},
    {"serve", fastcall(async_serve), METH_FASTCALL | METH_KEYWORDS,
     "serve($self, service, handler, handler_timeout_ms=None)\n--\n\n"
     "Register a unary handler on `service`: a plain callable runs on the runtime's\n"
     "blocking pool, an `async def` on the process-wide dispatcher loop (the thread\n"
     "\"vyx-py-async-dispatcher\"), each under the handler time-out (60 s by default, 0\n"
     "for no cap). A coroutine handler is cancelled when its caller cancels or the\n"
     "time-out passes. Returns a ServeHandle."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncMeshRpc(mesh)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(async_new)},
    {Py_tp_methods, g_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(async_dealloc)},
    {0, nullptr},
};
PyType_Spec g_spec = {"builtins.AsyncMeshRpc", sizeof(Boxed<MeshRpcData>), 0, Py_TPFLAGS_DEFAULT, g_slots};
PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* async_mesh_rpc_type() { return cached_type(g_type, g_spec); }

}  // namespace vyx::python::rpc
