// The task layer of the awaitable mesh-RPC methods: the work runs as a task of the module
// runtime, its outcome is converted on a blocking-pool thread with the interpreter lock and
// set on the caller's future from the loop's own thread.
#include "python/rpc_awaitable.h"


#include "core/rt/runtime.h"
#include "mesh/node/mesh_node.h"
#include "mesh/rpc/cancel.h"
#include "python/async_bridge.h"
#include "python/rpc_types.h"

namespace vyx::python::rpc {

CancelGuard::~CancelGuard() {
  if (armed_ && node_) node_->cancel(token_);
}

inline namespace rpc_awaitable_local {
namespace {

// An abnormal end of the work itself (not a call failure) reaches the awaiting code as this.
ExceptionSpec AsyncBridgeFault{"AsyncBridgeFault", "An awaitable's work failed inside the runtime bridge.", nullptr};
constexpr std::string_view kFaultPrefix = "awaitable work failed: ";

// _complete(future, ok, value), on the loop's thread: a future cancelled meanwhile keeps its
// state.
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    raise(PyExc_TypeError, "_complete expects 3 arguments");
    return nullptr;
  }
  Ref done = Ref::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get()) == 1) Py_RETURN_NONE;
  Ref r = Ref::steal(PyObject_CallMethod(args[0], args[1] == Py_True ? "set_result" : "set_exception", "O", args[2]));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}
PyMethodDef g_complete_def = {"_vyx_rpc_complete", fastcall(complete), METH_FASTCALL, nullptr};

struct Bound {
  SharedRef loop;
  SharedRef context;
  SharedRef future;
};

// The outcome as a Python value (ok) or exception object; nullptr with the error set when
// making it failed.
Ref convert(AwaitOutcome& out, bool& ok) {
  ok = true;
  switch (out.kind) {
    case AwaitOutcome::Kind::NoValue: return Ref::steal(PyTuple_New(0));
    case AwaitOutcome::Kind::Bytes: {
      Ref b = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.bytes.data()),
                                                   static_cast<Py_ssize_t>(out.bytes.size())));
      out.bytes = {};
      return b;
    }
    case AwaitOutcome::Kind::Object: {
      Ref o = out.make_object();
      out.make_object = nullptr;
      return o;
    }
    case AwaitOutcome::Kind::StopAsyncIteration:
      ok = false;
      return Ref::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
    case AwaitOutcome::Kind::Error: {
      ok = false;
      PyObject* type = exception_type(*out.error.type);
      if (type == nullptr) return {};
      return Ref::steal(PyObject_CallFunction(type, "s#", out.error.message.data(),
                                              static_cast<Py_ssize_t>(out.error.message.size())));
    }
  }
  return {};
}

// Whether `loop` is closed; keeps the exception that was set, if any.
bool loop_closed(PyObject* loop) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  Ref closed = Ref::steal(PyObject_CallMethod(loop, "is_closed", nullptr));
  const bool yes = closed && PyObject_IsTrue(closed.get()) == 1;
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  return yes;
}

// On a blocking-pool thread.
void deliver(Bound& b, AwaitOutcome out) {
  with_gil([&] {
    Ref cancelled = Ref::steal(PyObject_CallMethod(b.future.get(), "cancelled", nullptr));
    if (!cancelled) PyErr_Print();
    if (cancelled && PyObject_IsTrue(cancelled.get()) == 1) {
      out = AwaitOutcome{};  // dropped unconverted; a call object's open call is released
    } else {
      bool ok = true;
      Ref value = convert(out, ok);
      if (!value) {
        ok = false;
        PyObject* type = nullptr;
        PyObject* exc = nullptr;
        PyObject* tb = nullptr;
        PyErr_Fetch(&type, &exc, &tb);
        PyErr_NormalizeException(&type, &exc, &tb);
        value = Ref::steal(exc);
        Py_XDECREF(type);
        Py_XDECREF(tb);
      }
      static PyObject* completer = PyCFunction_New(&g_complete_def, nullptr);  // kept for the process
      Ref call_soon = Ref::steal(PyObject_GetAttrString(b.loop.get(), "call_soon_threadsafe"));
      Ref args = Ref::steal(PyTuple_Pack(4, completer, b.future.get(), ok ? Py_True : Py_False,
                                         value ? value.get() : Py_None));
      Ref kwargs = Ref::steal(PyDict_New());
      bool scheduled = call_soon && args && kwargs && PyDict_SetItemString(kwargs.get(), "context", b.context.get()) == 0;
      if (scheduled) scheduled = static_cast<bool>(Ref::steal(PyObject_Call(call_soon.get(), args.get(), kwargs.get())));
      if (!scheduled) {
        // A closed loop (asyncio.run ended with the call pending): nobody waits for the outcome
        // any more and the future stays pending, which is no fault to report.
        if (loop_closed(b.loop.get())) {
          PyErr_Clear();
        } else {
          PyErr_Print();
        }
      }
      out = AwaitOutcome{};
    }
    b = Bound{};
  });
}

rt::awaitable<void> drive(Bound bound, AwaitWork work, rt::TaskGroupRef deliveries) {
  std::optional<AwaitOutcome> out;
  try {
    out.emplace(co_await std::move(work));
  } catch (...) {
    if (rt::is_cancellation(std::current_exception())) co_return;  // the Python side cancelled first
    std::string what = "unknown error";
    try {
      throw;
    } catch (const std::exception& e) {
      if (*e.what() != '\0') what = e.what();
    } catch (...) {
    }
    out.emplace(AwaitOutcome::failed({&AsyncBridgeFault, std::string(kFaultPrefix) + what}));
  }
  deliveries.spawn_blocking([b = std::move(bound), o = std::move(*out)]() mutable { deliver(b, std::move(o)); });
}

// Work guarded by the token: the guard exists from the work's first wake-up and is disarmed
// when the work yields, so only work dropped while it waits cancels its call.
AwaitWork guarded(std::shared_ptr<MeshNode> node, std::uint64_t token, AwaitWork work) {
  CancelGuard guard(std::move(node), token);
  AwaitOutcome out = co_await std::move(work);
  guard.disarm();
  co_return out;
}

}  // namespace
}  // namespace rpc_awaitable_local

Ref start_awaitable(AwaitWork work) {
  const rt::Handle* runtime = async_bridge::bridge_runtime();
  if (runtime == nullptr) {
    raise(PyExc_RuntimeError, "the module runtime is not running");
    return {};
  }
  if (async_bridge::refuse_in_forked_child()) return {};
  Ref asyncio = import_module("asyncio");
  if (!asyncio) return {};
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return {};
  Ref contextvars = import_module("contextvars");
  if (!contextvars) return {};
  Ref context = Ref::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
  if (!context) return {};
  // Its cancel() cancels the call's task before it returns (async_bridge::new_future).
  Ref future = async_bridge::new_future(loop.get());
  if (!future) return {};
  auto* slot = async_bridge::cancel_slot(future.get());
  if (slot == nullptr) return {};
  Bound bound{SharedRef::steal(std::move(loop)), SharedRef::steal(std::move(context)), SharedRef::borrow(future.get())};
  *slot = runtime->spawn(drive(std::move(bound), std::move(work), *async_bridge::deliveries()));
  return future;
}

Ref await_with_existing_token(std::shared_ptr<MeshNode> node, std::uint64_t token, AwaitWork work) {
  return start_awaitable(guarded(std::move(node), token, std::move(work)));
}

Ref await_with_cancel(std::shared_ptr<MeshNode> node, const std::function<AwaitWork(std::uint64_t token)>& build) {
  const std::uint64_t token = mesh::rpc::next_cancel_token();
  return await_with_existing_token(std::move(node), token, build(token));
}

}  // namespace vyx::python::rpc
