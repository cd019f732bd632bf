// AsyncMeshRpc: the asyncio vRPC entry point over a VyxMesh. Its call methods convert their
// arguments, start the call at once on the module runtime and return a future of the calling
// thread's loop; its serve methods register plain or coroutine handlers synchronously.
#include <fmt/format.h>

#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_client.h"
#include "mesh/node/rpc_server.h"
#include "python/mesh_handle.h"
#include "python/rpc_async.h"
#include "python/rpc_awaitable.h"
#include "python/rpc_methods.h"
#include "python/rpc_types.h"

namespace vyx::python::rpc {

inline namespace rpc_async_local {
namespace {

namespace mrpc = mesh::rpc;
namespace srv = mesh::node::rpc_server;
using mesh::node::rpc_client::CallOptions;

// An AsyncMeshRpc holds what a MeshRpc does: never changed after construction.
MeshRpcData& data(PyObject* self) { return mesh_rpc_data(self); }

PyObject* async_rpc_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_mesh_rpc_handle(type, args, kwargs, "AsyncMeshRpc");
}

// --- issuing a call ----------------------------------------------------------------------------

// The converted arguments of one call method.
struct CallArgs {
  std::uint64_t target = 0;
  std::string service;
  mrpc::SharedBytes body;
  ParsedOptions opts;
};

bool convert_target(PyObject* o, CallArgs& out) {
  auto v = to_int<std::uint64_t>(o);
  if (!v) {
    raise_named(v.error(), "target_node_id");
    return false;
  }
  out.target = *v;
  return true;
}

bool convert_service(PyObject* o, CallArgs& out) {
  auto v = to_str(o);
  if (!v) {
    raise_named(v.error(), "service");
    return false;
  }
  out.service = std::string(*v);
  return true;
}

bool convert_request(PyObject* o, CallArgs& out) {
  if (!PyBytes_Check(o)) {
    raise(PyExc_TypeError,
          fmt::format("argument 'request': '{}' object cannot be converted to 'PyBytes'", type_name(o)));
    return false;
  }
  out.body = mrpc::SharedBytes::copy_of(
      ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))));
  return true;
}

bool convert_opts(PyObject* o, std::chrono::steady_clock::time_point entered, CallArgs& out) {
  if (given(o) && !PyDict_Check(o)) {
    raise(PyExc_TypeError, fmt::format("argument 'opts': '{}' object cannot be converted to 'PyDict'", type_name(o)));
    return false;
  }
  return call_options_from_dict(given(o) ? o : nullptr, entered, out.opts);
}

// The node's options for parsed options under `token`; the cancel keys are never read here.
CallOptions node_options(const ParsedOptions& p, std::uint64_t token) {
  ParsedOptions with_token = p;
  with_token.cancel_token = token;
  return frontend::rpc_call_options(with_token);
}

enum class Method : std::uint8_t { Call, CallService, Streaming, ServiceStreaming, ClientStream, Duplex };

struct MethodShape {
  const char* display;
  bool target;
  bool request;
};

MethodShape shape_of(Method m) {
  switch (m) {
    case Method::Call: return {"AsyncMeshRpc.call", true, true};
    case Method::CallService: return {"AsyncMeshRpc.call_service", false, true};
    case Method::Streaming: return {"AsyncMeshRpc.call_streaming", true, true};
    case Method::ServiceStreaming: return {"AsyncMeshRpc.call_service_streaming", false, true};
    case Method::ClientStream: return {"AsyncMeshRpc.call_client_stream", true, false};
    case Method::Duplex: return {"AsyncMeshRpc.call_duplex", true, false};
  }
  return {"AsyncMeshRpc.call", true, true};
}

AwaitWork run_call(std::shared_ptr<MeshNode> node, Method m, CallArgs args, std::uint64_t token) {
  CallOptions opts = node_options(args.opts, token);
  switch (m) {
    case Method::Call:
    case Method::CallService: {
      // Every operation is named before its wait: the compiler mishandles the temporaries of
      // a co_await expression.
      std::expected<mesh::node::rpc_client::RpcReply, mrpc::RpcError> reply = std::unexpected(mrpc::RpcError{});
      if (m == Method::Call) {
        auto op = node->call(args.target, args.service, args.body, std::move(opts));
        reply = co_await std::move(op);
      } else {
        auto op = node->call_service(args.service, args.body, std::move(opts));
        reply = co_await std::move(op);
      }
      if (!reply) co_return AwaitOutcome::failed(reply.error());
      co_return AwaitOutcome::body(std::move(reply->body));
    }
    case Method::Streaming:
    case Method::ServiceStreaming: {
      std::expected<std::unique_ptr<mrpc::RpcStream>, mrpc::RpcError> stream = std::unexpected(mrpc::RpcError{});
      if (m == Method::Streaming) {
        auto op = node->call_streaming(args.target, args.service, args.body, std::move(opts));
        stream = co_await std::move(op);
      } else {
        auto op = node->call_service_streaming(args.service, args.body, std::move(opts));
        stream = co_await std::move(op);
      }
      if (!stream) co_return AwaitOutcome::failed(stream.error());
      auto held = std::make_shared<std::unique_ptr<mrpc::RpcStream>>(std::move(*stream));
      co_return AwaitOutcome::object([node, token, held] { return new_async_rpc_stream(node, token, std::move(*held)); });
    }
    case Method::ClientStream: {
      const bool fc = args.opts.request_window_initial.has_value();
      auto op = node->call_client_stream(args.target, args.service, std::move(opts));
      auto call = co_await std::move(op);
      if (!call) co_return AwaitOutcome::failed(call.error());
      auto held = std::make_shared<std::unique_ptr<mrpc::ClientStreamCallRaw>>(std::move(*call));
      co_return AwaitOutcome::object(
          [node, token, fc, held] { return new_async_client_stream_call(node, token, fc, std::move(*held)); });
    }
    case Method::Duplex: {
      const bool fc = args.opts.request_window_initial.has_value();
      auto op = node->call_duplex(args.target, args.service, std::move(opts));
      auto call = co_await std::move(op);
      if (!call) co_return AwaitOutcome::failed(call.error());
      auto held = std::make_shared<mrpc::DuplexCallRaw>(std::move(*call));
      co_return AwaitOutcome::object(
          [node, token, fc, held] { return new_async_duplex_call(node, token, fc, std::move(*held)); });
    }
  }
  co_return AwaitOutcome::none();
}

PyObject* issue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Method m) {
  // The call's clock starts here, before its arguments are converted.
  const auto entered = std::chrono::steady_clock::now();
  const MethodShape shape = shape_of(m);
  std::vector<const char*> params;
  if (shape.target) params.push_back("target_node_id");
  params.push_back("service");
  if (shape.request) params.push_back("request");
  params.push_back("opts");
  const Signature sig{shape.display, params, params.size() - 1};
  PyObject* a[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  CallArgs call;
  std::size_t i = 0;
  if (shape.target && !convert_target(a[i++], call)) return nullptr;
  if (!convert_service(a[i++], call)) return nullptr;
  if (shape.request && !convert_request(a[i++], call)) return nullptr;
  if (!convert_opts(a[i], entered, call)) return nullptr;
  auto node = data(self).node;
  return await_with_cancel(node, [&](std::uint64_t token) { return run_call(node, m, std::move(call), token); })
      .release();
}

template <Method M>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return issue(self, args, nargs, kwnames, M);
}

PyObject* find_service_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"service"};
  static constexpr Signature sig{"AsyncMeshRpc.find_service_nodes", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto service = to_str(a[0]);
  if (!service) {
    raise_named(service.error(), "service");
    return nullptr;
  }
  // A short read of the local index, done under the interpreter lock.
  std::vector<std::uint64_t> ids = data(self).node->find_service_nodes(*service);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    Ref n = new_u64(ids[k]);
    if (!n) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), n.release());
  }
  return list.release();
}

// --- serving -----------------------------------------------------------------------------------

// inspect.iscoroutinefunction(handler) is True; any failure on the way counts as "no".
bool is_coroutine_function(PyObject* handler) {
  Ref inspect = import_module("inspect");
  Ref fn = inspect ? Ref::steal(PyObject_GetAttrString(inspect.get(), "iscoroutinefunction")) : Ref();
  Ref r = fn ? Ref::steal(PyObject_CallOneArg(fn.get(), handler)) : Ref();
  PyErr_Clear();
  return r && r.get() == Py_True;
}

enum class Shape : std::uint8_t { Unary, Streaming, ClientStream, Duplex };

PyObject* serve_shape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Shape shape,
                      const char* display) {
  static constexpr const char* kParams[] = {"service", "handler", "handler_timeout_ms"};
  const Signature sig{display, kParams, 2};
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto service = to_str(a[0]);
  if (!service) {
    raise_noted(service.error(), "service");
    return nullptr;
  }
  std::optional<std::uint64_t> ms;
  if (given(a[2])) {
    auto v = to_int<std::uint64_t>(a[2]);
    if (!v) {
      raise_noted(v.error(), "handler_timeout_ms");
      return nullptr;
    }
    ms = *v;
  }
  const HandlerTimeout timeout = handler_timeout(ms);
  auto& d = data(self);
  SharedRef fn = SharedRef::borrow(a[1]);
  const std::string name(*service);
  auto entered = d.runtime->handle().enter();
  const bool coro = is_coroutine_function(a[1]);
  srv::ServeResult served = [&]() -> srv::ServeResult {
    switch (shape) {
      case Shape::Unary:
        return mesh::node::MeshNode::serve_rpc_unary_impl(d.node, name, coro ? make_async_unary(fn, timeout) : make_sync_unary(fn, timeout),
                                         srv::ServeAccess::make_public());
      case Shape::Streaming:
        return mesh::node::MeshNode::serve_rpc_streaming(d.node, name,
                                        coro ? make_async_streaming(fn, timeout) : make_sync_streaming(fn, timeout));
      case Shape::ClientStream:
        return mesh::node::MeshNode::serve_rpc_client_stream(d.node, name,
                                            coro ? make_async_client_stream(fn, timeout, d.runtime)
                                                 : make_sync_client_stream(fn, timeout, d.runtime));
      case Shape::Duplex:
        return mesh::node::MeshNode::serve_rpc_duplex(d.node, name,
                                     coro ? make_async_duplex(fn, timeout, d.runtime)
                                          : make_sync_duplex(fn, timeout, d.runtime));
    }
    return std::unexpected(mrpc::ServeError{mrpc::ServeError::Kind::InvalidServiceName, name});
  }();
  if (!served) return raise_spec(rpc_base_error("serve failed: " + mrpc::message(served.error())));
  std::optional<CoroutineServing> marked;
  if (coro) marked.emplace(d.node->node_id(), name);
  return wrap_serve_handle(std::move(*served), std::move(marked)).release();
}

template <Shape S>
PyObject* serve_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"AsyncMeshRpc.serve", "AsyncMeshRpc.serve_streaming",
                                           "AsyncMeshRpc.serve_client_stream", "AsyncMeshRpc.serve_duplex"};
  return serve_shape(self, args, nargs, kwnames, S, kNames[static_cast<int>(S)]);
}

#define VYX_ASYNC_CALL(name, method, sig, result)                                                  \
  {name, fastcall(call_method<Method::method>), METH_FASTCALL | METH_KEYWORDS,                     \
   name sig "\n--\n\n"                                                                              \
   "Start the call at once and return an awaitable resolving to " result ".\n"                     \
   "Cancelling the awaitable cancels the call on the node; node errors are\n"                      \
   "raised as the RpcError family. `opts` reads \"deadline_ms\", \"stream_window_initial\"\n"     \
   "(or \"stream_window\"), \"request_window_initial\" (or \"request_window\") and\n"            \
   "\"request_headers\"."}

#define VYX_ASYNC_SERVE(name, shape, callable)                                                     \
  {name, fastcall(serve_method<Shape::shape>), METH_FASTCALL | METH_KEYWORDS,                      \
   name "($self, service, handler, handler_timeout_ms=None)\n--\n\n"                               \
   "Register `handler` on `service` and return the ServeHandle that keeps it\n"                     \
   "registered. `handler` is called as `" callable "`; a coroutine function\n"                     \
   "(async def) runs on the dispatcher loop, anything else on the blocking pool.\n"                \
   "`handler_timeout_ms` caps one call's wait for the handler: 60000 by default,\n"               \
   "0 for no cap."}

PyMethodDef g_methods[] = {
    VYX_ASYNC_CALL("call", Call, "($self, target_node_id, service, request, opts=None)", "the response body (bytes)"),
    VYX_ASYNC_CALL("call_service", CallService, "($self, service, request, opts=None)",
                   "the response body (bytes) of one node advertising the service"),
    VYX_ASYNC_CALL("call_streaming", Streaming, "($self, target_node_id, service, request, opts=None)",
                   "an AsyncRpcStream"),
    VYX_ASYNC_CALL("call_service_streaming", ServiceStreaming, "($self, service, request, opts=None)",
                   "an AsyncRpcStream from one node advertising the service"),
    VYX_ASYNC_CALL("call_client_stream", ClientStream, "($self, target_node_id, service, opts=None)",
                   "an AsyncClientStreamCall"),
    VYX_ASYNC_CALL("call_duplex", Duplex, "($self, target_node_id, service, opts=None)", "an AsyncDuplexCall"),
    {"find_service_nodes", fastcall(find_service_nodes), METH_FASTCALL | METH_KEYWORDS,
     "find_service_nodes($self, service)\n--\n\n"
     "Return, at once, the node ids advertising `vrpc:<service>` in the local\n"
     "capability index, as a list of int (empty when none does)."},
    VYX_ASYNC_SERVE("serve", Unary, "handler(req: bytes) -> bytes"),
    VYX_ASYNC_SERVE("serve_streaming", Streaming, "handler(req: bytes, sink: ResponseSinkSend) -> None"),
    VYX_ASYNC_SERVE("serve_client_stream", ClientStream, "handler(stream: RequestStreamRecv) -> bytes"),
    VYX_ASYNC_SERVE("serve_duplex", Duplex, "handler(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncMeshRpc(mesh)\n--\n\n"
                                  "The asyncio vRPC entry point over a VyxMesh: awaitable calls of every\n"
                                  "shape and the registration of plain or coroutine handlers.")},
    {Py_tp_new, reinterpret_cast<void*>(async_rpc_new)},
    {Py_tp_methods, g_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_mesh_rpc_handle)},
    {0, nullptr},
};
PyType_Spec g_spec = {"_vyx.AsyncMeshRpc", sizeof(Boxed<MeshRpcData>), 0, Py_TPFLAGS_DEFAULT, g_slots};
PyTypeObject* g_type = nullptr;

}  // namespace
}  // namespace rpc_async_local

PyTypeObject* async_mesh_rpc_type() { return cached_type(g_type, g_spec); }

}  // namespace vyx::python::rpc
