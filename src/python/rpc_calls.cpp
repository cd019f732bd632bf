// The call methods of MeshRpc and the synchronous call objects they return: RpcStream,
// ClientStreamCall, DuplexCall and its halves DuplexSink and DuplexStream.
//
// Every call object owns its core call through a slot: a short mutex around an optional
// handle. A waiting operation takes the handle out for its wait, so a second operation meanwhile
// finds the slot empty, and puts it back only on the outcomes that keep the call usable. The
// mutex is never held across a wait, and with the interpreter lock held it is only taken
// through lock_without_gil.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <mutex>
#include <span>

#include "core/rt/notify.h"
#include "core/rt/time.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_client.h"
#include "mesh/rpc/call_objects.h"
#include "python/rpc_methods.h"
#include "python/rpc_types.h"

namespace vyx::python::rpc {

// Opens mesh calls for Python and wraps the open ones in Python objects. A call method binds and
// checks its arguments in call_head, blocks on the node's operation through blocking_wait, and
// lets finish_step turn the result into an object or an exception. Streaming calls place their
// handle in a Slot, shared between the Python object and any operation running on the runtime.
// Operations report failures as a Step, a class and message that need no interpreter lock, and
// these become exceptions once the lock is back. Closing, splitting and deallocation empty the
// slot from the Python side, and sends are raced against a notification from close().
inline namespace rpc_calls_local {
namespace {

namespace mrpc = mesh::rpc;
using mrpc::RpcError;
using mrpc::SharedBytes;
using Clock = std::chrono::steady_clock;

// --- the node's client calls -------------------------------------------------------------------


using StreamBox = std::unique_ptr<mrpc::RpcStream>;
using ClientBox = std::unique_ptr<mrpc::ClientStreamCallRaw>;
using DuplexBox = mrpc::DuplexCallRaw;
using SinkBox = std::unique_ptr<mrpc::DuplexSink>;
using RecvBox = std::unique_ptr<mrpc::DuplexStream>;

// --- slots -------------------------------------------------------------------------------------

template <class H>
struct Slot {
  // Guards value. Held just long enough to swap, fill or inspect it, or to pass on a grant.
  std::mutex mu;
  // Empty while an operation has the handle out, and for good once the call has ended, failed,
  // been closed or been split.
  std::optional<H> value;

  // Swapping leaves the slot truly empty. Moving from the optional would leave it engaged around a
  // moved-from handle, and the next operation would take that as usable.
  std::optional<H> take() {
    std::lock_guard lock(mu);
    std::optional<H> out;
    out.swap(value);
    return out;
  }
  void put_back(H v) {
    // Declared before the lock, so it is destroyed after the unlock: a handle being replaced does
    // not run its destructor under the mutex.
    std::optional<H> dropped;
    std::lock_guard lock(mu);
    dropped.swap(value);
    value.emplace(std::move(v));
  }
};

// Empties a slot from Python (close, into_split). The value is dropped with the interpreter
// lock released and inside the runtime, which publishes the CANCEL an unfinished call owes.
template <class H>
std::optional<H> take_with_gil(Slot<H>& slot) {
  // Deferred, so that constructing the lock does not block here while the interpreter lock is
  // held.
  std::unique_lock lock(slot.mu, std::defer_lock);
  lock_without_gil(lock);
  std::optional<H> out;
  out.swap(slot.value);
  return out;
}
template <class H>
void drop_on(rt::GuardedRuntime& runtime, std::optional<H> v) {
  // An already emptied slot costs nothing, which is what makes a repeated close() harmless.
  if (!v) return;
  without_gil([&] {
    // Entered before the reset and left after it, as the guard lives to the end of the lambda. The
    // runtime reference must therefore still be held by the caller.
    auto entered = runtime.handle().enter();
    v.reset();
  });
}

// What a waiting operation ends with, before the interpreter lock is taken back.
template <class T>
using Step = std::expected<T, PyErrSpec>;

// Copies the body into a new bytes object; needs the interpreter lock and returns an empty Ref
// with the exception set on failure.
Ref bytes_of(const SharedBytes& b) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// Runs one waiting operation and turns its outcome into a Python value; `convert` gets the
// success value.
template <class T, class Convert>
PyObject* finish_step(std::optional<Step<T>> step, Convert convert) {
  if (!step) return nullptr;  // refused to wait, or the runtime failed
  // The outer optional has been checked, so an exception is not yet set here; the carried class
  // and message become one now that the interpreter lock is held.
  if (!*step) return raise_spec(step->error());
  return convert(std::move(**step));
}

// The request body: a bytes object (or subclass) only.
std::optional<SharedBytes> body_arg(PyObject* o, const char* name) {
  // The caller passes the parameter's name for the message: a str given as request yields
  // "argument 'request': 'str' object cannot be converted to 'PyBytes'".
  if (!PyBytes_Check(o)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to 'PyBytes'", name, type_name(o)));
    return std::nullopt;
  }
  // Copied while the interpreter lock is held, so the later wait, which runs without the lock,
  // does not depend on the Python object.
  return SharedBytes::copy_of(ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(o))));
}

// An absent argument and None both mean no options. Just the type is checked here; the contents
// are parsed later by open_options.
bool opts_arg(PyObject* o) {
  if (o == nullptr || o == Py_None || PyDict_Check(o)) return true;
  raise(PyExc_TypeError, fmt::format("argument 'opts': '{}' object cannot be converted to 'PyDict'", type_name(o)));
  return false;
}

// A failed conversion is raised under the parameter's name, and the empty result tells the caller
// that the exception is set.
std::optional<std::uint64_t> node_arg(PyObject* o) {
  auto v = to_int<std::uint64_t>(o);
  if (!v) {
    raise_named(v.error(), "target_node_id");
    return std::nullopt;
  }
  return *v;
}

// Returns an owned string, so the name stays valid for the whole call whatever happens to the
// Python argument.
std::optional<std::string> service_arg(PyObject* o) {
  auto v = to_str(o);
  if (!v) {
    raise_named(v.error(), "service");
    return std::nullopt;
  }
  return std::string(*v);
}

// Takes the Notify by shared pointer, so the frame keeps it alive while it waits even if the
// Python object drops its own reference.
rt::awaitable<bool> notified(std::shared_ptr<rt::Notify> n) {
  co_await n->notified();
  co_return true;
}

// --- RpcStream ---------------------------------------------------------------------------------

struct StreamData {
  // Shared with pull(), whose frame keeps the slot alive through its wait.
  std::shared_ptr<Slot<StreamBox>> inner;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  // Held for as long as the Python object exists, and released in a fixed order by stream_dealloc.
  std::shared_ptr<MeshNode> node;
  // Whether the call was opened with a response window; without one, grant() has nothing to add
  // to.
  bool windowed = false;
};

StreamData& sdata(PyObject* self) { return unbox<StreamData>(self); }

// The node holds every pull to the call's deadline and reports a stream withdrawn by its
// cancel token as cancelled, so an end met here is the server's.
rt::awaitable<Step<std::optional<SharedBytes>>> pull(std::shared_ptr<Slot<StreamBox>> inner) {
  // The stream is owned by this frame during the wait. Every return before put_back destroys it,
  // so the slot stays empty. With a server that sends two chunks, the first two pulls put the
  // stream back, the third meets the end and yields an empty optional, and a fourth reports
  // "stream already closed".
  auto stream = inner->take();
  if (!stream) co_return std::unexpected(rpc_base_error("stream already closed"));
  auto item = co_await (*stream)->next();
  // The item has two layers: an empty optional is the normal end, while an engaged one holds
  // either a chunk or the error that ended the stream.
  if (!item) co_return std::optional<SharedBytes>{};
  if (!*item) co_return std::unexpected(rpc_error_to_pyerr(item->error()));
  // Put back before the chunk is handed over, so the caller's next step finds the stream in place.
  inner->put_back(std::move(*stream));
  co_return std::optional<SharedBytes>{std::move(**item)};
}

// Relies on the iterator protocol: a null return with no exception set ends the loop, while a null
// return with one set raises it.
PyObject* stream_next(PyObject* self) {
  auto& d = sdata(self);
  auto step = blocking_wait(*d.runtime, pull(d.inner));
  return finish_step(std::move(step), [](std::optional<SharedBytes> chunk) -> PyObject* {
    if (!chunk) return nullptr;  // StopIteration
    return bytes_of(*chunk).release();
  });
}

// Returns a new reference to the object itself. DuplexCall and DuplexStream use the same function,
// as they too are their own iterators.
PyObject* stream_iter(PyObject* self) { return Ref::borrow(self).release(); }

PyObject* stream_grant(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"n"};
  static constexpr Signature sig{"RpcStream.grant", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  // Converting to 32 bits refuses a negative or oversized n with an exception that names it,
  // before the slot is touched.
  auto n = to_int<std::uint32_t>(a[0]);
  if (!n) {
    raise_named(n.error(), "n");
    return nullptr;
  }
  auto& d = sdata(self);
  std::unique_lock lock(d.inner->mu, std::defer_lock);
  lock_without_gil(lock);
  // The mutex stays held across the grant, so a concurrent take or close cannot remove the stream
  // under it. While another thread's next() has the stream out, the slot is empty and the credit
  // is not passed on.
  if (d.inner->value && *n != 0 && d.windowed) (*d.inner->value)->grant(*n);
  Py_RETURN_NONE;
}

PyObject* stream_flow_controlled(PyObject* self, PyObject*) {
  auto& d = sdata(self);
  std::unique_lock lock(d.inner->mu, std::defer_lock);
  lock_without_gil(lock);
  // Needs both the window and a stream in the slot, so the answer turns to False once the stream
  // has ended or been closed.
  return PyBool_FromLong(d.inner->value && d.windowed ? 1 : 0);
}

// Emptying the slot is the whole of closing: later iteration finds no stream and raises, and a
// second close() finds nothing to drop.
PyObject* stream_close(PyObject* self, PyObject*) {
  auto& d = sdata(self);
  drop_on(*d.runtime, take_with_gil(*d.inner));
  Py_RETURN_NONE;
}

void stream_dealloc(PyObject* self) {
  auto& d = sdata(self);
  // The handle goes first, while the runtime needed to drop it is still referenced by the object.
  drop_on(*d.runtime, take_with_gil(*d.inner));
  // The node goes before its runtime: a stream outliving its VyxMesh may hold the node's last
  // reference, and the node's sockets are closed on the runtime's reactor when it goes.
  without_gil([&] {
    d.inner.reset();
    d.node.reset();
    d.runtime.reset();
  });
  // Comes last, since d refers to data inside the object that this call frees.
  dealloc_boxed<StreamData>(self);
}

PyMethodDef g_stream_methods[] = {
    {"grant", fastcall(stream_grant), METH_FASTCALL | METH_KEYWORDS,
     "grant($self, n)\n--\n\n"
     "Return n chunks of response credit to the server now. Does nothing without a\n"
     "stream window, for n = 0, or once the stream has ended or been closed."},
    {"flow_controlled", stream_flow_controlled, METH_NOARGS,
     "flow_controlled($self)\n--\n\nTrue while the stream holds a response window."},
    {"close", stream_close, METH_NOARGS,
     "close($self)\n--\n\nAbandon the stream (CANCEL to the server). Idempotent."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("Response stream of a server-streaming call: iterate it for the chunks.\n"
                                  "Each step waits with the interpreter lock released.")},
    {Py_tp_iter, reinterpret_cast<void*>(stream_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(stream_next)},
    {Py_tp_methods, g_stream_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {0, nullptr},
};
// Python code cannot construct the class: instances come from the call methods, which supply a
// filled slot. The basic size covers the Python header together with the boxed data.
PyType_Spec g_stream_spec = {"_vyx.RpcStream", sizeof(Boxed<StreamData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_stream_slots};
// Starts null and is passed to cached_type by reference together with the spec; the same pattern
// serves the other classes below.
PyTypeObject* g_stream_type = nullptr;

// --- ClientStreamCall --------------------------------------------------------------------------

struct ClientData {
  std::shared_ptr<Slot<ClientBox>> inner;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  // Signalled by close() to end a send that has the handle out of the slot, where close() cannot
  // reach it.
  std::shared_ptr<rt::Notify> close_notify;
  // Read from the handle at opening and stored, so it can still be asked for after the handle is
  // gone.
  std::uint64_t call_id = 0;
  // Describes how the call was opened, so unlike RpcStream's answer it does not change when the
  // call is closed.
  bool flow_controlled = false;
};

ClientData& cdata(PyObject* self) { return unbox<ClientData>(self); }

// Also what a second operation is told while a first one has the handle out, because both cases
// look like an empty slot.
constexpr std::string_view kClientClosed = "client-stream call already closed";
constexpr std::string_view kAborted = "send aborted by close()";

// A send raced against close(): the value goes back only when the send succeeded.
template <class H, class Send>
rt::awaitable<Step<std::monostate>> raced_send(std::shared_ptr<Slot<H>> inner, std::shared_ptr<rt::Notify> notify,
                                               std::string_view closed_text, Send send) {
  // The handle and the send callable, including the chunk it captured, both live in this frame for
  // as long as the send may use them.
  auto v = inner->take();
  if (!v) co_return std::unexpected(rpc_base_error(std::string(closed_text)));
  using namespace boost::asio::experimental::awaitable_operators;
  auto sending = send(*v);
  auto closing = notified(notify);
  // Sending is operand 0 and closing operand 1; the first to finish decides, and the other is
  // cancelled.
  auto race = std::move(sending) || std::move(closing);
  auto raced = co_await std::move(race);
  // Returning here destroys the handle along with the frame, which abandons the call. The slot was
  // emptied at the start, so nothing is left in it for later operations.
  if (raced.index() == 1) co_return std::unexpected(rpc_base_error(std::string(kAborted)));
  auto sent = std::get<0>(std::move(raced));
  // A failed send also keeps the handle out of the slot: the call is over, and the next operation
  // reports it as closed.
  if (!sent) co_return std::unexpected(rpc_error_to_pyerr(sent.error()));
  inner->put_back(std::move(*v));
  co_return std::monostate{};
}

// The chunk is checked and copied first, so a wrong argument raises without disturbing the open
// call.
PyObject* client_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"body"};
  static constexpr Signature sig{"ClientStreamCall.send", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto body = body_arg(a[0], "body");
  if (!body) return nullptr;
  auto& d = cdata(self);
  // The operation gets its own references to the slot and notification, and the copied chunk moves
  // into the callable that raced_send keeps.
  auto step = blocking_wait(*d.runtime, raced_send(d.inner, d.close_notify, kClientClosed,
                                                   [chunk = std::move(*body)](ClientBox& c) { return c->send(chunk); }));
  return finish_step(std::move(step), [](std::monostate) -> PyObject* { Py_RETURN_NONE; });
}

// Ends the call whatever the reply: the handle is taken and not put back, so a second finish() or
// a later send() raises the closed error.
rt::awaitable<Step<SharedBytes>> client_finish_op(std::shared_ptr<Slot<ClientBox>> inner) {
  auto v = inner->take();
  if (!v) co_return std::unexpected(rpc_base_error(std::string(kClientClosed)));
  auto reply = co_await (*v)->finish();
  // Dropped here, inside the operation on the runtime, rather than with the frame; the reply has
  // already been received into its own variable.
  v.reset();
  if (!reply) co_return std::unexpected(rpc_error_to_pyerr(reply.error()));
  co_return std::move(*reply);
}

PyObject* client_finish(PyObject* self, PyObject*) {
  auto& d = cdata(self);
  auto step = blocking_wait(*d.runtime, client_finish_op(d.inner));
  return finish_step(std::move(step), [](SharedBytes b) { return bytes_of(b).release(); });
}

PyObject* client_close(PyObject* self, PyObject*) {
  auto& d = cdata(self);
  // A send in progress owns the handle, so emptying the slot alone would not stop it. The
  // notification ends that send, which then drops the handle itself; the next line handles a call
  // that is idle.
  d.close_notify->notify_one();
  drop_on(*d.runtime, take_with_gil(*d.inner));
  Py_RETURN_NONE;
}

// The calls' __exit__ takes its three arguments, each required.
constexpr const char* kCallExitParams[] = {"_exc_type", "_exc_value", "_traceback"};
constexpr Signature kCallExit{"__exit__", kCallExitParams, 3};

// Follows the order the handle needs: it is dropped on the runtime first, then the shared pointers
// are released, then the object's memory.
void client_dealloc(PyObject* self) {
  auto& d = cdata(self);
  drop_on(*d.runtime, take_with_gil(*d.inner));
  // Assigning an empty value releases the references with the interpreter lock released, as this
  // may be the last reference to the runtime.
  without_gil([&] { d = ClientData{}; });
  dealloc_boxed<ClientData>(self);
}

PyMethodDef g_client_methods[] = {
    {"send", fastcall(client_send), METH_FASTCALL | METH_KEYWORDS,
     "send($self, body)\n--\n\n"
     "Upload one request chunk; under upload flow control waits for credit first.\n"
     "close() from another thread ends a waiting send."},
    {"finish", client_finish, METH_NOARGS,
     "finish($self)\n--\n\nEnd the upload and wait for the server's single reply (bytes)."},
    {"call_id", [](PyObject* s, PyObject*) { return new_u64(cdata(s).call_id).release(); }, METH_NOARGS,
     "call_id($self)\n--\n\nThe call id the server sees."},
    {"flow_controlled", [](PyObject* s, PyObject*) { return PyBool_FromLong(cdata(s).flow_controlled ? 1 : 0); },
     METH_NOARGS, "flow_controlled($self)\n--\n\nTrue when the call was opened with a request window."},
    {"close", client_close, METH_NOARGS,
     "close($self)\n--\n\nAbandon the call (CANCEL to the server once a chunk went out). Idempotent."},
    {"__enter__", self_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fastcall(exit_closes<client_close, kCallExit>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_client_slots[] = {
    {Py_tp_doc, const_cast<char*>("Open client-streaming call. Push chunks via ``send(bytes)``,\n"
                                  "then ``finish()`` to await the terminal response. ``close()``\n"
                                  "fires CANCEL via the SDK's Drop if finish wasn't reached.")},
    {Py_tp_methods, g_client_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {0, nullptr},
};
PyType_Spec g_client_spec = {"_vyx.ClientStreamCall", sizeof(Boxed<ClientData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_client_slots};
PyTypeObject* g_client_type = nullptr;

// --- DuplexCall, DuplexSink, DuplexStream ------------------------------------------------------

struct DuplexData {
  std::shared_ptr<Slot<DuplexBox>> inner;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::shared_ptr<rt::Notify> close_notify;
  std::uint64_t call_id = 0;
  bool flow_controlled = false;
  // Set by duplex_finish_op on the runtime and read by into_split. It is shared, so the operation
  // can write to it without referring to the Python object, and atomic because the two may run on
  // different threads.
  std::shared_ptr<std::atomic<bool>> finished_sending = std::make_shared<std::atomic<bool>>(false);
};
// The send half after a split. It has its own slot and notification, so its operations do not meet
// those of the receive half.
struct SinkData {
  std::shared_ptr<Slot<SinkBox>> inner;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::shared_ptr<rt::Notify> close_notify;
  std::uint64_t call_id = 0;
  bool flow_controlled = false;
};
// The receive half after a split. It has no notification, since that serves to abort sends and
// nothing is sent from here.
struct RecvData {
  std::shared_ptr<Slot<RecvBox>> inner;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::uint64_t call_id = 0;
};

DuplexData& ddata(PyObject* self) { return unbox<DuplexData>(self); }
SinkData& kdata(PyObject* self) { return unbox<SinkData>(self); }
RecvData& rdata(PyObject* self) { return unbox<RecvData>(self); }

constexpr std::string_view kDuplexClosed = "duplex call already closed";
constexpr std::string_view kSinkClosed = "duplex sink already closed";
constexpr std::string_view kRecvClosed = "duplex stream already closed";

// Declared ahead because duplex_into_split creates objects of both classes, whose specs are
// defined further down.
PyTypeObject* sink_type();
PyTypeObject* recv_type();

// The whole call leaves the slot for the length of the send, so a next() from another thread
// meanwhile raises the closed error. Concurrent use of both directions needs into_split().
PyObject* duplex_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"body"};
  static constexpr Signature sig{"DuplexCall.send", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto body = body_arg(a[0], "body");
  if (!body) return nullptr;
  auto& d = ddata(self);
  auto step = blocking_wait(*d.runtime, raced_send(d.inner, d.close_notify, kDuplexClosed,
                                                   [chunk = std::move(*body)](DuplexBox& c) { return c.sink->send(chunk); }));
  return finish_step(std::move(step), [](std::monostate) -> PyObject* { Py_RETURN_NONE; });
}

// Unlike the finish of a client stream, this keeps the call: the responses are still to be read
// from the same handle.
rt::awaitable<Step<std::monostate>> duplex_finish_op(std::shared_ptr<Slot<DuplexBox>> inner,
                                                     std::shared_ptr<std::atomic<bool>> finished) {
  auto v = inner->take();
  if (!v) co_return std::unexpected(rpc_base_error(std::string(kDuplexClosed)));
  auto done = co_await v->sink->finish_sending();
  // Put back before the result is examined, so a failure to finish sending still leaves the
  // receive direction usable.
  inner->put_back(std::move(*v));
  if (!done) co_return std::unexpected(rpc_error_to_pyerr(done.error()));
  // Marked on success alone; after a failed attempt a later split still treats the upload as open.
  finished->store(true);
  co_return std::monostate{};
}

PyObject* duplex_finish_sending(PyObject* self, PyObject*) {
  auto& d = ddata(self);
  auto step = blocking_wait(*d.runtime, duplex_finish_op(d.inner, d.finished_sending));
  return finish_step(std::move(step), [](std::monostate) -> PyObject* { Py_RETURN_NONE; });
}

// The next response chunk of a receive half; the half goes back only with a chunk.
template <class H, class Recv>
rt::awaitable<Step<std::optional<SharedBytes>>> recv_op(std::shared_ptr<Slot<H>> inner, std::string_view closed_text,
                                                        Recv recv) {
  // The handle is owned by this frame until a chunk arrives. At the end or on an error it is
  // destroyed here, and for an unsplit DuplexCall that includes the send half, so a later send()
  // raises the closed error.
  auto v = inner->take();
  if (!v) co_return std::unexpected(rpc_base_error(std::string(closed_text)));
  auto item = co_await recv(*v);
  if (!item) co_return std::optional<SharedBytes>{};
  if (!*item) co_return std::unexpected(rpc_error_to_pyerr(item->error()));
  inner->put_back(std::move(*v));
  co_return std::optional<SharedBytes>{std::move(**item)};
}

// Shared by DuplexCall and DuplexStream; the null return carries no exception, which Python reads
// as the end of iteration.
PyObject* chunk_or_stop(std::optional<SharedBytes> chunk) {
  if (!chunk) return nullptr;  // StopIteration
  return bytes_of(*chunk).release();
}

// Receives through the combined handle: the callable picks the stream half, while recv_op moves
// the whole call in and out of the slot.
PyObject* duplex_next(PyObject* self) {
  auto& d = ddata(self);
  auto step = blocking_wait(*d.runtime, recv_op(d.inner, kDuplexClosed, [](DuplexBox& c) { return c.stream->next(); }));
  return finish_step(std::move(step), chunk_or_stop);
}

PyObject* duplex_into_split(PyObject* self, PyObject*) {
  auto& d = ddata(self);
  // Emptied for good: after the split, operations on the DuplexCall raise the closed error and its
  // close() has no handle to drop. If an operation is running, the slot is already empty and the
  // split is refused.
  auto v = take_with_gil(*d.inner);
  if (!v) return raise_spec(rpc_base_error(std::string(kDuplexClosed)));
  auto sink_slot = std::make_shared<Slot<SinkBox>>();
  sink_slot->value.emplace(std::move(v->sink));
  auto recv_slot = std::make_shared<Slot<RecvBox>>();
  recv_slot->value.emplace(std::move(v->stream));
  // The sink gets a fresh notification, so close() on the original DuplexCall does not abort its
  // sends. It counts as flow controlled if the call was opened with a window and the upload is
  // still open: with a window and a completed finish_sending() the result is False.
  Ref sink = box(sink_type(), SinkData{sink_slot, d.runtime, std::make_shared<rt::Notify>(), d.call_id,
                                       d.flow_controlled && !d.finished_sending->load()});
  Ref recv = box(recv_type(), RecvData{recv_slot, d.runtime, d.call_id});
  // If one object could not be made, the other is released on return, and its deallocator drops
  // the half it holds.
  if (!sink || !recv) return nullptr;
  // The tuple takes its own references, and the two local ones end with this scope.
  return PyTuple_Pack(2, sink.get(), recv.get());
}

PyObject* duplex_close(PyObject* self, PyObject*) {
  auto& d = ddata(self);
  // Notified before the slot is emptied, as for a client stream: a waiting send has the handle,
  // and the notification is what reaches it.
  d.close_notify->notify_one();
  drop_on(*d.runtime, take_with_gil(*d.inner));
  Py_RETURN_NONE;
}

// Drops a handle still in the slot before the runtime reference goes, then clears the rest outside
// the interpreter lock.
void duplex_dealloc(PyObject* self) {
  auto& d = ddata(self);
  drop_on(*d.runtime, take_with_gil(*d.inner));
  without_gil([&] { d = DuplexData{}; });
  dealloc_boxed<DuplexData>(self);
}

PyMethodDef g_duplex_methods[] = {
    {"send", fastcall(duplex_send), METH_FASTCALL | METH_KEYWORDS,
     "send($self, body)\n--\n\nSend one request chunk; close() from another thread ends a send that waits."},
    {"finish_sending", duplex_finish_sending, METH_NOARGS,
     "finish_sending($self)\n--\n\nEnd the upload direction; responses can still be read."},
    {"into_split", duplex_into_split, METH_NOARGS,
     "into_split($self)\n--\n\n(DuplexSink, DuplexStream): independent send and receive halves."},
    {"call_id", [](PyObject* s, PyObject*) { return new_u64(ddata(s).call_id).release(); }, METH_NOARGS,
     "call_id($self)\n--\n\nThe call id the server sees."},
    {"flow_controlled", [](PyObject* s, PyObject*) { return PyBool_FromLong(ddata(s).flow_controlled ? 1 : 0); },
     METH_NOARGS, "flow_controlled($self)\n--\n\nTrue when the call was opened with a request window."},
    {"close", duplex_close, METH_NOARGS, "close($self)\n--\n\nAbandon the call. Idempotent."},
    {"__enter__", self_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fastcall(exit_closes<duplex_close, kCallExit>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_duplex_slots[] = {
    {Py_tp_doc, const_cast<char*>("Open duplex call. Combined send + receive surface. Use\n"
                                  "``into_split()`` to get independent ``DuplexSink`` +\n"
                                  "``DuplexStream`` halves.")},
    {Py_tp_iter, reinterpret_cast<void*>(stream_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(duplex_next)},
    {Py_tp_methods, g_duplex_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(duplex_dealloc)},
    {0, nullptr},
};
// Without a public constructor, each instance starts with a filled slot from call_duplex.
PyType_Spec g_duplex_spec = {"_vyx.DuplexCall", sizeof(Boxed<DuplexData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_duplex_slots};
PyTypeObject* g_duplex_type = nullptr;

// Works on the send half alone, so it can wait while another thread reads from the matching
// DuplexStream.
PyObject* sink_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"body"};
  static constexpr Signature sig{"DuplexSink.send", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto body = body_arg(a[0], "body");
  if (!body) return nullptr;
  auto& d = kdata(self);
  auto step = blocking_wait(*d.runtime, raced_send(d.inner, d.close_notify, kSinkClosed,
                                                   [chunk = std::move(*body)](SinkBox& s) { return s->send(chunk); }));
  return finish_step(std::move(step), [](std::monostate) -> PyObject* { Py_RETURN_NONE; });
}

// Takes the half for good. Once the upload is over the sink has nothing left to do, so in contrast
// to duplex_finish_op it is not put back, even after an error.
rt::awaitable<Step<std::monostate>> sink_finish_op(std::shared_ptr<Slot<SinkBox>> inner) {
  auto v = inner->take();
  if (!v) co_return std::unexpected(rpc_base_error(std::string(kSinkClosed)));
  auto done = co_await (*v)->finish_sending();
  // Releases the half on the runtime before the result is reported; a second finish() then finds
  // the slot empty and raises.
  v.reset();
  if (!done) co_return std::unexpected(rpc_error_to_pyerr(done.error()));
  co_return std::monostate{};
}

PyObject* sink_finish(PyObject* self, PyObject*) {
  auto& d = kdata(self);
  auto step = blocking_wait(*d.runtime, sink_finish_op(d.inner));
  return finish_step(std::move(step), [](std::monostate) -> PyObject* { Py_RETURN_NONE; });
}

// Ends a waiting send through the sink's own notification and drops an idle half; the receive half
// sits in another slot and is not touched.
PyObject* sink_close(PyObject* self, PyObject*) {
  auto& d = kdata(self);
  d.close_notify->notify_one();
  drop_on(*d.runtime, take_with_gil(*d.inner));
  Py_RETURN_NONE;
}

// The send half is dropped before the references it depends on, in the same order as for the other
// call objects.
void sink_dealloc(PyObject* self) {
  auto& d = kdata(self);
  drop_on(*d.runtime, take_with_gil(*d.inner));
  without_gil([&] { d = SinkData{}; });
  dealloc_boxed<SinkData>(self);
}

PyMethodDef g_sink_methods[] = {
    {"send", fastcall(sink_send), METH_FASTCALL | METH_KEYWORDS, "send($self, body)\n--\n\nSend one request chunk."},
    {"finish", sink_finish, METH_NOARGS, "finish($self)\n--\n\nEnd the upload direction."},
    {"call_id", [](PyObject* s, PyObject*) { return new_u64(kdata(s).call_id).release(); }, METH_NOARGS,
     "call_id($self)\n--\n\nThe call id the server sees."},
    {"flow_controlled", [](PyObject* s, PyObject*) { return PyBool_FromLong(kdata(s).flow_controlled ? 1 : 0); },
     METH_NOARGS, "flow_controlled($self)\n--\n\nTrue when sends take upload credit."},
    {"close", sink_close, METH_NOARGS, "close($self)\n--\n\nDrop the send half. Idempotent."},
    {"__enter__", self_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fastcall(exit_closes<sink_close, kCallExit>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_sink_slots[] = {
    {Py_tp_doc, const_cast<char*>("Send-half of a ``DuplexCall`` after ``into_split``.")},
    {Py_tp_methods, g_sink_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(sink_dealloc)},
    {0, nullptr},
};
PyType_Spec g_sink_spec = {"_vyx.DuplexSink", sizeof(Boxed<SinkData>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_sink_slots};
PyTypeObject* g_sink_type = nullptr;

// Takes and returns the receive half alone, so sends on the DuplexSink go on undisturbed. After
// the end or an error the half is gone, and a further step raises the closed error.
PyObject* recv_next(PyObject* self) {
  auto& d = rdata(self);
  auto step = blocking_wait(*d.runtime, recv_op(d.inner, kRecvClosed, [](RecvBox& s) { return s->next(); }));
  return finish_step(std::move(step), chunk_or_stop);
}

// Drops an idle receive half; repeating it finds the slot empty and does nothing.
PyObject* recv_close(PyObject* self, PyObject*) {
  auto& d = rdata(self);
  drop_on(*d.runtime, take_with_gil(*d.inner));
  Py_RETURN_NONE;
}

void recv_dealloc(PyObject* self) {
  auto& d = rdata(self);
  drop_on(*d.runtime, take_with_gil(*d.inner));
  without_gil([&] { d = RecvData{}; });
  dealloc_boxed<RecvData>(self);
}

PyMethodDef g_recv_methods[] = {
    {"call_id", [](PyObject* s, PyObject*) { return new_u64(rdata(s).call_id).release(); }, METH_NOARGS,
     "call_id($self)\n--\n\nThe call id the server sees."},
    {"close", recv_close, METH_NOARGS, "close($self)\n--\n\nDrop the receive half. Idempotent."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_recv_slots[] = {
    {Py_tp_doc, const_cast<char*>("Receive-half of a ``DuplexCall`` after ``into_split``.\n"
                                  "Python iterator over response chunks.")},
    {Py_tp_iter, reinterpret_cast<void*>(stream_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(recv_next)},
    {Py_tp_methods, g_recv_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(recv_dealloc)},
    {0, nullptr},
};
PyType_Spec g_recv_spec = {"_vyx.DuplexStream", sizeof(Boxed<RecvData>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_recv_slots};
PyTypeObject* g_recv_type = nullptr;

// These follow the specs they use. into_split and the public accessors at the end go through them,
// so both refer to the same cached class.
PyTypeObject* sink_type() { return cached_type(g_sink_type, g_sink_spec); }
PyTypeObject* recv_type() { return cached_type(g_recv_type, g_recv_spec); }

// --- the call methods --------------------------------------------------------------------------

struct Opened {
  std::shared_ptr<MeshNode> node;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  ParsedOptions options;
  ArmedCancellable armed;
};

// The node and runtime are copied before parsing, as the parser is given the node. Options that
// were not given are passed on as null, and the result is false with the exception set when
// parsing fails.
bool open_options(PyObject* self, PyObject* opts, Clock::time_point entered, Opened& out) {
  auto& d = mesh_rpc_data(self);
  out.node = d.node;
  out.runtime = d.runtime;
  return parse_sync_options(given(opts) ? opts : nullptr, entered, out.node, out.options, out.armed);
}

// Adapts a node operation to a Step: the error is translated on the runtime into a class and
// message, which does not need the interpreter lock, and a success value is moved through
// unchanged.
template <class T>
rt::awaitable<Step<T>> mapped(rt::awaitable<std::expected<T, RpcError>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(rpc_error_to_pyerr(r.error()));
  co_return std::move(*r);
}

// What every call method takes, bound and converted in this order: the target (calls to one
// node), the service, the request (calls that send one), the options; then the options parsed
// and the Cancellable armed. The call's clock starts before all of it: the copy of a large
// request counts against its deadline. On the dispatcher thread a call that only a coroutine
// handler of this process could answer is refused before anything is sent. False with the
// exception set.
struct CallHead {
  // Stays 0 for calls by service name, which do not read it.
  std::uint64_t target = 0;
  std::string service;
  SharedBytes body;
  Opened o;
};

bool call_head(PyObject* self, const char* display, bool to_node, bool with_request, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, CallHead& out) {
  const auto entered = Clock::now();
  static constexpr const char* kWithRequest[] = {"target_node_id", "service", "request", "opts"};
  static constexpr const char* kWithoutRequest[] = {"target_node_id", "service", "opts"};
  std::span<const char* const> params = with_request ? std::span<const char* const>(kWithRequest)
                                                     : std::span<const char* const>(kWithoutRequest);
  // Dropping the first name gives the parameter list of calls by service. MeshRpc.call takes four
  // parameters with three required; call_service drops the target and takes three with two
  // required; call_client_stream has the target but no request, again three with two required. The
  // last one, opts, is the optional one each time.
  if (!to_node) params = params.subspan(1);
  const Signature sig{display, params, params.size() - 1};
  // Large enough for the longest list, and zeroed so that slots without an argument read as null.
  PyObject* a[4] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return false;
  // Walks the bound arguments in the order of the parameter list. After the steps below it points
  // at opts: index 3 for MeshRpc.call, 2 for call_service and the two upload calls.
  std::size_t i = 0;
  if (to_node) {
    auto t = node_arg(a[i++]);
    if (!t) return false;
    out.target = *t;
  }
  auto service = service_arg(a[i++]);
  if (!service) return false;
  out.service = std::move(*service);
  if (with_request) {
    auto body = body_arg(a[i++], "request");
    if (!body) return false;
    out.body = std::move(*body);
  }
  // The type of opts is checked before the dispatcher test, but its contents are parsed at the
  // very end, so a refused call has not armed a Cancellable.
  if (!opts_arg(a[i])) return false;
  if (on_dispatcher_thread()) {
    const auto& node = mesh_rpc_data(self).node;
    // A call to one node is judged by its target, so the list stays empty; a call by service is
    // judged by the nodes that currently offer it.
    const auto advertising = to_node ? std::vector<std::uint64_t>{} : node->find_service_nodes(out.service);
    if (dispatcher_wait_refused(display, to_node ? std::optional(out.target) : std::nullopt, out.service, advertising)) {
      return false;
    }
  }
  return open_options(self, a[i], entered, out.o);
}

// A call object of class `type` over a new slot holding `call`; `make_data` builds its data
// from the slot.
template <class Box, class MakeData>
PyObject* boxed_call(PyTypeObject*& type, PyType_Spec& spec, Box call, MakeData make_data) {
  // The handle is in its slot before the Python object exists, so the object is complete from the
  // moment Python can see it.
  auto slot = std::make_shared<Slot<Box>>();
  slot->value.emplace(std::move(call));
  return box(cached_type(type, spec), make_data(std::move(slot))).release();
}

// Serves both call and call_service: direct selects the display name, whether a target is bound,
// and the node operation. The head stays on this stack until the wait is over.
PyObject* unary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool direct) {
  CallHead h;
  if (!call_head(self, direct ? "MeshRpc.call" : "MeshRpc.call_service", direct, true, args, nargs, kwnames, h)) {
    return nullptr;
  }
  auto options = to_call_options(h.o.options);
  auto node = h.o.node;
  auto step = direct ? blocking_wait(*h.o.runtime, mapped(node->call(h.target, h.service, h.body, std::move(options))))
                     : blocking_wait(*h.o.runtime, mapped(node->call_service(h.service, h.body, std::move(options))));
  // Disarmed as soon as the wait ends, on success and failure alike, before the reply is turned
  // into bytes.
  h.o.armed.disarm();
  return finish_step(std::move(step), [](mesh::node::rpc_client::RpcReply reply) { return bytes_of(reply.body).release(); });
}

// Differs from unary in what the wait yields: an open stream, which is boxed instead of converted.
// The wait here covers opening the call; chunks are awaited later by stream_next.
PyObject* streaming(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool direct) {
  CallHead h;
  if (!call_head(self, direct ? "MeshRpc.call_streaming" : "MeshRpc.call_service_streaming", direct, true, args, nargs,
                 kwnames, h)) {
    return nullptr;
  }
  auto options = to_call_options(h.o.options);
  auto node = h.o.node;
  auto step =
      direct ? blocking_wait(*h.o.runtime, mapped(node->call_streaming(h.target, h.service, h.body, std::move(options))))
             : blocking_wait(*h.o.runtime, mapped(node->call_service_streaming(h.service, h.body, std::move(options))));
  // Capturing by reference is sound because finish_step runs the converter before it returns,
  // while h is still in scope.
  return finish_step(std::move(step), [&](StreamBox stream) {
    return boxed_call(g_stream_type, g_stream_spec, std::move(stream), [&](std::shared_ptr<Slot<StreamBox>> slot) {
      // The object takes its own references to the runtime and node, as it outlives this call. The
      // presence of a stream window in the options fixes whether grant() has an effect.
      return StreamData{std::move(slot), h.o.runtime, h.o.node, h.o.options.stream_window_initial.has_value()};
    });
  });
}

}  // namespace
}  // namespace rpc_calls_local

CallOptions to_call_options(const ParsedOptions& p) { return frontend::rpc_call_options(p); }

// The public entry points differ in the final flag alone: true binds a target node first, false
// leaves the choice of node to the service lookup.
PyObject* mesh_rpc_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return unary(self, args, nargs, kwnames, true);
}
PyObject* mesh_rpc_call_service(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return unary(self, args, nargs, kwnames, false);
}
PyObject* mesh_rpc_call_streaming(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return streaming(self, args, nargs, kwnames, true);
}
PyObject* mesh_rpc_call_service_streaming(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return streaming(self, args, nargs, kwnames, false);
}

PyObject* mesh_rpc_call_client_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallHead h;
  if (!call_head(self, "MeshRpc.call_client_stream", true, false, args, nargs, kwnames, h)) return nullptr;
  // The presence of a request window makes the upload flow controlled; its size does not matter
  // here.
  const bool flow = h.o.options.request_window_initial.has_value();
  auto step =
      blocking_wait(*h.o.runtime, mapped(h.o.node->call_client_stream(h.target, h.service, to_call_options(h.o.options))));
  return finish_step(std::move(step), [&](ClientBox call) {
    // Read before the handle is moved into the slot; afterwards call is a moved-from pointer.
    const std::uint64_t id = call->call_id();
    return boxed_call(rpc_calls_local::g_client_type, rpc_calls_local::g_client_spec, std::move(call), [&](std::shared_ptr<Slot<ClientBox>> slot) {
      return ClientData{std::move(slot), h.o.runtime, std::make_shared<rt::Notify>(), id, flow};
    });
  });
}

// Opens a call without a request body, like the client stream: what is sent goes through the
// returned object.
PyObject* mesh_rpc_call_duplex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallHead h;
  if (!call_head(self, "MeshRpc.call_duplex", true, false, args, nargs, kwnames, h)) return nullptr;
  const bool flow = h.o.options.request_window_initial.has_value();
  auto step = blocking_wait(*h.o.runtime, mapped(h.o.node->call_duplex(h.target, h.service, to_call_options(h.o.options))));
  return finish_step(std::move(step), [&](DuplexBox call) {
    // The id comes from the send half and must be read before the pair is moved into the slot.
    const std::uint64_t id = call.sink->call_id();
    return boxed_call(rpc_calls_local::g_duplex_type, rpc_calls_local::g_duplex_spec, std::move(call), [&](std::shared_ptr<Slot<DuplexBox>> slot) {
      // finished_sending is left to its default, a new flag set to false, so each call tracks its
      // own upload.
      return DuplexData{std::move(slot), h.o.runtime, std::make_shared<rt::Notify>(), id, flow};
    });
  });
}

// These accessors pass the same cached pointers as the call methods, so a class obtained here is
// the class of the objects those methods return.
PyTypeObject* rpc_stream_type() { return cached_type(rpc_calls_local::g_stream_type, rpc_calls_local::g_stream_spec); }
PyTypeObject* client_stream_call_type() { return cached_type(rpc_calls_local::g_client_type, rpc_calls_local::g_client_spec); }
PyTypeObject* duplex_call_type() { return cached_type(rpc_calls_local::g_duplex_type, rpc_calls_local::g_duplex_spec); }
PyTypeObject* duplex_sink_type() { return sink_type(); }
PyTypeObject* duplex_stream_type() { return recv_type(); }

}  // namespace vyx::python::rpc
