// The task and memory model classes: TasksAdapter and MemoriesAdapter (blocking handles on the
// runtime of the synchronous bindings), their asyncio siblings AsyncTasksAdapter and
// AsyncMemoriesAdapter (the same core adapter; waits and watches as awaitables of the module
// runtime) and the live watch iterators of both.
//
// The two models are twins: everything but the writes and the filter keywords is one template
// over the model's traits. Writes, queries, snapshots, counts and close keep the interpreter
// lock; opening, the waits and the watches release it while they wait.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "python/async_bridge.h"
#include "python/live_iter_types.h"
#include "python/model_records.h"
#include "python/zuzove.h"

namespace vyx::python {

// The flow through the code below: a Python call binds and converts its arguments, reaches the
// shared core adapter through the boxed handle, and turns the result into a Python object or a
// raised exception. The templates take a traits struct, TasksModel or MemoriesModel, that supplies
// the names, filter table and converters. The functions after this namespace are the way in for
// other source files, since these names have internal linkage.
inline namespace models_local {
namespace {

// --- watch iterators ---------------------------------------------------------------------------

template <class List>
struct WatchPull {
  using Stream = zuzove::WatchStream<List>;
  using Item = List;
  // Sorts the two layers of next() into three outcomes: an empty optional is the end of the
  // stream, an error inside it is a failure of which just the message text is kept, and a value is
  // moved out as the next whole list. No Python object is touched here; to_python and raise_error
  // of the traits do that part.
  static rt::awaitable<live::Outcome<List>> pull(Stream& stream) {
    auto next = co_await stream.next();
    if (!next) co_return live::Outcome<List>::end();
    if (!*next) co_return live::Outcome<List>::failed(next->error().message());
    co_return live::Outcome<List>::of(std::move(**next));
  }
};

// A watch of a closed adapter ends with one ZuzoveError, then StopIteration.
struct TaskWatchTraits {
  using Pull = WatchPull<std::vector<zuzove::Task>>;
  // Takes the list as an rvalue to fit the iterator's hand-over, but task_list only reads it; the
  // C++ list dies with the caller's object once the Python records exist.
  static Ref to_python(std::vector<zuzove::Task>&& list) { return task_list(list); }
  // The text is the message that pull() stored; the prefix tells a failure of the stream from one
  // of a write or a wait.
  static void raise_error(const std::string& text) { raise_zuzove("watch failed: " + text); }
  // The part before the dot becomes the class's __module__ and the rest its __name__, so the
  // dotted form has to stay.
  static constexpr const char* kSyncName = "_vyx.TaskWatchIter";
  static constexpr const char* kSyncDoc =
      "Synchronous Python iterator over a live task filter. __next__ blocks on the underlying stream and raises "
      "StopIteration when the iterator is closed or the stream ends; each item is the whole filtered list. Async "
      "equivalent: AsyncTaskWatchIter, with the same yield shape.";
  // CPython takes the text before the "--" line as the method's signature and the rest as its doc,
  // so that marker and the blank line after it must keep their exact form.
  static constexpr const char* kSyncCloseDoc =
      "close($self)\n--\n\nTerminate the iterator; every later __next__ raises StopIteration. Idempotent.";
  static constexpr const char* kAsyncName = "_vyx.AsyncTaskWatchIter";
  static constexpr const char* kAsyncDoc =
      "The async sibling of TaskWatchIter: use as `async for batch in iter:`. Synchronous equivalent: "
      "TaskWatchIter.";
  // A signature with nothing after the marker is still useful: inspect can show the parameters
  // while the doc itself is empty.
  static constexpr const char* kAsyncCloseDoc = "close($self)\n--\n\n";
  static constexpr const char* kAcloseDoc = "aclose($self)\n--\n\n";
};
using TaskWatchTypes = live::IterTypes<TaskWatchTraits>;

// Twin of TaskWatchTraits over MemoryList; both give failures the same prefix, so a caller can't
// tell the model from the message.
struct MemoryWatchTraits {
  using Pull = WatchPull<zuzove::MemoryList>;
  static Ref to_python(zuzove::MemoryList&& list) { return memory_list(list); }
  static void raise_error(const std::string& text) { raise_zuzove("watch failed: " + text); }
  static constexpr const char* kSyncName = "_vyx.MemoryWatchIter";
  static constexpr const char* kSyncDoc =
      "Synchronous Python iterator over a live memory filter. Async equivalent: AsyncMemoryWatchIter, with the "
      "same yield shape.";
  static constexpr const char* kSyncCloseDoc = "close($self)\n--\n\n";
  static constexpr const char* kAsyncName = "_vyx.AsyncMemoryWatchIter";
  static constexpr const char* kAsyncDoc =
      "The async sibling of MemoryWatchIter: use as `async for batch in iter:`; each yield is a batch of Memory "
      "objects matching the watch's filters. Synchronous equivalent: MemoryWatchIter.";
  static constexpr const char* kAsyncCloseDoc =
      "close($self)\n--\n\nStop the iterator. Idempotent; later __anext__ calls raise StopAsyncIteration.";
  static constexpr const char* kAcloseDoc =
      "aclose($self)\n--\n\nThe async alias of close(), so that users can write `await iter.aclose()`.";
};
using MemoryWatchTypes = live::IterTypes<MemoryWatchTraits>;

// --- the models --------------------------------------------------------------------------------

struct TasksModel {
  using Core = zuzove::TasksAdapter;
  using Handle = PyTasksAdapter;
  using FilterArgs = TaskFilterArgs;
  using Spec = zuzove::TasksFilterSpec;
  using List = std::vector<zuzove::Task>;
  using Watch = TaskWatchTypes;
  // Used in argument errors, in messages of a failed opening and in the type check of the async
  // constructor, so it should agree with the name in the type spec near the end of the file.
  static constexpr const char* kName = "TasksAdapter";
  static constexpr const char* kAsyncName = "AsyncTasksAdapter";
  // Name of the one constructor parameter of the async sibling; callers may pass it as a keyword,
  // so changing it changes the Python interface.
  static constexpr const char* kArg = "tasks";
  // The list and watch names differ between the models, so the shared templates read them from
  // here for their error texts. The method tables spell the same names again by hand, and the two
  // must agree.
  static constexpr const char* kList = "list_tasks";
  static constexpr const char* kWatch = "watch_tasks";
  static constexpr const char* kSnapshotAndWatch = "snapshot_and_watch_tasks";
  // A reference to the array and not a pointer, so that its length stays part of the type;
  // filter_of sizes its argument array with std::size of it.
  static constexpr auto& kFilterParams = kTaskFilterParams;
  static Ref to_list(const List& l) { return task_list(l); }
  // Gives the overload for this model a common name; nullopt means that a ValueError is already
  // set, so callers just return.
  static std::optional<Spec> spec(const FilterArgs& a) { return task_spec(a); }
};

// Must offer the same member names as TasksModel, since the templates use them without a common
// base class. A name left out here shows up as a compile error where the template is instantiated
// for memories.
struct MemoriesModel {
  using Core = zuzove::MemoriesAdapter;
  using Handle = PyMemoriesAdapter;
  using FilterArgs = MemoryFilterArgs;
  using Spec = zuzove::MemoriesFilterSpec;
  using List = zuzove::MemoryList;
  using Watch = MemoryWatchTypes;
  static constexpr const char* kName = "MemoriesAdapter";
  static constexpr const char* kAsyncName = "AsyncMemoriesAdapter";
  static constexpr const char* kArg = "memories";
  static constexpr const char* kList = "list_memories";
  static constexpr const char* kWatch = "watch_memories";
  static constexpr const char* kSnapshotAndWatch = "snapshot_and_watch_memories";
  static constexpr auto& kFilterParams = kMemoryFilterParams;
  static Ref to_list(const List& l) { return memory_list(l); }
  static std::optional<Spec> spec(const FilterArgs& a) { return memory_spec(a); }
};

// Picks the synchronous class of a model: the one that the open methods box their result in and
// that the async constructor demands as its argument. There is no general definition, so a third
// model needs its own specialisation.
template <class M>
PyTypeObject* unbox_type();
template <>
PyTypeObject* unbox_type<TasksModel>() {
  return tasks_adapter_type();
}
template <>
PyTypeObject* unbox_type<MemoriesModel>() {
  return memories_adapter_type();
}

// The reference is borrowed from the boxed handle and is good while self lives. That suits calls
// that finish inside the method; code that gives up the interpreter lock or returns an awaitable
// copies the shared pointer instead.
template <class M>
typename M::Core& core_of(PyObject* self) {
  return *unbox<typename M::Handle>(self).inner;
}

// Every method of a model handle but its opening refuses in a child made by fork() after the
// model was opened (model_refused_in_forked_child): reads too, whose locks a parent thread (the
// fold's) may have held at the fork, so that a child's list now and then waited for good.
template <class M>
bool refused_in_child(PyObject* self) {
  // The handle's forks value is what the check goes by. A handle made from another must therefore
  // carry it over, as async_new does.
  return model_refused_in_forked_child(unbox<typename M::Handle>(self).forks);
}

// The name argument errors give a method of the class, "TasksAdapter.create" or
// "AsyncTasksAdapter.create"; each method keeps its own in a function-local static.
template <class M, bool Async>
std::string method_display(std::string_view method) {
  // The result must outlive the Signature that points into it, which the callers' static strings
  // see to; the text is built once per template instance. With TasksModel, Async true and "create"
  // it gives "AsyncTasksAdapter.create".
  return fmt::format("{}.{}", Async ? M::kAsyncName : M::kName, method);
}

// Common path of open, open_from_snapshot and the C++ entry points at the end of the file. A
// snapshot, when there is one, selects the restoring open. The result is nullopt with a Python
// exception set when the runtime, the blocking run or the opening itself fails.
template <class M>
std::optional<typename M::Handle> open_model(const std::shared_ptr<rezaz::Rezaz>& rz, std::uint64_t origin_hash,
                                             bool persistent, std::optional<ModelSnapshot> snapshot) {
  // Each opening asks for a runtime before anything else, because the open operation has to be
  // driven on it.
  auto runtime = make_runtime();
  if (!runtime) return std::nullopt;
  const auto config = zuzove::model_file_config(*rz, M::Core::kChannel, persistent);
  // Kept as a flag because the error text further down needs to name the same operation that was
  // chosen here.
  const bool restoring = snapshot.has_value();
  // The conditional evaluates just the branch it picks, so snapshot is dereferenced only when it
  // holds a value. Both branches must give the same operation type. The state is moved out, which
  // leaves snapshot unfit for later reading.
  auto op = restoring ? M::Core::open_from_snapshot_with_config(*rz, config, origin_hash, std::move(snapshot->state),
                                                                snapshot->last_seq)
                      : M::Core::open_with_config(*rz, config, origin_hash);
  // The result has two layers: an empty outer one means the run itself did not finish and the
  // exception is already set, while the inner one carries the core's own error, which is raised
  // below.
  auto opened = run_blocking(runtime, std::move(op));
  if (!opened) return std::nullopt;
  if (!*opened) {
    raise_zuzove(fmt::format("{} {} failed: {}", M::kName, restoring ? "open_from_snapshot" : "open",
                             opened->error().message()));
    return std::nullopt;
  }
  // The handle keeps the runtime on which the model was opened, and the later waits and watches of
  // the synchronous class run on it. The core goes into a shared_ptr so that an async sibling can
  // share it.
  return typename M::Handle{std::make_shared<typename M::Core>(std::move(**opened)), std::move(runtime)};
}

// --- opening -----------------------------------------------------------------------------------

struct ModelOpenArgs {
  PyObject* rezaz = nullptr;
  // Holds a value whenever convert_open returned true, which is why the open methods dereference
  // it without a test.
  std::optional<std::uint64_t> origin_hash;
  // A borrowed reference to the caller's argument, good for the length of the call;
  // model_open_from_snapshot copies the bytes out before it opens.
  PyObject* state_bytes = nullptr;
  // Stays empty when the caller gave no sequence, and is passed on to the core in that form.
  std::optional<std::uint64_t> last_seq;
  // Empty when the argument was left out; the open methods then use false.
  std::optional<bool> persistent;
};

// The order fixes the slots of the bound array that convert_open reads: 0, 1 and 2 here.
constexpr const char* kModelOpenNames[] = {"rezaz", "origin_hash", "persistent"};
// persistent sits at slot 4 in this list but at slot 2 in the shorter one, so a change to either
// order must be followed in convert_open.
constexpr const char* kRestoreNames[] = {"rezaz", "origin_hash", "state_bytes", "last_seq", "persistent"};

// Converts the opening arguments in signature order; false with the exception set.
bool convert_open(PyObject* const* a, bool restore, std::shared_ptr<rezaz::Rezaz>& rz, ModelOpenArgs& out) {
  // The manager comes first, so a call with both a wrong manager and a wrong hash reports the
  // manager.
  rz = rezaz_of(a[0], "rezaz");
  if (!rz) return false;
  auto origin = to_int<std::uint64_t>(a[1]);
  if (!origin) {
    raise_noted(origin.error(), "origin_hash");
    return false;
  }
  out.origin_hash = *origin;
  // The slot depends on the method: with restore the array has five entries and persistent is the
  // last, otherwise it has three. Reading slot 4 of the shorter array would run past its end.
  PyObject* persistent = a[restore ? 4 : 2];
  if (restore) {
    // Takes bytes and its subclasses; a bytearray or a memoryview is refused with a TypeError that
    // notes the argument.
    if (!PyBytes_Check(a[2])) {
      raise_noted(ConversionError(PyExc_TypeError,
                                  fmt::format("'{}' object cannot be converted to 'PyBytes'", type_name(a[2]))),
                  "state_bytes");
      return false;
    }
    out.state_bytes = a[2];
    // last_seq is optional, so it is converted only if given; otherwise out.last_seq stays empty,
    // which is different from a sequence of 0.
    if (given(a[3])) {
      auto seq = to_int<std::uint64_t>(a[3]);
      if (!seq) {
        raise_noted(seq.error(), "last_seq");
        return false;
      }
      out.last_seq = *seq;
    }
  }
  // Only a null slot, an argument left out, counts as absent here. An explicit None goes on to
  // to_bool instead of standing for the default.
  if (persistent != nullptr) {
    auto p = to_bool(persistent);
    if (!p) {
      raise_noted(p.error(), "persistent");
      return false;
    }
    out.persistent = *p;
  }
  return true;
}

// A static method of the class, so there is no self and no fork check: there is no handle yet to
// check.
template <class M>
PyObject* model_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string display = std::string(M::kName) + ".open";
  // The 2 is the number of required parameters: rezaz and origin_hash must be given, persistent
  // may be left out and then has a null slot.
  const Signature sig{display.c_str(), kModelOpenNames, 2};
  // Must have as many entries as the name list. The entries are borrowed from the call's arguments
  // and are not released here.
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  std::shared_ptr<rezaz::Rezaz> rz;
  ModelOpenArgs o;
  if (!convert_open(a, false, rz, o)) return nullptr;
  auto h = open_model<M>(rz, *o.origin_hash, o.persistent.value_or(false), std::nullopt);
  if (!h) return nullptr;
  // box makes the Python object that owns the handle, and release hands that new reference to the
  // interpreter.
  return box(unbox_type<M>(), std::move(*h)).release();
}

// Differs from model_open in its longer name list, the third required argument and the snapshot it
// builds; the opening itself is the same open_model.
template <class M>
PyObject* model_open_from_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string display = std::string(M::kName) + ".open_from_snapshot";
  const Signature sig{display.c_str(), kRestoreNames, 3};
  PyObject* a[5];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  std::shared_ptr<rezaz::Rezaz> rz;
  ModelOpenArgs o;
  if (!convert_open(a, true, rz, o)) return nullptr;
  // The state is copied by pointer and length, so zero bytes inside it survive and an empty bytes
  // object gives an empty state. The copy means that the opening does not read the Python object
  // while it blocks.
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o.state_bytes));
  ModelSnapshot snap{Bytes(p, p + PyBytes_GET_SIZE(o.state_bytes)), o.last_seq};
  auto h = open_model<M>(rz, *o.origin_hash, o.persistent.value_or(false), std::move(snap));
  if (!h) return nullptr;
  return box(unbox_type<M>(), std::move(*h)).release();
}

// --- shared methods ----------------------------------------------------------------------------

template <class M>
PyObject* model_snapshot(PyObject* self, PyObject*) {
  if (refused_in_child<M>(self)) return nullptr;
  return snapshot_tuple(core_of<M>(self).snapshot());
}

// Asks the core for its count without a filter; model_list is the path that takes one.
template <class M>
PyObject* model_count(PyObject* self, PyObject*) {
  if (refused_in_child<M>(self)) return nullptr;
  return new_u64(static_cast<std::uint32_t>(core_of<M>(self).count())).release();
}

// Closes the core but leaves it in the handle, so later calls on the object still have something
// to ask. An async sibling shares that core and so sees the same closed adapter.
template <class M>
PyObject* model_close(PyObject* self, PyObject*) {
  if (refused_in_child<M>(self)) return nullptr;
  core_of<M>(self).close();
  Py_RETURN_NONE;
}

// Answers from the core's state at this moment; the fold may stop right after, so a true result
// promises nothing about a later wait.
template <class M>
PyObject* model_is_running(PyObject* self, PyObject*) {
  if (refused_in_child<M>(self)) return nullptr;
  return PyBool_FromLong(core_of<M>(self).is_running());
}

// For a wait that ended because the adapter was closed, the progress comes from folded_now, which
// the caller reads after the wait; otherwise it is the figure the error carries. With Closed and
// folded_now 7, the message reports 7 whatever the error itself holds.
std::string seq_failure(const zuzove::WaitForSeqError& e, std::optional<std::uint64_t> folded_now) {
  const auto folded = e.kind == zuzove::WaitForSeqError::Kind::Closed ? folded_now : e.folded_through;
  return "wait_for_seq: fold task stopped; folded_through=" + debug_seq(folded);
}

// A closed adapter's token wait reads as a stopped fold.
std::string token_failure(zuzove::WaitForTokenError e, std::optional<std::uint64_t> applied_now) {
  // Works on its own copy of the error, so the caller's stays as it was. The kind is rewritten and
  // the progress filled in before message() is called, because the text is built from these
  // fields.
  if (e.kind == zuzove::WaitForTokenError::Kind::Closed) {
    e.kind = zuzove::WaitForTokenError::Kind::FoldStopped;
    e.applied_through = applied_now;
  }
  return "wait_for_token: " + e.message();
}

// The deadline-0 poll: never waits, never uses a runtime.
template <class M>
std::expected<void, zuzove::WaitForTokenError> poll_token(const typename M::Core& core, rezaz::WriteToken t) {
  using E = zuzove::WaitForTokenError;
  // Reads the core's counters directly and returns at once. Both the synchronous wait and the
  // async one use it for a deadline of 0.
  const auto& c = core.core();
  // Tested before the sequence, since sequences of different origins can't be compared: a token of
  // another origin with a low seq would otherwise pass as applied.
  if (t.origin_hash != c.origin_hash()) {
    return std::unexpected(E{.kind = E::Kind::WrongOrigin, .token_origin = t.origin_hash, .adapter_origin = c.origin_hash()});
  }
  // Read once, so that the test and a later FoldStopped error speak of the same value. It is empty
  // while nothing has been applied, and then only the start_seq test can succeed.
  const auto applied = c.applied_through();
  // A token older than the adapter's starting point counts as covered. With start_seq 10 and
  // applied 12, the seqs 9 and 12 succeed, while 13 goes on to the Timeout or FoldStopped answer
  // below.
  if (t.seq < c.start_seq() || (applied && *applied >= t.seq)) return {};
  // A closed adapter's fold never moves again, even while its task is still winding down.
  if (c.is_running() && !c.is_closed()) return std::unexpected(E{.kind = E::Kind::Timeout});
  // Here the fold can't catch up with the token, so the caller gets its last progress instead of a
  // time-out that would invite another try.
  return std::unexpected(E{.kind = E::Kind::FoldStopped, .applied_through = applied});
}

// The name order gives the slot in the bound array, as in the lists for opening.
constexpr const char* kSeqNames[] = {"seq"};
constexpr const char* kTokenNames[] = {"token", "deadline_ms"};

// Shared by the synchronous and the async token wait, so both have the same default and the same
// error notes. It writes t before the deadline is looked at, so the outputs are to be used only
// after true.
bool token_args(const char* display, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, rezaz::WriteToken& t,
                std::uint64_t& deadline_ms) {
  const Signature sig{display, kTokenNames, 1};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return false;
  auto token = write_token_of(a[0], "token");
  if (!token) return false;
  t = *token;
  // The default of one second, set before the optional argument is looked at. It must match the
  // deadline_ms=1000 shown in the method docs.
  deadline_ms = 1000;
  // A 0 passes through unchanged and is what makes the callers poll instead of wait.
  if (a[1] != nullptr) {
    auto d = to_int<std::uint64_t>(a[1]);
    if (!d) {
      raise_noted(d.error(), "deadline_ms");
      return false;
    }
    deadline_ms = *d;
  }
  return true;
}

// On false the exception is set and seq is left untouched. display is used just for the error
// texts of the binding.
bool seq_arg(const char* display, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::uint64_t& seq) {
  const Signature sig{display, kSeqNames, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return false;
  auto v = to_int<std::uint64_t>(a[0]);
  if (!v) {
    raise_noted(v.error(), "seq");
    return false;
  }
  seq = *v;
  return true;
}

template <class M>
PyObject* model_wait_for_seq(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child<M>(self)) return nullptr;
  static const std::string display = method_display<M, false>("wait_for_seq");
  std::uint64_t seq = 0;
  if (!seq_arg(display.c_str(), args, nargs, kwnames, seq)) return nullptr;
  // A copy of the handle, not a reference: its shared pointers keep the core and the runtime alive
  // while the interpreter lock is released and other threads may drop the Python object.
  auto h = unbox<typename M::Handle>(self);
  // As with opening, the outer layer is the blocking run, whose failure has already set an
  // exception, and the inner layer is the answer of the wait.
  auto r = run_blocking(h.runtime, h.inner->core().wait_for_seq(seq));
  if (!r) return nullptr;
  if (!*r) {
    // The progress is read after the wait has failed, so the message for a closed adapter shows
    // how far the fold had got by then.
    raise_zuzove(seq_failure(r->error(), h.inner->core().folded_through()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <class M>
PyObject* model_wait_for_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child<M>(self)) return nullptr;
  static const std::string display = method_display<M, false>("wait_for_token");
  rezaz::WriteToken t;
  std::uint64_t deadline_ms = 0;
  if (!token_args(display.c_str(), args, nargs, kwnames, t, deadline_ms)) return nullptr;
  // Copied for the same reason as in model_wait_for_seq: the wait below gives up the interpreter
  // lock.
  auto h = unbox<typename M::Handle>(self);
  std::expected<void, zuzove::WaitForTokenError> r;
  // A zero deadline must not go into the timed wait: the poll answers on this thread with the lock
  // held and leaves the runtime alone.
  if (deadline_ms == 0) {
    r = poll_token<M>(*h.inner, t);
  } else {
    // The deadline is capped at INT64_MAX / 1,000,000 = 9,223,372,036,854 ms, the largest count
    // that still fits a signed 64-bit number of nanoseconds. A deadline_ms of 2^64-1 is cut to
    // that instead of turning negative in the conversion; 1000 passes unchanged.
    auto waited = run_blocking(h.runtime, h.inner->core().wait_for_token(t, std::chrono::milliseconds(
                                                                                 std::min<std::uint64_t>(deadline_ms, INT64_MAX / 1'000'000))));
    if (!waited) return nullptr;
    r = std::move(*waited);
  }
  if (!r) {
    // Both ways of getting r meet here, so a poll and a timed wait fail with the same texts.
    raise_zuzove(token_failure(r.error(), h.inner->core().applied_through()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The filter keywords (keyword only) as a core filter; nullopt with the exception set.
template <class M>
std::optional<typename M::Spec> filter_of(const char* display, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  // Positional arguments are refused before binding, so the message can give the number passed;
  // the binding below then sees keywords alone.
  if (nargs > 0) {
    raise(PyExc_TypeError, fmt::format("{}() takes 0 positional arguments but {} were given", display, nargs));
    return std::nullopt;
  }
  // Derived from the same table that convert_params walks, so slot i of the bound array belongs to
  // entry i of the table. A new filter keyword needs a table entry, not a change here.
  static constexpr auto names = param_names(M::kFilterParams);
  const Signature sig{display, names, 0};
  // Sized by the table, 8 slots for tasks and 12 for memories. None is required, so a slot may be
  // null.
  PyObject* a[std::size(M::kFilterParams)];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  // Its text fields are views into the call's arguments, so f must not outlive the call. The spec
  // does leave this function, and in the async watches the call as well, so it must not lean on
  // those views.
  typename M::FilterArgs f;
  if (!convert_params(M::kFilterParams, a, f)) return std::nullopt;
  return M::spec(f);
}

// Async changes nothing but the class name in argument errors; the query runs at once in both
// classes and returns a plain list, not an awaitable.
template <class M, bool Async>
PyObject* model_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child<M>(self)) return nullptr;
  static const std::string display = method_display<M, Async>(M::kList);
  auto spec = filter_of<M>(display.c_str(), args, nargs, kwnames);
  if (!spec) return nullptr;
  // The result of list lives until the end of this statement, long enough for to_list to read it.
  // If the conversion fails, the empty Ref releases as null, which tells the interpreter to raise.
  return M::to_list(core_of<M>(self).list(*spec)).release();
}

template <class M>
PyObject* model_watch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child<M>(self)) return nullptr;
  static const std::string display = method_display<M, false>(M::kWatch);
  auto spec = filter_of<M>(display.c_str(), args, nargs, kwnames);
  if (!spec) return nullptr;
  // The copy keeps the core and the runtime alive while the lambda below runs without the
  // interpreter lock.
  auto h = unbox<typename M::Handle>(self);
  // The watch's publisher starts on the runtime the stream is made in.
  auto stream = without_gil([&] {
    // A named object, so that the runtime stays entered until the lambda returns; as a bare
    // temporary it would be gone before watch() is called.
    auto entered = h.runtime->handle().enter();
    return h.inner->watch(std::move(*spec));
  });
  // The iterator gets a share of the runtime too, so it can still block on its stream after the
  // adapter object has been dropped.
  return M::Watch::make_sync(std::move(stream), h.runtime).release();
}

template <class M>
PyObject* model_snapshot_and_watch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child<M>(self)) return nullptr;
  static const std::string display = method_display<M, false>(M::kSnapshotAndWatch);
  auto spec = filter_of<M>(display.c_str(), args, nargs, kwnames);
  if (!spec) return nullptr;
  auto h = unbox<typename M::Handle>(self);
  // The list and the stream come from one core call, so a change cannot fall between them as it
  // could between separate list and watch calls. The lambda touches no Python object, since it
  // runs without the lock.
  auto pair = without_gil([&] {
    auto entered = h.runtime->handle().enter();
    return h.inner->snapshot_and_watch(std::move(*spec));
  });
  // Converted under the lock again. If this or the iterator fails, pair goes out of scope and
  // takes the unused stream with it.
  Ref list = M::to_list(pair.first);
  if (!list) return nullptr;
  Ref it = M::Watch::make_sync(std::move(pair.second), h.runtime);
  if (!it) return nullptr;
  // PyTuple_Pack takes its own references, so the two Refs can drop theirs on return; releasing
  // them here would leak both objects.
  return PyTuple_Pack(2, list.get(), it.get());
}

// --- awaitables of the async siblings ----------------------------------------------------------

using async_bridge::Completion;

// The coroutine bodies below run on the runtime, so they make no Python object themselves. They
// return a Completion whose callable builds the result, or raises, when it is run later.
Completion none_result() {
  return Completion([]() -> Ref { return Ref::borrow(Py_None); });
}
// The text is owned by the callable because the coroutine that made it has ended by the time it
// runs. The empty Ref it returns tells the caller that an exception is set.
Completion zuzove_failure(std::string text) {
  return Completion([text = std::move(text)]() -> Ref {
    raise_zuzove(text);
    return {};
  });
}

// Takes the core by value, so the coroutine frame owns a share for as long as the wait is
// suspended; a reference into the Python handle could be left dangling.
template <class M>
rt::awaitable<Completion> seq_body(std::shared_ptr<typename M::Core> core, std::uint64_t seq) {
  auto r = co_await core->core().wait_for_seq(seq);
  if (r) co_return none_result();
  co_return zuzove_failure(seq_failure(r.error(), core->core().folded_through()));
}

// When decided holds a value, the question was already settled on the calling thread and the body
// just reports it without suspending. Otherwise it runs the timed wait, with the same cap on the
// deadline as the synchronous method.
template <class M>
rt::awaitable<Completion> token_body(std::shared_ptr<typename M::Core> core, rezaz::WriteToken t,
                                     std::uint64_t deadline_ms,
                                     std::optional<std::expected<void, zuzove::WaitForTokenError>> decided) {
  std::expected<void, zuzove::WaitForTokenError> r;
  if (decided) {
    r = std::move(*decided);
  } else {
    r = co_await core->core().wait_for_token(
        t, std::chrono::milliseconds(std::min<std::uint64_t>(deadline_ms, INT64_MAX / 1'000'000)));
  }
  if (r) co_return none_result();
  co_return zuzove_failure(token_failure(r.error(), core->core().applied_through()));
}

// Bad arguments and the fork refusal raise at the call itself; a stopped fold shows up only when
// the returned awaitable completes.
template <class M>
PyObject* async_wait_for_seq(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child<M>(self)) return nullptr;
  static const std::string display = method_display<M, true>("wait_for_seq");
  std::uint64_t seq = 0;
  if (!seq_arg(display.c_str(), args, nargs, kwnames, seq)) return nullptr;
  // Only the core is copied: an async handle made by async_new has a null runtime, so runtime must
  // not be used in these methods.
  auto core = unbox<typename M::Handle>(self).inner;
  // Done before the coroutine is created, so a call that can't be bound to a loop returns with the
  // exception set and starts no work.
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), seq_body<M>(std::move(core), seq)).release();
}

template <class M>
PyObject* async_wait_for_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child<M>(self)) return nullptr;
  static const std::string display = method_display<M, true>("wait_for_token");
  rezaz::WriteToken t;
  std::uint64_t deadline_ms = 0;
  if (!token_args(display.c_str(), args, nargs, kwnames, t, deadline_ms)) return nullptr;
  auto core = unbox<typename M::Handle>(self).inner;
  std::optional<std::expected<void, zuzove::WaitForTokenError>> decided;
  // The poll is taken at the call and not at the await, so its answer describes the watermark of
  // that moment even if the awaitable is looked at later.
  if (deadline_ms == 0) decided = poll_token<M>(*core, t);
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), token_body<M>(std::move(core), t, deadline_ms, std::move(decided)))
      .release();
}

// The watch is opened inside the body, so its publisher starts on the runtime that drives the
// coroutine, and no enter() is needed as in model_watch. The spec is a by-value parameter because
// the call's arguments may be gone by then.
template <class M>
rt::awaitable<Completion> watch_body(std::shared_ptr<typename M::Core> core, typename M::Spec spec, bool with_snapshot) {
  if (!with_snapshot) {
    auto stream = core->watch(std::move(spec));
    // The callable is mutable because it moves the stream into the iterator, so it can be run just
    // once. No runtime is passed, unlike make_sync, since the async iterator does not block.
    co_return Completion([stream = std::move(stream)]() mutable -> Ref { return M::Watch::make_async(std::move(stream)); });
  }
  auto pair = core->snapshot_and_watch(std::move(spec));
  // Both objects are built in the callable, the list first. An empty Ref at either step passes on
  // the exception already set and drops the stream with the capture.
  co_return Completion([pair = std::move(pair)]() mutable -> Ref {
    Ref list = M::to_list(pair.first);
    if (!list) return {};
    Ref it = M::Watch::make_async(std::move(pair.second));
    if (!it) return {};
    return Ref::steal(PyTuple_Pack(2, list.get(), it.get()));
  });
}

// WithSnapshot picks the method name for argument errors and tells watch_body which shape to
// resolve to: an iterator alone, or a tuple of list and iterator.
template <class M, bool WithSnapshot>
PyObject* async_watch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child<M>(self)) return nullptr;
  static const std::string display = method_display<M, true>(WithSnapshot ? M::kSnapshotAndWatch : M::kWatch);
  auto spec = filter_of<M>(display.c_str(), args, nargs, kwnames);
  if (!spec) return nullptr;
  auto core = unbox<typename M::Handle>(self).inner;
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), watch_body<M>(std::move(core), std::move(*spec), WithSnapshot))
      .release();
}

// The tp_new of the async classes. It opens nothing; it makes a second handle on the core of an
// existing synchronous object.
template <class M>
PyObject* async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const char* names[] = {M::kArg};
  const Signature sig{M::kAsyncName, names, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
  // Must come before unbox, which reads the object as a boxed handle. An async object is refused
  // too, although it boxes the same handle type, because its class is a different one.
  if (!PyObject_TypeCheck(a[0], unbox_type<M>())) {
    const std::string msg = a[0] == Py_None
                                ? fmt::format("'None' is not an instance of '{}'", M::kName)
                                : fmt::format("'{}' object is not an instance of '{}'", type_name(a[0]), M::kName);
    raise_noted(ConversionError(PyExc_TypeError, msg), M::kArg);
    return nullptr;
  }
  const auto& source = unbox<typename M::Handle>(a[0]);
  // Shares the core, so a close or a write through either object is seen by both. The runtime is
  // null because awaitables use the module's runtime. forks is copied from the source, so wrapping
  // a model in a forked child does not reset the check.
  typename M::Handle h{source.inner, nullptr, source.forks};
  return box(type, std::move(h)).release();
}


// --- writes ------------------------------------------------------------------------------------

template <class Args, std::size_t N>
bool write_args(const char* display, const Param<Args> (&table)[N], PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, Args& out) {
  // Keeps the tables for writes short, as N also sizes two arrays on the stack; a longer table
  // fails to compile.
  static_assert(N <= 8);
  std::array<const char*, N> names{};
  // The names are copied at run time because table is a function parameter and can't be used in a
  // constant expression, unlike the filter table in filter_of.
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].name;
  // N is given as the number of required arguments, so a write has no optional ones: create
  // without now_ns fails in the binding, before anything is converted.
  const Signature sig{display, names, N};
  PyObject* a[N];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return false;
  return convert_params(table, a, out);
}

// One struct serves the task writes; a field is filled only if the method's table names it. The
// writes dereference just the fields of their own table, so a new use of a field needs a table
// entry as well.
struct TaskWriteArgs {
  std::optional<std::uint64_t> id;
  // A view of the caller's str, so it is good only during the call; the write is made before the
  // method returns.
  std::optional<std::string_view> title;
  // The time comes from the caller; no clock is read here.
  std::optional<std::uint64_t> now_ns;
};
constexpr Param<TaskWriteArgs> kCreateParams[] = {
    required_param<&TaskWriteArgs::id>("id", ""),
    required_param<&TaskWriteArgs::title>("title", ""),
    required_param<&TaskWriteArgs::now_ns>("now_ns", ""),
};
// The Python keyword is new_title, but the value lands in the same title field that create uses.
constexpr Param<TaskWriteArgs> kRenameParams[] = {
    required_param<&TaskWriteArgs::id>("id", ""),
    required_param<&TaskWriteArgs::title>("new_title", ""),
    required_param<&TaskWriteArgs::now_ns>("now_ns", ""),
};
constexpr Param<TaskWriteArgs> kCompleteParams[] = {
    required_param<&TaskWriteArgs::id>("id", ""),
    required_param<&TaskWriteArgs::now_ns>("now_ns", ""),
};
// No now_ns, so tasks_delete must not read that field: it would be empty.
constexpr Param<TaskWriteArgs> kDeleteParams[] = {required_param<&TaskWriteArgs::id>("id", "")};

// Pattern of the writes: convert the arguments, check for a forked child, call the core, and let
// written turn the result into the Python return value or exception. Async alters just the class
// name in errors, so a write on the async class is a plain call too.
template <bool Async>
PyObject* tasks_create(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string display = method_display<TasksModel, Async>("create");
  TaskWriteArgs a;
  if (!write_args(display.c_str(), kCreateParams, args, nargs, kwnames, a)) return nullptr;
  // Stands after the argument conversion, so in a forked child a wrong argument is reported before
  // the refusal. It must still come before core_of, since the write would touch the core's locks.
  if (refused_in_child<TasksModel>(self)) return nullptr;
  return written("create", core_of<TasksModel>(self).create(*a.id, *a.title, *a.now_ns));
}
// Uses kRenameParams, so an error names new_title and not title.
template <bool Async>
PyObject* tasks_rename(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string display = method_display<TasksModel, Async>("rename");
  TaskWriteArgs a;
  if (!write_args(display.c_str(), kRenameParams, args, nargs, kwnames, a)) return nullptr;
  if (refused_in_child<TasksModel>(self)) return nullptr;
  return written("rename", core_of<TasksModel>(self).rename(*a.id, *a.title, *a.now_ns));
}
// complete takes the id and a time; the title field stays empty and is not read.
template <bool Async>
PyObject* tasks_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string display = method_display<TasksModel, Async>("complete");
  TaskWriteArgs a;
  if (!write_args(display.c_str(), kCompleteParams, args, nargs, kwnames, a)) return nullptr;
  if (refused_in_child<TasksModel>(self)) return nullptr;
  return written("complete", core_of<TasksModel>(self).complete(*a.id, *a.now_ns));
}
// Python's delete is the core's remove; the operation name passed to written keeps the Python
// word.
template <bool Async>
PyObject* tasks_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string display = method_display<TasksModel, Async>("delete");
  TaskWriteArgs a;
  if (!write_args(display.c_str(), kDeleteParams, args, nargs, kwnames, a)) return nullptr;
  if (refused_in_child<TasksModel>(self)) return nullptr;
  return written("delete", core_of<TasksModel>(self).remove(*a.id));
}

// Serves the memory writes as TaskWriteArgs serves those of tasks, with the same rule: read only
// the fields that the method's own table fills.
struct MemoryWriteArgs {
  std::optional<std::uint64_t> id;
  std::optional<std::string_view> content;
  // Owned strings, unlike the views around it, because to_tags builds a new vector from the
  // sequence. An empty vector is a value, distinct from an argument not converted.
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string_view> source;
  std::optional<std::uint64_t> now_ns;
};
// Adapts to_tags to the form that the tables call: the error is returned, not raised here, and
// nullopt means success. out is not changed on failure.
std::optional<ConversionError> convert_tags(PyObject* arg, MemoryWriteArgs& out) {
  auto tags = to_tags(arg);
  if (!tags) return std::move(tags.error());
  out.tags = std::move(*tags);
  return std::nullopt;
}
// The order of the entries is the positional order in Python: id, content, tags, source, now_ns.
// Moving one changes what positional callers pass.
constexpr Param<MemoryWriteArgs> kStoreParams[] = {
    required_param<&MemoryWriteArgs::id>("id", ""),
    required_param<&MemoryWriteArgs::content>("content", ""),
    {"tags", "", convert_tags, true},
    required_param<&MemoryWriteArgs::source>("source", ""),
    required_param<&MemoryWriteArgs::now_ns>("now_ns", ""),
};
// tags comes second here but third in store, so a positional call can't be carried over from one
// to the other.
constexpr Param<MemoryWriteArgs> kRetagParams[] = {
    required_param<&MemoryWriteArgs::id>("id", ""),
    {"tags", "", convert_tags, true},
    required_param<&MemoryWriteArgs::now_ns>("now_ns", ""),
};
// Shared by pin and unpin, which take the same arguments and differ in the core method they call.
constexpr Param<MemoryWriteArgs> kPinParams[] = {
    required_param<&MemoryWriteArgs::id>("id", ""),
    required_param<&MemoryWriteArgs::now_ns>("now_ns", ""),
};
constexpr Param<MemoryWriteArgs> kMemoryDeleteParams[] = {required_param<&MemoryWriteArgs::id>("id", "")};

// The dereferences rely on kStoreParams filling all five fields; write_args returns false before
// this point if one is missing or fails to convert.
template <bool Async>
PyObject* memories_store(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string display = method_display<MemoriesModel, Async>("store");
  MemoryWriteArgs a;
  if (!write_args(display.c_str(), kStoreParams, args, nargs, kwnames, a)) return nullptr;
  if (refused_in_child<MemoriesModel>(self)) return nullptr;
  return written("store", core_of<MemoriesModel>(self).store(*a.id, *a.content, *a.tags, *a.source, *a.now_ns));
}
// Hands the core the complete tag list from the call; no merging with earlier tags happens here.
template <bool Async>
PyObject* memories_retag(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string display = method_display<MemoriesModel, Async>("retag");
  MemoryWriteArgs a;
  if (!write_args(display.c_str(), kRetagParams, args, nargs, kwnames, a)) return nullptr;
  if (refused_in_child<MemoriesModel>(self)) return nullptr;
  return written("retag", core_of<MemoriesModel>(self).retag(*a.id, *a.tags, *a.now_ns));
}
// Pinning and unpinning are separate methods, so there is no flag to pass; the choice is made by
// which core method runs.
template <bool Async>
PyObject* memories_pin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string display = method_display<MemoriesModel, Async>("pin");
  MemoryWriteArgs a;
  if (!write_args(display.c_str(), kPinParams, args, nargs, kwnames, a)) return nullptr;
  if (refused_in_child<MemoriesModel>(self)) return nullptr;
  return written("pin", core_of<MemoriesModel>(self).pin(*a.id, *a.now_ns));
}
template <bool Async>
PyObject* memories_unpin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string display = method_display<MemoriesModel, Async>("unpin");
  MemoryWriteArgs a;
  if (!write_args(display.c_str(), kPinParams, args, nargs, kwnames, a)) return nullptr;
  if (refused_in_child<MemoriesModel>(self)) return nullptr;
  return written("unpin", core_of<MemoriesModel>(self).unpin(*a.id, *a.now_ns));
}
// Needs the id alone; content, tags and time stay empty in a and are not read.
template <bool Async>
PyObject* memories_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string display = method_display<MemoriesModel, Async>("delete");
  MemoryWriteArgs a;
  if (!write_args(display.c_str(), kMemoryDeleteParams, args, nargs, kwnames, a)) return nullptr;
  if (refused_in_child<MemoriesModel>(self)) return nullptr;
  return written("delete", core_of<MemoriesModel>(self).remove(*a.id));
}

// --- type tables -------------------------------------------------------------------------------

#define VYX_FAST(f) fastcall_method(f), METH_FASTCALL | METH_KEYWORDS

// Ends with the closing parenthesis of the signature, so the doc strings open it and continue
// right after the macro. It is plain text that nothing checks against kTaskFilterParams: a new
// keyword has to be added in both.
#define TASKS_FILTER "*, status=None, title_contains=None, created_after_ns=None, created_before_ns=None, updated_after_ns=None, updated_before_ns=None, order_by=None, limit=None)"
// Counterpart of TASKS_FILTER for kMemoryFilterParams, with the same duty to keep the two in step.
#define MEMORY_FILTER "*, source=None, content_contains=None, tag=None, any_tag=None, all_tags=None, pinned=None, created_after_ns=None, created_before_ns=None, updated_after_ns=None, updated_before_ns=None, order_by=None, limit=None)"

// VYX_FAST expands to two fields, the function and its flags, so METH_STATIC can be or-ed on after
// it. A template with a comma in its arguments needs extra parentheses, or the preprocessor would
// read two macro arguments. The type refers to this table for its whole life, so it has static
// storage, and the null entry marks its end.
PyMethodDef g_tasks_methods[] = {
    {"open", VYX_FAST(model_open<TasksModel>) | METH_STATIC,
     "open(rezaz, origin_hash, persistent=False)\n--\n\nOpen the tasks adapter against a Rezaz manager.\n\nWith "
     "persistent=True the model's file is written to disk under the Rezaz's persistent_dir and replayed from disk "
     "on reopen; that needs a Rezaz constructed with persistent_dir."},
    {"open_from_snapshot", VYX_FAST(model_open_from_snapshot<TasksModel>) | METH_STATIC,
     "open_from_snapshot(rezaz, origin_hash, state_bytes, last_seq=None, persistent=False)\n--\n\nOpen from a "
     "snapshot captured via `snapshot()`. Skips replay\nof events `[0, last_seq]` on the underlying file."},
    {"snapshot", model_snapshot<TasksModel>, METH_NOARGS,
     "snapshot($self)\n--\n\nCapture a state snapshot. Returns `(state_bytes, last_seq)`.\nPersist both together; "
     "restore via `open_from_snapshot`."},
    {"create", VYX_FAST(tasks_create<false>), "create($self, id, title, now_ns)\n--\n\nCreate a new task. Returns the RezAZ sequence."},
    {"rename", VYX_FAST(tasks_rename<false>),
     "rename($self, id, new_title, now_ns)\n--\n\nRename an existing task. No-op at fold time if `id` is unknown."},
    {"complete", VYX_FAST(tasks_complete<false>), "complete($self, id, now_ns)\n--\n\nMark a task completed."},
    {"delete", VYX_FAST(tasks_delete<false>), "delete($self, id)\n--\n\nDelete a task."},
    {"wait_for_seq", VYX_FAST(model_wait_for_seq<TasksModel>),
     "wait_for_seq($self, seq)\n--\n\nBlock until every event up through `seq` has been folded (the interpreter "
     "lock is released). Raises ZuzoveError if the fold task stopped first (close, a stop-policy halt, or a tail "
     "that fell behind the log's retention)."},
    {"wait_for_token", VYX_FAST(model_wait_for_token<TasksModel>),
     "wait_for_token($self, token, deadline_ms=1000)\n--\n\nRead-your-writes wait: block until this adapter's fold "
     "has applied through `token.seq`, or `deadline_ms` elapses (the interpreter lock is released). Raises "
     "ZuzoveError on timeout, on a token of another origin, or when the per-channel wait queue is saturated. "
     "`deadline_ms == 0` is a non-blocking poll: it returns at once when the watermark covers `token.seq` and "
     "otherwise raises the typed ZuzoveError, the contract of a zero time-out of the C interface's wait."},
    {"close", model_close<TasksModel>, METH_NOARGS, "close($self)\n--\n\nClose the adapter. Idempotent."},
    {"is_running", model_is_running<TasksModel>, METH_NOARGS,
     "is_running($self)\n--\n\nTrue if the fold task is currently running."},
    {"count", model_count<TasksModel>, METH_NOARGS, "count($self)\n--\n\nTotal task count (ignores filters)."},
    {"list_tasks", VYX_FAST((model_list<TasksModel, false>)),
     "list_tasks($self, " TASKS_FILTER "\n--\n\nSnapshot query. All filter args are keyword-only."},
    {"watch_tasks", VYX_FAST(model_watch<TasksModel>),
     "watch_tasks($self, " TASKS_FILTER "\n--\n\nOpen a reactive watcher and return a Python iterator of whole "
     "filtered lists (ordered by id unless order_by says otherwise):\n\n    for tasks in "
     "adapter.watch_tasks(status='pending'):\n        ...\n\nEnd it early with iter.close(). When the adapter "
     "closes, the watch raises ZuzoveError once and then ends."},
    {"snapshot_and_watch_tasks", VYX_FAST(model_snapshot_and_watch<TasksModel>),
     "snapshot_and_watch_tasks($self, " TASKS_FILTER "\n--\n\nThe atomic \"paint what's here now, then react to "
     "changes\" primitive: returns `(snapshot, iter)` in one call; a change racing the construction is forwarded "
     "instead of dropped. Prefer it to list_tasks followed by watch_tasks, which race each other:\n\n    snap, it "
     "= adapter.snapshot_and_watch_tasks()\n    render(snap)\n    for batch in it:\n        render(batch)"},
    {nullptr, nullptr, 0, nullptr},
};

// Same shared templates as the tasks table, with the writes of the memory model; a shared method
// added to one table has to be added to the other by hand.
PyMethodDef g_memories_methods[] = {
    {"open", VYX_FAST(model_open<MemoriesModel>) | METH_STATIC,
     "open(rezaz, origin_hash, persistent=False)\n--\n\nOpen the memories adapter against a Rezaz manager. See\n"
     "`TasksAdapter.open` for `persistent` semantics."},
    {"open_from_snapshot", VYX_FAST(model_open_from_snapshot<MemoriesModel>) | METH_STATIC,
     "open_from_snapshot(rezaz, origin_hash, state_bytes, last_seq=None, persistent=False)\n--\n\nOpen from a "
     "snapshot captured via `snapshot()`."},
    {"snapshot", model_snapshot<MemoriesModel>, METH_NOARGS,
     "snapshot($self)\n--\n\nCapture a state snapshot for restore via `open_from_snapshot`."},
    {"store", VYX_FAST(memories_store<false>), "store($self, id, content, tags, source, now_ns)\n--\n\n"},
    {"retag", VYX_FAST(memories_retag<false>), "retag($self, id, tags, now_ns)\n--\n\n"},
    {"pin", VYX_FAST(memories_pin<false>), "pin($self, id, now_ns)\n--\n\n"},
    {"unpin", VYX_FAST(memories_unpin<false>), "unpin($self, id, now_ns)\n--\n\n"},
    {"delete", VYX_FAST(memories_delete<false>), "delete($self, id)\n--\n\n"},
    {"wait_for_seq", VYX_FAST(model_wait_for_seq<MemoriesModel>), "wait_for_seq($self, seq)\n--\n\n"},
    {"wait_for_token", VYX_FAST(model_wait_for_token<MemoriesModel>),
     "wait_for_token($self, token, deadline_ms=1000)\n--\n\nMirrors TasksAdapter.wait_for_token: timeout, wrong "
     "origin, queue-full saturation; a zero deadline is a non-blocking poll."},
    {"close", model_close<MemoriesModel>, METH_NOARGS, "close($self)\n--\n\n"},
    {"is_running", model_is_running<MemoriesModel>, METH_NOARGS, "is_running($self)\n--\n\n"},
    {"count", model_count<MemoriesModel>, METH_NOARGS, "count($self)\n--\n\n"},
    {"list_memories", VYX_FAST((model_list<MemoriesModel, false>)), "list_memories($self, " MEMORY_FILTER "\n--\n\n"},
    {"watch_memories", VYX_FAST(model_watch<MemoriesModel>), "watch_memories($self, " MEMORY_FILTER "\n--\n\n"},
    {"snapshot_and_watch_memories", VYX_FAST(model_snapshot_and_watch<MemoriesModel>),
     "snapshot_and_watch_memories($self, " MEMORY_FILTER "\n--\n\nThe atomic snapshot plus watch; mirrors "
     "TasksAdapter.snapshot_and_watch_tasks."},
    {nullptr, nullptr, 0, nullptr},
};

// Has no open methods, because an async object is made from a synchronous one. Snapshot, close,
// is_running and count are the very functions of the synchronous table, which works because both
// classes box the same handle type.
PyMethodDef g_async_tasks_methods[] = {
    {"snapshot", model_snapshot<TasksModel>, METH_NOARGS,
     "snapshot($self)\n--\n\nCapture a state snapshot synchronously."},
    {"create", VYX_FAST(tasks_create<true>), "create($self, id, title, now_ns)\n--\n\n"},
    {"rename", VYX_FAST(tasks_rename<true>), "rename($self, id, new_title, now_ns)\n--\n\n"},
    {"complete", VYX_FAST(tasks_complete<true>), "complete($self, id, now_ns)\n--\n\n"},
    {"delete", VYX_FAST(tasks_delete<true>), "delete($self, id)\n--\n\n"},
    {"wait_for_seq", VYX_FAST(async_wait_for_seq<TasksModel>),
     "wait_for_seq($self, seq)\n--\n\nWait for the fold task to consume up to `seq`; resolves to None."},
    {"wait_for_token", VYX_FAST(async_wait_for_token<TasksModel>),
     "wait_for_token($self, token, deadline_ms=1000)\n--\n\nRead-your-writes wait; non-blocking when "
     "deadline_ms is 0."},
    {"close", model_close<TasksModel>, METH_NOARGS, "close($self)\n--\n\n"},
    {"is_running", model_is_running<TasksModel>, METH_NOARGS, "is_running($self)\n--\n\n"},
    {"count", model_count<TasksModel>, METH_NOARGS, "count($self)\n--\n\n"},
    {"list_tasks", VYX_FAST((model_list<TasksModel, true>)),
     "list_tasks($self, " TASKS_FILTER "\n--\n\nIn-memory query over the fold's current state; synchronous."},
    {"watch_tasks", VYX_FAST((async_watch<TasksModel, false>)),
     "watch_tasks($self, " TASKS_FILTER "\n--\n\nResolves to an AsyncTaskWatchIter."},
    {"snapshot_and_watch_tasks", VYX_FAST((async_watch<TasksModel, true>)),
     "snapshot_and_watch_tasks($self, " TASKS_FILTER "\n--\n\nThe atomic snapshot plus watch; resolves to "
     "(snapshot list, AsyncTaskWatchIter)."},
    {nullptr, nullptr, 0, nullptr},
};

// The waits and watches return awaitables; the remaining entries do their work at once and return
// plain values, so awaiting those would fail.
PyMethodDef g_async_memories_methods[] = {
    {"snapshot", model_snapshot<MemoriesModel>, METH_NOARGS,
     "snapshot($self)\n--\n\nCapture from the in-memory state, for a later MemoriesAdapter.open_from_snapshot; "
     "needs no awaiting."},
    {"store", VYX_FAST(memories_store<true>), "store($self, id, content, tags, source, now_ns)\n--\n\n"},
    {"retag", VYX_FAST(memories_retag<true>), "retag($self, id, tags, now_ns)\n--\n\n"},
    {"pin", VYX_FAST(memories_pin<true>), "pin($self, id, now_ns)\n--\n\n"},
    {"unpin", VYX_FAST(memories_unpin<true>), "unpin($self, id, now_ns)\n--\n\n"},
    {"delete", VYX_FAST(memories_delete<true>), "delete($self, id)\n--\n\n"},
    {"wait_for_seq", VYX_FAST(async_wait_for_seq<MemoriesModel>),
     "wait_for_seq($self, seq)\n--\n\nWait for the fold task to consume up to `seq`; resolves to None."},
    {"wait_for_token", VYX_FAST(async_wait_for_token<MemoriesModel>),
     "wait_for_token($self, token, deadline_ms=1000)\n--\n\nRead-your-writes wait; a 0 deadline raises at once "
     "when the token is not yet applied."},
    {"close", model_close<MemoriesModel>, METH_NOARGS, "close($self)\n--\n\n"},
    {"is_running", model_is_running<MemoriesModel>, METH_NOARGS, "is_running($self)\n--\n\n"},
    {"count", model_count<MemoriesModel>, METH_NOARGS, "count($self)\n--\n\n"},
    {"list_memories", VYX_FAST((model_list<MemoriesModel, true>)),
     "list_memories($self, " MEMORY_FILTER "\n--\n\nIn-memory query; no awaiting is needed."},
    {"watch_memories", VYX_FAST((async_watch<MemoriesModel, false>)),
     "watch_memories($self, " MEMORY_FILTER "\n--\n\nResolves to an AsyncMemoryWatchIter over the live fold "
     "stream, used with `async for`."},
    {"snapshot_and_watch_memories", VYX_FAST((async_watch<MemoriesModel, true>)),
     "snapshot_and_watch_memories($self, " MEMORY_FILTER "\n--\n\nThe atomic snapshot plus watch; resolves to "
     "(snapshot list, AsyncMemoryWatchIter)."},
    {nullptr, nullptr, 0, nullptr},
};

// Has no tp_new: objects of this class come from the open methods or from wrap_tasks.
// dealloc_boxed has to name the handle type that was boxed, since it destroys that handle.
PyType_Slot g_tasks_slots[] = {
    {Py_tp_doc, const_cast<char*>("Typed tasks adapter handle.\n\nAsync equivalent: :class:`AsyncTasksAdapter` — same "
                                  "inner\nadapter; awaitable `wait_for_seq` / `wait_for_token` /\n`watch_tasks` / "
                                  "`snapshot_and_watch_tasks`.")},
    {Py_tp_methods, g_tasks_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<PyTasksAdapter>)},
    {0, nullptr},
};
PyType_Slot g_memories_slots[] = {
    {Py_tp_doc, const_cast<char*>("Typed memories adapter handle.\n\nAsync equivalent: :class:`AsyncMemoriesAdapter` "
                                  "— same inner\nadapter; awaitable `wait_for_seq` / `wait_for_token` /\n"
                                  "`watch_memories` / `snapshot_and_watch_memories`.")},
    {Py_tp_methods, g_memories_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<PyMemoriesAdapter>)},
    {0, nullptr},
};
// Adds tp_new, so this class can be called from Python. The dealloc is that of the synchronous
// class, which fits because the boxed handle is of the same type.
PyType_Slot g_async_tasks_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncTasksAdapter(tasks)\n--\n\nThe async sibling of TasksAdapter, constructed "
                                  "from a synchronous handle and sharing its underlying adapter. Synchronous "
                                  "equivalent: TasksAdapter.")},
    {Py_tp_new, reinterpret_cast<void*>(async_new<TasksModel>)},
    {Py_tp_methods, g_async_tasks_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<PyTasksAdapter>)},
    {0, nullptr},
};
// Pairs the constructor and methods of the memories model; mixing in a slot of the tasks model
// would read the box as the wrong handle type.
PyType_Slot g_async_memories_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncMemoriesAdapter(memories)\n--\n\nThe async sibling of MemoriesAdapter, "
                                  "constructed from a synchronous handle and sharing its underlying adapter. "
                                  "Synchronous equivalent: MemoriesAdapter.")},
    {Py_tp_new, reinterpret_cast<void*>(async_new<MemoriesModel>)},
    {Py_tp_methods, g_async_memories_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<PyMemoriesAdapter>)},
    {0, nullptr},
};

// With this flag TasksAdapter() raises TypeError, so Python code can't get an object with no
// handle in it. Py_TPFLAGS_BASETYPE is absent here and in the async specs, so none of these
// classes can be subclassed.
constexpr unsigned long kHandleFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
// The size must be that of the box which box() fills and dealloc_boxed destroys; a different
// handle type here would give objects too small or too large.
PyType_Spec g_tasks_spec = {"_vyx.TasksAdapter", sizeof(Boxed<PyTasksAdapter>), 0, kHandleFlags, g_tasks_slots};
PyType_Spec g_memories_spec = {"_vyx.MemoriesAdapter", sizeof(Boxed<PyMemoriesAdapter>), 0, kHandleFlags,
                               g_memories_slots};
// Same box size as the synchronous class, but default flags, since this class is built by calling
// it.
PyType_Spec g_async_tasks_spec = {"_vyx.AsyncTasksAdapter", sizeof(Boxed<PyTasksAdapter>), 0, Py_TPFLAGS_DEFAULT,
                                  g_async_tasks_slots};
PyType_Spec g_async_memories_spec = {"_vyx.AsyncMemoriesAdapter", sizeof(Boxed<PyMemoriesAdapter>), 0,
                                     Py_TPFLAGS_DEFAULT, g_async_memories_slots};
// Null at start; the accessor functions below hand these variables to cached_type together with
// the matching spec.
PyTypeObject* g_tasks_type = nullptr;
PyTypeObject* g_memories_type = nullptr;
PyTypeObject* g_async_tasks_type = nullptr;
PyTypeObject* g_async_memories_type = nullptr;

}  // namespace
}  // namespace models_local

// Go through this accessor and not the variable, which may still be null before the class has been
// asked for. unbox_type and wrap_tasks do so too.
PyTypeObject* tasks_adapter_type() { return cached_type(g_tasks_type, g_tasks_spec); }
PyTypeObject* memories_adapter_type() { return cached_type(g_memories_type, g_memories_spec); }
PyTypeObject* async_tasks_adapter_type() { return cached_type(g_async_tasks_type, g_async_tasks_spec); }
PyTypeObject* async_memories_adapter_type() { return cached_type(g_async_memories_type, g_async_memories_spec); }
// The iterator classes belong to live::IterTypes, set up by the watch traits, so they have no spec
// or cache variable in this file.
PyTypeObject* task_watch_iter_type() { return TaskWatchTypes::sync_type(); }
PyTypeObject* memory_watch_iter_type() { return MemoryWatchTypes::sync_type(); }
PyTypeObject* async_task_watch_iter_type() { return TaskWatchTypes::async_type(); }
PyTypeObject* async_memory_watch_iter_type() { return MemoryWatchTypes::async_type(); }

// Lets other C++ code open the model without a Python argument list. The rule is that of
// open_model: nullopt means a Python exception is set, so the interpreter lock must be held.
std::optional<PyTasksAdapter> open_tasks(const std::shared_ptr<rezaz::Rezaz>& rz, std::uint64_t origin_hash,
                                         bool persistent, std::optional<ModelSnapshot> snapshot) {
  return open_model<TasksModel>(rz, origin_hash, persistent, std::move(snapshot));
}
std::optional<PyMemoriesAdapter> open_memories(const std::shared_ptr<rezaz::Rezaz>& rz, std::uint64_t origin_hash,
                                               bool persistent, std::optional<ModelSnapshot> snapshot) {
  return open_model<MemoriesModel>(rz, origin_hash, persistent, std::move(snapshot));
}
// Takes the handle by value and moves it into the box, so the new object owns it. It is boxed as
// the synchronous class, whose waits and watches need a handle with a runtime, as open_tasks
// returns.
Ref wrap_tasks(PyTasksAdapter handle) { return box(tasks_adapter_type(), std::move(handle)); }
// Counterpart for open_memories; opening and wrapping are separate steps, so C++ code can work
// with the handle before it becomes a Python object.
Ref wrap_memories(PyMemoriesAdapter handle) { return box(memories_adapter_type(), std::move(handle)); }

}  // namespace vyx::python
