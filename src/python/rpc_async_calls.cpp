// The asyncio call objects: AsyncRpcStream (a server-streaming response),
// AsyncClientStreamCall, and AsyncDuplexCall with its split halves AsyncDuplexSink and
// AsyncDuplexStream. Each keeps its open call in an AsyncSlot: an operation holds the slot
// across its network wait, the synchronous methods only try it, and close() that finds it
// busy leaves the handle to the next operation, which drops it.
#include <fmt/format.h>

#include <memory>

#include "mesh/node/mesh_node.h"
#include "python/rpc_async.h"
#include "python/rpc_awaitable.h"
#include "python/rpc_types.h"

namespace vyx::python::rpc {

inline namespace rpc_async_calls_local {
namespace {

namespace mrpc = mesh::rpc;

using StreamH = std::unique_ptr<mrpc::RpcStream>;
using ClientH = std::unique_ptr<mrpc::ClientStreamCallRaw>;
using DuplexH = mrpc::DuplexCallRaw;
using SinkH = std::unique_ptr<mrpc::DuplexSink>;
using HalfH = std::unique_ptr<mrpc::DuplexStream>;

// What every call object holds beside its slot; fixed at construction.
template <class H>
struct CallObject {
  std::shared_ptr<AsyncSlot<H>> slot;
  std::shared_ptr<MeshNode> node;
  std::uint64_t token = 0;
  std::uint64_t call_id = 0;
  bool flow_controlled = false;
};

template <class H>
CallObject<H>& obj(PyObject* self) {
  return unbox<CallObject<H>>(self);
}

template <class H>
std::shared_ptr<AsyncSlot<H>> new_slot(H handle) {
  auto slot = std::make_shared<AsyncSlot<H>>();
  slot->handle.emplace(std::move(handle));
  return slot;
}

// The handle goes (and its call's CANCEL with it) off the interpreter lock.
template <class H>
void call_object_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  CallObject<H> o = std::move(obj<H>(self));
  without_gil([&] { o = CallObject<H>{}; });
  std::destroy_at(&obj<H>(self));
  type->tp_free(self);
  Py_DECREF(type);
}

AwaitOutcome none_value() {
  return AwaitOutcome::object([] { return Ref::borrow(Py_None); });
}
AwaitWork ready_none() { co_return none_value(); }

// The chunk of one body argument; false with TypeError naming `body`.
bool body_arg(const char* display, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, mrpc::SharedBytes& out) {
  static constexpr const char* kParams[] = {"body"};
  const Signature sig{display, kParams, 1};
  PyObject* a[1] = {nullptr};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return false;
  if (!PyBytes_Check(a[0])) {
    raise(PyExc_TypeError, fmt::format("argument 'body': '{}' object cannot be converted to 'PyBytes'", type_name(a[0])));
    return false;
  }
  out = mrpc::SharedBytes::copy_of(ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                                            static_cast<std::size_t>(PyBytes_GET_SIZE(a[0]))));
  return true;
}

template <class H>
PyObject* close_method(PyObject* self, PyObject*) {
  auto slot = obj<H>(self).slot;
  without_gil([&] { close_slot(*slot); });
  Py_RETURN_NONE;
}

// aclose: the close is done now; the awaitable only reports it.
template <class H>
PyObject* aclose_method(PyObject* self, PyObject*) {
  auto slot = obj<H>(self).slot;
  without_gil([&] { close_slot(*slot); });
  return start_awaitable(ready_none()).release();
}

template <class H>
PyObject* call_id_method(PyObject* self, PyObject*) {
  return new_u64(obj<H>(self).call_id).release();
}
template <class H>
PyObject* flow_controlled_method(PyObject* self, PyObject*) {
  return PyBool_FromLong(obj<H>(self).flow_controlled ? 1 : 0);
}

PyObject* aiter_self(PyObject* self) { return Ref::borrow(self).release(); }

// A response item of a stream handle: the chunk; the end or an error drop the handle.
template <class Handle>
AwaitOutcome take_item(std::optional<Handle>& h, std::optional<std::expected<mrpc::SharedBytes, mrpc::RpcError>> item) {
  if (!item) {
    h.reset();
    return AwaitOutcome::stop();
  }
  if (!*item) {
    AwaitOutcome out = AwaitOutcome::failed(item->error());
    h.reset();
    return out;
  }
  return AwaitOutcome::body(std::move(**item));
}

// --- AsyncRpcStream ----------------------------------------------------------------------------

PyObject* stream_anext(PyObject* self) {
  auto& o = obj<StreamH>(self);
  return await_with_existing_token(o.node, o.token,
                                   slot_operation(o.slot, AwaitOutcome::stop(), [](std::optional<StreamH>& h) -> AwaitWork {
                                     auto next = (*h)->next();
                                     auto item = co_await std::move(next);
                                     co_return take_item(h, std::move(item));
                                   }))
      .release();
}

PyObject* stream_grant(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"n"};
  static constexpr Signature sig{"AsyncRpcStream.grant", kParams, 1};
  PyObject* a[1] = {nullptr};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto n = to_int<std::uint32_t>(a[0]);
  if (!n) {
    raise_named(n.error(), "n");
    return nullptr;
  }
  auto& slot = *obj<StreamH>(self).slot;
  if (auto held = slot.mu.try_lock()) {
    if (slot.handle && *n > 0 && (*slot.handle)->flow_controlled()) (*slot.handle)->grant(*n);
  }
  Py_RETURN_NONE;
}

PyObject* stream_flow_controlled(PyObject* self, PyObject*) {
  auto& slot = *obj<StreamH>(self).slot;
  bool fc = false;
  if (auto held = slot.mu.try_lock()) fc = slot.handle && (*slot.handle)->flow_controlled();
  return PyBool_FromLong(fc ? 1 : 0);
}

PyMethodDef g_stream_methods[] = {
    {"grant", fastcall(stream_grant), METH_FASTCALL | METH_KEYWORDS,
     "grant($self, n)\n--\n\n"
     "Grant `n` additional flow-control credits to the server's pump. A no-op when\n"
     "the call did not set \"stream_window_initial\", and skipped while a pull holds\n"
     "the stream."},
    {"flow_controlled", stream_flow_controlled, METH_NOARGS,
     "flow_controlled($self)\n--\n\n"
     "True if the call set \"stream_window_initial\"; conservatively False while a\n"
     "pull holds the stream."},
    {"close", close_method<StreamH>, METH_NOARGS,
     "close($self)\n--\n\n"
     "Close the stream and send CANCEL to the server, best effort. Idempotent; a\n"
     "pull in flight still completes, and the next one ends the iteration."},
    {"aclose", aclose_method<StreamH>, METH_NOARGS,
     "aclose($self)\n--\n\nThe awaitable alias of close(), for `await stream.aclose()`."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("The response of a server-streaming call: `async for chunk in stream`.")},
    {Py_tp_methods, g_stream_methods},
    {Py_am_aiter, reinterpret_cast<void*>(aiter_self)},
    {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_object_dealloc<StreamH>)},
    {0, nullptr},
};
PyType_Spec g_stream_spec = {"_vyx.AsyncRpcStream", sizeof(Boxed<CallObject<StreamH>>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_stream_slots};
PyTypeObject* g_stream_type = nullptr;

// --- AsyncClientStreamCall ---------------------------------------------------------------------

constexpr const char* kClientClosed = "client-stream call already closed";

PyObject* client_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  mrpc::SharedBytes chunk;
  if (!body_arg("AsyncClientStreamCall.send", args, nargs, kwnames, chunk)) return nullptr;
  auto& o = obj<ClientH>(self);
  return await_with_existing_token(
             o.node, o.token,
             slot_operation(o.slot, AwaitOutcome::failed(rpc_base_error(kClientClosed)),
                            [chunk](std::optional<ClientH>& h) -> AwaitWork {
                              auto op = (*h)->send(chunk);
                              auto sent = co_await std::move(op);
                              if (sent) co_return none_value();
                              AwaitOutcome out = AwaitOutcome::failed(sent.error());
                              h.reset();  // the call is over for this object
                              co_return out;
                            }))
      .release();
}

AwaitWork client_finish_work(std::shared_ptr<AsyncSlot<ClientH>> slot) {
  auto held = co_await slot->mu.lock();
  if (slot->closed.load()) slot->handle.reset();
  if (!slot->handle) co_return AwaitOutcome::failed(rpc_base_error(kClientClosed));
  ClientH raw = std::move(*slot->handle);
  slot->handle.reset();
  slot->closed.store(true);
  auto op = raw->finish();
  auto reply = co_await std::move(op);
  if (!reply) co_return AwaitOutcome::failed(reply.error());
  co_return AwaitOutcome::body(std::move(*reply));
}

PyObject* client_finish(PyObject* self, PyObject*) {
  auto& o = obj<ClientH>(self);
  return await_with_existing_token(o.node, o.token, client_finish_work(o.slot)).release();
}

PyMethodDef g_client_methods[] = {
    {"send", fastcall(client_send), METH_FASTCALL | METH_KEYWORDS,
     "send($self, body)\n--\n\n"
     "Push one request chunk (bytes); the awaitable resolves to None. Under a\n"
     "request window it first waits for one credit."},
    {"finish", client_finish, METH_NOARGS,
     "finish($self)\n--\n\nEnd the request stream; the awaitable resolves to the response body."},
    {"call_id", call_id_method<ClientH>, METH_NOARGS, "call_id($self)\n--\n\nThe call's id."},
    {"flow_controlled", flow_controlled_method<ClientH>, METH_NOARGS,
     "flow_controlled($self)\n--\n\nTrue when the call was opened with a request window."},
    {"close", close_method<ClientH>, METH_NOARGS,
     "close($self)\n--\n\n"
     "Close the call without waiting; an operation in flight completes and the next\n"
     "one is refused."},
    {"aclose", aclose_method<ClientH>, METH_NOARGS, "aclose($self)\n--\n\nThe awaitable alias of close()."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_client_slots[] = {
    {Py_tp_doc, const_cast<char*>("An open client-streaming call: `await send(chunk)`, then `await finish()`.")},
    {Py_tp_methods, g_client_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_object_dealloc<ClientH>)},
    {0, nullptr},
};
PyType_Spec g_client_spec = {"_vyx.AsyncClientStreamCall", sizeof(Boxed<CallObject<ClientH>>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_client_slots};
PyTypeObject* g_client_type = nullptr;

// --- AsyncDuplexCall ---------------------------------------------------------------------------

constexpr const char* kDuplexClosed = "duplex call already closed";
constexpr const char* kSinkClosed = "duplex sink already closed";

PyObject* duplex_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  mrpc::SharedBytes chunk;
  if (!body_arg("AsyncDuplexCall.send", args, nargs, kwnames, chunk)) return nullptr;
  auto& o = obj<DuplexH>(self);
  return await_with_existing_token(o.node, o.token,
                                   slot_operation(o.slot, AwaitOutcome::failed(rpc_base_error(kDuplexClosed)),
                                                  [chunk](std::optional<DuplexH>& h) -> AwaitWork {
                                                    auto op = h->sink->send(chunk);
                                                    auto sent = co_await std::move(op);
                                                    if (sent) co_return none_value();
                                                    AwaitOutcome out = AwaitOutcome::failed(sent.error());
                                                    h.reset();  // both halves go
                                                    co_return out;
                                                  }))
      .release();
}

PyObject* duplex_finish_sending(PyObject* self, PyObject*) {
  auto& o = obj<DuplexH>(self);
  return await_with_existing_token(o.node, o.token,
                                   slot_operation(o.slot, AwaitOutcome::failed(rpc_base_error(kDuplexClosed)),
                                                  [](std::optional<DuplexH>& h) -> AwaitWork {
                                                    auto op = h->sink->finish_sending();
                                                    auto done = co_await std::move(op);
                                                    if (done) co_return none_value();
                                                    co_return AwaitOutcome::failed(done.error());  // the call stays usable
                                                  }))
      .release();
}

PyObject* duplex_anext(PyObject* self) {
  auto& o = obj<DuplexH>(self);
  return await_with_existing_token(o.node, o.token,
                                   slot_operation(o.slot, AwaitOutcome::stop(), [](std::optional<DuplexH>& h) -> AwaitWork {
                                     auto next = h->stream->next();
                                     auto item = co_await std::move(next);
                                     co_return take_item(h, std::move(item));
                                   }))
      .release();
}

PyObject* duplex_into_split(PyObject* self, PyObject*) {
  auto& o = obj<DuplexH>(self);
  auto& slot = *o.slot;
  auto held = slot.mu.try_lock();
  if (!held) return raise_spec(rpc_base_error("duplex call busy \xe2\x80\x94 split during in-flight call"));
  if (!slot.handle) return raise_spec(rpc_base_error(kDuplexClosed));
  DuplexH raw = std::move(*slot.handle);
  slot.handle.reset();
  slot.closed.store(true);
  held.reset();
  Ref sink = box(async_duplex_sink_type(),
                 CallObject<SinkH>{new_slot(std::move(raw.sink)), o.node, o.token, o.call_id, o.flow_controlled});
  if (!sink) return nullptr;
  Ref stream =
      box(async_duplex_stream_type(), CallObject<HalfH>{new_slot(std::move(raw.stream)), o.node, o.token, o.call_id, false});
  if (!stream) return nullptr;
  return PyTuple_Pack(2, sink.get(), stream.get());
}

PyMethodDef g_duplex_methods[] = {
    {"send", fastcall(duplex_send), METH_FASTCALL | METH_KEYWORDS,
     "send($self, body)\n--\n\nPush one request chunk (bytes); the awaitable resolves to None."},
    {"finish_sending", duplex_finish_sending, METH_NOARGS,
     "finish_sending($self)\n--\n\nEnd the request stream; the response keeps coming."},
    {"into_split", duplex_into_split, METH_NOARGS,
     "into_split($self)\n--\n\n"
     "Split the call into (AsyncDuplexSink, AsyncDuplexStream), each with its own\n"
     "lock, so that sending and receiving can run in separate tasks."},
    {"call_id", call_id_method<DuplexH>, METH_NOARGS, "call_id($self)\n--\n\nThe call's id."},
    {"flow_controlled", flow_controlled_method<DuplexH>, METH_NOARGS,
     "flow_controlled($self)\n--\n\nTrue when the call was opened with a request window."},
    {"close", close_method<DuplexH>, METH_NOARGS,
     "close($self)\n--\n\nClose the call without waiting (CANCEL to the server when it is still open)."},
    {"aclose", aclose_method<DuplexH>, METH_NOARGS, "aclose($self)\n--\n\nThe awaitable alias of close()."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_duplex_slots[] = {
    {Py_tp_doc, const_cast<char*>("An open duplex call: send request chunks and `async for` the response.")},
    {Py_tp_methods, g_duplex_methods},
    {Py_am_aiter, reinterpret_cast<void*>(aiter_self)},
    {Py_am_anext, reinterpret_cast<void*>(duplex_anext)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_object_dealloc<DuplexH>)},
    {0, nullptr},
};
PyType_Spec g_duplex_spec = {"_vyx.AsyncDuplexCall", sizeof(Boxed<CallObject<DuplexH>>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_duplex_slots};
PyTypeObject* g_duplex_type = nullptr;

// --- AsyncDuplexSink ---------------------------------------------------------------------------

PyObject* sink_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  mrpc::SharedBytes chunk;
  if (!body_arg("AsyncDuplexSink.send", args, nargs, kwnames, chunk)) return nullptr;
  auto& o = obj<SinkH>(self);
  return await_with_existing_token(o.node, o.token,
                                   slot_operation(o.slot, AwaitOutcome::failed(rpc_base_error(kSinkClosed)),
                                                  [chunk](std::optional<SinkH>& h) -> AwaitWork {
                                                    auto op = (*h)->send(chunk);
                              auto sent = co_await std::move(op);
                                                    if (sent) co_return none_value();
                                                    AwaitOutcome out = AwaitOutcome::failed(sent.error());
                                                    h.reset();
                                                    co_return out;
                                                  }))
      .release();
}

AwaitWork sink_finish_work(std::shared_ptr<AsyncSlot<SinkH>> slot) {
  auto held = co_await slot->mu.lock();
  if (slot->closed.load()) slot->handle.reset();
  if (!slot->handle) co_return AwaitOutcome::failed(rpc_base_error(kSinkClosed));
  SinkH raw = std::move(*slot->handle);
  slot->handle.reset();
  slot->closed.store(true);
  auto op = raw->finish_sending();
  auto done = co_await std::move(op);
  if (!done) co_return AwaitOutcome::failed(done.error());
  co_return none_value();
}

PyObject* sink_finish(PyObject* self, PyObject*) {
  auto& o = obj<SinkH>(self);
  return await_with_existing_token(o.node, o.token, sink_finish_work(o.slot)).release();
}

PyMethodDef g_sink_methods[] = {
    {"send", fastcall(sink_send), METH_FASTCALL | METH_KEYWORDS,
     "send($self, body)\n--\n\nPush one request chunk (bytes); the awaitable resolves to None."},
    {"finish", sink_finish, METH_NOARGS, "finish($self)\n--\n\nEnd the request stream."},
    {"call_id", call_id_method<SinkH>, METH_NOARGS, "call_id($self)\n--\n\nThe call's id."},
    {"flow_controlled", flow_controlled_method<SinkH>, METH_NOARGS,
     "flow_controlled($self)\n--\n\nTrue when the call was opened with a request window."},
    {"close", close_method<SinkH>, METH_NOARGS,
     "close($self)\n--\n\nDrop the sending half without waiting; nothing is sent while the stream half lives."},
    {"aclose", aclose_method<SinkH>, METH_NOARGS, "aclose($self)\n--\n\nThe awaitable alias of close()."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_sink_slots[] = {
    {Py_tp_doc, const_cast<char*>("The sending half of a split duplex call.")},
    {Py_tp_methods, g_sink_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_object_dealloc<SinkH>)},
    {0, nullptr},
};
PyType_Spec g_sink_spec = {"_vyx.AsyncDuplexSink", sizeof(Boxed<CallObject<SinkH>>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_sink_slots};
PyTypeObject* g_sink_type = nullptr;

// --- AsyncDuplexStream -------------------------------------------------------------------------

PyObject* half_anext(PyObject* self) {
  auto& o = obj<HalfH>(self);
  return await_with_existing_token(o.node, o.token,
                                   slot_operation(o.slot, AwaitOutcome::stop(), [](std::optional<HalfH>& h) -> AwaitWork {
                                     auto next = (*h)->next();
                                     auto item = co_await std::move(next);
                                     co_return take_item(h, std::move(item));
                                   }))
      .release();
}

PyMethodDef g_half_methods[] = {
    {"call_id", call_id_method<HalfH>, METH_NOARGS, "call_id($self)\n--\n\nThe call's id."},
    {"close", close_method<HalfH>, METH_NOARGS,
     "close($self)\n--\n\nDrop the receiving half without waiting; nothing is sent while the sink half lives."},
    {"aclose", aclose_method<HalfH>, METH_NOARGS, "aclose($self)\n--\n\nThe awaitable alias of close()."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_half_slots[] = {
    {Py_tp_doc, const_cast<char*>("The receiving half of a split duplex call: `async for chunk in stream`.")},
    {Py_tp_methods, g_half_methods},
    {Py_am_aiter, reinterpret_cast<void*>(aiter_self)},
    {Py_am_anext, reinterpret_cast<void*>(half_anext)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_object_dealloc<HalfH>)},
    {0, nullptr},
};
PyType_Spec g_half_spec = {"_vyx.AsyncDuplexStream", sizeof(Boxed<CallObject<HalfH>>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_half_slots};
PyTypeObject* g_half_type = nullptr;

}  // namespace
}  // namespace rpc_async_calls_local

PyTypeObject* async_rpc_stream_type() { return cached_type(g_stream_type, g_stream_spec); }
PyTypeObject* async_client_stream_call_type() { return cached_type(g_client_type, g_client_spec); }
PyTypeObject* async_duplex_call_type() { return cached_type(g_duplex_type, g_duplex_spec); }
PyTypeObject* async_duplex_sink_type() { return cached_type(g_sink_type, g_sink_spec); }
PyTypeObject* async_duplex_stream_type() { return cached_type(g_half_type, g_half_spec); }

Ref new_async_rpc_stream(std::shared_ptr<MeshNode> node, std::uint64_t token, StreamH stream) {
  const std::uint64_t id = stream->call_id();
  return box(async_rpc_stream_type(), CallObject<StreamH>{new_slot(std::move(stream)), std::move(node), token, id, false});
}

Ref new_async_client_stream_call(std::shared_ptr<MeshNode> node, std::uint64_t token, bool flow_controlled,
                                 ClientH call) {
  const std::uint64_t id = call->call_id();
  return box(async_client_stream_call_type(),
             CallObject<ClientH>{new_slot(std::move(call)), std::move(node), token, id, flow_controlled});
}

Ref new_async_duplex_call(std::shared_ptr<MeshNode> node, std::uint64_t token, bool flow_controlled, DuplexH call) {
  const std::uint64_t id = call.sink ? call.sink->call_id() : 0;
  return box(async_duplex_call_type(),
             CallObject<DuplexH>{new_slot(std::move(call)), std::move(node), token, id, flow_controlled});
}

}  // namespace vyx::python::rpc
