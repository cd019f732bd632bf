// The module's shared asynchronous runtime and the bridge's slot for it. The runtime is built
// by the first module initialisation of the process (worker threads "vyx-py-async") and never
// shut down; every awaitable of the Python classes runs on it. The Python bus class `Vyx`
// does not use it: each bus owns a runtime of its own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/rt/join_handle.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "python/binding.h"

namespace vyx::python::async_bridge {

inline constexpr const char* kThreadName = "vyx-py-async";

// The shared runtime, or nullptr before the first successful module initialisation.
rt::Runtime* runtime() noexcept;

// Offers a runtime to the once-only holder: the first one stored wins and a later offer is
// dropped. Returns the stored runtime.
rt::Runtime* store_runtime(rt::Runtime runtime);

// Hands the runtime on which every awaitable runs to the bridge. The bridge borrows it and
// takes it once per process: a second hand-over is refused with false.
bool init_with_runtime(const rt::Handle& runtime) noexcept;
// The runtime the bridge was handed, or nullptr.
const rt::Handle* bridge_runtime() noexcept;
// In a child that fork() made after the hand-over, where nothing started on the runtime would
// ever run (its threads stayed in the parent): true with RuntimeError set. False elsewhere.
bool refuse_in_forked_child();
// The group on the bridge's runtime whose blocking tasks hand outcomes to Python; set with the
// runtime, stopped by shut_at_exit. nullopt before the hand-over.
std::optional<rt::TaskGroupRef> deliveries() noexcept;

// --- awaitables --------------------------------------------------------------------------------

// What the runtime side of an awaitable hands back: run once on a blocking-pool thread with the
// interpreter lock held, it makes the awaitable's result (or returns an empty Ref with the
// exception set). The C++ outcome it carries is turned into Python objects there, never on a
// runtime worker.
using Completion = std::move_only_function<Ref()>;

// A new future of `loop`, of the bridge's asyncio.Future subclass: its cancel() also cancels
// the task put in the slot that cancel_slot() hands out, before it returns. (A done-callback
// would run only on the loop's next turn, and `await` of the cancelled future returns at once,
// so the caller's next call could start before the task was asked to stop.) An empty Ref with
// the exception set on failure.
Ref new_future(PyObject* loop);
// Where the task that `future` (one of new_future's) cancels goes, kept with the future; the
// slot stays empty until the task is started, with the interpreter lock held all along (no
// cancel() can come in between). nullptr with the exception set on failure.
std::optional<rt::JoinHandle<void>>* cancel_slot(PyObject* future);

// The caller's running asyncio loop, a copy of its context variables and a new future on that
// loop (new_future). nullopt with asyncio's RuntimeError set when the calling thread runs no
// loop.
struct Bound {
  Ref loop;
  Ref context;
  Ref future;
};
std::optional<Bound> bind_to_running_loop();

// Starts `body` at once as a task of the shared runtime and returns the future of `bound`.
// When the body ends its completion runs with the interpreter lock and the outcome is set on
// the future from the loop's thread (call_soon_threadsafe), unless the future was cancelled
// meanwhile, in which case the outcome is dropped. Cancelling the future cancels the task within
// its cancel() call: the body sees operation_aborted at its next wait and nothing is delivered.
// `on_started`, when given, receives the task's handle (to cancel it from elsewhere) before
// this returns.
Ref start(Bound bound, rt::awaitable<Completion> body,
          std::function<void(const rt::JoinHandle<void>&)> on_started = {});
// The same for work that must happen once asked for (a spawn that registers a daemon):
// cancelling the future only drops the outcome; the body runs to its end, also when the
// cancellation comes before the runtime has started it.
Ref start_to_the_end(Bound bound, rt::awaitable<Completion> body);

// Called once by the module's interpreter-exit hook, with the interpreter lock held: no runtime
// thread takes the lock from then on (outcomes still to come are dropped), the deliveries'
// group is stopped (those still queued are dropped), and the call waits, with the lock
// released, up to 2 s in all for the threads that are taking it now and the deliveries that
// are running.
void shut_at_exit();

// An awaitable that resolves to `result` (None when empty) at once; for methods whose work is
// done during the call.
Ref ready(Bound bound, Ref result);

}  // namespace vyx::python::async_bridge
