// What the mesh RPC binding files (rpc_*.cpp) share: the mapping of call errors onto the
// RpcError family, the parsed call options and the Cancellable, the blocking wait of a
// synchronous method, Python references that runtime threads may let go of, and the
// coroutine dispatcher.
//
// Everything that takes or returns a PyObject* runs with the interpreter lock held unless it
// says otherwise.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "core/rt/join_handle.h"
#include "core/rt/oneshot.h"
#include "frontend/rpc_options.h"
#include "mesh/rpc/error.h"
#include "python/binding.h"
#include "python/blocking.h"
#include "python/exceptions.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::mesh::rpc {
struct ResponseStreamState;
}  // namespace vyx::mesh::rpc

namespace vyx::python::rpc {

using mesh::node::MeshNode;

// --- references released off the interpreter lock ----------------------------------------------

// Drops one reference: at once when the calling thread holds the interpreter lock, otherwise
// queued and dropped the next time a thread of ours takes the lock (or the interpreter runs
// its pending calls). Safe on any thread; after interpreter finalisation the reference leaks.
void release_later(PyObject* o) noexcept;
// Drops what release_later queued; called with the lock held.
void drain_released() noexcept;

// A strong reference that any thread may hold, copy and destroy.
class SharedRef {
 public:
  SharedRef() = default;
  static SharedRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return SharedRef(o);
  }
  static SharedRef steal(Ref r) { return SharedRef(r.release()); }
  PyObject* get() const noexcept { return cell_ ? cell_->p : nullptr; }
  explicit operator bool() const noexcept { return get() != nullptr; }
  // A new reference for a caller holding the lock.
  Ref take() const { return Ref::borrow(get()); }

 private:
  struct Cell {
    explicit Cell(PyObject* o) noexcept : p(o) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;
    ~Cell() { release_later(p); }
    PyObject* p;
  };
  explicit SharedRef(PyObject* o) : cell_(o ? std::make_shared<Cell>(o) : nullptr) {}
  std::shared_ptr<Cell> cell_;
};

// Runs `fn` on the calling thread with the interpreter lock taken (and queued releases
// drained); false, with nothing run, when the interpreter is finalising. A thread that the
// interpreter ends inside, having begun to finalise meanwhile, parks there (park_for_exit).
bool with_gil(const std::function<void()>& fn);

// --- errors ------------------------------------------------------------------------------------

// A Python exception described without Python objects: the class to raise and its one
// argument. Built on any thread; made a Python object only when raised.
struct PyErrSpec {
  ExceptionSpec* type;
  std::string message;
};

PyErrSpec rpc_error_to_pyerr(const mesh::rpc::RpcError& e);
// The base class with a local message ("stream already closed").
inline PyErrSpec rpc_base_error(std::string message) { return {&exceptions::RpcError, std::move(message)}; }
// Sets the described exception; returns nullptr for `return raise_spec(...)`.
PyObject* raise_spec(const PyErrSpec& e);

// (code, body) of an RpcAppError(code, body) raised by a handler, or nullopt for any other
// exception (or a malformed one). Never raises.
std::optional<std::pair<std::uint16_t, Bytes>> extract_app_error(PyObject* exc);

// "<type name>: <message>" of an exception object.
std::string exception_text(PyObject* exc);
// The text of the pending exception in the same form; the exception is cleared.
std::string take_exception_text();

// --- conversions -------------------------------------------------------------------------------

// The bytes of a bytes-like value: bytes and bytearray copied, any other sequence of ints
// 0..255 taken item by item. A str is refused with `str_text` even when it is plain ASCII;
// anything that is not a sequence with "'<type>' object cannot be converted to <target>".
Converted<Bytes> bytes_of_sequence(PyObject* o, std::string_view str_text, std::string_view target);

// --- call options ------------------------------------------------------------------------------

// The call options as the bindings parse them from `opts` (frontend::rpc_call_options turns
// them into the node's call record).
using ParsedOptions = frontend::RpcCallOptions;

// The keys every call method reads (cancel and cancel_token are the synchronous class's
// only). `opts` is a dict or nullptr; `entered` is when the call method was entered, which
// the deadline counts from. False with the exception set.
bool call_options_from_dict(PyObject* opts, std::chrono::steady_clock::time_point entered, ParsedOptions& out);
// Only the "deadline_ms" key of `opts` (a dict or nullptr), left unset when absent.
bool deadline_from_dict(PyObject* opts, std::chrono::steady_clock::time_point entered,
                        std::optional<std::chrono::steady_clock::time_point>& out);

// The Cancellable armed for a call: disarmed by the unary methods after their wait, kept
// armed by the methods that return a call object.
class ArmedCancellable {
 public:
  ArmedCancellable() = default;
  explicit ArmedCancellable(Ref c) : c_(std::move(c)) {}
  // Empties the pair; called with the lock held.
  void disarm();

 private:
  Ref c_;
};

// The option steps of every synchronous call method, in order: exclusive cancel keys, the
// Cancellable, the explicit token, the parsed options, the token stored, the Cancellable
// armed against `node`. False with the exception set; nothing is armed then.
bool parse_sync_options(PyObject* opts, std::chrono::steady_clock::time_point entered,
                        const std::shared_ptr<MeshNode>& node, ParsedOptions& out, ArmedCancellable& armed);

PyTypeObject* cancellable_type();

// --- the blocking wait -------------------------------------------------------------------------

// Marks the calling thread as the one that runs the synchronous handler of a streaming call,
// while it runs: a wait on it for what the handler would send next (a console stream) ends
// once the call has ended (served_call_ended), so that a handler whose caller left does not
// wait for ever.
class ServedCall {
 public:
  explicit ServedCall(std::shared_ptr<mesh::rpc::ResponseStreamState> call);
  ~ServedCall();
  ServedCall(const ServedCall&) = delete;
  ServedCall& operator=(const ServedCall&) = delete;

 private:
  std::shared_ptr<mesh::rpc::ResponseStreamState> previous_;
};
// Marks the calling thread as one on which a blocking method may wait although it belongs to
// a runtime: the blocking-pool threads that run synchronous Python handlers.
class BlockingAllowed {
 public:
  BlockingAllowed();
  ~BlockingAllowed();
  BlockingAllowed(const BlockingAllowed&) = delete;
  BlockingAllowed& operator=(const BlockingAllowed&) = delete;

 private:
  bool previous_;
};

// Runs `op` to completion as a task of `runtime`, driven on the calling thread with the
// interpreter lock released, and returns its value. nullopt with an exception set when the calling thread drives a runtime's tasks
// (RuntimeError, nothing run) or when the runtime failed the task.
template <class T>
std::optional<T> blocking_wait(rt::GuardedRuntime& runtime, rt::awaitable<T> op);

bool blocking_refused();  // raises the refusal when the calling thread may not wait

// True on the dispatcher loop's thread, which runs the coroutine of every `async def` handler
// of the process (those of every node in it).
bool on_dispatcher_thread() noexcept;

// Marks a service of a node of this process as served by a coroutine function while it lives.
// A blocking call made on the dispatcher thread to such a service is never answered: the
// handler's coroutine waits for the very thread that the call holds.
class CoroutineServing {
 public:
  CoroutineServing(std::uint64_t node, std::string service);
  ~CoroutineServing();
  CoroutineServing(CoroutineServing&& other) noexcept;
  CoroutineServing& operator=(CoroutineServing&&) = delete;
  CoroutineServing(const CoroutineServing&) = delete;
  CoroutineServing& operator=(const CoroutineServing&) = delete;

 private:
  std::uint64_t node_;
  std::string service_;
  bool held_ = true;
};

// On the dispatcher thread: raises RuntimeError and returns true when the blocking call
// `display` to `service` could only be answered by a coroutine handler of this process, on
// node `target` (a direct call) or on every node that advertises the service (nullopt: a call
// by service); `instead` names the awaitable form to use. False elsewhere, and for a call
// another process or a plain handler answers.
bool dispatcher_wait_refused(const char* display, std::optional<std::uint64_t> target, const std::string& service,
                             const std::vector<std::uint64_t>& advertising,
                             const char* instead = "the AsyncMeshRpc form");

template <class T>
std::optional<T> blocking_wait(rt::GuardedRuntime& runtime, rt::awaitable<T> op) {
  if (blocking_refused()) return std::nullopt;
  std::string failure;
  // Driven on this thread: the wake of the awaited response resumes the call here instead of
  // on a worker that would then have to wake this thread.
  auto out = wait_released(runtime.handle(), std::move(op), BlockingDrive::kHere, failure, "mesh rpc operation failed");
  if (!out && !PyErr_Occurred()) raise(PyExc_RuntimeError, failure);
  return out;
}

// --- the coroutine dispatcher ------------------------------------------------------------------

// What a dispatched coroutine ended with: its return value or the exception it raised (or
// one of the dispatcher's RuntimeErrors).
struct CoroOutcome {
  bool ok = false;
  SharedRef value;
};

// The receiving side of one dispatch. Awaiting it yields the outcome once; destroying it
// before that cancels the coroutine on the dispatcher loop.
class CoroResult {
 public:
  CoroResult(rt::OneshotReceiver<CoroOutcome> rx, SharedRef future);
  CoroResult(CoroResult&&) noexcept = default;
  CoroResult& operator=(CoroResult&&) noexcept = default;
  ~CoroResult();

  rt::awaitable<CoroOutcome> wait();

 private:
  void cancel_armed() noexcept;
  std::optional<rt::OneshotReceiver<CoroOutcome>> rx_;
  SharedRef future_;  // armed while it holds the future
};

// Schedules `coro` (its reference is taken over) on the process-wide dispatcher loop and
// returns the awaitable of its outcome; otherwise the exception object a step raised (no
// exception is left pending).
std::expected<CoroResult, Ref> dispatch_handler_coro(Ref coro);

// A handler call made on the dispatcher loop's thread from start to end: the call that makes
// the coroutine, its task and the reading of its outcome all run there, so that the thread
// that posts it never takes the interpreter lock for it, and the lock does not pass back and
// forth between that thread and the loop's while the call starts and ends.
class LoopJob {
 public:
  virtual ~LoopJob() = default;
  // The coroutine to run (on the loop's thread, the interpreter lock held); nullptr with the
  // exception pending when the handler could not be called.
  virtual Ref coroutine() = 0;
  // The exception that calling the handler or starting its task raised; the job ends there.
  virtual void refused(PyObject* exc) = 0;
  // What the task ended with, its value or exception (the lock held).
  virtual void finished(CoroOutcome outcome) = 0;

  // The caller no longer waits: a job not yet begun never begins, a running task is cancelled
  // on its loop. Any thread, the interpreter lock not held.
  void abandon() noexcept;

 private:
  friend struct LoopJobAccess;
  friend void cancel_loop_job(const std::shared_ptr<LoopJob>& job);
  std::mutex mu_;
  bool abandoned_ = false;  // under mu_
  bool reported_ = false;   // under mu_: finished() was called
  SharedRef task_;          // under mu_: the task while it runs
  SharedRef coroutine_;     // under mu_: the handler's coroutine until it is reported
};

// Queues `job` for the dispatcher loop without taking the interpreter lock. False when the
// loop is not serving (not started yet, or stopped): the caller then dispatches the coroutine
// itself with dispatch_handler_coro, which starts the loop or reports why it cannot run.
bool post_loop_job(std::shared_ptr<LoopJob> job);

// abandon() without the interpreter lock or a wait, for a thread that may hold other locks
// (a call's cancellation): the job is queued again, and the loop's thread cancels its task
// there, or, when it has not begun, ends it with refused() instead of starting it, so that
// its outcome is still told once.
void cancel_loop_job(const std::shared_ptr<LoopJob>& job);

}  // namespace vyx::python::rpc
