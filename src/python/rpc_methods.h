// The MeshRpc methods that live outside rpc_mesh.cpp, as entries of its method table: the
// call methods (rpc_calls.cpp) and the serve methods (rpc_serve.cpp), and what the
// asynchronous class shares with them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>

#include "mesh/rpc/handler.h"
#include "python/rpc.h"

namespace vyx::mesh::node::rpc_client {
// Declares the native functions behind the method table of MeshRpc, the accessors of the Python
// types those calls return, and two macros that expand to the table entries. Each macro pairs a
// name visible in Python with its function, calling flags and docstring, and is expanded inside
// the PyMethodDef array in rpc_mesh.cpp. Call options travel from a parsed dictionary through
// to_call_options into the node's own record. The node's types are only forward-declared here, so
// a source that calls a function passing one by value must include its full definition.
struct CallOptions;
}
namespace vyx::mesh::node::rpc_server {
// An incomplete type is enough to declare wrap_serve_handle, which takes the handle by value, but
// not to define or call it. The class key and namespace have to match the real definition.
class ServeHandle;
}

namespace vyx::python::rpc {

// All ten functions use the METH_FASTCALL | METH_KEYWORDS convention: `args` holds `nargs`
// positional values followed by the keyword values, whose names are in `kwnames`, or null when
// there are none. For call(5, "echo", b"x", opts=d), `nargs` is 3, args[3] is d and `kwnames` is
// ("opts",). The result is a new reference, or nullptr with an exception set.
PyObject* mesh_rpc_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Takes no target node id, unlike mesh_rpc_call, so its positional arguments start one place
// earlier, with the service name.
PyObject* mesh_rpc_call_service(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_rpc_call_streaming(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_rpc_call_service_streaming(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The two calls that stream requests take no request body when they open: after the node id and
// the service only `opts` may follow, and chunks are sent through the returned object.
PyObject* mesh_rpc_call_client_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_rpc_call_duplex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The four serve functions share one argument order, service, handler, handler_timeout_ms, and
// differ in what the handler is given and what it must return.
PyObject* mesh_rpc_serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_rpc_serve_streaming(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_rpc_serve_client_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_rpc_serve_duplex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The node's call record for parsed options.
using CallOptions = mesh::node::rpc_client::CallOptions;
// Returns the node's record by value. The ParsedOptions must already be filled in, which
// parse_sync_options does for the synchronous calls, including the cancel token.
CallOptions to_call_options(const ParsedOptions& p);
// Registers a unary handler as a public service of the handle's node; a ServeHandle, or
// nullptr with RpcError("serve failed: ...") set.
PyObject* serve_unary_handler(PyObject* self, const std::string& service, std::shared_ptr<mesh::rpc::RpcHandler> handler);

// The type accessors return a PyTypeObject pointer that can be null when creating the type failed,
// so check it before using it, as parse_sync_options does with cancellable_type.
PyTypeObject* serve_handle_type();
// A ServeHandle owning `handle` (the asynchronous class's registrations).
Ref wrap_serve_handle(mesh::node::rpc_server::ServeHandle handle, std::optional<CoroutineServing> coroutine = std::nullopt);
PyTypeObject* rpc_stream_type();
PyTypeObject* client_stream_call_type();
PyTypeObject* duplex_call_type();
PyTypeObject* duplex_sink_type();
PyTypeObject* duplex_stream_type();
PyTypeObject* async_mesh_rpc_type();

}  // namespace vyx::python::rpc

// Expands to complete table entries, each ending in a comma, so it is written in an array
// initialiser with no comma after it and the null sentinel still has to follow. Names are fully
// qualified so that the expansion does not depend on the namespace around it. In a docstring, the
// text up to `--` and the blank line is what CPython turns into `__text_signature__`, so it must
// keep that exact form and agree with the parameters the function binds. A `//` comment inside the
// macro would swallow the lines joined to it by the backslashes.
#define VYX_RPC_CALL_METHODS                                                                                  \
  {"call", ::vyx::python::rpc::fastcall(::vyx::python::rpc::mesh_rpc_call), METH_FASTCALL | METH_KEYWORDS,     \
   "call($self, target_node_id, service, request, opts=None)\n--\n\n"                                         \
   "Direct-addressed unary call. Caller specifies\n`target_node_id`; the SDK does NOT consult the capability\n" \
   "index. Returns the response body as `bytes`; raises an\n`RpcError` subclass on failure.\n\n"               \
   "A body (request, reply, streamed item) is at most 4 MiB:\na longer request raises RpcCodecError before anything\n" \
   "is sent; a handler's longer reply fails the call at once.\n\n"                                              \
   "Pass ``opts={'cancel': cancel}`` with a ``Cancellable`` to\nallow another thread to abort the call mid-flight."}, \
  {"call_service", ::vyx::python::rpc::fastcall(::vyx::python::rpc::mesh_rpc_call_service),                  \
   METH_FASTCALL | METH_KEYWORDS,                                                                              \
   "call_service($self, service, request, opts=None)\n--\n\n"                                                 \
   "Service-discovery unary call. Resolves `service` against\nthe local capability index (`vrpc:<service>` tags),\n" \
   "applies the routing policy, calls.\n\n"                                                                    \
   "Pass ``opts={'cancel': cancel}`` with a ``Cancellable`` to\nallow another thread to abort the call mid-flight."}, \
  {"call_streaming", ::vyx::python::rpc::fastcall(::vyx::python::rpc::mesh_rpc_call_streaming),              \
   METH_FASTCALL | METH_KEYWORDS,                                                                              \
   "call_streaming($self, target_node_id, service, request, opts=None)\n--\n\n"                               \
   "Open a server-streaming call and return an RpcStream over its response chunks.\n"                          \
   "A `deadline_ms` bounds the open and every pull; a cancelled Cancellable ends the\n"                        \
   "stream with RpcCancelledError."},                                                                          \
  {"call_service_streaming", ::vyx::python::rpc::fastcall(::vyx::python::rpc::mesh_rpc_call_service_streaming), \
   METH_FASTCALL | METH_KEYWORDS,                                                                              \
   "call_service_streaming($self, service, request, opts=None)\n--\n\n"                                       \
   "As call_streaming, to a node chosen among those advertising `vrpc:<service>`."},                          \
  {"call_client_stream", ::vyx::python::rpc::fastcall(::vyx::python::rpc::mesh_rpc_call_client_stream),      \
   METH_FASTCALL | METH_KEYWORDS,                                                                              \
   "call_client_stream($self, target_node_id, service, opts=None)\n--\n\n"                                    \
   "Open a client-streaming call: send() chunks, then finish() for the reply."},                              \
  {"call_duplex", ::vyx::python::rpc::fastcall(::vyx::python::rpc::mesh_rpc_call_duplex),                    \
   METH_FASTCALL | METH_KEYWORDS,                                                                              \
   "call_duplex($self, target_node_id, service, opts=None)\n--\n\n"                                           \
   "Open a duplex call: send() and iterate, or into_split() for two threads."},

// Follows the same rules as the macro for the calls, and the two can stand in one table in either
// order because Python finds methods by name. The timeout shown in each signature defaults to
// None, and the text for `serve` gives 60 000 ms as the cap then applied and 0 as the value that
// disables it. A hex escape in a C++ string runs on for as long as hex digits follow, so keep the
// space after each escaped character: a letter from a to f placed there would be read as part of
// the escape.
#define VYX_RPC_SERVE_METHODS                                                                                 \
  {"serve", ::vyx::python::rpc::fastcall(::vyx::python::rpc::mesh_rpc_serve), METH_FASTCALL | METH_KEYWORDS,   \
   "serve($self, service, handler, handler_timeout_ms=None)\n--\n\n"                                          \
   "Register a synchronous Python handler on `service`.\n`handler` must be callable as `handler(req: bytes) -> bytes`.\n\n" \
   "Returns a [`PyServeHandle`] context manager whose `close()`\nunregisters; in-flight handlers continue to completion\n" \
   "after close.\n\n`handler_timeout_ms` caps the per-call wait for the Python\nhandler to respond \xe2\x80\x94 defaults to 60 000 (60s). A wedged\n" \
   "handler past the cap surfaces to the caller as\n`RpcStatus::Internal` \"Python handler did not respond\nwithin N ms\" " \
   "so the in-flight slot doesn't leak. Set to\n0 to disable the cap (not recommended \xe2\x80\x94 a stuck handler\n" \
   "will hold a runtime worker indefinitely)."},                                                              \
  {"serve_streaming", ::vyx::python::rpc::fastcall(::vyx::python::rpc::mesh_rpc_serve_streaming),            \
   METH_FASTCALL | METH_KEYWORDS,                                                                              \
   "serve_streaming($self, service, handler, handler_timeout_ms=None)\n--\n\n"                                \
   "Register a Python server-streaming handler on ``service``.\n``handler`` must be callable as\n"             \
   "``handler(req: bytes, sink: ResponseSinkSend) -> None``.\nEmit chunks via ``sink.send(bytes)``; substrate emits the\n" \
   "terminal frame when the handler returns.\n\nUsed under :func:`vyx.tool.serve_tool_streaming` to expose\n"  \
   "ToolEvent-emitting handlers."},                                                                            \
  {"serve_client_stream", ::vyx::python::rpc::fastcall(::vyx::python::rpc::mesh_rpc_serve_client_stream),    \
   METH_FASTCALL | METH_KEYWORDS,                                                                              \
   "serve_client_stream($self, service, handler, handler_timeout_ms=None)\n--\n\n"                            \
   "Register a Python client-streaming handler on ``service``.\n``handler`` must be callable as\n"             \
   "``handler(stream: RequestStreamRecv) -> bytes``. Iterate\n``stream`` to drain inbound chunks; return ``bytes`` as the\n" \
   "terminal response."},                                                                                      \
  {"serve_duplex", ::vyx::python::rpc::fastcall(::vyx::python::rpc::mesh_rpc_serve_duplex),                  \
   METH_FASTCALL | METH_KEYWORDS,                                                                              \
   "serve_duplex($self, service, handler, handler_timeout_ms=None)\n--\n\n"                                   \
   "Register a Python duplex handler on ``service``. ``handler``\nmust be callable as\n"                       \
   "``handler(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None``.\nDrain ``stream`` for inbound chunks; emit response chunks\n" \
   "via ``sink.send(bytes)``."},
