// The coroutine dispatcher: one asyncio loop for the whole process, on the daemon thread
// "vyx-py-async-dispatcher", started by the first dispatch. Runtime code hands it the coroutine
// of an `async def` handler and awaits the outcome on a one-shot channel, so no runtime
// worker ever blocks on Python. A job posted with post_loop_job makes its coroutine on the
// loop's thread too: it is queued without the interpreter lock and the loop is woken through
// an eventfd it reads.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/rt/per_process.h"
#include "core/rt/spin.h"
#include "python/rpc.h"

namespace vyx::python::rpc {

inline namespace rpc_dispatch_local {
namespace {

// _run_job runs a posted job's coroutine inside its task and reports how it ended from the
// task's own step. An exception the job reports is the caller's answer, so the task ends
// without it (nothing is left to log as never retrieved); a cancellation still ends the task
// cancelled. SystemExit or KeyboardInterrupt out of a job is reported like any exception and
// does not leave the loop, which serves the process's other jobs and handlers.
//
// _run_handler runs a handler's coroutine for dispatch_handler_coro: SystemExit or
// KeyboardInterrupt out of a handler is that call's failure, as for a synchronous handler,
// handed over wrapped in a _Raised, where raised it would stop the loop (every later async
// handler of the process refused) and leave the call unanswered until its deadline.
//
// _start_job makes that task and takes its first step at once, as the loop would on its next
// turn: the step the task scheduled is taken out of the loop's queue and run here, in the
// task's own context and with the task current, so that a handler that returns without
// waiting is answered before the wake-up that brought its job ends. Should the queue not be
// the one this interpreter's loop keeps, the step stays where it is and runs a turn later.
//
// _Selector is the loop's selector: before it sleeps after a wake that ran jobs, it looks for a
// moment for anything it would wake for (_idle), so that a caller's next call, which comes
// about a round trip after the last answer left, finds the loop running instead of paying its
// wake-up. A loop of a policy other than asyncio's own is made by that policy and does not look.
constexpr const char* kBootstrap =
    "import asyncio\n"
    "import selectors\n"
    "import threading\n"
    "class _Selector(selectors.DefaultSelector):\n"
    "    def select(self, timeout=None):\n"
    "        if _idle(timeout, self.fileno()):\n"
    "            timeout = 0\n"
    "        return super().select(timeout)\n"
    "if _wake_fd >= 0 and type(asyncio.get_event_loop_policy()) is asyncio.DefaultEventLoopPolicy:\n"
    "    _loop = asyncio.SelectorEventLoop(_Selector())\n"
    "else:\n"
    "    _loop = asyncio.new_event_loop()\n"
    "_running = threading.Event()\n"
    "def _runner():\n"
    "    _mark()\n"
    "    asyncio.set_event_loop(_loop)\n"
    "    if _wake_fd >= 0:\n"
    "        _loop.add_reader(_wake_fd, _wake)\n"
    "        _loop.call_soon(_serving)\n"
    "    _loop.call_soon(_running.set)\n"
    "    try:\n"
    "        _loop.run_forever()\n"
    "    finally:\n"
    "        _stopped()\n"
    "async def _run_job(coro, report):\n"
    "    try:\n"
    "        value = await coro\n"
    "    except asyncio.CancelledError:\n"
    "        report(None, None)\n"
    "        raise\n"
    "    except BaseException as exc:\n"
    "        report(False, exc)\n"
    "        return\n"
    "    report(True, value)\n"
    "class _Raised:\n"
    "    __slots__ = ('exc',)\n"
    "    def __init__(self, exc):\n"
    "        self.exc = exc\n"
    "async def _run_handler(coro):\n"
    "    try:\n"
    "        return await coro\n"
    "    except (asyncio.CancelledError, Exception):\n"
    "        raise\n"
    "    except BaseException as exc:\n"
    "        return _Raised(exc)\n"
    "def _wrap_handler(coro):\n"
    "    return _run_handler(coro) if asyncio.iscoroutine(coro) else coro\n"
    "_ready = getattr(_loop, '_ready', None)\n"
    "def _start_job(coro, report):\n"
    "    job = _run_job(coro, report)\n"
    "    try:\n"
    "        task = _loop.create_task(job)\n"
    "    except BaseException:\n"
    "        job.close()\n"
    "        raise\n"
    "    if _ready:\n"
    "        step = _ready[-1]\n"
    "        if getattr(step._callback, '__self__', None) is task:\n"
    "            _ready.pop()\n"
    "            step._run()\n"
    "    return task\n"
    "threading.Thread(target=_runner, daemon=True, name='vyx-py-async-dispatcher').start()\n"
    "_running.wait()\n";

// The dispatcher of this process. A child that fork() made gets one of its own, started by its
// first dispatch: the parent's loop came along in its memory marked running, but its thread
// stayed in the parent, so a coroutine handed to it never ran (and the parent's lock may have
// been held at the fork).
struct Dispatcher {
  // The posted jobs the loop has not taken yet, and the eventfd that wakes it for them.
  std::mutex jobs_mu;
  std::vector<std::shared_ptr<LoopJob>> jobs;  // under jobs_mu
  int wake_fd = -1;
  bool ran_jobs = false;  // the loop's last wake took jobs (the loop's thread only)
  std::atomic<bool> serving{false};  // the loop runs and reads wake_fd

  // The dispatcher loop; filled once under the mutex and never replaced, so two first
  // dispatches start one thread between them. The mutex is only waited for with the interpreter
  // lock released (the bootstrap itself lets go of it while the thread starts).
  std::mutex loop_mu;
  PyObject* loop = nullptr;  // strong, kept for the process

  std::atomic<PyObject*> loop_for_jobs{nullptr};  // loop once started (borrowed)
  std::atomic<PyObject*> start_job{nullptr};      // the bootstrap's _start_job (kept for the process)
  // The bootstrap's _wrap_handler (kept for the process): _run_handler over a coroutine;
  // anything else is left for run_coroutine_threadsafe to refuse.
  PyObject* run_handler = nullptr;
  PyObject* raised_type = nullptr;  // the bootstrap's _Raised (kept for the process)
};
rt::PerProcess<Dispatcher> g_dispatchers;
Dispatcher& here() { return g_dispatchers.get(); }

bool run_job(const std::shared_ptr<LoopJob>& job);

PyObject* on_wake(PyObject*, PyObject*) {
  Dispatcher& d = here();
  std::uint64_t count = 0;
  while (::read(d.wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<std::shared_ptr<LoopJob>> jobs;
  {
    std::lock_guard lock(d.jobs_mu);
    jobs.swap(d.jobs);
  }
  d.ran_jobs = !jobs.empty();
  // An exception that left a task's step (SystemExit, KeyboardInterrupt) leaves the loop as
  // it would from a step the loop ran itself, once the other jobs have started.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  for (const auto& job : jobs) {
    if (run_job(job) || type != nullptr) {
      PyErr_Clear();
      continue;
    }
    PyErr_Fetch(&type, &value, &tb);
  }
  if (type != nullptr) {
    PyErr_Restore(type, value, tb);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// How long the loop looks for its next call before its selector sleeps, as the blocking pool's
// spinning thread looks for its next job: a caller's next call comes about a round trip after
// the last answer left.
constexpr auto kLoopSpin = std::chrono::microseconds(150);

// The selector's look before it waits `timeout` (seconds, None: no limit) on the epoll
// descriptor `fd`: True when something became ready meanwhile (a posted job's eventfd, a
// dispatch through call_soon_threadsafe, any reader), for the selector to take at once. Only
// after a wake that ran jobs, for at most kLoopSpin, on a spinning place, and with the
// interpreter lock let go; on processors contested by other processes' threads it does not
// look. The selector's registrations are level-triggered, so the look leaves what it sees
// for the select that follows.
PyObject* on_idle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Dispatcher& d = here();
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "_idle(timeout, fd)");
    return nullptr;
  }
  if (!d.ran_jobs) Py_RETURN_FALSE;
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLoopSpin);
  if (args[0] != Py_None) {
    const double secs = PyFloat_AsDouble(args[0]);
    if (secs == -1.0 && PyErr_Occurred()) return nullptr;
    if (!(secs > 0.0)) Py_RETURN_FALSE;  // ready callbacks: the look waits for the loop's idle turn
    limit = std::min(limit, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(secs)));
  }
  const long fd = PyLong_AsLong(args[1]);
  if (fd == -1 && PyErr_Occurred()) return nullptr;
  d.ran_jobs = false;
  bool ready = false;
  Py_BEGIN_ALLOW_THREADS
  if (rt::SpinPlace place; place) {
    const auto until = std::chrono::steady_clock::now() + limit;
    epoll_event event{};
    while (!(ready = ::epoll_wait(static_cast<int>(fd), &event, 1, 0) > 0) &&
           std::chrono::steady_clock::now() < until && rt::spin_yield()) {
    }
  }
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(ready);
}

thread_local bool t_dispatcher_thread = false;

PyObject* on_mark(PyObject*, PyObject*) {
  t_dispatcher_thread = true;
  Py_RETURN_NONE;
}

PyObject* on_serving(PyObject*, PyObject*) {
  here().serving.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

void refuse_job(LoopJob& job, const char* text);
void close_coroutine(PyObject* coro);

// The loop's run has ended (stopped, or the thread is going): what was posted meanwhile is
// refused as a dispatch to a loop that no longer runs is.
PyObject* on_stopped(PyObject*, PyObject*) {
  Dispatcher& d = here();
  d.serving.store(false, std::memory_order_release);
  std::vector<std::shared_ptr<LoopJob>> jobs;
  {
    std::lock_guard lock(d.jobs_mu);
    jobs.swap(d.jobs);
  }
  for (const auto& job : jobs) refuse_job(*job, "async handler dispatcher loop is not running");
  Py_RETURN_NONE;
}

PyMethodDef g_wake_def = {"_vyx_dispatcher_wake", on_wake, METH_NOARGS, nullptr};
PyMethodDef g_serving_def = {"_vyx_dispatcher_serving", on_serving, METH_NOARGS, nullptr};
PyMethodDef g_stopped_def = {"_vyx_dispatcher_stopped", on_stopped, METH_NOARGS, nullptr};
PyMethodDef g_mark_def = {"_vyx_dispatcher_mark", on_mark, METH_NOARGS, nullptr};
PyMethodDef g_idle_def = {"_vyx_dispatcher_idle", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(on_idle)),
                          METH_FASTCALL, nullptr};

// The eventfd and the five hooks, in the bootstrap's namespace. Without an eventfd the loop
// serves dispatched coroutines only.
bool loop_hooks(PyObject* ns) {
  Dispatcher& d = here();
  d.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Ref fd = Ref::steal(PyLong_FromLong(d.wake_fd));
  Ref wake = Ref::steal(PyCFunction_New(&g_wake_def, nullptr));
  Ref serving = Ref::steal(PyCFunction_New(&g_serving_def, nullptr));
  Ref stopped = Ref::steal(PyCFunction_New(&g_stopped_def, nullptr));
  Ref mark = Ref::steal(PyCFunction_New(&g_mark_def, nullptr));
  Ref idle = Ref::steal(PyCFunction_New(&g_idle_def, nullptr));
  return fd && wake && serving && stopped && mark && idle && PyDict_SetItemString(ns, "_mark", mark.get()) == 0 &&
         PyDict_SetItemString(ns, "_idle", idle.get()) == 0 &&
         PyDict_SetItemString(ns, "_wake_fd", fd.get()) == 0 &&
         PyDict_SetItemString(ns, "_wake", wake.get()) == 0 && PyDict_SetItemString(ns, "_serving", serving.get()) == 0 &&
         PyDict_SetItemString(ns, "_stopped", stopped.get()) == 0;
}

// The dispatcher loop, started when needed; nullptr with the exception set.
PyObject* dispatcher_loop() {
  Dispatcher& d = here();
  std::unique_lock lock(d.loop_mu, std::defer_lock);
  lock_without_gil(lock);
  if (d.loop != nullptr) return d.loop;
  Ref ns = Ref::steal(PyDict_New());
  if (!ns || PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return nullptr;
  if (!loop_hooks(ns.get())) return nullptr;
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
  d.run_handler = Py_XNewRef(PyDict_GetItemString(ns.get(), "_wrap_handler"));
  d.raised_type = Py_XNewRef(PyDict_GetItemString(ns.get(), "_Raised"));
  if (PyObject* start = PyDict_GetItemString(ns.get(), "_start_job")) {
    Py_INCREF(start);
    d.start_job = start;
  }
  d.loop = loop;
  d.loop_for_jobs = loop;
  return d.loop;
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
  if (here().raised_type != nullptr && Py_IS_TYPE(result.get(), reinterpret_cast<PyTypeObject*>(here().raised_type))) {
    Ref raised = Ref::steal(PyObject_GetAttrString(result.get(), "exc"));
    if (!raised) return {false, fetch_exception()};
    return {false, SharedRef::steal(std::move(raised))};
  }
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

struct LoopJobAccess {
  // Keeps the running task for abandon(); false when the job was abandoned meanwhile (the
  // task is then cancelled here).
  static bool set_task(LoopJob& job, PyObject* task) {
    {
      std::lock_guard lock(job.mu_);
      if (!job.abandoned_) {
        job.task_ = SharedRef::borrow(task);
        return true;
      }
    }
    Ref r = Ref::steal(PyObject_CallMethod(task, "cancel", nullptr));
    if (!r) PyErr_Clear();
    return false;
  }
  // On the loop's thread, for a job abandoned: its task, if it runs, is cancelled now; a job
  // that never began is refused, so that it is told its end as a task cancelled is.
  static void end_abandoned(LoopJob& job) {
    SharedRef task;
    {
      std::lock_guard lock(job.mu_);
      if (job.reported_) return;
      task = std::move(job.task_);
      job.task_ = SharedRef();
    }
    if (task) {
      Ref r = Ref::steal(PyObject_CallMethod(task.get(), "cancel", nullptr));
      if (!r) PyErr_Clear();
      return;
    }
    refuse_job(job, "async handler coroutine was cancelled");
  }
  static bool abandoned(LoopJob& job) {
    std::lock_guard lock(job.mu_);
    return job.abandoned_;
  }
  static bool reported(LoopJob& job) {
    std::lock_guard lock(job.mu_);
    return job.reported_;
  }
  static void keep_coroutine(LoopJob& job, PyObject* coro) {
    std::lock_guard lock(job.mu_);
    job.coroutine_ = SharedRef::borrow(coro);
  }
  // The job ends without a task: nothing was started, or starting failed.
  static void refuse(LoopJob& job, PyObject* exc) {
    {
      std::lock_guard lock(job.mu_);
      if (job.reported_) return;
      job.reported_ = true;
      job.coroutine_ = SharedRef();
    }
    job.refused(exc);
  }
  // The coroutine's outcome, reported from inside its task as it ends; false (nothing done)
  // when it was reported already.
  static bool report(LoopJob& job, CoroOutcome outcome) {
    SharedRef coro;
    {
      std::lock_guard lock(job.mu_);
      if (job.reported_) return false;
      job.reported_ = true;
      coro = std::move(job.coroutine_);
      job.coroutine_ = SharedRef();
    }
    job.finished(std::move(outcome));
    return true;
  }
  // The task is done. Its coroutine reported already, unless the task was cancelled before it
  // began: the handler's coroutine, never started, is closed, and the outcome read from the task.
  static void finish(LoopJob& job, PyObject* task) {
    SharedRef held_task;
    SharedRef coro;
    bool reported = false;
    {
      std::lock_guard lock(job.mu_);
      held_task = std::move(job.task_);
      job.task_ = SharedRef();
      reported = job.reported_;
      coro = std::move(job.coroutine_);
      job.coroutine_ = SharedRef();
    }
    if (reported) return;
    if (coro) close_coroutine(coro.get());
    report(job, read_future(task));
  }
};

inline namespace rpc_dispatch_local {
namespace {

constexpr const char* kJobCapsule = "vyx.loop_job";

PyObject* on_job_done(PyObject* capsule, PyObject* task) {
  auto* job = static_cast<std::shared_ptr<LoopJob>*>(PyCapsule_GetPointer(capsule, kJobCapsule));
  if (job == nullptr) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  LoopJobAccess::finish(**job, task);
  Py_RETURN_NONE;
}
PyMethodDef g_job_done_def = {"_vyx_loop_job_done", on_job_done, METH_O, nullptr};

// report(ok, value) from _run_job: True with the return value, False with the exception, None
// when the coroutine was cancelled.
PyObject* on_job_report(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
  auto* job = static_cast<std::shared_ptr<LoopJob>*>(PyCapsule_GetPointer(capsule, kJobCapsule));
  if (job == nullptr || nargs != 2) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  CoroOutcome outcome;
  if (args[0] == Py_None) {
    outcome = {false, new_runtime_error("async handler coroutine was cancelled")};
  } else {
    outcome = {args[0] == Py_True, SharedRef::borrow(args[1])};
  }
  (void)LoopJobAccess::report(**job, std::move(outcome));
  Py_RETURN_NONE;
}
PyMethodDef g_job_report_def = {"_vyx_loop_job_report",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(on_job_report)), METH_FASTCALL,
                                nullptr};

void drop_job(PyObject* capsule) {
  delete static_cast<std::shared_ptr<LoopJob>*>(PyCapsule_GetPointer(capsule, kJobCapsule));
}

void refuse_job(LoopJob& job, const char* text) {
  SharedRef e = new_runtime_error(text);
  LoopJobAccess::refuse(job, e.get());
}

void refuse_pending(LoopJob& job) {
  SharedRef e = fetch_exception();
  LoopJobAccess::refuse(job, e.get());
}

void close_coroutine(PyObject* coro) {
  Ref r = Ref::steal(PyObject_CallMethod(coro, "close", nullptr));
  if (!r) PyErr_Clear();
}

// On the loop's thread: the handler called, its coroutine made a task of the loop and its first
// step taken, the job told when the task is done. A value that is not a coroutine is refused
// with the TypeError that run_coroutine_threadsafe raises for it. False, with the exception
// pending, only when an exception went through the task's step to the loop (the job has had its
// answer then); the caller raises it on.
bool run_job(const std::shared_ptr<LoopJob>& job) {
  auto refuse_now = [&job] {
    refuse_pending(*job);
    return true;
  };
  if (LoopJobAccess::abandoned(*job)) {
    LoopJobAccess::end_abandoned(*job);
    return true;
  }
  Ref coro = job->coroutine();
  if (!coro) return refuse_now();
  if (!PyCoro_CheckExact(coro.get())) {
    Ref asyncio = import_module("asyncio");
    Ref is = asyncio ? Ref::steal(PyObject_CallMethod(asyncio.get(), "iscoroutine", "O", coro.get())) : Ref();
    if (!is) return refuse_now();
    if (PyObject_IsTrue(is.get()) != 1) {
      PyErr_SetString(PyExc_TypeError, "A coroutine object is required");
      return refuse_now();
    }
  }
  PyObject* start = here().start_job.load(std::memory_order_acquire);
  if (start == nullptr) {
    close_coroutine(coro.get());
    refuse_job(*job, "async handler dispatcher loop has no job starter");
    return true;
  }
  Ref capsule = Ref::steal(PyCapsule_New(new std::shared_ptr<LoopJob>(job), kJobCapsule, drop_job));
  if (!capsule) return refuse_now();
  // The task runs the coroutine inside _run_job, which reports the outcome as the coroutine
  // ends, in the task's own step: the answer does not wait for the done callbacks, which the
  // loop runs on a later turn.
  Ref report = Ref::steal(PyCFunction_New(&g_job_report_def, capsule.get()));
  if (!report) return refuse_now();
  LoopJobAccess::keep_coroutine(*job, coro.get());
  Ref task = Ref::steal(PyObject_CallFunctionObjArgs(start, coro.get(), report.get(), nullptr));
  if (!task) {
    // Reported: the step ran and what it raised is the loop's. Otherwise the task was never made.
    if (LoopJobAccess::reported(*job)) return false;
    SharedRef e = fetch_exception();
    close_coroutine(coro.get());
    LoopJobAccess::refuse(*job, e.get());
    return true;
  }
  coro = Ref();
  // Answered within its first step: the task is done and nothing is left to watch.
  if (LoopJobAccess::reported(*job)) return true;
  // The task waits for something. The done callback is for a task cancelled before it began
  // (its first step left for a later turn, above).
  Ref callback = Ref::steal(PyCFunction_New(&g_job_done_def, capsule.get()));
  Ref added = callback ? Ref::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", callback.get())) : Ref();
  if (!added) {
    Ref r = Ref::steal(PyObject_CallMethod(task.get(), "cancel", nullptr));
    if (!r) PyErr_Clear();
    return refuse_now();
  }
  (void)LoopJobAccess::set_task(*job, task.get());
  return true;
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

bool on_dispatcher_thread() noexcept { return rpc_dispatch_local::t_dispatcher_thread; }

std::expected<CoroResult, Ref> dispatch_handler_coro(Ref coro) {
  drain_released();
  PyObject* loop = dispatcher_loop();
  if (loop == nullptr) return std::unexpected(take_error());
  if (!loop_is_serving(loop)) return std::unexpected(take_error());
  Ref asyncio = import_module("asyncio");
  if (!asyncio) return std::unexpected(take_error());
  if (here().run_handler != nullptr) {
    coro = Ref::steal(PyObject_CallOneArg(here().run_handler, coro.get()));
    if (!coro) return std::unexpected(take_error());
  }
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

void LoopJob::abandon() noexcept {
  SharedRef task;
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    abandoned_ = true;
    task = std::move(task_);
    task_ = SharedRef();
  }
  if (!task) return;
  PyObject* loop = here().loop_for_jobs.load(std::memory_order_acquire);
  with_gil([&] {
    Ref cancel = Ref::steal(PyObject_GetAttrString(task.get(), "cancel"));
    Ref r = cancel ? Ref::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "O", cancel.get())) : Ref();
    if (!r) PyErr_Clear();
    task = SharedRef();
  });
}

bool post_loop_job(std::shared_ptr<LoopJob> job) {
  Dispatcher& d = here();
  if (!d.serving.load(std::memory_order_acquire) || d.loop_for_jobs.load(std::memory_order_acquire) == nullptr) {
    return false;
  }
  bool wake = false;
  {
    // Checked again under the lock: a loop that stops takes (and refuses) what was queued
    // before its flag fell, and nothing is queued after.
    std::lock_guard lock(d.jobs_mu);
    if (!d.serving.load(std::memory_order_acquire)) return false;
    wake = d.jobs.empty();
    d.jobs.push_back(std::move(job));
  }
  if (wake) {
    const std::uint64_t one = 1;
    while (::write(d.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  return true;
}

void cancel_loop_job(const std::shared_ptr<LoopJob>& job) {
  {
    std::lock_guard lock(job->mu_);
    if (job->abandoned_ || job->reported_) return;
    job->abandoned_ = true;
  }
  // A loop that no longer serves has refused, or will refuse, what it was given.
  (void)post_loop_job(job);
}

}  // namespace vyx::python::rpc
