#include "python/binding.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/json_text.h"
#include "core/rt/per_process.h"
#include "core/rt/spin.h"
#include "core/utf8.h"
#include "python/blocking.h"
#include "python/interpreter_lock.h"

namespace vyx::python {

void park_for_exit() noexcept {
  // Nothing ever notifies: the wait ends with the process. Both are leaked, since destroying
  // a condition variable at process exit would wait for its waiters.
  static auto* never_mutex = new std::mutex;
  static auto* never = new std::condition_variable;
  std::unique_lock lock(*never_mutex);
  never->wait(lock, [] { return false; });
  std::abort();  // not reached
}

inline namespace binding_local {
namespace {

// How long a thread spins for the interpreter lock before it takes it the usual way (and
// sleeps there if it is still held): longer than the program's threads usually hold it
// between their calls into the module, far shorter than the interpreter's switch interval
// (5 ms), after which a holder that runs on is asked to let go.
constexpr auto kLockSpin = std::chrono::microseconds(50);

// How long a thread queued behind the one spinning for the lock looks for its turn, yielding,
// before it sleeps until its turn comes.
constexpr auto kTurnSpin = std::chrono::microseconds(100);

// The threads that come back for the lock while it is held, in the order they came. Only the
// first of them spins for the lock and takes it the interpreter's way; the others wait for
// their turn here, not in the interpreter's take. Every release of the lock with threads
// asleep in the take signals one of them, under the lock's own mutex, and the one woken mostly
// finds the lock taken again by the spinning thread and goes back to sleep: the release cost
// the holder a wake-up, and the next take waited for a thread to be woken while the lock lay
// free. Queued here, a thread spins (yielding) while its turn is near, so the next spinner is
// mostly running already when the first takes the lock.
//
// A thread draws a ticket; the turn passes to the next ticket once the spinning thread stops
// spinning, just before its take (which never waits on the queue, so a take parked for good as
// the interpreter finalises holds no one back). A thread asleep waits on the ring of its
// ticket's slot, which the turn rings as it comes to a ticket of that slot.
constexpr unsigned kTurnSlots = 64;
struct LockQueue {
  std::atomic<unsigned> drawn{0};    // the next ticket
  std::atomic<unsigned> serving{0};  // the ticket whose turn it is
  std::atomic<unsigned> rings[kTurnSlots]{};
};
LockQueue g_lock_queue;

// Only the forking thread goes on in a child made by fork(), and it was not queued: the turns
// of the parent's other threads are not waited for there.
void free_lock_queue_in_child() noexcept {
  g_lock_queue.serving.store(g_lock_queue.drawn.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
[[maybe_unused]] const int g_lock_queue_fork_hook = pthread_atfork(nullptr, nullptr, free_lock_queue_in_child);

void wait_for_turn(unsigned ticket) noexcept {
  auto& q = g_lock_queue;
  std::atomic<unsigned>& ring = q.rings[ticket % kTurnSlots];
  const auto until = std::chrono::steady_clock::now() + kTurnSpin;
  bool spinning = true;
  for (;;) {
    // The ring is read before the turn: a turn passed after this read rings it, and the wait
    // below returns at once.
    const unsigned rung = ring.load(std::memory_order_acquire);
    if (q.serving.load(std::memory_order_acquire) == ticket) return;
    if (spinning) spinning = std::chrono::steady_clock::now() < until && rt::spin_yield();
    if (!spinning) ring.wait(rung, std::memory_order_acquire);
  }
}

void pass_turn() noexcept {
  auto& q = g_lock_queue;
  const unsigned next = q.serving.fetch_add(1, std::memory_order_acq_rel) + 1;
  std::atomic<unsigned>& ring = q.rings[next % kTurnSlots];
  ring.fetch_add(1, std::memory_order_acq_rel);
  ring.notify_all();
}

}  // namespace
}  // namespace binding_local

void wait_while_interpreter_lock_held() noexcept {
  if (python_interpreter_lock_state() != kInterpreterLockHeld || rt::processors_contested()) return;
  wait_for_turn(g_lock_queue.drawn.fetch_add(1, std::memory_order_acq_rel));
  const auto until = std::chrono::steady_clock::now() + kLockSpin;
  while (python_interpreter_lock_state() == kInterpreterLockHeld && rt::spin_step() &&
         std::chrono::steady_clock::now() < until) {
  }
  pass_turn();
}

void restore_thread(PyThreadState* state) noexcept {
  wait_while_interpreter_lock_held();
  parking_at_exit([&] { PyEval_RestoreThread(state); });
}

PyGILState_STATE ensure_gil() noexcept {
  // A thread that holds the lock already takes it again at once.
  if (PyGILState_Check() == 0) wait_while_interpreter_lock_held();
  return parking_at_exit([] { return PyGILState_Ensure(); });
}

bool hand_back_interrupt() noexcept {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) == 0) return false;
  PyErr_Clear();
  PyErr_SetInterrupt();
  return true;
}

std::string type_name(PyObject* o) {
  // A class of ours without a module (the bus results, the blocking log tail) is named
  // "builtins.X" to keep the interpreter from warning about a missing module; messages show it
  // bare, as the interpreter shows its own types. The others show as "_vyx.X".
  std::string_view name = Py_TYPE(o)->tp_name;
  if (name.starts_with("builtins.")) name.remove_prefix(9);
  return std::string(name);
}

std::string object_text(PyObject* o) {
  Ref text = Ref::steal(PyObject_Str(o));
  if (!text) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (p == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(p, static_cast<std::size_t>(n));
}

inline namespace binding_local {
namespace {

ConversionError not_a(PyObject* o, std::string_view target) {
  return ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name(o), target));
}

// The pending exception as a conversion failure (the exception itself, its type and text),
// clearing it.
ConversionError take_pending() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  ConversionError e(type != nullptr ? type : PyExc_RuntimeError,
                    value != nullptr ? object_text(value) : std::string());
  e.value = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return e;
}

}  // namespace
}  // namespace binding_local

Converted<std::string_view> to_str(PyObject* o) {
  if (!PyUnicode_Check(o)) return std::unexpected(not_a(o, "str"));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p == nullptr) return std::unexpected(take_pending());  // lone surrogates
  return std::string_view(p, static_cast<std::size_t>(n));
}

Converted<bool> to_bool(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  return std::unexpected(not_a(o, "bool"));
}

Converted<double> to_f64(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::unexpected(ConversionError(PyExc_TypeError, fmt::format("must be real number, not {}", type_name(o))));
  }
  return v;
}

Converted<float> to_f32(PyObject* o) {
  auto v = to_f64(o);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<float>(*v);
}

Converted<PyObject*> to_dict(PyObject* o) {
  if (!PyDict_Check(o)) return std::unexpected(not_a(o, "dict"));
  return o;
}

Converted<PyObject*> to_optional_type(PyObject* o) {
  if (o != Py_None && !PyType_Check(o)) return std::unexpected(not_a(o, "type"));
  return o;
}

Converted<StrSequence> to_str_sequence(PyObject* o) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::unexpected(not_a(o, "Sequence[str]"));
  StrSequence out;
  out.items = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!out.items) return std::unexpected(take_pending());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(out.items.get());
  PyObject** items = PySequence_Fast_ITEMS(out.items.get());
  out.texts.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto text = to_str(items[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    out.texts.push_back(*text);
  }
  return out;
}

namespace detail {

Converted<std::uint64_t> to_u64(PyObject* o, std::uint64_t max, std::string_view width) {
  if (!PyLong_Check(o)) {
    return std::unexpected(ConversionError(
        PyExc_TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(o))));
  }
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(o, &overflow);
  std::uint64_t v = 0;
  bool in_range = false;
  if (overflow == 0) {
    if (small == -1 && PyErr_Occurred()) return std::unexpected(take_pending());
    in_range = small >= 0 && static_cast<std::uint64_t>(small) <= max;
    v = static_cast<std::uint64_t>(small);
  } else if (overflow > 0) {
    const unsigned long long big = PyLong_AsUnsignedLongLong(o);
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
    } else {
      in_range = big <= max;
      v = big;
    }
  }
  if (!in_range) {
    return std::unexpected(ConversionError(
        PyExc_OverflowError, fmt::format("int {} out of range for {} integer", object_text(o), width)));
  }
  return v;
}

Converted<std::int64_t> to_i64(PyObject* o) {
  if (!PyLong_Check(o)) {
    return std::unexpected(ConversionError(
        PyExc_TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(o))));
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0) {
    return std::unexpected(ConversionError(
        PyExc_OverflowError, fmt::format("int {} out of range for a signed 64-bit integer", object_text(o))));
  }
  if (v == -1 && PyErr_Occurred()) return std::unexpected(take_pending());
  return static_cast<std::int64_t>(v);
}

}  // namespace detail

void raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

void raise_noted(const ConversionError& e, std::string_view param) {
  Ref exc;
  if (e.value) {
    exc = Ref::borrow(e.value.get());
  } else {
    Ref text = new_str(e.message);
    if (!text) return;
    exc = Ref::steal(PyObject_CallOneArg(e.type.get(), text.get()));
    if (!exc) return;
  }
  const std::string note = fmt::format("while processing '{}'", param);
  Ref note_text = new_str(note);
  if (!note_text) return;
  Ref added = Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note_text.get()));
  if (!added) PyErr_Clear();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

std::optional<std::optional<std::string>> optional_text(PyObject* o, std::string_view param) {
  if (!given(o)) return std::optional<std::string>{};
  auto v = to_str(o);
  if (!v) {
    raise_named(v.error(), param);
    return std::nullopt;
  }
  return std::optional<std::string>(std::string(*v));
}

void raise_named(const ConversionError& e, std::string_view param) {
  // Only a TypeError is renamed; any other failure of the interpreter's own passes unchanged.
  if (e.value && e.type.get() != PyExc_TypeError) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.value.get())), e.value.get());
    return;
  }
  raise(e.type.get(), fmt::format("argument '{}': {}", param, e.message));
}

inline namespace binding_local {
namespace {

// Binds one keyword argument; false with TypeError set on an unknown or repeated name.
bool bind_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out) {
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, sig.params[i]) == 0) {
      if (out[i] != nullptr) {
        raise(PyExc_TypeError,
              fmt::format("{}() got multiple values for argument '{}'", sig.display, sig.params[i]));
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  raise(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'", sig.display, object_text(name)));
  return false;
}

bool bind_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
  const auto n = sig.params.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  if (static_cast<std::size_t>(nargs) > n) {
    if (n == 0) {
      raise(PyExc_TypeError, fmt::format("{}() takes no arguments ({} given)", sig.display, nargs));
    } else {
      raise(PyExc_TypeError,
            fmt::format("{}() takes at most {} positional arguments ({} given)", sig.display, n, nargs));
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  return true;
}

bool check_required(const Signature& sig, PyObject** out) {
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      raise(PyExc_TypeError, fmt::format("{}() missing required argument '{}'", sig.display, sig.params[i]));
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace binding_local

bool keyword_only_after(const Signature& sig, Py_ssize_t nargs, Py_ssize_t positional) {
  if (nargs <= positional) return true;
  raise(PyExc_TypeError, fmt::format("{}() takes {} positional argument{} but {} were given", sig.display, positional,
                                     positional == 1 ? "" : "s", nargs));
  return false;
}

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
  if (!bind_positional(sig, args, nargs, out)) return false;
  if (kwnames != nullptr) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      if (!bind_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_required(sig, out);
}

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  PyObject* const* items = args != nullptr ? &PyTuple_GET_ITEM(args, 0) : nullptr;
  if (!bind_positional(sig, items, nargs, out)) return false;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &name, &value)) {
      if (!bind_keyword(sig, name, value, out)) return false;
    }
  }
  return check_required(sig, out);
}

Ref new_str(std::string_view utf8) {
  return Ref::steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

Ref new_u64(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }

Ref new_bytes_of(std::span<const std::uint8_t> bytes) {
  return Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

Ref new_str_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < items.size(); ++i) {
    Ref s = new_str(items[i]);
    if (!s) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  if (!core::is_valid_utf8(*text)) return "Some(<not UTF-8>)";
  return "Some(" + core::json::debug_quote(*text) + ")";
}

PyTypeObject* cached_type(PyTypeObject*& slot, PyType_Spec& spec) {
  if (slot == nullptr) slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return slot;
}

bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  if (PyModule_AddObjectRef(module, name, value) < 0) return false;
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    Ref fresh = Ref::steal(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return false;
    all = fresh.get();
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  return text && PyList_Append(all, text.get()) == 0;
}

Ref import_module(const char* module_name) { return Ref::steal(PyImport_ImportModule(module_name)); }

inline namespace wait_local {
namespace {

// How often a wait of the main thread looks for a Ctrl-C that came meanwhile.
constexpr auto kInterruptPoll = std::chrono::milliseconds(50);

// One wait of the main thread, as the look for a Ctrl-C sees it.
struct MainWait {
  std::shared_ptr<rt::detail::TaskState<void>> task;  // the task the main thread drives
  PyThreadState* thread;  // the main thread's state, with which the look takes the lock
  bool interrupted = false;
  boost::asio::any_io_executor ex;  // the task's own context, set once it runs
  std::uint64_t id = 0;
};

// A thread of the process's own that, while the main thread waits, asks it every
// kInterruptPoll to look for SIGINT: the look is posted to the waiting task's context, which
// only the main thread runs, and there takes the interpreter lock for a moment. Between waits
// the thread sleeps. The look itself costs a wait nothing, and no timer of the task's context
// turns that context's wake-ups into a reactor's.
class InterruptPoller {
  struct Slot {
    std::mutex mu;
    InterruptPoller* poller = nullptr;  // guarded by mu
  };

 public:
  // The poller of this process. A child made by fork() starts one of its own, under a lock of
  // its own: the parent's main thread may have held the parent's at the fork (a fork from
  // another thread makes that thread the child's main one).
  static InterruptPoller& get() {
    static rt::PerProcess<Slot> slots;
    auto& slot = slots.get();
    std::lock_guard lock(slot.mu);
    if (slot.poller == nullptr) slot.poller = new InterruptPoller();  // kept for the process
    return *slot.poller;
  }

  // Called on the main thread, in the task's context, as the wait begins and ends.
  void begin(MainWait& w) {
    std::lock_guard lock(mu_);
    w.id = ++ids_;
    active_ = &w;
    active_ex_ = w.ex;
    if (idle_) changed_.notify_one();
  }
  void end(MainWait& w) {
    std::lock_guard lock(mu_);
    if (active_ == &w) {
      active_ = nullptr;
      active_ex_ = {};
    }
  }

 private:
  InterruptPoller() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "vyx-py-sigint");
      run();
    }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (active_ == nullptr) {
        idle_ = true;
        changed_.wait(lock, [&] { return active_ != nullptr; });
        idle_ = false;
      }
      const std::uint64_t id = active_->id;
      changed_.wait_for(lock, kInterruptPoll);
      if (active_ == nullptr || active_->id != id) continue;  // that wait is over
      auto ex = active_ex_;
      lock.unlock();
      boost::asio::post(ex, [this, id] { look(id); });
      lock.lock();
    }
  }

  // On the main thread, in the context of the wait `id`, or on whatever thread runs that
  // context later, once the wait is over: then nothing is done.
  void look(std::uint64_t id) {
    MainWait* w = nullptr;
    {
      std::lock_guard lock(mu_);
      if (active_ == nullptr || active_->id != id) return;
      w = active_;  // ends only on this thread, after this look
    }
    restore_thread(w->thread);
    const bool interrupted = PyOS_InterruptOccurred() != 0;
    // Noted again for the interpreter: the handler in place runs once the wait is over and
    // outside the runtime (the default one raises KeyboardInterrupt).
    if (interrupted) PyErr_SetInterrupt();
    w->thread = PyEval_SaveThread();
    if (interrupted) {
      w->interrupted = true;
      w->task->request_cancel();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  MainWait* active_ = nullptr;  // guarded by mu_
  boost::asio::any_io_executor active_ex_;
  std::uint64_t ids_ = 0;
  bool idle_ = false;
};

// `body` (or, with `spawn`, a task of `rt` running it that this awaits) while the poller looks
// for a Ctrl-C; cancelled by one, `body` is cancelled in turn and waited for, as it may refer
// to the caller's frame.
rt::awaitable<void> watched(const rt::Handle& rt, rt::awaitable<void> body, bool spawn, MainWait& w) {
  w.ex = co_await boost::asio::this_coro::executor;
  auto& poller = InterruptPoller::get();
  poller.begin(w);
  struct End {
    InterruptPoller& poller;
    MainWait& w;
    ~End() { poller.end(w); }
  } end{poller, w};
  if (!spawn) {
    co_await std::move(body);
    co_return;
  }
  auto task = rt.spawn(std::move(body));
  try {
    co_await task.wait();
    co_return;
  } catch (...) {
    if (!w.interrupted) throw;
  }
  task.cancel();
  co_await boost::asio::this_coro::reset_cancellation_state();
  (void)co_await task.result();
}

// Runs `body` on the main thread (driven here, or spawned when `spawn`) until it ends or a
// Ctrl-C cancels it; true in the second case. Rethrows what `body` threw otherwise.
bool run_watched(const rt::Handle& rt, rt::awaitable<void> body, bool spawn, PyThreadState* thread) {
  MainWait w{std::make_shared<rt::detail::TaskState<void>>(rt::detail::TaskCore::Kind::Coroutine), thread};
  rt::detail::run_here(rt.core(), w.task, rt::detail::drive_here(w.task, watched(rt, std::move(body), spawn, w)));
  auto r = rt::JoinHandle<void>(w.task).join_result();
  if (w.interrupted) return true;
  if (!r) rt::detail::rethrow(r.error());
  return false;
}

}  // namespace
}  // namespace wait_local

bool wait_released(const rt::Handle& rt, rt::awaitable<void> body, BlockingDrive drive, std::string& failure,
                   const char* fallback) {
  // Python code runs on threads of runtimes too (service handlers, daemon callbacks, a Python
  // blob adapter's jobs). Blocking such a thread on a task of another would end the process
  // (rt::block_on's abort): where the thread may wait it drives the operation itself, as a
  // service handler's thread does, and elsewhere the call fails saying so.
  if (drive != BlockingDrive::kHere && rt::in_runtime_context()) {
    if (!blocking_allowed_here()) {
      failure = std::string(kWaitRefusedHere);
      return false;
    }
    drive = BlockingDrive::kHere;
  }
  // The main thread waits so that Ctrl-C ends the wait: the program's user can stop it
  // whatever it waits for. Other threads never see signals, and wait as they are.
  const bool watch = _PyOS_IsMainThread() != 0;
  // The thread state that the watch takes the lock with, and gives back when it lets go.
  PyThreadState* thread = PyThreadState_Get();
  bool interrupted = false;
  const bool ok = without_gil([&] {
    try {
      if (watch) {
        if (drive != BlockingDrive::kHere) rt::detail::abort_if_in_runtime(rt::kBlockOnFatalLine);
        interrupted = run_watched(rt, std::move(body), drive == BlockingDrive::kSpawn, thread);
        return !interrupted;
      }
      switch (drive) {
        case BlockingDrive::kSpawn:
          rt::block_on(rt, std::move(body));
          break;
        case BlockingDrive::kHere:
          rt::run_here(rt, std::move(body));
          break;
        case BlockingDrive::kHereChecked:
          rt::block_on_here(rt, std::move(body));
          break;
      }
      return true;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      if (!fallback) throw;
      failure = fallback;
    }
    return false;
  });
  if (interrupted) {
    // The SIGINT handler runs now; one that does not raise still leaves the operation stopped.
    if (PyErr_CheckSignals() == 0) failure = "the operation was interrupted by SIGINT";
  }
  return ok;
}

}  // namespace vyx::python
