// Running DeriRA queries from Python: the in-memory chain reader, the synchronous and asyncio
// runners over one shared executor, their options and cache policies, and the result rows with
// their payload decoders.
#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "core/float_text.h"
#include "core/rt/runtime.h"
#include "python/async_bridge.h"
#include "python/derira.h"
#include "python/exceptions.h"
#include "query/executor.h"
#include "query/payload.h"

namespace vyx::python::derira_py {

namespace d = vyx::query;

// Puts a query engine behind Python extension types, each of which is a C++ value boxed in a
// Python object. A reader boxes a shared pointer to a store, and a runner built from it holds an
// executor over that same store. An execute call checks its arguments, copies the plan and options
// out of their Python objects, drains the executor into a vector of rows without touching Python,
// and only then turns the rows or the error into Python objects. The blocking runner does this on
// the calling thread inside a process-wide runtime, the asyncio one in a task started through
// async_bridge. Rows come back undecoded, and their decode methods build the join, window and
// aggregate objects on demand.
inline namespace derira_run_local {
namespace {

using Executor = std::shared_ptr<d::LocalMeshQueryExecutor>;
using Store = std::shared_ptr<d::InMemoryStore>;

constexpr char kReaderName[] = "InMemoryChainReader";

// Declared early because outcome_to_python calls it before the result row section defines it.
Ref rows_list(std::vector<d::ResultRow> rows);

// ---- InMemoryChainReader ----

Store& store(PyObject* self) { return unbox<Store>(self); }

// bytes, bytearray (or subclasses), or a sequence of ints in 0..255; never a str.
Converted<Bytes> to_payload(PyObject* o) {
  return bytes_like(o, [](PyObject* refused) { return not_instance(refused, "bytes"); });
}

// Filled by convert_params. All three fields are required parameters, so after a successful
// conversion reader_append dereferences them without a check.
struct AppendArgs {
  std::optional<std::uint64_t> origin, seq;
  std::optional<Bytes> payload;
};
// Follows the converter contract used by the parameter tables here: nullopt means the field was
// filled, while a failure is returned as a value and not raised on the spot.
std::optional<ConversionError> convert_payload(PyObject* arg, AppendArgs& out) {
  auto v = to_payload(arg);
  if (!v) return std::move(v.error());
  out.payload = std::move(*v);
  return std::nullopt;
}
// The order of the entries fixes the order of the names, and so which slot of the bound array each
// argument lands in. The trailing true marks payload as required.
constexpr Param<AppendArgs> kAppendParams[] = {
    required_param<&AppendArgs::origin>("origin", ""), required_param<&AppendArgs::seq>("seq", ""),
    {"payload", "", &convert_payload, true}};
constexpr auto kAppendNames = param_names(kAppendParams);
// The last number is how many leading parameters must be given: all 3 here, 1 of 2 for the
// runners, 0 for ExecuteOptions.
constexpr Signature kAppendSignature{"InMemoryChainReader.append", kAppendNames, 3};

// Works in two stages that the other table-driven calls repeat: bind_arguments sorts positional
// and keyword arguments into slots, then convert_params turns the slots into C++ values. A null
// return from either stage means the Python exception is already set.
PyObject* reader_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[3] = {};
  if (!bind_arguments(kAppendSignature, args, nargs, kwnames, bound)) return nullptr;
  AppendArgs a;
  if (!convert_params(kAppendParams, bound, a)) return nullptr;
  // The payload is moved out of the argument struct, so its bytes are not copied a second time on
  // the way to the store.
  store(self)->append(*a.origin, d::SeqNum{*a.seq}, std::move(*a.payload));
  Py_RETURN_NONE;
}

constexpr const char* kOriginNames[] = {"origin"};
constexpr Signature kLatestSignature{"InMemoryChainReader.latest_seq", kOriginNames, 1};

// With a single parameter it skips the table and converts by hand, so it has to attach the
// parameter name to the error itself through raise_noted.
PyObject* reader_latest_seq(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1] = {};
  if (!bind_arguments(kLatestSignature, args, nargs, kwnames, bound)) return nullptr;
  auto origin = to_int<std::uint64_t>(bound[0]);
  if (!origin) {
    raise_noted(origin.error(), "origin");
    return nullptr;
  }
  auto seq = store(self)->latest_seq(*origin);
  // An unknown chain gives None and not 0, so a caller can tell it from a chain whose greatest
  // sequence number is 0.
  if (!seq) Py_RETURN_NONE;
  return new_u64(seq->value).release();
}

// Binds against an empty signature so that an unexpected argument is an error. There are no slots
// to fill, hence the null output array.
PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Signature sig{"InMemoryChainReader", {}, 0};
  if (!bind_arguments(sig, args, kwargs, nullptr)) return nullptr;
  // The box holds a shared pointer and not the store itself. Runners copy the pointer, so the
  // store lives on after the Python reader is gone for as long as a runner uses it.
  return box(type, std::make_shared<d::InMemoryStore>()).release();
}

PyObject* reader_repr(PyObject* self) {
  return new_str(fmt::format("InMemoryChainReader(chains={})", store(self)->chain_count())).release();
}

PyMethodDef g_reader_methods[] = {
    {"append", fastcall_method(reader_append), METH_FASTCALL | METH_KEYWORDS,
     "append($self, origin, seq, payload)\n--\n\nStores `payload` (bytes-like) at (origin, seq), replacing what "
     "was there. Sequence numbers may come in any order."},
    {"latest_seq", fastcall_method(reader_latest_seq), METH_FASTCALL | METH_KEYWORDS,
     "latest_seq($self, origin)\n--\n\nThe chain's greatest sequence number, or None for an unknown chain."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("InMemoryChainReader()\n--\n\nAn in-process store of event chains for DeriRA "
                                  "queries; runners built from it read the same store, appends included.")},
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_methods, g_reader_methods},
    {Py_tp_repr, reinterpret_cast<void*>(reader_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Store>)},
    {0, nullptr},
};
// The default flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass the reader. The
// same holds for the other types defined here.
PyType_Spec g_reader_spec = {"_vyx.InMemoryChainReader", sizeof(Boxed<Store>), 0, Py_TPFLAGS_DEFAULT,
                             g_reader_slots};
// Passed with the spec to cached_type by the accessor near the end. The rest of the code asks the
// accessor for the type and does not read this pointer, which starts out null. The other type
// pointers work the same way.
PyTypeObject* g_reader_type = nullptr;

// ---- CachePolicy and ExecuteOptions ----

d::CachePolicy& policy(PyObject* self) { return unbox<d::CachePolicy>(self); }

// Joins whole seconds and nanoseconds into one number with three decimals: 1 s and 500000000 ns
// print as 1.500. A time to live under half a millisecond therefore prints as 0.000 though it is
// not zero.
std::string policy_repr(const d::CachePolicy& p) {
  if (p.kind == d::CachePolicy::Kind::Permanent) return "CachePolicy.permanent()";
  const double secs = static_cast<double>(p.ttl.secs) + static_cast<double>(p.ttl.nanos) / 1e9;
  return fmt::format("CachePolicy.time_bound({:.3f})", secs);
}

PyObject* policy_permanent(PyObject*, PyObject*) {
  return box(cache_policy_type(), d::CachePolicy::permanent()).release();
}

constexpr const char* kSecondsNames[] = {"seconds"};
constexpr Signature kTimeBoundSignature{"CachePolicy.time_bound", kSecondsNames, 0};

// Resolves the argument in three steps whose order matters: take the default or the given number,
// replace values that make no sense as a duration, then convert to seconds and nanoseconds.
PyObject* policy_time_bound(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1] = {};
  if (!bind_arguments(kTimeBoundSignature, args, nargs, kwnames, bound)) return nullptr;
  double secs = 5.0;
  // An omitted argument leaves its slot null, and the default of 5 seconds stands.
  if (bound[0] != nullptr) {
    auto v = to_f64(bound[0]);
    if (!v) {
      raise_noted(v.error(), "seconds");
      return nullptr;
    }
    secs = *v;
  }
  // Must come before the conversion, so that duration_from_secs sees only finite numbers that are
  // not negative. NaN fails isfinite and becomes 5.0, as does -1.0, but 0.0 passes unchanged and
  // keeps its own meaning of never being served.
  if (!std::isfinite(secs) || secs < 0) secs = 5.0;
  auto ttl = duration_from_secs(secs);
  // With negative and non-finite values already replaced, what can still fail is a number too
  // large for the seconds field, hence the overflow error.
  if (!ttl) {
    raise_noted(ConversionError(PyExc_OverflowError, "seconds must be below 2**64 to make a time to live"),
                "seconds");
    return nullptr;
  }
  return box(cache_policy_type(), d::CachePolicy::time_bound(*ttl)).release();
}

PyObject* policy_repr_slot(PyObject* self) { return new_str(policy_repr(policy(self))).release(); }

PyMethodDef g_policy_methods[] = {
    {"permanent", policy_permanent, METH_NOARGS | METH_STATIC,
     "permanent()\n--\n\nA cached result that never expires; it leaves only by eviction. Appends to the reader "
     "do not invalidate it, so it may go stale."},
    {"time_bound", fastcall_method(policy_time_bound), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "time_bound(seconds=5.0)\n--\n\nA cached result served while less than `seconds` have passed since it was "
     "stored (0: never served). Negative, NaN and infinite values mean 5 s; 2**64 s or more raises "
     "OverflowError."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_policy_slots[] = {
    {Py_tp_doc, const_cast<char*>("How long a cached query result is served: CachePolicy.permanent() or "
                                  "CachePolicy.time_bound(seconds). The cache scope never changes, so appending to "
                                  "the reader does not invalidate a cached result.")},
    {Py_tp_methods, g_policy_methods},
    {Py_tp_repr, reinterpret_cast<void*>(policy_repr_slot)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<d::CachePolicy>)},
    {0, nullptr},
};
// Python cannot call this type directly. Instances come from the two static methods, so a policy
// object always holds one of the two kinds they build.
PyType_Spec g_policy_spec = {"_vyx.CachePolicy", sizeof(Boxed<d::CachePolicy>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_policy_slots};
PyTypeObject* g_policy_type = nullptr;

d::ExecuteOptions& options(PyObject* self) { return unbox<d::ExecuteOptions>(self); }

// cache_policy is a borrowed reference to the caller's argument. It is good only while the
// constructor call runs, which is why options_new copies the policy out before returning.
struct OptionArgs {
  std::optional<bool> bypass_cache;
  PyObject* cache_policy = nullptr;
};
// The type check has to come first, since options_new later unboxes the object as a CachePolicy
// without looking again.
std::optional<ConversionError> convert_policy(PyObject* arg, OptionArgs& out) {
  if (!PyObject_TypeCheck(arg, cache_policy_type())) return not_instance(arg, "CachePolicy");
  out.cache_policy = arg;
  return std::nullopt;
}
constexpr Param<OptionArgs> kOptionParams[] = {param<&OptionArgs::bypass_cache>("bypass_cache", ""),
                                               {"cache_policy", "", &convert_policy, false}};
constexpr auto kOptionNames = param_names(kOptionParams);
constexpr Signature kOptionSignature{"ExecuteOptions", kOptionNames, 0};

PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* bound[2] = {};
  if (!bind_arguments(kOptionSignature, args, kwargs, bound)) return nullptr;
  OptionArgs a;
  if (!convert_params(kOptionParams, bound, a)) return nullptr;
  // Starts from the engine's own defaults, so a policy that was not given keeps whatever
  // ExecuteOptions sets by itself.
  d::ExecuteOptions o;
  o.bypass_cache = a.bypass_cache.value_or(false);
  // Copies the policy value. The options object keeps no link to the Python CachePolicy it was
  // built from.
  if (a.cache_policy != nullptr) o.cache_policy = policy(a.cache_policy);
  return box(type, o).release();
}

PyObject* options_repr(PyObject* self) {
  const d::ExecuteOptions& o = options(self);
  return new_str(fmt::format("ExecuteOptions(bypass_cache={}, cache_policy={})", o.bypass_cache ? "true" : "false",
                             policy_repr(o.cache_policy)))
      .release();
}

// The null setter makes the attribute read-only. The policy has no getter and can be seen only
// through the repr.
PyGetSetDef g_options_getset[] = {
    {"bypass_cache", [](PyObject* self, void*) { return PyBool_FromLong(options(self).bypass_cache); }, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_options_slots[] = {
    {Py_tp_doc, const_cast<char*>("ExecuteOptions(bypass_cache=False, cache_policy=None)\n--\n\nPer-call options "
                                  "of a runner: bypass_cache skips both the lookup and the store; cache_policy "
                                  "(default CachePolicy.time_bound(5.0)) goes with a result this call stores.")},
    {Py_tp_new, reinterpret_cast<void*>(options_new)},
    {Py_tp_getset, g_options_getset},
    {Py_tp_repr, reinterpret_cast<void*>(options_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<d::ExecuteOptions>)},
    {0, nullptr},
};
PyType_Spec g_options_spec = {"_vyx.ExecuteOptions", sizeof(Boxed<d::ExecuteOptions>), 0, Py_TPFLAGS_DEFAULT,
                              g_options_slots};
PyTypeObject* g_options_type = nullptr;

// ---- runners ----

struct RunnersRuntime {
  // Held while the runtime is being built as well as while the pointer is read, so two threads
  // that create their first runner together end up with one runtime.
  std::mutex mutex;
  rt::Runtime* runtime = nullptr;  // guarded by mutex
};

// The synchronous runners' runtime: built by the first MeshQueryRunner and kept (never shut
// down) for the life of the process. A child made by fork() builds its own, as the parent's has
// no threads there and refuses every task.
std::expected<rt::Runtime*, std::string> derira_runtime() {
  // A function-local static is set up on the first call, so importing the module starts no
  // threads. PerProcess then selects the entry that belongs to the current process.
  static rt::PerProcess<RunnersRuntime> runtimes;
  auto& r = runtimes.get();
  std::lock_guard lock(r.mutex);
  if (r.runtime != nullptr) return r.runtime;
  rt::RuntimeOptions o;
  o.thread_name = "vyx-derira";
  auto built = rt::Runtime::create(std::move(o));
  // The stored pointer is still null here, so a failure is not remembered and the next runner that
  // is constructed tries again.
  if (!built) return std::unexpected(built.error().detail);
  // Allocated and never deleted on purpose: runners keep the bare pointer, which has to stay valid
  // however long they live.
  r.runtime = new rt::Runtime(std::move(*built));
  return r.runtime;
}

// The runtime is borrowed from derira_runtime and never freed by a runner. The executor is shared,
// since from_sync can hand it to an asyncio runner that may outlive this one.
struct SyncRunner {
  rt::Runtime* runtime;
  Executor executor;
};

// reader is a borrowed reference, used only during construction. What the runner keeps is a copy
// of the store pointer inside it.
struct RunnerArgs {
  PyObject* reader = nullptr;
  std::optional<bool> enable_cache;
};
// PyObject_TypeCheck guards the unboxing in executor_from, which would otherwise read an unrelated
// object as a boxed store.
std::optional<ConversionError> convert_reader(PyObject* arg, RunnerArgs& out) {
  if (!PyObject_TypeCheck(arg, in_memory_chain_reader_type())) return not_instance(arg, kReaderName);
  out.reader = arg;
  return std::nullopt;
}
constexpr Param<RunnerArgs> kRunnerParams[] = {{"reader", "", &convert_reader, true},
                                               param<&RunnerArgs::enable_cache>("enable_cache", "")};
constexpr auto kRunnerNames = param_names(kRunnerParams);

// Shared by both runner constructors. The display name goes into the signature, so argument errors
// name the class that was called. An empty result means the Python exception is set.
std::optional<Executor> executor_from(const char* display, PyObject* args, PyObject* kwargs) {
  const Signature sig{display, kRunnerNames, 1};
  PyObject* bound[2] = {};
  if (!bind_arguments(sig, args, kwargs, bound)) return std::nullopt;
  RunnerArgs a;
  if (!convert_params(kRunnerParams, bound, a)) return std::nullopt;
  // Copies the shared pointer, not the data, so later appends through the reader are visible to
  // the runner's queries.
  Store s = store(a.reader);
  // Caching is opt-in: without enable_cache the executor is built with the store alone, and its
  // queries have no earlier result to be served from.
  if (!a.enable_cache.value_or(false)) return std::make_shared<d::LocalMeshQueryExecutor>(std::move(s));
  // The last argument supplies the cache scope. Returning a constant 0 means the scope never moves
  // when the store changes, so a stored result goes away only by its policy or by eviction. A
  // caller who needs fresh data has to use bypass_cache or a short time to live.
  return std::make_shared<d::LocalMeshQueryExecutor>(
      std::move(s),
      std::make_shared<d::LruResultCache>(d::LruResultCache::kDefaultMaxEntries, d::LruResultCache::kDefaultMaxBytes),
      [] { return std::uint64_t{0}; });
}

// The arguments are checked before the runtime is requested, so a call with a bad reader does not
// start any threads.
PyObject* sync_runner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto executor = executor_from("MeshQueryRunner", args, kwargs);
  if (!executor) return nullptr;
  auto runtime = derira_runtime();
  if (!runtime) {
    raise_derira("failed to construct the DeriRA async runtime: " + runtime.error());
    return nullptr;
  }
  // Copies the runtime pointer and moves the executor into the box. The runner owns a share of the
  // executor only.
  return box(type, SyncRunner{*runtime, std::move(*executor)}).release();
}

// Boxes the bare executor. No runtime is looked up, because async_bridge starts the task when
// execute is called.
PyObject* async_runner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto executor = executor_from("AsyncMeshQueryRunner", args, kwargs);
  if (!executor) return nullptr;
  return box(type, std::move(*executor)).release();
}

using Outcome = std::expected<std::vector<d::ResultRow>, d::MeshError>;

// One execution, drained: the rows, or the first error (rows gathered before it are dropped).
Outcome run_query(d::LocalMeshQueryExecutor& executor, d::ExecutionPlan plan, d::ExecuteOptions options) {
  auto execution = executor.execute_with(std::move(plan), options);
  if (!execution) return std::unexpected(std::move(execution.error()));
  std::vector<d::ResultRow> rows;
  // The hint only saves reallocations. The loop below decides how many rows there are, so a wrong
  // hint does not change the result.
  rows.reserve(execution->rows.size_hint());
  // Each item has two layers. An empty outer optional means the stream has ended, and inside it is
  // either a row or an error, hence the single dereference for the check and the double one for
  // the row.
  while (auto item = execution->rows.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    rows.push_back(std::move(**item));
  }
  return rows;
}

// Creates Python objects or raises, so it must run with the interpreter lock held. An empty Ref
// tells the caller that an exception is set.
Ref outcome_to_python(Outcome outcome) {
  if (!outcome) {
    raise_mesh_error(outcome.error());
    return {};
  }
  return rows_list(std::move(*outcome));
}

// Both pointers are borrowed from the call's arguments. execute_args copies what it needs out of
// them before it returns.
struct ExecuteArgs {
  PyObject* query = nullptr;
  PyObject* options = nullptr;
};
// Makes sure the object is a MeshQuery before execute_args unboxes an ExecutionPlan from it.
std::optional<ConversionError> convert_query(PyObject* arg, ExecuteArgs& out) {
  if (!PyObject_TypeCheck(arg, mesh_query_type())) return not_instance(arg, "MeshQuery");
  out.query = arg;
  return std::nullopt;
}
std::optional<ConversionError> convert_options(PyObject* arg, ExecuteArgs& out) {
  if (!PyObject_TypeCheck(arg, execute_options_type())) return not_instance(arg, "ExecuteOptions");
  out.options = arg;
  return std::nullopt;
}
constexpr Param<ExecuteArgs> kExecuteParams[] = {{"query", "", &convert_query, true},
                                                 {"options", "", &convert_options, false}};
constexpr auto kExecuteNames = param_names(kExecuteParams);

// The plan (copied) and the engine options of one call.
std::optional<std::pair<d::ExecutionPlan, d::ExecuteOptions>> execute_args(const char* display, PyObject* const* args,
                                                                           Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{display, kExecuteNames, 1};
  PyObject* bound[2] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return std::nullopt;
  ExecuteArgs a;
  if (!convert_params(kExecuteParams, bound, a)) return std::nullopt;
  // Without options the engine defaults apply, the same starting point that options_new uses.
  d::ExecuteOptions o = a.options != nullptr ? options(a.options) : d::ExecuteOptions{};
  // The plan has to be a copy: it is moved into the run, and a MeshQuery may be executed again.
  // The copy also frees the run from the Python object, which may disappear while the lock is
  // released or an asyncio task is still working.
  return std::pair{unbox<d::ExecutionPlan>(a.query), o};
}

// Splits the call into three phases: read the arguments with the interpreter lock held, run
// without it, then build the result with it held again.
PyObject* sync_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = execute_args("MeshQueryRunner.execute", args, nargs, kwnames);
  if (!call) return nullptr;
  SyncRunner& r = unbox<SyncRunner>(self);
  // Takes its own share of the executor, so it stays alive through the part that runs without the
  // lock.
  Executor executor = r.executor;
  // Nothing in this lambda may create, read or release a Python object. That is why it returns
  // plain C++ rows and leaves the conversion to the line after it.
  Outcome outcome = without_gil([&] {
    // Kept in a named variable so that the runtime context lasts until run_query has returned. An
    // unnamed temporary would be destroyed at the end of this statement, before the query starts.
    const auto in_runtime = r.runtime->enter();
    return run_query(*executor, std::move(call->first), call->second);
  });
  return outcome_to_python(std::move(outcome)).release();
}

// The parameters are taken by value because a coroutine stores them in its frame. References would
// dangle once async_execute has returned and the task is still pending.
rt::awaitable<async_bridge::Completion> execute_task(Executor executor, d::ExecutionPlan plan,
                                                     d::ExecuteOptions options) {
  // There is no co_await around the run, so the query goes from start to end in one step and
  // occupies the thread that resumes the task for that long.
  Outcome outcome = run_query(*executor, std::move(plan), options);
  // Hands back a closure instead of Python objects, so the coroutine itself never touches the
  // interpreter. The closure is mutable because it moves the outcome out, so it can deliver the
  // rows only once.
  co_return async_bridge::Completion(
      [outcome = std::move(outcome)]() mutable -> Ref { return outcome_to_python(std::move(outcome)); });
}

// Bad arguments and a missing event loop raise at the call itself, before a task exists. An engine
// error travels inside the completion.
PyObject* async_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = execute_args("AsyncMeshQueryRunner.execute", args, nargs, kwnames);
  if (!call) return nullptr;
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  // The executor pointer is copied into the coroutine, so dropping the runner before the result
  // arrives does not take away the executor, its store or its cache.
  return async_bridge::start(std::move(*bound),
                             execute_task(unbox<Executor>(self), std::move(call->first), call->second))
      .release();
}

constexpr const char* kRunnerArgNames[] = {"runner"};
constexpr Signature kFromSyncSignature{"AsyncMeshQueryRunner.from_sync", kRunnerArgNames, 1};

PyObject* async_from_sync(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1] = {};
  if (!bind_arguments(kFromSyncSignature, args, nargs, kwnames, bound)) return nullptr;
  // This single-parameter method has no converter table, so it checks the type by hand before
  // unboxing a SyncRunner.
  if (!PyObject_TypeCheck(bound[0], mesh_query_runner_type())) {
    raise_noted(not_instance(bound[0], "MeshQueryRunner"), "runner");
    return nullptr;
  }
  // Copies only the executor pointer, so both runners use one store and one cache: a result stored
  // through one can be served to the other. The runtime pointer stays behind, as the asyncio
  // runner does not use it.
  return box(async_mesh_query_runner_type(), unbox<SyncRunner>(bound[0]).executor).release();
}

constexpr const char* kExecuteDoc =
    "execute($self, query, options=None)\n--\n\nRuns the query and returns its rows as a list of ResultRow. "
    "With a cache (enable_cache=True), an equal query within its policy is served from it without reading "
    "the chains; options=None means ExecuteOptions(). Engine errors raise DeriRaError with a `kind`.";

PyMethodDef g_sync_runner_methods[] = {
    {"execute", fastcall_method(sync_execute), METH_FASTCALL | METH_KEYWORDS, kExecuteDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_sync_runner_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "MeshQueryRunner(reader, enable_cache=False)\n--\n\nRuns queries against an InMemoryChainReader, "
                    "blocking the calling thread with the interpreter lock released. enable_cache=True gives the "
                    "runner a result cache (1,024 entries, 256 MiB) whose scope never changes: appending to the "
                    "reader does not invalidate a cached result, which is served until it expires or is evicted.")},
    {Py_tp_new, reinterpret_cast<void*>(sync_runner_new)},
    {Py_tp_methods, g_sync_runner_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SyncRunner>)},
    {0, nullptr},
};
PyType_Spec g_sync_runner_spec = {"_vyx.MeshQueryRunner", sizeof(Boxed<SyncRunner>), 0, Py_TPFLAGS_DEFAULT,
                                  g_sync_runner_slots};
PyTypeObject* g_sync_runner_type = nullptr;

PyMethodDef g_async_runner_methods[] = {
    {"execute", fastcall_method(async_execute), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, query, options=None)\n--\n\nAn awaitable of the query's rows (a list of ResultRow), run on "
     "the module's runtime; needs a running event loop."},
    {"from_sync", fastcall_method(async_from_sync), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_sync(runner)\n--\n\nAn asyncio runner sharing the MeshQueryRunner's reader, cache and query ids."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_async_runner_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncMeshQueryRunner(reader, enable_cache=False)\n--\n\nThe asyncio twin of "
                                  "MeshQueryRunner, with a cache of its own unless built with from_sync.")},
    {Py_tp_new, reinterpret_cast<void*>(async_runner_new)},
    {Py_tp_methods, g_async_runner_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Executor>)},
    {0, nullptr},
};
// The box holds an Executor and not a SyncRunner, so methods of this type must unbox it as
// Executor. The two runner types are not interchangeable.
PyType_Spec g_async_runner_spec = {"_vyx.AsyncMeshQueryRunner", sizeof(Boxed<Executor>), 0, Py_TPFLAGS_DEFAULT,
                                   g_async_runner_slots};
PyTypeObject* g_async_runner_type = nullptr;

// ---- result rows ----

d::ResultRow& result_row(PyObject* self) { return unbox<d::ResultRow>(self); }

// Takes the row by value, so callers choose: rows_list moves its rows in, while side passes a copy
// because the joined row must keep its own.
Ref new_row(d::ResultRow row) { return box(result_row_type(), std::move(row)); }

// Owns its vector and empties it row by row, so payloads move into the Python objects. A caller
// that passes an lvalue pays for a copy of the whole vector first.
Ref rows_list(std::vector<d::ResultRow> rows) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Ref r = new_row(std::move(rows[i]));
    // Dropping the half-filled list is enough to clean up: it releases the rows already placed,
    // and slots not yet filled are null, which list deallocation allows.
    if (!r) return {};
    // PyList_SET_ITEM steals the reference, so the Ref has to release it. Otherwise the row would
    // be released twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), r.release());
  }
  return list;
}

// Pads the origin to 16 hex digits, so origin 255 shows as 0x00000000000000ff, and gives only the
// size of the payload so that a large one does not flood the output.
std::string row_repr(const d::ResultRow& r) {
  return fmt::format("ResultRow(origin=0x{:016x}, seq={}, payload=<{} bytes>)", r.origin, r.seq.value,
                     r.payload.size());
}

// A payload that does not parse gives None and no exception. The row carries no mark of which kind
// of query made it, so the caller picks the decoder that fits. Each call parses again and returns
// a new object.
PyObject* row_decode_joined(PyObject* self, PyObject*) {
  auto p = d::decode_joined(result_row(self).payload);
  if (!p) Py_RETURN_NONE;
  return box(joined_row_type(), std::move(*p)).release();
}
// The decoded boundary is moved into its own box, so it stays valid after the row it came from has
// been released.
PyObject* row_decode_window(PyObject* self, PyObject*) {
  auto w = d::decode_window(result_row(self).payload);
  if (!w) Py_RETURN_NONE;
  return box(window_boundary_type(), std::move(*w)).release();
}
// The result holds the group and the value together. Their getters read from this decoded copy and
// do not go back to the payload.
PyObject* row_decode_aggregate(PyObject* self, PyObject*) {
  auto a = d::decode_aggregate(result_row(self).payload);
  if (!a) Py_RETURN_NONE;
  return box(aggregate_result_type(), std::move(*a)).release();
}

PyGetSetDef g_row_getset[] = {
    {"origin", [](PyObject* self, void*) { return new_u64(result_row(self).origin).release(); }, nullptr, nullptr,
     nullptr},
    {"seq", [](PyObject* self, void*) { return new_u64(result_row(self).seq.value).release(); }, nullptr, nullptr,
     nullptr},
    {"payload",
     [](PyObject* self, void*) {
       // Binds a reference to avoid copying the vector, since PyBytes_FromStringAndSize makes the
       // one copy that is needed. Each read of the attribute therefore builds a new bytes object.
       const Bytes& p = result_row(self).payload;
       return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p.data()), static_cast<Py_ssize_t>(p.size()));
     },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_row_methods[] = {
    {"decode_joined", row_decode_joined, METH_NOARGS,
     "decode_joined($self)\n--\n\nThe payload of a join's row as a JoinedRow, or None when it does not parse."},
    {"decode_window", row_decode_window, METH_NOARGS,
     "decode_window($self)\n--\n\nThe payload of a window's row as a WindowBoundary, or None."},
    {"decode_aggregate", row_decode_aggregate, METH_NOARGS,
     "decode_aggregate($self)\n--\n\nThe payload of an aggregate's row as an AggregateResult, or None."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_row_slots[] = {
    {Py_tp_doc, const_cast<char*>("One row of a query result: origin, seq and payload. Aggregates, joins and "
                                  "windows return rows with origin 0 whose payload the decode_* methods read.")},
    {Py_tp_getset, g_row_getset},
    {Py_tp_methods, g_row_methods},
    {Py_tp_repr, reinterpret_cast<void*>(+[](PyObject* self) { return new_str(row_repr(result_row(self))).release(); })},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<d::ResultRow>)},
    {0, nullptr},
};
// Direct instantiation is disabled, so a ResultRow can only come from a query result or from a
// decoded payload that contains rows.
PyType_Spec g_row_spec = {"_vyx.ResultRow", sizeof(Boxed<d::ResultRow>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_row_slots};
PyTypeObject* g_row_type = nullptr;

// JoinedRow

d::JoinedRowPayload& joined(PyObject* self) { return unbox<d::JoinedRowPayload>(self); }

// Copies the row into a new Python object on each access, so two reads of left give equal data but
// different objects.
PyObject* side(const std::optional<d::ResultRow>& r) {
  if (!r) Py_RETURN_NONE;
  return new_row(*r).release();
}

PyGetSetDef g_joined_getset[] = {
    {"left", [](PyObject* self, void*) { return side(joined(self).left); }, nullptr, nullptr, nullptr},
    {"right", [](PyObject* self, void*) { return side(joined(self).right); }, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* joined_repr(PyObject* self) {
  // The explicit std::string gives both branches of the conditional the same type as row_repr
  // returns.
  auto text = [](const std::optional<d::ResultRow>& r) { return r ? row_repr(*r) : std::string("None"); };
  return new_str(fmt::format("JoinedRow(left={}, right={})", text(joined(self).left), text(joined(self).right)))
      .release();
}

PyType_Slot g_joined_slots[] = {
    {Py_tp_doc, const_cast<char*>("The two source rows of one joined row; an outer join's unmatched side is None.")},
    {Py_tp_getset, g_joined_getset},
    {Py_tp_repr, reinterpret_cast<void*>(joined_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<d::JoinedRowPayload>)},
    {0, nullptr},
};
PyType_Spec g_joined_spec = {"_vyx.JoinedRow", sizeof(Boxed<d::JoinedRowPayload>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_joined_slots};
PyTypeObject* g_joined_type = nullptr;

// WindowBoundary

d::WindowBoundary& window(PyObject* self) { return unbox<d::WindowBoundary>(self); }

// All three are read-only. Reading rows copies the stored vector and builds a new list, so
// changing that list leaves the boundary as it was, and code that loops over the rows should read
// the attribute once.
PyGetSetDef g_window_getset[] = {
    {"start", [](PyObject* self, void*) { return new_u64(window(self).start).release(); }, nullptr, nullptr, nullptr},
    {"end", [](PyObject* self, void*) { return new_u64(window(self).end).release(); }, nullptr, nullptr, nullptr},
    {"rows", [](PyObject* self, void*) { return rows_list(window(self).rows).release(); }, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Shows the number of rows and not the rows themselves, which keeps the text short for a large
// window.
PyObject* window_repr(PyObject* self) {
  const d::WindowBoundary& w = window(self);
  return new_str(fmt::format("WindowBoundary(start={}, end={}, rows=<{} rows>)", w.start, w.end, w.rows.size()))
      .release();
}

PyType_Slot g_window_slots[] = {
    {Py_tp_doc, const_cast<char*>("One tumbling window [start, end) and its rows in ascending seq order.")},
    {Py_tp_getset, g_window_getset},
    {Py_tp_repr, reinterpret_cast<void*>(window_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<d::WindowBoundary>)},
    {0, nullptr},
};
PyType_Spec g_window_spec = {"_vyx.WindowBoundary", sizeof(Boxed<d::WindowBoundary>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_window_slots};
PyTypeObject* g_window_type = nullptr;

// GroupKey

d::GroupKey& group(PyObject* self) { return unbox<d::GroupKey>(self); }

// Indexed by the numeric value of GroupKey::Kind, so the order must match that enum. A new kind
// needs an entry here and a case in group_repr.
constexpr const char* kGroupKinds[] = {"origin", "seq", "origin_seq"};

// Prints only the fields that the kind uses. The origin is hex without padding, unlike in a row's
// repr: origin 255 and seq 7 give GroupKey(origin=0xff, seq=7).
std::string group_repr(const d::GroupKey& g) {
  switch (g.kind) {
    case d::GroupKey::Kind::Origin: return fmt::format("GroupKey(origin={:#x})", g.origin);
    case d::GroupKey::Kind::Seq: return fmt::format("GroupKey(seq={})", g.seq);
    case d::GroupKey::Kind::OriginSeq: return fmt::format("GroupKey(origin={:#x}, seq={})", g.origin, g.seq);
  }
  // Reached only for a kind outside the three cases, since each of them returns.
  return {};
}

PyGetSetDef g_group_getset[] = {
    {"kind", [](PyObject* self, void*) { return new_str(kGroupKinds[static_cast<int>(group(self).kind)]).release(); },
     nullptr, nullptr, nullptr},
    {"origin",
     [](PyObject* self, void*) -> PyObject* {
       // A group by sequence alone has no origin, so the attribute is None instead of a number
       // that would look like a real origin.
       if (group(self).kind == d::GroupKey::Kind::Seq) Py_RETURN_NONE;
       return new_u64(group(self).origin).release();
     },
     nullptr, nullptr, nullptr},
    {"seq",
     [](PyObject* self, void*) -> PyObject* {
       // The mirror case: a group by origin alone has no sequence number to report.
       if (group(self).kind == d::GroupKey::Kind::Origin) Py_RETURN_NONE;
       return new_u64(group(self).seq).release();
     },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_group_slots[] = {
    {Py_tp_doc, const_cast<char*>("The group of an aggregate row: kind \"origin\", \"seq\" or \"origin_seq\".")},
    {Py_tp_getset, g_group_getset},
    {Py_tp_repr, reinterpret_cast<void*>(+[](PyObject* self) { return new_str(group_repr(group(self))).release(); })},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<d::GroupKey>)},
    {0, nullptr},
};
PyType_Spec g_group_spec = {"_vyx.GroupKey", sizeof(Boxed<d::GroupKey>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_group_slots};
PyTypeObject* g_group_type = nullptr;

// AggregateResult

d::AggregateRowPayload& aggregate(PyObject* self) { return unbox<d::AggregateRowPayload>(self); }

// Indexed by the numeric value of AggregateValue::Kind, by the kind getter and by the repr, so the
// order must follow that enum.
constexpr const char* kValueKinds[] = {"count", "sum", "avg", "min", "max", "distinct_count", "percentile"};

// Tells which field of the value carries the result: count for these two kinds, number for the
// others. The value getter, the count getter and the repr all depend on it.
bool is_counted(const d::AggregateValue& v) {
  return v.kind == d::AggregateValue::Kind::Count || v.kind == d::AggregateValue::Kind::DistinctCount;
}

// Gives every kind a float form. A count above 2**53 may be rounded: 9007199254740993 becomes
// 9007199254740992.0, while the count attribute still returns the exact integer. For the other
// kinds an empty number is passed on and shows as None in Python.
std::optional<double> value_of(const d::AggregateValue& v) {
  return is_counted(v) ? std::optional<double>(static_cast<double>(v.count)) : v.number;
}

PyGetSetDef g_aggregate_getset[] = {
    {"group",
     [](PyObject* self, void*) -> PyObject* {
       if (!aggregate(self).group) Py_RETURN_NONE;
       // Boxes a copy of the group, so the GroupKey does not depend on the aggregate object
       // staying alive.
       return box(group_key_type(), *aggregate(self).group).release();
     },
     nullptr, nullptr, nullptr},
    {"kind",
     [](PyObject* self, void*) {
       return new_str(kValueKinds[static_cast<int>(aggregate(self).value.kind)]).release();
     },
     nullptr, nullptr, nullptr},
    {"value",
     [](PyObject* self, void*) -> PyObject* {
       auto v = value_of(aggregate(self).value);
       if (!v) Py_RETURN_NONE;
       return PyFloat_FromDouble(*v);
     },
     nullptr, nullptr, nullptr},
    {"count",
     [](PyObject* self, void*) -> PyObject* {
       // Kinds that are not counted report None here, so the integer field is never shown for a
       // sum or an average.
       if (!is_counted(aggregate(self).value)) Py_RETURN_NONE;
       return new_u64(aggregate(self).value.count).release();
     },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* aggregate_repr(PyObject* self) {
  const d::AggregateRowPayload& a = aggregate(self);
  std::string value = "None";
  if (auto v = value_of(a.value)) {
    // append_plain adds to the end of the string, so the preset None has to be cleared first.
    // Otherwise the number would follow it.
    value.clear();
    core::append_plain(value, *v);
  }
  return new_str(fmt::format("AggregateResult(kind=\"{}\", group={}, value={})",
                             kValueKinds[static_cast<int>(a.value.kind)], a.group ? group_repr(*a.group) : "None",
                             value))
      .release();
}

PyType_Slot g_aggregate_slots[] = {
    {Py_tp_doc, const_cast<char*>("One aggregate result: kind (count, sum, avg, min, max, distinct_count, "
                                  "percentile), group (a GroupKey or None), value (float or None) and count (int for "
                                  "count and distinct_count, else None).")},
    {Py_tp_getset, g_aggregate_getset},
    {Py_tp_repr, reinterpret_cast<void*>(aggregate_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<d::AggregateRowPayload>)},
    {0, nullptr},
};
PyType_Spec g_aggregate_spec = {"_vyx.AggregateResult", sizeof(Boxed<d::AggregateRowPayload>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_aggregate_slots};
PyTypeObject* g_aggregate_type = nullptr;

}  // namespace
}  // namespace derira_run_local

// These accessors stand outside the unnamed namespace so that other source files can link to them.
// The code above uses them too, both to check argument types and to choose the type of a new box.
PyTypeObject* in_memory_chain_reader_type() { return cached_type(g_reader_type, g_reader_spec); }
PyTypeObject* mesh_query_runner_type() { return cached_type(g_sync_runner_type, g_sync_runner_spec); }
PyTypeObject* async_mesh_query_runner_type() { return cached_type(g_async_runner_type, g_async_runner_spec); }
PyTypeObject* execute_options_type() { return cached_type(g_options_type, g_options_spec); }
PyTypeObject* cache_policy_type() { return cached_type(g_policy_type, g_policy_spec); }
PyTypeObject* result_row_type() { return cached_type(g_row_type, g_row_spec); }
PyTypeObject* joined_row_type() { return cached_type(g_joined_type, g_joined_spec); }
PyTypeObject* window_boundary_type() { return cached_type(g_window_type, g_window_spec); }
PyTypeObject* aggregate_result_type() { return cached_type(g_aggregate_type, g_aggregate_spec); }
PyTypeObject* group_key_type() { return cached_type(g_group_type, g_group_spec); }

// Builds the exception instance by hand, because kind has to be set as an attribute before the
// exception is raised. If a step fails, the function returns early and leaves that step's own
// Python error in place of the engine error, so callers can return null in either case.
void raise_mesh_error(const d::MeshError& e) {
  PyObject* type = exception_type(exceptions::DeriRaError);
  if (type == nullptr) return;
  Ref text = new_str(d::message(e));
  if (!text) return;
  Ref error = Ref::steal(PyObject_CallOneArg(type, text.get()));
  if (!error) return;
  Ref kind = new_str(d::kind_name(e.kind()));
  if (!kind || PyObject_SetAttrString(error.get(), "kind", kind.get()) != 0) return;
  // Passing a finished instance raises that very object, with its kind attribute. PyErr_SetObject
  // takes its own reference, so the local Ref can release its share on return.
  PyErr_SetObject(type, error.get());
}

}  // namespace vyx::python::derira_py
