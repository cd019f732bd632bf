#include "python/async_bridge.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>

namespace vyx::python::async_bridge {

inline namespace async_bridge_local {
namespace {

// What the bridge was handed, the group of its deliveries to Python, and the fork count of the
// process it was handed in.
struct Bridge {
  explicit Bridge(const rt::Handle& r) : runtime(r), deliveries(r), forks(rt::fork_generation()) {}
  rt::Handle runtime;
  rt::TaskGroup deliveries;
  std::uint64_t forks;
};

// True in a child that fork() made after the hand-over: the runtime's threads stayed in the
// parent, so nothing started on it runs, and no thread of ours is inside Python here.
bool forked_away(const Bridge& b) noexcept { return rt::fork_generation() != b.forks; }

constexpr const char* kForkedChild =
    "an awaitable cannot start in a child made by fork(): the module runtime that runs every awaitable "
    "belongs to the parent process";

// Both are leaked on purpose: the runtime serves until the process ends, also while the
// interpreter finalises.
std::atomic<rt::Runtime*> g_runtime{nullptr};
std::atomic<Bridge*> g_bridge{nullptr};

}  // namespace
}  // namespace async_bridge_local

rt::Runtime* runtime() noexcept { return g_runtime.load(std::memory_order_acquire); }

rt::Runtime* store_runtime(rt::Runtime offered) {
  auto* fresh = new rt::Runtime(std::move(offered));
  rt::Runtime* expected = nullptr;
  if (g_runtime.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another initialisation stored first; this one was never used
  return expected;
}

bool init_with_runtime(const rt::Handle& runtime) noexcept {
  auto* fresh = new Bridge(runtime);
  Bridge* expected = nullptr;
  if (g_bridge.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

const rt::Handle* bridge_runtime() noexcept {
  Bridge* b = g_bridge.load(std::memory_order_acquire);
  return b != nullptr ? &b->runtime : nullptr;
}

bool refuse_in_forked_child() {
  Bridge* b = g_bridge.load(std::memory_order_acquire);
  if (b == nullptr || !forked_away(*b)) return false;
  raise(PyExc_RuntimeError, kForkedChild);
  return true;
}

std::optional<rt::TaskGroupRef> deliveries() noexcept {
  Bridge* b = g_bridge.load(std::memory_order_acquire);
  if (b == nullptr) return std::nullopt;
  return b->deliveries.ref();
}

// --- awaitables --------------------------------------------------------------------------------

inline namespace async_bridge_local {
namespace {

// Runtime threads take the interpreter lock only through this gate. At interpreter exit the
// module's exit hook shuts it: from then on no thread asks for the lock (a thread that asks
// during finalisation would be ended inside our frames), and the hook waits, with the lock
// released, for the threads already asking.
std::atomic<int> g_entering{0};
std::atomic<bool> g_exiting{false};
// The exit hook waits on these for the last thread to leave; only leavers past the gate's
// shutting take them.
std::mutex g_exit_mutex;
std::condition_variable g_all_left;

void leave_python() {
  if (g_entering.fetch_sub(1, std::memory_order_seq_cst) == 1 && g_exiting.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(g_exit_mutex);
    g_all_left.notify_all();
  }
}

bool enter_python() {
  g_entering.fetch_add(1, std::memory_order_seq_cst);
  if (g_exiting.load(std::memory_order_seq_cst) || !Py_IsInitialized()) {
    leave_python();
    return false;
  }
  return true;
}

// Python references held by runtime-side work. They are dropped with the interpreter lock
// held, on whatever thread lets go of the last holder; a process past interpreter
// finalisation leaks them instead.
struct Held {
  Ref loop;
  Ref context;
  Ref future;
  ~Held() {
    if (!loop && !context && !future) return;
    if (!enter_python()) {
      (void)loop.release();
      (void)context.release();
      (void)future.release();
      return;
    }
    PyGILState_STATE g = ensure_gil();
    loop = Ref();
    context = Ref();
    future = Ref();
    PyGILState_Release(g);
    leave_python();
  }
};

// The task of one awaitable, reachable from the future's done-callback.
struct CancelCell {
  std::mutex mu;
  bool cancelled = false;
  std::optional<rt::JoinHandle<void>> task;

  void cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    if (task) task->cancel();
  }
  void started(rt::JoinHandle<void> h) {
    std::lock_guard lock(mu);
    task = std::move(h);
    if (cancelled) task->cancel();
  }
};

// _set_outcome(future, ok, value): runs on the loop's thread; a future that is already done
// (cancelled) keeps its state.
PyObject* set_outcome(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    raise(PyExc_TypeError, "_set_outcome expects 3 arguments");
    return nullptr;
  }
  Ref done = Ref::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
  Ref method = new_str(args[1] == Py_True ? "set_result" : "set_exception");
  if (!method) return nullptr;
  Ref r = Ref::steal(PyObject_CallMethodOneArg(args[0], method.get(), args[2]));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}
PyMethodDef g_set_outcome_def = {"_set_outcome", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_outcome)),
                                 METH_FASTCALL, nullptr};

// The done-callback: cancels the task when the future ended cancelled.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get())) {
    auto* cell = static_cast<std::shared_ptr<CancelCell>*>(PyCapsule_GetPointer(capsule, "vyx.cancel"));
    if (cell != nullptr) (*cell)->cancel();
  }
  Py_RETURN_NONE;
}
PyMethodDef g_done_def = {"_on_done", on_future_done, METH_O, nullptr};

void drop_cell(PyObject* capsule) {
  delete static_cast<std::shared_ptr<CancelCell>*>(PyCapsule_GetPointer(capsule, "vyx.cancel"));
}

// Hands the outcome to the loop. Called with the interpreter lock held.
void post(Held& held, bool ok, PyObject* value) {
  static PyObject* setter = PyCFunction_New(&g_set_outcome_def, nullptr);  // kept for the process
  if (setter == nullptr) {
    PyErr_Clear();
    return;
  }
  Ref cb = Ref::steal(PyObject_GetAttrString(held.loop.get(), "call_soon_threadsafe"));
  if (!cb) {
    PyErr_Clear();
    return;
  }
  Ref args = Ref::steal(PyTuple_Pack(4, setter, held.future.get(), ok ? Py_True : Py_False, value));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "context", held.context.get()) != 0) {
    PyErr_Clear();
    return;
  }
  Ref r = Ref::steal(PyObject_Call(cb.get(), args.get(), kwargs.get()));
  if (!r) PyErr_Clear();  // the loop is closed: nobody waits for the outcome any more
}

// Runs the completion and posts its outcome; with the interpreter lock held. A future already
// cancelled takes nothing: the completion is dropped unrun, so what it would hand over (a
// change it owns) is given back by its destructor instead of being built and thrown away.
void deliver(Held& held, Completion& completion) {
  Ref done = Ref::steal(PyObject_CallMethod(held.future.get(), "done", nullptr));
  if (!done) PyErr_Clear();
  if (done && PyObject_IsTrue(done.get())) return;
  Ref result = completion();
  if (result) {
    post(held, true, result.get());
    return;
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) {
    post(held, true, Py_None);
    return;
  }
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  post(held, false, value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

rt::awaitable<void> drive(std::shared_ptr<Held> held, rt::awaitable<Completion> body, rt::TaskGroupRef deliveries) {
  std::optional<Completion> completion;
  try {
    completion.emplace(co_await std::move(body));
  } catch (...) {
    if (!rt::is_cancellation(std::current_exception())) {
      std::string what = "awaitable failed";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      completion.emplace([what]() -> Ref {
        raise(PyExc_RuntimeError, what);
        return {};
      });
    }
  }
  if (!completion) co_return;  // cancelled: nothing is delivered
  deliveries.spawn_blocking([held = std::move(held), c = std::move(*completion)]() mutable {
    if (!enter_python()) {
      c = Completion();  // the interpreter is going away: Held leaks its references
      return;
    }
    PyGILState_STATE g = ensure_gil();
    parking_at_exit([&] {
      deliver(*held, c);
      Completion().swap(c);  // captured Python objects go while the lock is held
      held.reset();
    });
    PyGILState_Release(g);
    leave_python();
  });
}

}  // namespace
}  // namespace async_bridge_local

void shut_at_exit() {
  g_exiting.store(true, std::memory_order_seq_cst);
  Bridge* bridge = g_bridge.load(std::memory_order_acquire);
  // In a forked child the threads counted at the gate and the group's deliveries are the
  // parent's: none of them runs here, and the group's lock may have been held at the fork.
  if (bridge != nullptr && forked_away(*bridge)) return;
  Py_BEGIN_ALLOW_THREADS
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Deliveries still queued are dropped (their outcomes would be dropped anyway); those
    // running end once they have let go of the lock, or found the gate shut.
    if (bridge != nullptr) {
      bridge->deliveries.stop();
      bridge->deliveries.cancel();
    }
    {
      std::unique_lock lock(g_exit_mutex);
      (void)g_all_left.wait_until(lock, deadline, [] { return g_entering.load(std::memory_order_seq_cst) == 0; });
    }
    if (bridge != nullptr) {
      const auto now = std::chrono::steady_clock::now();
      (void)bridge->deliveries.join_blocking(deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero());
    }
  }
  Py_END_ALLOW_THREADS
}

inline namespace async_bridge_local {
namespace {
// `module.name`, looked up once and kept for the process (with the interpreter lock held).
PyObject* module_function(PyObject*& slot, const char* module, const char* name) {
  if (slot != nullptr) return slot;
  Ref m = import_module(module);
  if (!m) return nullptr;
  slot = PyObject_GetAttrString(m.get(), name);
  return slot;
}
PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;
}  // namespace
}  // namespace async_bridge_local

std::optional<Bound> bind_to_running_loop() {
  PyObject* get_loop = module_function(g_get_running_loop, "asyncio", "get_running_loop");
  if (get_loop == nullptr) return std::nullopt;
  Ref loop = Ref::steal(PyObject_CallNoArgs(get_loop));
  if (!loop) return std::nullopt;
  PyObject* copy = module_function(g_copy_context, "contextvars", "copy_context");
  if (copy == nullptr) return std::nullopt;
  Ref context = Ref::steal(PyObject_CallNoArgs(copy));
  if (!context) return std::nullopt;
  static PyObject* create_future = PyUnicode_InternFromString("create_future");
  if (create_future == nullptr) return std::nullopt;
  Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), create_future));
  if (!future) return std::nullopt;
  return Bound{std::move(loop), std::move(context), std::move(future)};
}

Ref start(Bound bound, rt::awaitable<Completion> body, std::function<void(const rt::JoinHandle<void>&)> on_started) {
  const rt::Handle* runtime = bridge_runtime();
  if (runtime == nullptr) {
    raise(PyExc_RuntimeError, "the module runtime is not running");
    return {};
  }
  if (refuse_in_forked_child()) return {};
  auto cell = std::make_shared<CancelCell>();
  Ref capsule = Ref::steal(PyCapsule_New(new std::shared_ptr<CancelCell>(cell), "vyx.cancel", drop_cell));
  if (!capsule) return {};
  Ref callback = Ref::steal(PyCFunction_New(&g_done_def, capsule.get()));
  if (!callback) return {};
  Ref added = Ref::steal(PyObject_CallMethod(bound.future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return {};
  Ref future = Ref::borrow(bound.future.get());
  auto held = std::make_shared<Held>();
  held->loop = std::move(bound.loop);
  held->context = std::move(bound.context);
  held->future = std::move(bound.future);
  auto task = runtime->spawn(drive(std::move(held), std::move(body), *deliveries()));
  if (on_started) on_started(task);
  cell->started(std::move(task));
  return future;
}

Ref start_to_the_end(Bound bound, rt::awaitable<Completion> body) {
  const rt::Handle* runtime = bridge_runtime();
  if (runtime == nullptr) {
    raise(PyExc_RuntimeError, "the module runtime is not running");
    return {};
  }
  if (refuse_in_forked_child()) return {};
  Ref future = Ref::borrow(bound.future.get());
  auto held = std::make_shared<Held>();
  held->loop = std::move(bound.loop);
  held->context = std::move(bound.context);
  held->future = std::move(bound.future);
  // A member of the bridge's group that no done-callback can cancel: it ends by itself, or
  // at the interpreter's exit with the rest of the group.
  auto group = deliveries();
  group->spawn(drive(std::move(held), std::move(body), *group));
  return future;
}

Ref ready(Bound bound, Ref result) {
  PyObject* value = result ? result.get() : Py_None;
  static PyObject* method = PyUnicode_InternFromString("set_result");
  if (method == nullptr) return {};
  Ref r = Ref::steal(PyObject_CallMethodOneArg(bound.future.get(), method, value));
  if (!r) return {};
  return std::move(bound.future);
}

}  // namespace vyx::python::async_bridge
