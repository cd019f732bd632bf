// The asyncio face of the Deck console: AsyncDeckClient, AsyncAdminCommands, the ICE family
// with awaitable simulate and commit, and the snapshot and status-summary streams.
//
// Awaitable bodies run on the module's shared runtime. An async stream holds its core stream in
// a slot behind an asynchronous lock (served in arrival order) and only a weak reference to
// the client's runtime: once every holder of that runtime is gone, a waiting `__anext__` ends
// with "stream_closed" instead of waiting for a supervisor that no longer runs.
#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "core/rt/mutex.h"
#include "python/async_bridge.h"
#include "python/deck.h"
#include "supervisor/json.h"

namespace vyx::python::deck {

// Wraps the console core for asyncio: a call checks its Python arguments at once, then starts a
// coroutine that does the waiting without touching Python objects. The coroutine ends with a
// Completion, a closure that builds the result or raises the error later, when Python code may run
// again. An ICE action moves from verb to proposal to simulated proposal to commit, and taking it
// empties the holder, which makes simulate and commit single use. Streams and a client's own
// supervisor sit in slots that closing empties under a lock, so racing callers cannot both take
// the content.
inline namespace deck_async_local {
namespace {

using async_bridge::Completion;
using Clock = std::chrono::steady_clock;

// Keeps the error by value until the completion runs, because deck_err calls the Python API and
// the coroutines that return this must not. The empty Ref it returns means that an exception is
// set.
Completion deck_failure(zv::DeckError e) {
  return [e = std::move(e)]() -> Ref {
    deck_err(e);
    return {};
  };
}
Completion none_result() {
  return [] { return Ref::borrow(Py_None); };
}
// Copies the commit into the closure; the dict is built only when the completion runs.
Completion commit_result(zv::ChainCommit c) {
  return [c] { return chain_commit_to_dict(c); };
}

// Starts `body` on the caller's running loop; nullptr (asyncio's RuntimeError) without one.
PyObject* launch(rt::awaitable<Completion> body) {
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), std::move(body)).release();
}

// Shared by the admin verbs and the ICE commit. Either outcome becomes a completion: an error is
// raised through deck_err, a commit turns into the dict of chain_commit_to_dict.
rt::awaitable<Completion> commit_body(rt::awaitable<zv::DeckResult> op) {
  zv::DeckResult r = co_await std::move(op);
  if (!r) co_return deck_failure(r.error());
  co_return commit_result(*r);
}

// --- AsyncAdminCommands -------------------------------------------------------------------

using Core = std::shared_ptr<const zv::DeckClient>;
PyTypeObject* g_async_admin_type = nullptr;

// One instantiation per table index, since a C method pointer has no room for data saying which
// verb it serves. Argument errors are raised by the call itself, while a failure of the publish
// operation arrives through the awaitable.
template <std::size_t I>
PyObject* async_admin_verb(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto event = admin_event_from_args(kAdminVerbs[I], "AsyncAdminCommands", args, nargs, kwnames);
  if (!event) return nullptr;
  const Core& core = unbox<Core>(self);
  // Read before the event is moved from, because the order in which function arguments are
  // evaluated is not fixed. The name comes from a static table, so it stays valid after the move
  // and while the coroutine waits.
  const char* kind = admin_event_kind(*event);
  return launch(commit_body(core->publish_admin(std::move(*event), kind)));
}

PyObject* async_admin_helper(PyObject*, PyObject*) { Py_RETURN_NONE; }

// Expands to one entry per index, then the helper, then the null entry at which Python stops
// reading: 9 verbs give 9 + 2 = 11 entries.
template <std::size_t... I>
constexpr std::array<PyMethodDef, sizeof...(I) + 2> async_admin_methods(std::index_sequence<I...>) {
  return {PyMethodDef{kAdminVerbs[I].name, fastcall_method(async_admin_verb<I>), METH_FASTCALL | METH_KEYWORDS,
                      kAdminVerbs[I].doc}...,
          PyMethodDef{"_admin_helper", async_admin_helper, METH_NOARGS, "_admin_helper($self)\n--\n\nReturns None."},
          PyMethodDef{nullptr, nullptr, 0, nullptr}};
}
// Both numbers move together: a tenth verb needs an index sequence of 10 and an array of 12, and
// changing only one of them does not compile. The array is static because the type keeps pointing
// into it.
std::array<PyMethodDef, 11> g_async_admin_methods = async_admin_methods(std::make_index_sequence<9>{});

PyType_Slot g_async_admin_slots[] = {
    {Py_tp_doc, const_cast<char*>("The admin verbs of AdminCommands as awaitables resolving to the commit dict.")},
    {Py_tp_methods, g_async_admin_methods.data()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Core>)},
    {0, nullptr},
};
// The instance size and dealloc_boxed must name the same boxed type. Python code cannot construct
// this type, so an instance comes from box() with its value already in place, which unbox relies
// on.
PyType_Spec g_async_admin_spec = {"_vyx.AsyncAdminCommands", sizeof(Boxed<Core>), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_async_admin_slots};

// --- the ICE family ------------------------------------------------------------------------

struct AsyncProposalState {
  std::mutex mutex;
  // Empty once simulate() has taken it; nothing fills it again.
  std::optional<zv::IceActionProposal> action;  // guarded by mutex
};
struct AsyncProposalData {
  Console console;
  // Held by pointer because this struct is moved into its box and a std::mutex cannot be moved.
  std::shared_ptr<AsyncProposalState> state;
  // Taken when the verb runs, not when the simulation does, and handed on unchanged, so the
  // signing payload carries the original issue time.
  std::uint64_t issued_at_ms = 0;
};

// Has two states: before commit() the flag is false and the action is present, afterwards the flag
// is true and the action is gone. Both fields change under one lock, so signing_payload() does not
// see a mixture.
struct AsyncSimulatedState {
  std::mutex mutex;
  std::optional<zv::IceActionProposal> action;  // guarded by mutex
  bool committed = false;                       // guarded by mutex
};
struct AsyncSimulatedData {
  // Set at construction and only read afterwards, hence without the lock. The blast methods
  // therefore still answer after commit().
  zv::BlastRadius blast;
  Console console;
  std::shared_ptr<AsyncSimulatedState> state;
  std::uint64_t issued_at_ms = 0;
};

PyTypeObject* g_async_ice_type = nullptr;
PyTypeObject* g_async_proposal_type = nullptr;
PyTypeObject* g_async_simulated_type = nullptr;

// Builds a proposal and starts nothing, so no running loop is needed until simulate(). The
// proposal gets its own copy of the Console and can outlive the commands object it came from.
template <std::size_t I>
PyObject* async_ice_verb(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto action = ice_action_from_args(kIceVerbs[I], "AsyncIceCommands", args, nargs, kwnames);
  if (!action) return nullptr;
  auto state = std::make_shared<AsyncProposalState>();
  // Needs no lock, as nobody else can see the new state yet.
  state->action = std::move(*action);
  return box(async_ice_proposal_type(), AsyncProposalData{unbox<Console>(self), std::move(state), zv::wall_ms()})
      .release();
}

template <std::size_t... I>
constexpr std::array<PyMethodDef, sizeof...(I) + 1> async_ice_methods(std::index_sequence<I...>) {
  return {PyMethodDef{kIceVerbs[I].name, fastcall_method(async_ice_verb<I>), METH_FASTCALL | METH_KEYWORDS,
                      kIceVerbs[I].doc}...,
          PyMethodDef{nullptr, nullptr, 0, nullptr}};
}
// Seven verbs and the null entry make 8, so the two numbers here have to change together as well.
std::array<PyMethodDef, 8> g_async_ice_methods = async_ice_methods(std::make_index_sequence<7>{});

PyType_Slot g_async_ice_slots[] = {
    {Py_tp_doc, const_cast<char*>("The console's ICE verbs; each returns an AsyncIceProposal issued now.")},
    {Py_tp_methods, g_async_ice_methods.data()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Console>)},
    {0, nullptr},
};
PyType_Spec g_async_ice_spec = {"_vyx.AsyncIceCommands", sizeof(Boxed<Console>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_async_ice_slots};

// Takes the action during the call, not when the awaitable runs. Of two calls only the first gets
// it, and the second raises already_simulated even if the first awaitable has not resolved yet.
PyObject* async_proposal_simulate(PyObject* self, PyObject*) {
  auto& p = unbox<AsyncProposalData>(self);
  std::optional<zv::IceActionProposal> action;
  {
    std::lock_guard lock(p.state->mutex);
    // The swap leaves the shared optional empty. Moving its value out would leave it engaged, and
    // a second call would take a hollow action for a real one.
    action.swap(p.state->action);
  }
  if (!action) return deck_err("already_simulated", "AsyncIceProposal was already consumed by simulate()");
  // The lambda takes what it needs as by-value parameters, which the coroutine frame keeps.
  // Captures would live in the lambda object, which is gone once this function returns while the
  // coroutine may still be running.
  auto body = [](Console c, zv::IceActionProposal a, std::uint64_t issued) -> rt::awaitable<Completion> {
    // The action is passed without being moved, since the next lines store it for
    // signing_payload() and commit().
    zv::BlastRadius blast = zv::IceProposal::issue(c.core, a).simulate().blast_radius();
    auto state = std::make_shared<AsyncSimulatedState>();
    state->action = std::move(a);
    // Boxing needs the interpreter, so it is left to the completion. The closure is mutable
    // because it moves its captures into the box, and for that reason it must run only once.
    co_return [blast = std::move(blast), c = std::move(c), state = std::move(state), issued]() mutable -> Ref {
      return box(async_simulated_ice_proposal_type(),
                 AsyncSimulatedData{std::move(blast), std::move(c), std::move(state), issued});
    };
  };
  return launch(body(p.console, std::move(*action), p.issued_at_ms));
}

PyObject* async_proposal_issued_at(PyObject* self, void*) {
  return new_u64(unbox<AsyncProposalData>(self).issued_at_ms).release();
}
PyObject* async_proposal_repr(PyObject* self) {
  auto& p = unbox<AsyncProposalData>(self);
  // Copies the flag under the lock and formats after releasing it, so no Python call is made while
  // the mutex is held.
  bool consumed = false;
  {
    std::lock_guard lock(p.state->mutex);
    consumed = !p.state->action;
  }
  return new_str(fmt::format("AsyncIceProposal(consumed={}, issued_at_ms={})", consumed ? "true" : "false",
                             p.issued_at_ms))
      .release();
}

PyMethodDef g_async_proposal_methods[] = {
    {"simulate", async_proposal_simulate, METH_NOARGS,
     "simulate($self)\n--\n\nAn awaitable resolving to the AsyncSimulatedIceProposal. Single use."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_async_proposal_getset[] = {
    {"issued_at_ms", async_proposal_issued_at, nullptr, "Wall-clock milliseconds at which the verb issued it.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_async_proposal_slots[] = {
    {Py_tp_doc, const_cast<char*>("An ICE action not yet simulated (asyncio).")},
    {Py_tp_methods, g_async_proposal_methods},
    {Py_tp_getset, g_async_proposal_getset},
    {Py_tp_repr, reinterpret_cast<void*>(async_proposal_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<AsyncProposalData>)},
    {0, nullptr},
};
PyType_Spec g_async_proposal_spec = {"_vyx.AsyncIceProposal", sizeof(Boxed<AsyncProposalData>), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_async_proposal_slots};

constexpr const char* kAsyncCommitted = "AsyncSimulatedIceProposal was already consumed by commit()";
AsyncSimulatedData& async_simulated(PyObject* self) { return unbox<AsyncSimulatedData>(self); }

PyObject* async_simulated_blast_radius(PyObject* self, PyObject*) {
  return blast_radius_to_json(async_simulated(self).blast).release();
}
// Hashes the stored blast radius again on each call. signing_payload() hashes the same unchanged
// value, so the two belong together.
PyObject* async_simulated_blast_hash(PyObject* self, PyObject*) {
  const auto h = zv::blast_radius_hash(async_simulated(self).blast);
  return new_bytes(ByteView(h)).release();
}
PyObject* async_simulated_payload(PyObject* self, PyObject*) {
  auto& p = async_simulated(self);
  // The action is copied here, not taken, so the payload can be requested repeatedly, for instance
  // once per signer. After commit() the copy stays empty and the call raises already_committed.
  std::optional<zv::IceActionProposal> action;
  {
    std::lock_guard lock(p.state->mutex);
    if (!p.state->committed) action = p.state->action;
  }
  if (!action) return deck_err("already_committed", kAsyncCommitted);
  const Bytes payload = zv::ice_proposal_signing_payload(*action, p.issued_at_ms, zv::blast_radius_hash(p.blast));
  return new_bytes(ByteView(payload)).release();
}

constexpr const char* kAsyncSignaturesParam[] = {"signatures"};
// The order of the checks decides what uses up the proposal. commit("ab") fails in dict_list_arg
// and leaves it intact. commit([{}]) passes that check and consumes the proposal, then raises
// invalid_signature for the missing operator_id; a further commit() raises already_committed.
PyObject* async_simulated_commit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"AsyncSimulatedIceProposal.commit", kAsyncSignaturesParam, 1}, args, nargs, kwnames, a)) {
    return nullptr;
  }
  // Owns the sequence whose items the vector merely points at, so it must live until the loop
  // below has read the last dict.
  Ref keep;
  auto dicts = dict_list_arg(a[0], "signatures", keep);
  if (!dicts) return nullptr;
  auto& p = async_simulated(self);
  std::optional<zv::IceActionProposal> action;
  {
    std::lock_guard lock(p.state->mutex);
    const bool was = p.state->committed;
    // The flag is read and set in one locked step. When two commits race, one gets the action and
    // the other sees the flag already set and ends up with nothing.
    p.state->committed = true;
    if (!was) action.swap(p.state->action);
  }
  if (!action) return deck_err("already_committed", kAsyncCommitted);
  std::vector<zv::OperatorSignature> sigs;
  for (PyObject* d : *dicts) {
    auto s = operator_signature_from_dict(d);
    if (!s) return nullptr;  // consumed all the same
    sigs.push_back(std::move(*s));
  }
  return launch(commit_body(zv::IceProposal::issue(p.console.core, std::move(*action)).simulate().commit(std::move(sigs))));
}

PyObject* async_simulated_issued_at(PyObject* self, void*) { return new_u64(async_simulated(self).issued_at_ms).release(); }
PyObject* async_simulated_repr(PyObject* self) {
  auto& p = async_simulated(self);
  bool committed = false;
  {
    std::lock_guard lock(p.state->mutex);
    committed = p.state->committed;
  }
  return new_str(fmt::format("AsyncSimulatedIceProposal(committed={}, issued_at_ms={}, affected_nodes={})",
                             committed ? "true" : "false", p.issued_at_ms, p.blast.affected_nodes.size()))
      .release();
}

PyMethodDef g_async_simulated_methods[] = {
    {"blast_radius", async_simulated_blast_radius, METH_NOARGS, "blast_radius($self)\n--\n\nThe blast radius as JSON text."},
    {"blast_hash", async_simulated_blast_hash, METH_NOARGS, "blast_hash($self)\n--\n\nThe 32-byte blast hash."},
    {"signing_payload", async_simulated_payload, METH_NOARGS,
     "signing_payload($self)\n--\n\nThe bytes operators sign (sign them with OperatorIdentity.sign_payload)."},
    {"commit", fastcall_method(async_simulated_commit), METH_FASTCALL | METH_KEYWORDS,
     "commit($self, signatures)\n--\n\nAn awaitable resolving to the commit dict. The proposal is consumed as soon "
     "as\nthe call accepts `signatures` as a sequence of dicts."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_async_simulated_getset[] = {
    {"issued_at_ms", async_simulated_issued_at, nullptr, "The issue time of the proposal it came from.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_async_simulated_slots[] = {
    {Py_tp_doc, const_cast<char*>("A simulated ICE action (asyncio), committed once.")},
    {Py_tp_methods, g_async_simulated_methods},
    {Py_tp_getset, g_async_simulated_getset},
    {Py_tp_repr, reinterpret_cast<void*>(async_simulated_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<AsyncSimulatedData>)},
    {0, nullptr},
};
PyType_Spec g_async_simulated_spec = {"_vyx.AsyncSimulatedIceProposal", sizeof(Boxed<AsyncSimulatedData>), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_async_simulated_slots};

// --- async streams -------------------------------------------------------------------------

// Items an __anext__ took from the stream whose future was cancelled before they reached it:
// the next __anext__ hands them out first, so a cancelled wait loses nothing.
struct HeldItems {
  // A plain mutex and not an awaitable one, because put() is called from a destructor, which
  // cannot await.
  std::mutex mutex;
  std::deque<Completion> items;  // guarded by mutex

  void put(Completion c) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(c));
  }
  // Oldest first: after put(A) and put(B) it gives A, then B, then nullopt.
  std::optional<Completion> take() {
    std::lock_guard lock(mutex);
    if (items.empty()) return std::nullopt;
    Completion c = std::move(items.front());
    items.pop_front();
    return c;
  }
};

// An item's completion that gives the item back to the stream when it is dropped unrun (the
// future it was for was cancelled while the item was on its way).
class ReturnedIfDropped {
 public:
  ReturnedIfDropped(Completion inner, std::weak_ptr<HeldItems> back) : inner_(std::move(inner)), back_(std::move(back)) {}
  // A moved-from optional still counts as holding a value, so the source is reset explicitly.
  // Otherwise its destructor would hand an emptied completion back to the stream.
  ReturnedIfDropped(ReturnedIfDropped&& o) noexcept : inner_(std::exchange(o.inner_, std::nullopt)), back_(std::move(o.back_)) {}
  // Without assignment, an item that is still pending cannot be overwritten by another.
  ReturnedIfDropped& operator=(ReturnedIfDropped&&) = delete;
  ~ReturnedIfDropped() {
    if (!inner_) return;
    // Puts back the bare completion and not this wrapper. The next __anext__ wraps it afresh, so
    // repeated cancellations do not nest wrappers. If the stream's slot is gone, the weak pointer
    // is empty and the item goes with it.
    if (auto back = back_.lock()) back->put(std::move(*inner_));
  }
  Ref operator()() {
    // Emptied before the call, so from here on the item counts as delivered and the destructor
    // does not return it. Calling the wrapper twice would read an empty optional.
    Completion c = std::move(*std::exchange(inner_, std::nullopt));
    return c();
  }

 private:
  std::optional<Completion> inner_;
  std::weak_ptr<HeldItems> back_;
};

template <class CoreStream>
struct Slot {
  // Held across the wait in __anext__, which is why it is an awaitable lock: a std::mutex would
  // block a runtime thread for that long.
  rt::Mutex mutex;
  // Filled once by new_async_stream; empty means closed or ended, and a slot does not reopen.
  std::optional<CoreStream> stream;  // guarded by mutex
  std::weak_ptr<rt::GuardedRuntime> runtime;
  // The slot is the lasting owner; completions on their way hold weak pointers and so do not
  // prolong its life.
  std::shared_ptr<HeldItems> held = std::make_shared<HeldItems>();
};

struct AsyncSnapshotKind {
  using CoreStream = zv::SnapshotStream;
  using Item = zv::ZiveVoSnapshot;
  static constexpr const char* kClosed = "snapshot stream was closed";
  static Completion result(const Item& s) {
    // The JSON is rendered inside the coroutine, which leaves the completion only the str to make.
    return [text = zv::snapshot_json(s)] { return new_str(text); };
  }
};
struct AsyncSummaryKind {
  using CoreStream = zv::StatusSummaryStream;
  using Item = zv::StatusSummary;
  static constexpr const char* kClosed = "status summary stream was closed";
  static Completion result(const Item& s) {
    // A dict can be built only with the interpreter at hand, so the completion carries a copy of
    // the summary and converts it later.
    return [s] { return status_summary_to_dict(s); };
  }
};

// Shared, because a running __anext__ or aclose coroutine must keep the slot alive even if the
// Python stream object is freed meanwhile.
template <class Kind>
using SlotRef = std::shared_ptr<Slot<typename Kind::CoreStream>>;

// Raising StopAsyncIteration is how a finished async iterator answers, and `async for` then ends
// quietly.
Completion stop_async() {
  return []() -> Ref {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return {};
  };
}

// Keeps the lock until it returns, so overlapping __anext__ calls are served one at a time. Each
// turn first looks for a reason to answer without waiting, in a fixed order: the runtime is gone,
// an item was handed back, the supervisor's loop has ended. Only then does it wait for a new item.
template <class Kind>
rt::awaitable<Completion> anext_body(SlotRef<Kind> slot) {
  auto guard = co_await slot->mutex.lock();
  // Tested before the held items: once the stream is closed, the iteration ends even if an item
  // was handed back.
  if (!slot->stream) co_return stop_async();
  for (;;) {
    if (slot->runtime.expired()) co_return deck_failure(zv::DeckError{"stream_closed", Kind::kClosed});
    // Checked at every turn: a cancelled predecessor's item comes back once its drop is seen.
    if (auto held = slot->held->take()) co_return ReturnedIfDropped(std::move(*held), slot->held);
    if (slot->stream->loop_ended()) {  // what the stopped supervisor published last, then the end
      // The stream stays open after this item, so the following __anext__ comes through here again
      // and, once final_item() has nothing more, ends the iteration.
      if (auto last = slot->stream->final_item()) co_return ReturnedIfDropped(Kind::result(*last), slot->held);
      slot->stream.reset();
      co_return stop_async();
    }
    // Waits for at most kSignalCheck at a time. If that passes without an item, the loop goes
    // round and repeats the checks above; one unbounded wait would not notice that the runtime had
    // gone or that an item had come back.
    std::optional<typename Kind::Item> item = co_await slot->stream->next_before(Clock::now() + kSignalCheck);
    if (item) co_return ReturnedIfDropped(Kind::result(*item), slot->held);
  }
}

// Queues for the lock like an __anext__: one that is already running finishes first, and those
// queued behind this call find no stream and stop. Closing a second time only resets an empty
// optional.
template <class Kind>
rt::awaitable<Completion> aclose_body(SlotRef<Kind> slot) {
  auto guard = co_await slot->mutex.lock();
  slot->stream.reset();
  co_return none_result();
}

// The stream is its own iterator, so two `async for` loops over one object share its items between
// them.
template <class Kind>
PyObject* async_stream_aiter(PyObject* self) {
  return Py_NewRef(self);
}
template <class Kind>
PyObject* async_stream_anext(PyObject* self) {
  return launch(anext_body<Kind>(unbox<SlotRef<Kind>>(self)));
}
template <class Kind>
PyObject* async_stream_aclose(PyObject* self, PyObject*) {
  return launch(aclose_body<Kind>(unbox<SlotRef<Kind>>(self)));
}
// A synchronous call cannot wait its turn, so it tries the lock once and returns None whether or
// not it closed the stream. aclose() is the call to use when the close must take effect.
template <class Kind>
PyObject* async_stream_close(PyObject* self, PyObject*) {
  auto& slot = unbox<SlotRef<Kind>>(self);
  if (auto guard = slot->mutex.try_lock()) slot->stream.reset();  // a pending __anext__ keeps it open
  Py_RETURN_NONE;
}

// The common end of from_sync and the client's stream methods. The stream is put in place before
// the slot is boxed, so Python does not see a half-built one.
template <class Kind>
Ref new_async_stream(PyTypeObject* type, typename Kind::CoreStream core, const std::shared_ptr<rt::GuardedRuntime>& runtime) {
  auto slot = std::make_shared<Slot<typename Kind::CoreStream>>();
  slot->stream.emplace(std::move(core));
  slot->runtime = runtime;
  return box(type, std::move(slot));
}

PyTypeObject* g_async_snapshot_type = nullptr;
PyTypeObject* g_async_summary_type = nullptr;

constexpr const char* kStreamParam[] = {"stream"};
PyObject* snapshot_from_sync(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"AsyncSnapshotStream.from_sync", kStreamParam, 1}, args, nargs, kwnames, a)) return nullptr;
  // Passed by reference to take_snapshot_stream and then on to the new stream, which watches it
  // for expiry. If no core comes back, the call returns nullptr and builds nothing.
  std::shared_ptr<rt::GuardedRuntime> runtime;
  auto core = take_snapshot_stream(a[0], "stream", runtime);
  if (!core) return nullptr;
  return new_async_stream<AsyncSnapshotKind>(async_snapshot_stream_type(), std::move(*core), runtime).release();
}
PyObject* summary_from_sync(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"AsyncStatusSummaryStream.from_sync", kStreamParam, 1}, args, nargs, kwnames, a)) {
    return nullptr;
  }
  std::shared_ptr<rt::GuardedRuntime> runtime;
  auto core = take_status_summary_stream(a[0], "stream", runtime);
  if (!core) return nullptr;
  return new_async_stream<AsyncSummaryKind>(async_status_summary_stream_type(), std::move(*core), runtime).release();
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Both stream types share this layout. from_sync is static and has no stream instance to tell it
// which type to build, so the function itself is a template argument.
template <class Kind, FastCall FromSync>
PyMethodDef g_async_stream_methods[] = {
    {"from_sync", fastcall_method(FromSync), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_sync(stream)\n--\n\nMoves a synchronous stream's core into a new async stream; the synchronous one is\n"
     "closed from then on."},
    {"aclose", async_stream_aclose<Kind>, METH_NOARGS,
     "aclose($self)\n--\n\nAn awaitable that closes the stream once a pending __anext__ has finished."},
    {"close", async_stream_close<Kind>, METH_NOARGS,
     "close($self)\n--\n\nCloses the stream at once unless an __anext__ or aclose is pending (then it does\nnothing)."},
    {nullptr, nullptr, 0, nullptr},
};

template <class Kind, FastCall FromSync>
PyType_Slot g_async_stream_slots[] = {
    {Py_am_aiter, reinterpret_cast<void*>(async_stream_aiter<Kind>)},
    {Py_am_anext, reinterpret_cast<void*>(async_stream_anext<Kind>)},
    {Py_tp_methods, g_async_stream_methods<Kind, FromSync>},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SlotRef<Kind>>)},
    {0, nullptr},
};

PyType_Spec g_async_snapshot_spec = {"_vyx.AsyncSnapshotStream", sizeof(Boxed<SlotRef<AsyncSnapshotKind>>), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                     g_async_stream_slots<AsyncSnapshotKind, &snapshot_from_sync>};
PyType_Spec g_async_summary_spec = {"_vyx.AsyncStatusSummaryStream", sizeof(Boxed<SlotRef<AsyncSummaryKind>>), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                    g_async_stream_slots<AsyncSummaryKind, &summary_from_sync>};

// --- AsyncDeckClient -----------------------------------------------------------------------

struct SupervisorSlot {
  std::mutex mutex;
  // Filled only by from_seed; a client made from a DeckClient leaves it empty. Whoever swaps the
  // value out under the lock is the one who must stop it.
  std::optional<zv::StandaloneSupervisor> supervisor;  // guarded by mutex
};
struct AsyncClientData {
  Console console;
  std::shared_ptr<SupervisorSlot> slot = std::make_shared<SupervisorSlot>();
};

PyTypeObject* g_async_client_type = nullptr;
AsyncClientData& async_client(PyObject* self) { return unbox<AsyncClientData>(self); }

constexpr const char* kClientParam[] = {"client"};
PyObject* async_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"AsyncDeckClient", kClientParam, 1}, args, kwargs, a)) return nullptr;
  BorrowFlag* flag = nullptr;
  const Console* c = deck_client_console(a[0], "client", &flag);
  if (c == nullptr) return nullptr;
  // Held until the Console has been copied, so an exclusive borrower cannot step in between. If
  // there already is one, this raises "Already mutably borrowed".
  Borrow b(*flag, Borrow::Mode::Shared);
  if (!b.ok()) return nullptr;
  // Uses the type passed in, so a Python subclass gets its own instances, whereas from_seed builds
  // the base type.
  return box(type, AsyncClientData{*c}).release();
}

constexpr const char* kSeedParams[] = {"operator_seed", "zivevo_config", "deck_config"};
PyObject* async_client_from_seed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {};
  if (!bind_arguments(Signature{"AsyncDeckClient.from_seed", kSeedParams, 1}, args, nargs, kwnames, a)) return nullptr;
  auto parts = start_standalone(a, "operator_seed");
  if (!parts) return nullptr;
  Ref o = box(async_deck_client_type(), AsyncClientData{parts->console});
  // No client owns the started supervisor yet, so a failed allocation has to stop it here. It
  // moves into the slot only once the box exists.
  if (!o) {
    (void)stop_supervisor(parts->console.runtime, std::move(parts->supervisor));
    return nullptr;
  }
  async_client(o.get()).slot->supervisor.emplace(std::move(parts->supervisor));
  return o.release();
}

// The order matters: first stop a supervisor that close() has not taken, while the console still
// holds its runtime; then release the console; last, destroy the remaining members and free the
// memory.
void async_client_dealloc(PyObject* self) {
  // Read while the object still exists. An instance of a heap type owns a reference to its type,
  // which is given back at the very end.
  PyTypeObject* type = Py_TYPE(self);
  auto& d = async_client(self);
  std::optional<zv::StandaloneSupervisor> s;
  {
    std::lock_guard lock(d.slot->mutex);
    s.swap(d.slot->supervisor);
  }
  // As the synchronous client does: in the background on a runtime thread, which cannot wait.
  if (s && rt::in_runtime_context()) {
    zv::StandaloneSupervisor::stop_in_background(std::move(*s));
  } else if (s) {
    (void)stop_supervisor(d.console.runtime, std::move(*s));
  }
  s.reset();
  {
    Console c = std::move(d.console);
    // This may drop the last hold on the runtime, whose threads may need the interpreter lock to
    // finish. Keeping the lock here could leave both sides waiting for each other.
    without_gil([&] { c = Console{}; });
  }
  // tp_free releases raw memory and runs no C++ destructor, hence the explicit call.
  d.~AsyncClientData();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* async_client_close(PyObject* self, PyObject*) {
  // The loop first: without one nothing is taken, and the supervisor waits for a later close.
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  auto& d = async_client(self);
  std::optional<zv::StandaloneSupervisor> s;
  {
    std::lock_guard lock(d.slot->mutex);
    // The first caller to swap shuts the supervisor down. A second close() finds the slot empty
    // and gets an awaitable that is ready with None, even if the first shutdown is still under
    // way.
    s.swap(d.slot->supervisor);
  }
  if (!s) return async_bridge::ready(std::move(*bound), Ref::borrow(Py_None)).release();
  // The supervisor travels as a by-value parameter, so the coroutine frame owns it, as in
  // simulate().
  auto body = [](zv::StandaloneSupervisor sup) -> rt::awaitable<Completion> {
    auto r = co_await zv::StandaloneSupervisor::shutdown(std::move(sup));
    if (!r) co_return deck_failure(zv::DeckError{"shutdown_failed", "runtime shutdown failed: " + r.error().debug()});
    co_return none_result();
  };
  return async_bridge::start(std::move(*bound), body(std::move(*s))).release();
}

PyObject* async_client_status(PyObject* self, PyObject*) {
  return snapshot_to_json(*async_client(self).console.core->published()).release();
}
PyObject* async_client_status_summary(PyObject* self, PyObject*) {
  return status_summary_to_dict(zv::status_summary(*async_client(self).console.core)).release();
}
PyObject* async_client_snapshots(PyObject* self, PyObject*) {
  const auto& c = async_client(self).console;
  return new_async_stream<AsyncSnapshotKind>(async_snapshot_stream_type(), zv::SnapshotStream(*c.core), c.runtime)
      .release();
}
PyObject* async_client_summary_stream(PyObject* self, PyObject*) {
  const auto& c = async_client(self).console;
  return new_async_stream<AsyncSummaryKind>(async_status_summary_stream_type(), zv::StatusSummaryStream(*c.core),
                                            c.runtime)
      .release();
}
PyObject* async_client_identity(PyObject* self, PyObject*) {
  return new_operator_identity(async_client(self).console.core->identity()).release();
}
PyObject* async_client_admin(PyObject* self, void*) {
  return box(async_admin_commands_type(), async_client(self).console.core).release();
}
// Boxes the whole Console and with it a shared reference to the runtime, where `admin` boxes the
// core alone. An AsyncIceCommands, or a proposal made from it, therefore counts as a holder of the
// runtime when a stream checks for expiry.
PyObject* async_client_ice(PyObject* self, void*) {
  return box(async_ice_commands_type(), async_client(self).console).release();
}
PyObject* async_client_repr(PyObject* self) {
  // Prints the id in hexadecimal with its prefix: 255 shows as 0xff.
  return new_str(fmt::format("AsyncDeckClient(operator_id={:#x})", async_client(self).console.core->operator_id()))
      .release();
}

PyMethodDef g_async_client_methods[] = {
    {"from_seed", fastcall_method(async_client_from_seed), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_seed(operator_seed, zivevo_config=None, deck_config=None)\n--\n\nA standalone console with a private "
     "runtime and a supervisor of its own, as\nDeckClient(...) builds one."},
    {"close", async_client_close, METH_NOARGS,
     "close($self)\n--\n\nAn awaitable that stops the console's own supervisor; None when there is none.\nCalled "
     "without a running loop it raises and keeps the supervisor for a later close."},
    {"status", async_client_status, METH_NOARGS, "status($self)\n--\n\nThe latest snapshot as JSON text."},
    {"status_summary", async_client_status_summary, METH_NOARGS,
     "status_summary($self)\n--\n\nThe status-summary dict of the latest snapshot."},
    {"snapshots", async_client_snapshots, METH_NOARGS, "snapshots($self)\n--\n\nA new AsyncSnapshotStream."},
    {"status_summary_stream", async_client_summary_stream, METH_NOARGS,
     "status_summary_stream($self)\n--\n\nA new AsyncStatusSummaryStream."},
    {"identity", async_client_identity, METH_NOARGS, "identity($self)\n--\n\nThe console's OperatorIdentity."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_async_client_getset[] = {
    {"admin", async_client_admin, nullptr, "A new AsyncAdminCommands on this console.", nullptr},
    {"ice", async_client_ice, nullptr, "A new AsyncIceCommands on this console.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_async_client_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncDeckClient(client)\n--\n\nThe asyncio face of a DeckClient (sharing its "
                                  "console and runtime), or a\nstandalone console from `from_seed`. Like DeckClient "
                                  "it holds no operator registry:\ncommands are queued unsigned.")},
    {Py_tp_new, reinterpret_cast<void*>(async_client_new)},
    {Py_tp_methods, g_async_client_methods},
    {Py_tp_getset, g_async_client_getset},
    {Py_tp_repr, reinterpret_cast<void*>(async_client_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(async_client_dealloc)},
    {0, nullptr},
};
// Unlike the other types here, this one can be constructed and subclassed from Python.
PyType_Spec g_async_client_spec = {"_vyx.AsyncDeckClient", sizeof(Boxed<AsyncClientData>), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, g_async_client_slots};

}  // namespace
}  // namespace deck_async_local

// The type pointers above start out null, so the code gets its types through these accessors and
// does not read the pointers directly. A new type needs its own pointer and spec, paired here.
PyTypeObject* async_deck_client_type() { return cached_type(g_async_client_type, g_async_client_spec); }
PyTypeObject* async_admin_commands_type() { return cached_type(g_async_admin_type, g_async_admin_spec); }
PyTypeObject* async_ice_commands_type() { return cached_type(g_async_ice_type, g_async_ice_spec); }
PyTypeObject* async_ice_proposal_type() { return cached_type(g_async_proposal_type, g_async_proposal_spec); }
PyTypeObject* async_simulated_ice_proposal_type() { return cached_type(g_async_simulated_type, g_async_simulated_spec); }
PyTypeObject* async_snapshot_stream_type() { return cached_type(g_async_snapshot_type, g_async_snapshot_spec); }
PyTypeObject* async_status_summary_stream_type() { return cached_type(g_async_summary_type, g_async_summary_spec); }

}  // namespace vyx::python::deck
