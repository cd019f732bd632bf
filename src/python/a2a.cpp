/*
 * Lets Python code both perform and hand off agent tasks over a mesh. To serve, a callback is
 * wrapped in a PyTaskExecutor and registered through an SDK handle; the Python object returned
 * holds a slot that owns the registrations until stop() or deallocation. To submit, query or
 * cancel, arguments are converted first, shared ownership of node and runtime is taken, and the
 * call then blocks with the interpreter lock released before its layered result becomes a Python
 * value or an exception. Runtime coroutines take the interpreter lock for short stretches, never
 * across a wait.
 */
#include "python/a2a.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/random.h"
#include "mesh/channel/config_registry.h"
#include "mesh/node/mesh_node.h"
#include "python/mesh_handle.h"
#include "python/rpc_handlers.h"
#include "python/serve_slot.h"

namespace vyx::python::a2a {

inline namespace a2a_local {
namespace {

using sdk::a2a::TaskBrief;
using Outcome = sdk::a2a::TaskExecutor::Outcome;

// Prefix for failures before the handler's coroutine runs: arguments that cannot be built, a
// callback that raises or returns no coroutine, an interpreter that is finalising. Later failures
// use other prefixes, so the text tells the stage.
constexpr std::string_view kCallFailed = "a2a executor: calling the task handler failed: ";


// The pending exception's text ("<qualified type>: <str>"); cleared.
std::string pending_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  // Fetching clears the error indicator and passes ownership of all three objects, hence the three
  // Refs below although one is read. The value need not be an exception instance until it is
  // normalised.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  return rpc::handler_exception_text(v.get());
}

// The second side of the race in run(). The token is taken by value so that the coroutine frame
// holds it while suspended; run() looks at which side finished, not at the value returned.
rt::awaitable<bool> fired(sdk::a2a::CancelToken cancel) {
  co_await cancel.cancelled();
  co_return true;
}

}  // namespace
}  // namespace a2a_local

sdk::Veva mesh_over(std::shared_ptr<mesh::node::MeshNode> node) {
  return sdk::Veva::from_node_arc(std::move(node), std::make_shared<mesh::channel::ChannelConfigRegistry>(),
                                  std::nullopt);
}

// Three stages: call the handler and dispatch its coroutine under the interpreter lock, wait
// without the lock, then take it again to read the result. Holding it across co_await would stop
// the dispatcher loop from running the very coroutine awaited here.
rt::awaitable<Outcome> PyTaskExecutor::run(TaskBrief brief, sdk::a2a::CancelToken cancel) {
  std::optional<rpc::CoroResult> pending;
  std::optional<std::string> failed;
  const bool ran = rpc::with_gil([&] {
    Ref task_id = new_str(brief.task_id), prompt = new_str(brief.prompt);
    Ref refs = new_str_list(brief.context_refs), tags = new_str_list(brief.tags);
    // A failed conversion leaves args empty, so the call is skipped and the exception already
    // pending becomes the failure text. The tuple takes its own references; the four Refs still
    // release theirs.
    Ref args = task_id && prompt && refs && tags
                   ? Ref::steal(PyTuple_Pack(4, task_id.get(), prompt.get(), refs.get(), tags.get()))
                   : Ref();
    Ref coro = args ? Ref::steal(PyObject_Call(callback_.get(), args.get(), nullptr)) : Ref();
    if (!coro) {
      failed = std::string(kCallFailed) + pending_text();
      return;
    }
    // A callback that is not async, say one returning a plain str, passes the call above and is
    // refused here. The error is an exception object rather than a pending exception, so
    // pending_text() is not used for it.
    auto dispatched = rpc::dispatch_handler_coro(std::move(coro));
    if (!dispatched) {
      failed = std::string(kCallFailed) + rpc::handler_exception_text(dispatched.error().get());
      return;
    }
    pending.emplace(std::move(*dispatched));
  });
  // If the lambda did not run, both optionals are empty, so this test has to come before pending
  // is dereferenced.
  if (!ran) co_return std::unexpected(std::string(kCallFailed) + "the interpreter is finalising");
  if (failed) co_return std::unexpected(std::move(*failed));

  // When the cancellation comes first, dropping the pending dispatch cancels the coroutine on
  // the dispatcher loop. (Whatever the run ends with then, the registry records "cancelled".)
  using namespace boost::asio::experimental::awaitable_operators;
  // The first side to complete wins and the other is cancelled: index 0 carries the handler's
  // outcome, index 1 means the token fired.
  auto raced = co_await (pending->wait() || fired(cancel));
  if (raced.index() == 1) {
    pending.reset();
    co_return std::unexpected(std::string("cancelled"));
  }
  rpc::CoroOutcome outcome = std::get<0>(std::move(raced));
  pending.reset();
  // Stands if with_gil cannot run the lambda; otherwise one of its three branches overwrites it.
  Outcome result = std::unexpected(std::string("a2a task handler raised: the interpreter is finalising"));
  rpc::with_gil([&] {
    if (!outcome.ok) {
      result = std::unexpected("a2a task handler raised: " + rpc::handler_exception_text(outcome.value.get()));
    } else if (auto text = to_str(outcome.value.get())) {
      result = std::string(*text);
    } else {
      result = std::unexpected("a2a task handler must return a str result ref: TypeError: " + text.error().message);
    }
    // Releases the handler's object while the lock is held, not whenever this frame is destroyed.
    // Its text has been copied into result by now.
    outcome.value = rpc::SharedRef();
  });
  co_return result;
}

// ---- A2aServeHandle ----

inline namespace a2a_local {
namespace {

// While serving: the SDK handle and the three services' registrations; nothing once stopped.
struct Serving {
  // Members are destroyed in reverse order, so the registrations go before the SDK handle they
  // were made through.
  sdk::Veva veva;
  sdk::Veva::A2aServeHandles handles;
};
using A2aSlot = ServeSlot<Serving>;
using ServeData = std::shared_ptr<A2aSlot>;

// Stopping explicitly ends the service with the Python object, even if another shared_ptr to the
// slot were still alive. After an earlier stop() the call has no effect.
void handle_dealloc(PyObject* self) {
  unbox<ServeData>(self)->stop();
  dealloc_boxed<ServeData>(self);
}

PyObject* handle_stop(PyObject* self, PyObject*) {
  unbox<ServeData>(self)->stop();
  Py_RETURN_NONE;
}

PyObject* handle_serving(PyObject* self, void*) { return PyBool_FromLong(unbox<ServeData>(self)->is_serving() ? 1 : 0); }

PyObject* handle_repr(PyObject* self) {
  return new_str(unbox<ServeData>(self)->is_serving() ? "A2aServeHandle(serving=true)" : "A2aServeHandle(serving=false)")
      .release();
}

PyMethodDef g_handle_methods[] = {
    {"stop", handle_stop, METH_NOARGS,
     "stop($self)\n--\n\n"
     "Stop accepting agent tasks: the three services are unregistered and no longer\n"
     "announced. Tasks already running go on to their end (the node's shutdown cancels\n"
     "them), but their records can no longer be asked for. A second call does nothing;\n"
     "dropping the handle stops it too."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_handle_getset[] = {
    {"serving", handle_serving, nullptr, const_cast<char*>("True until stop() (or the handle's destruction)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_handle_slots[] = {
    {Py_tp_doc, const_cast<char*>("The agent-task services a VyxMesh serves (VyxMesh.serve_a2a); tasks are accepted\n"
                                  "while it is held and not stopped. Not constructible from Python.")},
    {Py_tp_methods, g_handle_methods},
    {Py_tp_getset, g_handle_getset},
    {Py_tp_repr, reinterpret_cast<void*>(handle_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {0, nullptr},
};
// Python cannot instantiate the type, so instances come from serve_a2a with their slot filled. The
// size must stay that of the box type used by unbox and dealloc_boxed above.
PyType_Spec g_handle_spec = {"_vyx.A2aServeHandle", sizeof(Boxed<ServeData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_handle_slots};
PyTypeObject* g_handle_type = nullptr;

// ---- the methods ----

// The node and runtime of a VyxMesh, or nullopt with "MeshNode has been shut down" raised.
struct Live {
  // Shared ownership keeps both objects alive while a call blocks with the interpreter lock
  // released, even if another thread shuts the mesh down meanwhile.
  std::shared_ptr<mesh::node::MeshNode> node;
  std::shared_ptr<rt::GuardedRuntime> runtime;
};
std::optional<Live> live(PyObject* self) {
  Live l{mesh_node_of(self), mesh_runtime_of(self)};
  if (!l.node || !l.runtime) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return std::nullopt;
  }
  return l;
}

// This and the other read_ helpers return false with an exception set that names the parameter, so
// callers chain them with || and stop at the first failure.
bool read_target(PyObject* arg, std::uint64_t& out) {
  auto v = to_int<std::uint64_t>(arg);
  if (!v) {
    raise_named(v.error(), "target_node_id");
    return false;
  }
  out = *v;
  return true;
}

bool read_text(PyObject* arg, const char* name, std::string& out) {
  auto v = to_str(arg);
  if (!v) {
    raise_named(v.error(), name);
    return false;
  }
  out = std::string(*v);
  return true;
}

bool read_texts(PyObject* arg, const char* name, std::vector<std::string>& out) {
  // An omitted list leaves `out` as it is, which for a new TaskBrief means empty.
  if (!given(arg)) return true;
  auto v = to_str_sequence(arg);
  if (!v) {
    raise_named(v.error(), name);
    return false;
  }
  out.assign(v->texts.begin(), v->texts.end());
  return true;
}

// A submission whose call failed may still have reached the executor (only its answer lost,
// or the executor stopped a while and then read it): the RuntimeError carries the task's id as
// `task_id`, and says so in a note, for task_status and cancel_task to follow it.
void raise_unanswered(const std::string& message, const std::string& task_id) {
  Ref text = new_str("submit_task: " + message);
  Ref exc = text ? Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.get())) : Ref();
  // The error from building the exception stays pending, so the caller still returns null with an
  // exception set.
  if (!exc) return;
  Ref id = new_str(task_id);
  // The id and the note are extras: failing to attach either is cleared, so that it neither
  // replaces the RuntimeError nor stays pending during the next Python call.
  if (!id || PyObject_SetAttrString(exc.get(), "task_id", id.get()) < 0) PyErr_Clear();
  Ref note = new_str("the executor may have accepted the task all the same: task_status(target, e.task_id) "
                     "tells, with task id " + task_id);
  Ref added = note ? Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get())) : Ref();
  if (!added) PyErr_Clear();
  PyErr_SetObject(PyExc_RuntimeError, exc.get());
}

// 16 bytes of the operating system's random source as 32 lower-case hex digits.
std::string fresh_task_id() {
  std::array<std::uint8_t, 16> raw{};
  core::fill_random_or_abort(raw, "A2A task-id", "aborting");
  return core::to_hex(raw);
}

// The call's deadline: `timeout_ms` when given (keyword only, at least 1), else the SDK's 10 s.
// A record or result near the body's limit crosses a slow or lossy path in more than 10 s
// (4 MB of reply at 5 % loss on a 1,280-byte path: about 20 s), and a look with the default
// would time out every time.
bool read_deadline(PyObject* arg, std::chrono::milliseconds& out) {
  out = sdk::Veva::kA2aCallDeadline;
  if (!given(arg)) return true;
  auto v = to_int<std::uint64_t>(arg);
  if (!v) {
    raise_named(v.error(), "timeout_ms");
    return false;
  }
  if (*v == 0) {
    raise(PyExc_ValueError, "timeout_ms must be at least 1");
    return false;
  }
  // The cap of 2^40 ms is about 34 years. It keeps the cast to a signed count positive (2^64-1
  // would otherwise become -1) and still fits a 64-bit nanosecond count, at roughly 1.1e18 of
  // 9.2e18.
  out = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*v, std::uint64_t{1} << 40)));
  return true;
}

// Runs one SDK call to completion with the interpreter lock released; nullopt with an
// exception set when it could not run.
template <class T>
std::optional<T> wait(const Live& l, rt::awaitable<T> op) {
  // Adds a layer to the result: an empty optional means an exception is already set, while a
  // failure of the call itself sits inside T and is raised by the caller.
  return rpc::blocking_wait(*l.runtime, std::move(op));
}

constexpr const char* kServeParams[] = {"callback"};
// The last number counts the leading parameters that are required; the rest may be left out and
// stay null in the caller's array.
constexpr Signature kServeSignature{"VyxMesh.serve_a2a", kServeParams, 1};
constexpr const char* kSubmitParams[] = {"target_node_id", "prompt", "context_refs", "tags", "timeout_ms"};
constexpr Signature kSubmitSignature{"VyxMesh.submit_task", kSubmitParams, 2};
constexpr const char* kTaskParams[] = {"target_node_id", "task_id", "timeout_ms"};
constexpr Signature kStatusSignature{"VyxMesh.task_status", kTaskParams, 2};
constexpr Signature kCancelSignature{"VyxMesh.cancel_task", kTaskParams, 2};

}  // namespace
}  // namespace a2a_local

PyTypeObject* serve_handle_type() { return cached_type(g_handle_type, g_handle_spec); }

PyObject* serve_a2a(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kServeSignature, args, nargs, kwnames, a)) return nullptr;
  auto executor = std::make_shared<PyTaskExecutor>(rpc::SharedRef::borrow(a[0]));
  auto l = live(self);
  if (!l) return nullptr;
  PyTypeObject* type = serve_handle_type();
  // Checked before anything is registered, so failing to create the type leaves no services
  // behind.
  if (type == nullptr) return nullptr;
  sdk::Veva veva = mesh_over(l->node);
  // The lambda limits how long the runtime stays entered: the guard is gone before the error is
  // raised or the handle is boxed.
  auto served = [&] {
    // The services' loops and the task runners start on this mesh's runtime.
    auto entered = l->runtime->handle().enter();
    return veva.serve_a2a(std::move(executor));
  }();
  if (!served) {
    raise(PyExc_RuntimeError, "serve_a2a failed: " + mesh::rpc::message(served.error()));
    return nullptr;
  }
  auto slot = std::make_shared<A2aSlot>();
  // The slot takes over the SDK handle and registrations before boxing, so if no Python object can
  // be made they are destroyed with the slot.
  slot->serving.emplace(Serving{std::move(veva), std::move(*served)});
  return box(type, std::move(slot)).release();
}

PyObject* submit_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  // At most four positional arguments are allowed: submit_task(7, "p", [], [], 500) is refused,
  // while timeout_ms=500 is accepted.
  if (!keyword_only_after(kSubmitSignature, nargs, 4) || !bind_arguments(kSubmitSignature, args, nargs, kwnames, a)) {
    return nullptr;
  }
  std::uint64_t target = 0;
  TaskBrief brief;
  std::chrono::milliseconds deadline{};
  if (!read_target(a[0], target) || !read_text(a[1], "prompt", brief.prompt) ||
      !read_texts(a[2], "context_refs", brief.context_refs) || !read_texts(a[3], "tags", brief.tags) ||
      !read_deadline(a[4], deadline)) {
    return nullptr;
  }
  auto l = live(self);
  if (!l) return nullptr;
  const sdk::Veva veva = mesh_over(l->node);
  // The id is made on this side before sending, so it is known even when no answer arrives and
  // raise_unanswered can report it.
  brief.task_id = fresh_task_id();
  auto ack = wait(*l, veva.submit_task(target, brief, deadline));
  if (!ack) return nullptr;
  if (!*ack) {
    // A transport failure not marked unsent leaves the outcome open, so its exception carries the
    // id. Failures marked unsent and other error kinds get a plain RuntimeError.
    if (ack->error().kind == sdk::a2a::A2aFlowError::Kind::Transport && !ack->error().unsent) {
      raise_unanswered(ack->error().message(), brief.task_id);
    } else {
      raise(PyExc_RuntimeError, "submit_task: " + ack->error().message());
    }
    return nullptr;
  }
  if (!(*ack)->accepted) {
    raise(PyExc_RuntimeError, "executor rejected the task: " + (*ack)->reason.value_or("no reason given"));
    return nullptr;
  }
  return new_str((*ack)->task_id).release();
}

PyObject* task_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!keyword_only_after(kStatusSignature, nargs, 2) || !bind_arguments(kStatusSignature, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t target = 0;
  std::string task_id;
  std::chrono::milliseconds deadline{};
  if (!read_target(a[0], target) || !read_text(a[1], "task_id", task_id) || !read_deadline(a[2], deadline)) {
    return nullptr;
  }
  auto l = live(self);
  if (!l) return nullptr;
  const sdk::Veva veva = mesh_over(l->node);
  auto record = wait(*l, veva.task_status(target, task_id, deadline));
  // Three layers are peeled in turn: no value means an exception is set, an error becomes a
  // RuntimeError, and an empty inner optional means no such task, returned as None.
  if (!record) return nullptr;
  if (!*record) {
    raise(PyExc_RuntimeError, "task_status: " + record->error().message());
    return nullptr;
  }
  if (!**record) Py_RETURN_NONE;
  return new_str(sdk::a2a::to_json(***record)).release();
}

PyObject* cancel_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!keyword_only_after(kCancelSignature, nargs, 2) || !bind_arguments(kCancelSignature, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t target = 0;
  std::string task_id;
  std::chrono::milliseconds deadline{};
  if (!read_target(a[0], target) || !read_text(a[1], "task_id", task_id) || !read_deadline(a[2], deadline)) {
    return nullptr;
  }
  auto l = live(self);
  if (!l) return nullptr;
  const sdk::Veva veva = mesh_over(l->node);
  auto cancelled = wait(*l, veva.cancel_task(target, task_id, deadline));
  if (!cancelled) return nullptr;
  if (!*cancelled) {
    raise(PyExc_RuntimeError, "cancel_task: " + cancelled->error().message());
    return nullptr;
  }
  return PyBool_FromLong(**cancelled ? 1 : 0);
}

// These pointers are const at namespace scope and would be local to this translation unit, but for
// the extern declarations in the header. CPython takes the text before "--" as the method's
// signature, so it must match the parameter tables above.
const char* const kServeDoc =
    "serve_a2a($self, callback)\n--\n\n"
    "Serve agent tasks handed off by other nodes (submit_task, task_status, cancel_task).\n"
    "\n"
    "`callback` is an async callable `(task_id, prompt, context_refs, tags) -> str`: for each\n"
    "accepted task it is called with the submitter's id and prompt (str) and the two lists\n"
    "(list[str]), and the coroutine it returns runs on the module's own asyncio dispatcher\n"
    "loop (thread 'vyx-py-async-dispatcher'), not on the caller's loop; its str is the task's\n"
    "result reference. A raised exception, a non-str result or a callback that returns no\n"
    "coroutine fails the task; cancel_task cancels the coroutine there. Tasks are accepted\n"
    "while the returned A2aServeHandle is held and not stopped, each calling node seeing only\n"
    "its own tasks. The node must have been started. Registers and returns at once, holding\n"
    "the interpreter lock. Raises RuntimeError 'serve_a2a failed: ...' when the services\n"
    "cannot be registered (for example while another serve_a2a is serving on this node).";
const char* const kSubmitDoc =
    "submit_task($self, target_node_id, prompt, context_refs=None, tags=None, *, timeout_ms=None)\n--\n\n"
    "Hand a task to the executor served at `target_node_id` and return its id, 32 fresh\n"
    "random lower-case hex digits.\n"
    "\n"
    "`context_refs` are references to stored content the executor should load (it does not\n"
    "share this node's memory), `tags` routing tags; both default to empty lists. Returns once\n"
    "the executor accepted the task, without waiting for the work; the interpreter lock is\n"
    "released while it waits, for at most `timeout_ms` (10 s when None). Raises RuntimeError 'submit_task: a2a\n"
    "transport failed: call: ...' when the call fails (not connected, nothing served, time-out),\n"
    "'submit_task: a2a decode error: ...' for an unreadable reply and 'executor rejected the\n"
    "task: ...' for a rejection. A call that failed may still have reached the executor (its\n"
    "answer lost, or the executor stopped a while): the transport failure's RuntimeError\n"
    "names the task's id as its `task_id` attribute, for task_status and cancel_task.";
const char* const kStatusDoc =
    "task_status($self, target_node_id, task_id, *, timeout_ms=None)\n--\n\n"
    "The record of a task this node submitted to `target_node_id`, as compact JSON text\n"
    "{\"brief\": ..., \"state\": {\"state\": ...}, \"updated_at\": seconds}, or None when the\n"
    "executor has no such task from this node. The state is one of requested, accepted,\n"
    "running, completed (with result_ref), failed (with error) and cancelled. The interpreter\n"
    "lock is released while it waits, for at most `timeout_ms` (10 s when None): a record near\n"
    "the reply's 4 MiB limit (a result of about 1 MB) takes longer than 10 s over a slow or\n"
    "lossy path. A look that timed out cancels its answer: an executor of this build stops\n"
    "sending what is left of it, so the next look is answered in the time of one (an older\n"
    "executor still sends it whole and the next answer comes after it). Raises RuntimeError\n"
    "'task_status: ...' as submit_task does.";
const char* const kCancelDoc =
    "cancel_task($self, target_node_id, task_id, *, timeout_ms=None)\n--\n\n"
    "Ask the executor at `target_node_id` to cancel a task this node submitted. True when the\n"
    "task was still in flight: its coroutine is cancelled and its state becomes 'cancelled'.\n"
    "False for a finished task and for one the executor does not know from this node. The\n"
    "interpreter lock is released while it waits, for at most `timeout_ms` (10 s when None).\n"
    "Raises RuntimeError 'cancel_task: ...' as submit_task does.";

}  // namespace vyx::python::a2a
