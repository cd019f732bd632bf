// The coroutine dispatcher: one asyncio loop for the whole process, on the daemon thread
// "vyx-py-async-dispatcher", started by the first dispatch. Runtime code hands it the coroutine
// of an `async def` handler and awaits the outcome on a one-shot channel, so no runtime
// worker ever blocks on Python.
#include <mutex>

#include "python/rpc.h"

namespace vyx::python::rpc {

inline namespace rpc_dispatch_local {
namespace {

constexpr const char* kBootstrap =
    "import asyncio\n"
    "import threading\n"
    "_loop = asyncio.new_event_loop()\n"
    "_running = threading.Event()\n"
    "def _runner():\n"
    "    asyncio.set_event_loop(_loop)\n"
    "    _loop.call_soon(_running.set)\n"
    "    _loop.run_forever()\n"
    "threading.Thread(target=_runner, daemon=True, name='vyx-py-async-dispatcher').start()\n"
    "_running.wait()\n";

// The dispatcher loop; filled once under the mutex and never replaced, so two first dispatches
// start one thread between them. The mutex is only waited for with the interpreter lock
// released (the bootstrap itself lets go of it while the thread starts).
std::mutex g_loop_mu;
PyObject* g_loop = nullptr;  // strong, kept for the process

// The dispatcher loop, started when needed; nullptr with the exception set.
PyObject* dispatcher_loop() {
  std::unique_lock lock(g_loop_mu, std::defer_lock);
  lock_without_gil(lock);
  if (g_loop != nullptr) return g_loop;
  Ref ns = Ref::steal(PyDict_New());
  if (!ns || PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return nullptr;
  Ref code = Ref::steal(Py_CompileString(kBootstrap, "<string>", Py_file_input));
  if (!code) return nullptr;
  Ref done = Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
  if (!done) return nullptr;
  PyObject* loop = PyDict_GetItemString(ns.get(), "_loop");  // borrowed
  if (loop == nullptr) {
    raise(PyExc_RuntimeError, "dispatcher_locals: _loop not captured by bootstrap script");
    return nullptr;
  }
  Py_INCREF(loop);
  g_loop = loop;
  return g_loop;
}

// A stopped loop never runs what is handed to it, and a closed one refuses it: either way the
// dispatch fails at once instead of leaving its caller to a time-out.
bool loop_is_serving(PyObject* loop) {
  Ref closed = Ref::steal(PyObject_CallMethod(loop, "is_closed", nullptr));
  if (!closed) return false;
  if (PyObject_IsTrue(closed.get()) == 1) {
    raise(PyExc_RuntimeError, "async handler dispatcher loop is closed");
    return false;
  }
  Ref running = Ref::steal(PyObject_CallMethod(loop, "is_running", nullptr));
  if (!running) return false;
  if (PyObject_IsTrue(running.get()) != 1) {
    raise(PyExc_RuntimeError, "async handler dispatcher loop is not running");
    return false;
  }
  return true;
}

struct SenderSlot {
  std::mutex mu;
  std::optional<rt::OneshotSender<CoroOutcome>> tx;
};

constexpr const char* kCapsule = "vyx.coro_sender";

SharedRef new_runtime_error(const char* text) {
  Ref e = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", text));
  if (!e) PyErr_Clear();
  return SharedRef::steal(std::move(e));
}

// The pending exception as an object (its traceback attached); cleared.
SharedRef fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return SharedRef::steal(Ref::steal(value));
}

CoroOutcome read_future(PyObject* future) {
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return {false, fetch_exception()};
  const int is = PyObject_IsTrue(cancelled.get());
  if (is < 0) return {false, fetch_exception()};
  if (is == 1) return {false, new_runtime_error("async handler coroutine was cancelled")};
  Ref exc = Ref::steal(PyObject_CallMethod(future, "exception", nullptr));
  if (!exc) return {false, fetch_exception()};
  if (exc.get() != Py_None) return {false, SharedRef::steal(std::move(exc))};
  Ref result = Ref::steal(PyObject_CallMethod(future, "result", nullptr));
  if (!result) return {false, fetch_exception()};
  return {true, SharedRef::steal(std::move(result))};
}

PyObject* on_coro_done(PyObject* capsule, PyObject* future) {
  CoroOutcome outcome = read_future(future);
  auto* slot = static_cast<std::shared_ptr<SenderSlot>*>(PyCapsule_GetPointer(capsule, kCapsule));
  if (slot == nullptr) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  std::optional<rt::OneshotSender<CoroOutcome>> tx;
  {
    std::lock_guard lock((*slot)->mu);
    tx.swap((*slot)->tx);
  }
  if (tx) (void)tx->send(std::move(outcome));  // refused when the awaitable is gone
  Py_RETURN_NONE;
}
PyMethodDef g_done_def = {"_vyx_coro_done", on_coro_done, METH_O, nullptr};

void drop_slot(PyObject* capsule) {
  delete static_cast<std::shared_ptr<SenderSlot>*>(PyCapsule_GetPointer(capsule, kCapsule));
}

Ref take_error() {
  SharedRef e = fetch_exception();
  return e.take();
}

}  // namespace
}  // namespace rpc_dispatch_local

CoroResult::CoroResult(rt::OneshotReceiver<CoroOutcome> rx, SharedRef future)
    : rx_(std::move(rx)), future_(std::move(future)) {}

CoroResult::~CoroResult() { cancel_armed(); }

void CoroResult::cancel_armed() noexcept {
  if (!future_) return;
  SharedRef future = std::move(future_);
  future_ = SharedRef();
  with_gil([&] {
    Ref r = Ref::steal(PyObject_CallMethod(future.get(), "cancel", nullptr));
    if (!r) PyErr_Clear();
  });
}

rt::awaitable<CoroOutcome> CoroResult::wait() {
  auto got = co_await rx_->recv();
  if (!got) {
    cancel_armed();
    SharedRef e;
    with_gil([&] { e = new_runtime_error("async handler dispatcher channel closed before result"); });
    co_return CoroOutcome{false, std::move(e)};
  }
  future_ = SharedRef();  // disarmed: the coroutine has finished
  co_return std::move(*got);
}

std::expected<CoroResult, Ref> dispatch_handler_coro(Ref coro) {
  drain_released();
  PyObject* loop = dispatcher_loop();
  if (loop == nullptr) return std::unexpected(take_error());
  if (!loop_is_serving(loop)) return std::unexpected(take_error());
  Ref asyncio = import_module("asyncio");
  if (!asyncio) return std::unexpected(take_error());
  Ref future = Ref::steal(PyObject_CallMethod(asyncio.get(), "run_coroutine_threadsafe", "OO", coro.get(), loop));
  coro = Ref();  // the loop's task holds its own reference
  if (!future) return std::unexpected(take_error());
  auto [tx, rx] = rt::oneshot<CoroOutcome>();
  auto slot = std::make_shared<SenderSlot>();
  slot->tx.emplace(std::move(tx));
  Ref capsule = Ref::steal(PyCapsule_New(new std::shared_ptr<SenderSlot>(slot), kCapsule, drop_slot));
  if (!capsule) return std::unexpected(take_error());
  Ref callback = Ref::steal(PyCFunction_New(&rpc_dispatch_local::g_done_def, capsule.get()));
  if (!callback) return std::unexpected(take_error());
  // Built before the callback is attached: a future already done runs the callback at once.
  CoroResult result(std::move(rx), SharedRef::borrow(future.get()));
  Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return std::unexpected(take_error());
  return result;
}

}  // namespace vyx::python::rpc
