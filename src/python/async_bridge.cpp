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

// The task a future's cancel() cancels, in a capsule kept in the future's `_vyx_task` slot.
using TaskSlot = std::optional<rt::JoinHandle<void>>;
constexpr const char* kTaskCapsule = "vyx.task";

void drop_task(PyObject* capsule) { delete static_cast<TaskSlot*>(PyCapsule_GetPointer(capsule, kTaskCapsule)); }

// _stop(capsule): asks the task to stop. It only sets the task's flag and queues the stop's
// delivery on the task's strand: nothing here waits for the runtime, so the interpreter lock
// stays held.
PyObject* stop_task(PyObject*, PyObject* capsule) {
  auto* slot = static_cast<TaskSlot*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
  if (slot == nullptr) return nullptr;
  if (*slot) {
    try {
      (*slot)->cancel();
    } catch (const std::exception& e) {
      raise(PyExc_RuntimeError, e.what());
      return nullptr;
    }
    slot->reset();  // asked once; the handle is not needed any more
  }
  Py_RETURN_NONE;
}
PyMethodDef g_stop_def = {"_stop", stop_task, METH_O, nullptr};

// The bridge's future: an asyncio.Future whose cancel() cancels its task as well, in the call.
// A future with no task in its slot (one whose work runs to its end) only cancels itself.
constexpr const char* kFutureSource = R"(
class Future(_base):
    __slots__ = ("_vyx_task",)
    __module__ = "_vyx"

    def cancel(self, msg=None):
        if not _base.cancel(self, msg):
            return False
        try:
            task = self._vyx_task
        except AttributeError:
            return True
        _stop(task)
        return True
)";

PyObject* g_future_class = nullptr;  // kept for the process

PyObject* future_class() {
  if (g_future_class != nullptr) return g_future_class;
  Ref asyncio = import_module("asyncio");
  if (!asyncio) return nullptr;
  Ref base = Ref::steal(PyObject_GetAttrString(asyncio.get(), "Future"));
  Ref stop = Ref::steal(PyCFunction_New(&g_stop_def, nullptr));
  Ref globals = Ref::steal(PyDict_New());
  if (!base || !stop || !globals) return nullptr;
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0 ||
      PyDict_SetItemString(globals.get(), "_base", base.get()) != 0 ||
      PyDict_SetItemString(globals.get(), "_stop", stop.get()) != 0)
    return nullptr;
  Ref ran = Ref::steal(PyRun_String(kFutureSource, Py_file_input, globals.get(), globals.get()));
  if (!ran) return nullptr;
  PyObject* made = PyDict_GetItemString(globals.get(), "Future");  // borrowed
  if (made == nullptr) {
    raise(PyExc_RuntimeError, "the bridge's future class was not made");
    return nullptr;
  }
  // Running the class body may have let another thread in that made one first.
  if (g_future_class == nullptr) g_future_class = Ref::borrow(made).release();
  return g_future_class;
}
}  // namespace
}  // namespace async_bridge_local

Ref new_future(PyObject* loop) {
  PyObject* cls = future_class();
  if (cls == nullptr) return {};
  static PyObject* kwnames = Py_BuildValue("(s)", "loop");
  if (kwnames == nullptr) return {};
  PyObject* args[] = {loop};
  return Ref::steal(PyObject_Vectorcall(cls, args, 0, kwnames));
}

std::optional<rt::JoinHandle<void>>* cancel_slot(PyObject* future) {
  static PyObject* name = PyUnicode_InternFromString("_vyx_task");
  if (name == nullptr) return nullptr;
  auto* slot = new TaskSlot();
  Ref capsule = Ref::steal(PyCapsule_New(slot, kTaskCapsule, drop_task));
  if (!capsule) {
    delete slot;
    return nullptr;
  }
  if (PyObject_SetAttr(future, name, capsule.get()) != 0) return nullptr;
  return slot;
}

std::optional<Bound> bind_to_running_loop() {
  PyObject* get_loop = module_function(g_get_running_loop, "asyncio", "get_running_loop");
  if (get_loop == nullptr) return std::nullopt;
  Ref loop = Ref::steal(PyObject_CallNoArgs(get_loop));
  if (!loop) return std::nullopt;
  PyObject* copy = module_function(g_copy_context, "contextvars", "copy_context");
  if (copy == nullptr) return std::nullopt;
  Ref context = Ref::steal(PyObject_CallNoArgs(copy));
  if (!context) return std::nullopt;
  Ref future = new_future(loop.get());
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
  auto* slot = cancel_slot(bound.future.get());
  if (slot == nullptr) return {};
  Ref future = Ref::borrow(bound.future.get());
  auto held = std::make_shared<Held>();
  held->loop = std::move(bound.loop);
  held->context = std::move(bound.context);
  held->future = std::move(bound.future);
  auto task = runtime->spawn(drive(std::move(held), std::move(body), *deliveries()));
  if (on_started) on_started(task);
  *slot = std::move(task);  // the lock was held since the slot was made: no cancel() came yet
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
