// The workflow model classes: WorkflowAdapter (the blocking handle on "zuzove/workflow"), its
// value records WorkflowTaskState and WorkflowStatusCounts, shard groups (ShardGroup,
// JoinResult) and the trigger engine (TriggerEngine, TriggerAction).
//
// Opening, restoring and wait_for_seq release the interpreter lock while they wait on the
// runtime of the synchronous bindings; every other method is a short call with the lock held.
#include <fmt/format.h>

#include "python/zuzove.h"
#include "storage/zuzove/workflow/shard_group.h"
#include "storage/zuzove/workflow/trigger.h"

namespace vyx::python {

// The unnamed namespace gives these names internal linkage, so refused_in_child can exist here and
// in the bundle's source without a clash. Both layers are transparent to name lookup, which lets
// the type accessors after the closing braces use g_wf_type and its siblings unqualified.
inline namespace workflow_local {
namespace {

namespace wf = zuzove::workflow;
namespace tr = zuzove::trigger;

// Calling a type with these flags from Python raises TypeError, so its instances come only from
// box() in this code. Py_TPFLAGS_BASETYPE is absent, so Python cannot subclass it, and so is
// Py_TPFLAGS_HAVE_GC: a record that began to hold Python references would need that flag with
// traverse and clear functions, or its cycles would never be collected.
constexpr unsigned long kValueFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// --- value records -----------------------------------------------------------------------------

wf::TaskState& task_state(PyObject* s) { return unbox<wf::TaskState>(s); }

// The null setters make the attributes read-only: assigning one raises AttributeError. Each read
// converts the boxed C++ field into a new Python object. The lambdas capture nothing, which is
// what lets them convert to the plain function pointers this table takes.
PyGetSetDef g_state_getset[] = {
    {"step", [](PyObject* s, void*) { return new_u64(task_state(s).step).release(); }, nullptr, nullptr, nullptr},
    {"status", [](PyObject* s, void*) { return new_str(wf::to_string(task_state(s).status)).release(); }, nullptr,
     "`submitted` / `running` / `waiting` / `blocked` / `done` / `failed`.", nullptr},
    {"attempts", [](PyObject* s, void*) { return new_u64(task_state(s).attempts).release(); }, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_state_slots[] = {
    {Py_tp_doc, const_cast<char*>("Materialized lifecycle state of one workflow task.")},
    {Py_tp_getset, g_state_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<wf::TaskState>)},
    {0, nullptr},
};
// The type in sizeof(Boxed<...>) must be the same one that dealloc_boxed and the unbox accessor
// name. A mismatch still compiles, but the object would then be read or destroyed as the wrong
// type.
PyType_Spec g_state_spec = {"_vyx.WorkflowTaskState", sizeof(Boxed<wf::TaskState>), 0, kValueFlags,
                            g_state_slots};
// Starts null and is used only by the accessor at the end of the file. Code that needs the type
// calls that function rather than reading this variable, which may still be null.
PyTypeObject* g_state_type = nullptr;

wf::WorkflowStatusCounts& counts(PyObject* s) { return unbox<wf::WorkflowStatusCounts>(s); }
// One token serves as both the Python attribute name and the C++ member: VYX_COUNT(done) yields an
// attribute "done" that returns counts(s).done. Renaming a member of the struct therefore renames
// the public attribute too.
#define VYX_COUNT(field) \
  {#field, [](PyObject* s, void*) { return new_u64(counts(s).field).release(); }, nullptr, nullptr, nullptr}
PyGetSetDef g_counts_getset[] = {
    VYX_COUNT(submitted), VYX_COUNT(running), VYX_COUNT(waiting), VYX_COUNT(blocked), VYX_COUNT(done),
    VYX_COUNT(failed),    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef VYX_COUNT
PyType_Slot g_counts_slots[] = {
    {Py_tp_doc, const_cast<char*>("Roll-up of workflow task counts per status.")},
    {Py_tp_getset, g_counts_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<wf::WorkflowStatusCounts>)},
    {0, nullptr},
};
PyType_Spec g_counts_spec = {"_vyx.WorkflowStatusCounts", sizeof(Boxed<wf::WorkflowStatusCounts>), 0,
                             kValueFlags, g_counts_slots};
PyTypeObject* g_counts_type = nullptr;

// --- ShardGroup and JoinResult -----------------------------------------------------------------

constexpr const char* kGroupNames[] = {"shards", "reduce"};
// The last number is how many leading parameters are required. Both are here, so group_new uses
// a[0] and a[1] without testing them for null.
constexpr Signature kGroupSignature{"ShardGroup", kGroupNames, 2};

// Runs as tp_new, so the arguments arrive as a tuple and a dict instead of the array the other
// methods get. The group is filled in a local and boxed only when every value has converted, so a
// bad argument never leaves a half-built object.
PyObject* group_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments(kGroupSignature, args, kwargs, a)) return nullptr;
  wf::ShardGroup g;
  // A str passes PySequence_Check, so it is singled out first; otherwise "12" would be walked as
  // the items "1" and "2". Sets, dicts and generators fail the check and are refused, although
  // PySequence_Fast alone would accept any iterable.
  if (PyUnicode_Check(a[0]) || !PySequence_Check(a[0])) {
    raise_noted(ConversionError(PyExc_TypeError, PyUnicode_Check(a[0])
                                                     ? std::string("Can't extract `str` to `Vec`")
                                                     : fmt::format("'{}' object cannot be converted to 'Sequence'",
                                                                   type_name(a[0]))),
                "shards");
    return nullptr;
  }
  // For a list or tuple this is the caller's own object with one more reference; any other
  // sequence is copied into a new list. The items read below are borrowed from it, so seq has to
  // live until the loop ends.
  Ref seq = Ref::steal(PySequence_Fast(a[0], "expected a sequence"));
  if (!seq) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    auto v = to_int<std::uint64_t>(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (!v) {
      raise_noted(v.error(), "shards");
      return nullptr;
    }
    // Order and duplicates are kept as given, and an empty sequence yields a group with no shards.
    g.shards.push_back(*v);
  }
  auto reduce = to_int<std::uint64_t>(a[1]);
  if (!reduce) {
    raise_noted(reduce.error(), "reduce");
    return nullptr;
  }
  g.reduce = *reduce;
  return box(type, std::move(g)).release();
}

PyType_Slot g_group_slots[] = {
    {Py_tp_doc, const_cast<char*>("ShardGroup(shards, reduce)\n--\n\nA map-reduce shard group: the shard task ids "
                                  "plus the reduce task id.")},
    {Py_tp_new, reinterpret_cast<void*>(group_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<wf::ShardGroup>)},
    {0, nullptr},
};
// Carries no Py_TPFLAGS_DISALLOW_INSTANTIATION, unlike the result records: callers build a
// ShardGroup themselves through group_new and pass it to fan_out and try_join.
PyType_Spec g_group_spec = {"_vyx.ShardGroup", sizeof(Boxed<wf::ShardGroup>), 0, Py_TPFLAGS_DEFAULT,
                            g_group_slots};
PyTypeObject* g_group_type = nullptr;

wf::JoinResult& join(PyObject* s) { return unbox<wf::JoinResult>(s); }

// Returns None for every kind but Failed, so a script can tell "no failure reported" from a list.
// Each read builds a fresh list, and changing it does not alter the result object.
PyObject* join_failed(PyObject* s, void*) {
  const auto& j = join(s);
  if (j.kind != wf::JoinResult::Kind::Failed) Py_RETURN_NONE;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(j.failed.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < j.failed.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(). It does not free an item already
    // in the slot, so it suits only a list just made by PyList_New, whose slots are still empty.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_u64(j.failed[i]).release());
  }
  return list.release();
}

PyGetSetDef g_join_getset[] = {
    {"kind", [](PyObject* s, void*) { return new_str(wf::to_string(join(s).kind)).release(); }, nullptr, nullptr,
     nullptr},
    {"seq",
     [](PyObject* s, void*) -> PyObject* {
       // The position has a meaning only when this very call appended the reduce task. The other
       // kinds give None, so a leftover number cannot be mistaken for a seq to wait for.
       if (join(s).kind != wf::JoinResult::Kind::Submitted) Py_RETURN_NONE;
       return new_u64(join(s).seq).release();
     },
     nullptr, nullptr, nullptr},
    {"failed", join_failed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_join_slots[] = {
    {Py_tp_doc, const_cast<char*>("The result of a try_join: `kind` is \"submitted\" (reduce appended at `seq`), "
                                  "\"already_submitted\", \"pending\", or \"failed\" (with the failed shard ids).")},
    {Py_tp_getset, g_join_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<wf::JoinResult>)},
    {0, nullptr},
};
PyType_Spec g_join_spec = {"_vyx.JoinResult", sizeof(Boxed<wf::JoinResult>), 0, kValueFlags, g_join_slots};
PyTypeObject* g_join_type = nullptr;

// --- WorkflowAdapter ---------------------------------------------------------------------------

struct WorkflowData {
  // Shared, so that wait_for_seq can hold a reference of its own while the interpreter lock is
  // released.
  std::shared_ptr<wf::WorkflowAdapter> inner;
  // The runtime the opening ran on, kept so that wait_for_seq blocks on the same one. Members are
  // destroyed in reverse order, so this reference is dropped before the one in inner.
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::uint64_t forks = rt::fork_generation();  // of the process that opened the model
};
// Dereferences without a null test. That holds because the type cannot be instantiated from Python
// and open_workflow, the one place that boxes a WorkflowData, always sets inner. The reference is
// good only while the Python object or another owner of inner is alive.
wf::WorkflowAdapter& adapter(PyObject* s) { return *unbox<WorkflowData>(s).inner; }
// True, with RuntimeError set, in a child made by fork() after the model was opened (see
// model_refused_in_forked_child); every method but the opening looks.
bool refused_in_child(PyObject* s) { return model_refused_in_forked_child(unbox<WorkflowData>(s).forks); }

// Common end of both opening methods. An engaged snapshot selects the restoring path, an empty one
// a plain open; the rest is shared: make a runtime, derive the file configuration, block until the
// model is ready, then box it. A null return means a Python exception is set.
PyObject* open_workflow(const std::shared_ptr<rezaz::Rezaz>& rz, std::uint64_t origin, bool persistent,
                        std::optional<std::pair<Bytes, std::optional<std::uint64_t>>> snapshot) {
  auto runtime = make_runtime();
  if (!runtime) return nullptr;
  const auto config = zuzove::model_file_config(*rz, wf::WorkflowAdapter::kChannel, persistent);
  const bool restoring = snapshot.has_value();
  // Moving the bytes out of first leaves second untouched, so the order in which the compiler
  // evaluates the two arguments does not matter.
  auto op = restoring ? wf::WorkflowAdapter::open_from_snapshot_with_config(*rz, config, origin,
                                                                            std::move(snapshot->first), snapshot->second)
                      : wf::WorkflowAdapter::open_with_config(*rz, config, origin);
  // The result has two layers. An empty outer one means the exception is already set, so the code
  // just returns; an error in the inner one comes from the model and still has to be raised here.
  // The runtime is passed without std::move because the boxed object needs it afterwards.
  auto opened = run_blocking(runtime, std::move(op));
  if (!opened) return nullptr;
  if (!*opened) {
    raise_zuzove(fmt::format("WorkflowAdapter {} failed: {}", restoring ? "open_from_snapshot" : "open",
                             opened->error().message()));
    return nullptr;
  }
  // The initializer names two members, so forks takes its default here and records the fork
  // generation of the process doing the opening. refused_in_child later compares against that
  // value. The order of the initializers must follow the order of the members.
  return box(workflow_adapter_type(),
             WorkflowData{std::make_shared<wf::WorkflowAdapter>(std::move(**opened)), std::move(runtime)})
      .release();
}

// Null means the argument was omitted and yields false. Only null counts as omitted: an explicit
// None goes on to to_bool like any other object. On failure out is false and the exception names
// the parameter.
bool bool_arg(PyObject* arg, const char* name, bool& out) {
  out = false;
  if (arg == nullptr) return true;
  auto v = to_bool(arg);
  if (!v) {
    raise_noted(v.error(), name);
    return false;
  }
  out = *v;
  return true;
}

// Does not test arg for null, so a caller with an optional parameter must do that first, as
// on_task_change does for tick. On failure out keeps its old value and the exception carries the
// parameter's name.
bool u64_arg(PyObject* arg, const char* name, std::uint64_t& out) {
  auto v = to_int<std::uint64_t>(arg);
  if (!v) {
    raise_noted(v.error(), name);
    return false;
  }
  out = *v;
  return true;
}

constexpr const char* kWorkflowOpenNames[] = {"rezaz", "origin_hash", "persistent"};
// Three names but only two required: persistent may be omitted, in which case its slot is null and
// bool_arg turns it into false.
constexpr Signature kOpenSignature{"WorkflowAdapter.open", kWorkflowOpenNames, 2};

PyObject* wf_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One slot per name in the signature. The size has to grow with kWorkflowOpenNames, since
  // bind_arguments gets only a pointer and cannot see how long the array is.
  PyObject* a[3];
  if (!bind_arguments(kOpenSignature, args, nargs, kwnames, a)) return nullptr;
  auto rz = rezaz_of(a[0], "rezaz");
  std::uint64_t origin = 0;
  bool persistent = false;
  // The operands are tested left to right and stop at the first failure, so no conversion runs
  // while an exception from an earlier one is pending, and the caller sees the first bad argument.
  if (!rz || !u64_arg(a[1], "origin_hash", origin) || !bool_arg(a[2], "persistent", persistent)) return nullptr;
  return open_workflow(rz, origin, persistent, std::nullopt);
}

constexpr const char* kWorkflowRestoreNames[] = {"rezaz", "origin_hash", "state_bytes", "last_seq", "persistent"};
constexpr Signature kRestoreSignature{"WorkflowAdapter.open_from_snapshot", kWorkflowRestoreNames, 3};

PyObject* wf_open_from_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!bind_arguments(kRestoreSignature, args, nargs, kwnames, a)) return nullptr;
  auto rz = rezaz_of(a[0], "rezaz");
  std::uint64_t origin = 0;
  if (!rz || !u64_arg(a[1], "origin_hash", origin)) return nullptr;
  // Only bytes and its subclasses pass; bytearray and memoryview are refused. The unchecked
  // PyBytes macros below read the object's memory directly and are valid for no other type.
  if (!PyBytes_Check(a[2])) {
    raise_noted(ConversionError(PyExc_TypeError,
                                fmt::format("'{}' object cannot be converted to 'PyBytes'", type_name(a[2]))),
                "state_bytes");
    return nullptr;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[2]));
  // Copied, because the pointer reaches into the Python object while the opening needs a buffer it
  // can own. Empty bytes still count as a snapshot: the pair passed on is engaged, so
  // open_workflow takes the restoring path.
  Bytes state(p, p + PyBytes_GET_SIZE(a[2]));
  std::optional<std::uint64_t> last_seq;
  // Omitted and zero stay distinct: last_seq=0 becomes an optional holding 0, while leaving it out
  // passes an empty optional.
  if (given(a[3])) {
    std::uint64_t v = 0;
    if (!u64_arg(a[3], "last_seq", v)) return nullptr;
    last_seq = v;
  }
  bool persistent = false;
  if (!bool_arg(a[4], "persistent", persistent)) return nullptr;
  return open_workflow(rz, origin, persistent, std::make_pair(std::move(state), last_seq));
}

constexpr const char* kIdNames[] = {"id"};

// The one id argument of `method`, or false with the exception set.
bool id_arg(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::uint64_t& id) {
  // Built on each call, because the method name shown in argument errors differs from caller to
  // caller.
  const Signature sig{method, kIdNames, 1};
  PyObject* a[1];
  // The order matters: a[0] is uninitialised until bind_arguments succeeds, and the && keeps
  // u64_arg from reading it before then.
  return bind_arguments(sig, args, nargs, kwnames, a) && u64_arg(a[0], "id", id);
}

// One body for every write that takes just an id; each instantiation is a separate C function for
// the method table. submit(7), for example, checks for a fork, binds id to 7, calls
// adapter.submit(7) and lets written() turn the result into the return value or an exception under
// the name "submit".
template <auto Write, const char* Name>
PyObject* wf_write_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child(self)) return nullptr;
  std::uint64_t id = 0;
  if (!id_arg(Name, args, nargs, kwnames, id)) return nullptr;
  return written(Name, (adapter(self).*Write)(id));
}

// These are named arrays because a string literal cannot be a template argument. Each text must
// match the Python name in the method table. "delete" is paired there with
// WorkflowAdapter::remove, as delete is a C++ keyword.
constexpr char kSubmit[] = "submit", kStart[] = "start", kWait[] = "wait", kBlock[] = "block",
               kComplete[] = "complete", kFail[] = "fail", kAdvance[] = "advance", kRetry[] = "retry",
               kDelete[] = "delete", kRequestCancel[] = "request_cancel";

constexpr const char* kTransitionNames[] = {"id", "status"};
constexpr Signature kTransitionSignature{"transition", kTransitionNames, 2};

PyObject* wf_transition(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child(self)) return nullptr;
  PyObject* a[2];
  if (!bind_arguments(kTransitionSignature, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t id = 0;
  if (!u64_arg(a[0], "id", id)) return nullptr;
  auto text = to_str(a[1]);
  if (!text) {
    raise_noted(text.error(), "status");
    return nullptr;
  }
  // Two kinds of bad status are told apart: a value that is not text fails above as a conversion
  // error on "status", while text that names no status is raised here through raise_zuzove.
  // Neither reaches the adapter, so nothing is written.
  auto status = wf::status_from_text(*text);
  if (!status) {
    raise_zuzove("unknown task status " + quoted_text(*text));
    return nullptr;
  }
  return written("transition", adapter(self).transition(id, *status));
}

constexpr const char* kLinkNames[] = {"parent", "child"};
constexpr Signature kLinkSignature{"link", kLinkNames, 2};

PyObject* wf_link(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child(self)) return nullptr;
  PyObject* a[2];
  if (!bind_arguments(kLinkSignature, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t parent = 0;
  std::uint64_t child = 0;
  if (!u64_arg(a[0], "parent", parent) || !u64_arg(a[1], "child", child)) return nullptr;
  // Both ids have the same type, so the compiler would not notice them swapped; parent has to come
  // first.
  return written("link", adapter(self).link(parent, child));
}

PyObject* wf_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child(self)) return nullptr;
  std::uint64_t id = 0;
  if (!id_arg("get", args, nargs, kwnames, id)) return nullptr;
  auto state = adapter(self).get(id);
  if (!state) Py_RETURN_NONE;
  // Boxes a value, so the record shows the task as it was at this call and does not follow later
  // events. Call get again to see a change.
  return box(workflow_task_state_type(), *state).release();
}

PyObject* wf_is_cancel_requested(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child(self)) return nullptr;
  std::uint64_t id = 0;
  if (!id_arg("is_cancel_requested", args, nargs, kwnames, id)) return nullptr;
  return PyBool_FromLong(adapter(self).is_cancel_requested(id));
}

PyObject* wf_subtree(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child(self)) return nullptr;
  std::uint64_t id = 0;
  if (!id_arg("subtree", args, nargs, kwnames, id)) return nullptr;
  const auto ids = adapter(self).subtree(id);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_u64(ids[i]).release());
  return list.release();
}

// The counts are boxed by value, so a record already handed out stays as it was. Reading all six
// from one record gives figures of one moment, which repeated calls between writes would not.
PyObject* wf_status_counts(PyObject* self, PyObject*) {
  if (refused_in_child(self)) return nullptr;
  return box(workflow_status_counts_type(), adapter(self).status_counts()).release();
}

PyObject* wf_snapshot(PyObject* self, PyObject*) {
  if (refused_in_child(self)) return nullptr;
  // The two items go back as state_bytes and last_seq of open_from_snapshot and belong together.
  // With a last_seq that is too high, the restore skips events the state lacks; with one that is
  // too low, it replays events the state already contains.
  return snapshot_tuple(adapter(self).snapshot());
}

// Returns a borrowed pointer into the caller's ShardGroup, good for the length of the method call
// because the caller holds the arguments. Null means the exception is set.
const wf::ShardGroup* group_arg(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* method) {
  static constexpr const char* names[] = {"group"};
  const Signature sig{method, names, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  // The test must come before unbox, which would otherwise treat the memory of an unrelated object
  // as a ShardGroup.
  if (!PyObject_TypeCheck(a[0], shard_group_type())) {
    raise_noted(ConversionError(PyExc_TypeError,
                                fmt::format("'{}' object is not an instance of 'ShardGroup'", type_name(a[0]))),
                "group");
    return nullptr;
  }
  return &unbox<wf::ShardGroup>(a[0]);
}

PyObject* wf_fan_out(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child(self)) return nullptr;
  const auto* g = group_arg(args, nargs, kwnames, "fan_out");
  if (g == nullptr) return nullptr;
  // Filled in by fan_out and read only when it fails, where describe() combines it with the group
  // into the bracketed end of the error message.
  wf::FanOutStop stop;
  auto r = wf::fan_out(adapter(self), *g, &stop);
  if (!r) {
    raise_zuzove("fan_out failed: " + r.error().message() + " (" + wf::describe(stop, *g) + ")");
    return nullptr;
  }
  return new_u64(*r).release();
}

PyObject* wf_try_join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child(self)) return nullptr;
  const auto* g = group_arg(args, nargs, kwnames, "try_join");
  if (g == nullptr) return nullptr;
  // A group that is not ready is a normal result, not an error: "pending", "failed" and
  // "already_submitted" all come back as a JoinResult. For "pending" both seq and failed read as
  // None. An exception is raised only when the call itself fails.
  auto r = wf::try_join_with(adapter(self), *g);
  if (!r) {
    raise_zuzove("try_join failed: " + r.error().message());
    return nullptr;
  }
  return box(join_result_type(), std::move(*r)).release();
}

constexpr const char* kSeqNames[] = {"seq"};
constexpr Signature kSeqSignature{"wait_for_seq", kSeqNames, 1};

PyObject* wf_wait_for_seq(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_in_child(self)) return nullptr;
  PyObject* a[1];
  std::uint64_t seq = 0;
  if (!bind_arguments(kSeqSignature, args, nargs, kwnames, a) || !u64_arg(a[0], "seq", seq)) return nullptr;
  auto& d = unbox<WorkflowData>(self);
  // A reference of this call's own: it keeps the adapter alive while the lock is released and
  // other threads run, and through the error branch, which asks the core once more.
  auto inner = d.inner;
  // As in open_workflow, an empty outer result means the exception is already set, and an inner
  // error still has to be raised.
  auto r = run_blocking(d.runtime, inner->core().wait_for_seq(seq));
  if (!r) return nullptr;
  if (!*r) {
    // For Closed the position is asked of the core now rather than taken from the error; any other
    // kind supplies its own folded_through. The message thus tells the caller how far the fold
    // got.
    const auto folded = r->error().kind == zuzove::WaitForSeqError::Kind::Closed ? inner->core().folded_through()
                                                                                 : r->error().folded_through;
    raise_zuzove("wait_for_seq: fold task stopped; folded_through=" + debug_seq(folded));
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Expands to two table fields, the function and its flags. The flags come last so that an entry
// can append "| METH_STATIC". A template instantiation needs a second pair of parentheses, or the
// preprocessor would split it at the comma between its arguments.
#define VYX_FAST(f) fastcall_method(f), METH_FASTCALL | METH_KEYWORDS

// The two opening methods are static because they create the instance; the others get it as self.
// In the doc strings, CPython reads the text before "--" as the signature, so that separator and
// the blank line after it have to stay.
PyMethodDef g_wf_methods[] = {
    {"open", VYX_FAST(wf_open) | METH_STATIC,
     "open(rezaz, origin_hash, persistent=False)\n--\n\nOpen the workflow model on `rezaz`; blocks (interpreter "
     "lock released) until the log as it stands has been folded."},
    {"open_from_snapshot", VYX_FAST(wf_open_from_snapshot) | METH_STATIC,
     "open_from_snapshot(rezaz, origin_hash, state_bytes, last_seq=None, persistent=False)\n--\n\nAs open, starting "
     "from the state in `state_bytes` and skipping replay of the log up through `last_seq`."},
    {"submit", VYX_FAST((wf_write_id<&wf::WorkflowAdapter::submit, kSubmit>)),
     "submit($self, id)\n--\n\nSubmit task `id`: step 0, status \"submitted\", attempts 0. Returns the seq."},
    {"transition", VYX_FAST(wf_transition),
     "transition($self, id, status)\n--\n\nSet the status of `id`; a terminal task is never moved."},
    {"start", VYX_FAST((wf_write_id<&wf::WorkflowAdapter::start, kStart>)), "start($self, id)\n--\n\nStatus \"running\"."},
    {"wait", VYX_FAST((wf_write_id<&wf::WorkflowAdapter::wait, kWait>)),
     "wait($self, id)\n--\n\nStatus \"waiting\" (parks the task; this call does not block)."},
    {"block", VYX_FAST((wf_write_id<&wf::WorkflowAdapter::block, kBlock>)), "block($self, id)\n--\n\nStatus \"blocked\"."},
    {"complete", VYX_FAST((wf_write_id<&wf::WorkflowAdapter::complete, kComplete>)),
     "complete($self, id)\n--\n\nStatus \"done\" (terminal success)."},
    {"fail", VYX_FAST((wf_write_id<&wf::WorkflowAdapter::fail, kFail>)),
     "fail($self, id)\n--\n\nStatus \"failed\" (terminal failure)."},
    {"advance", VYX_FAST((wf_write_id<&wf::WorkflowAdapter::advance, kAdvance>)),
     "advance($self, id)\n--\n\nStep + 1, attempts reset to 0."},
    {"retry", VYX_FAST((wf_write_id<&wf::WorkflowAdapter::retry, kRetry>)),
     "retry($self, id)\n--\n\nAttempts + 1, status \"running\"; never resurrects a \"done\" task."},
    {"delete", VYX_FAST((wf_write_id<&wf::WorkflowAdapter::remove, kDelete>)),
     "delete($self, id)\n--\n\nDelete `id` together with its whole linked subtree."},
    {"link", VYX_FAST(wf_link), "link($self, parent, child)\n--\n\nRecord the lineage edge parent -> child (idempotent)."},
    {"request_cancel", VYX_FAST((wf_write_id<&wf::WorkflowAdapter::request_cancel, kRequestCancel>)),
     "request_cancel($self, id)\n--\n\nRecord a cancellation request for `id`, a flag that workers poll."},
    {"get", VYX_FAST(wf_get), "get($self, id)\n--\n\nThe folded WorkflowTaskState of `id`, or None."},
    {"is_cancel_requested", VYX_FAST(wf_is_cancel_requested),
     "is_cancel_requested($self, id)\n--\n\nWhether a cancellation request for `id` is recorded."},
    {"subtree", VYX_FAST(wf_subtree),
     "subtree($self, id)\n--\n\n`id` followed by all its transitive descendants: the set that delete removes."},
    {"status_counts", wf_status_counts, METH_NOARGS, "status_counts($self)\n--\n\nCounts of tasks per status."},
    {"snapshot", wf_snapshot, METH_NOARGS,
     "snapshot($self)\n--\n\n`(state_bytes, last_seq)`: the encoded folded state and the last seq folded into it "
     "(None when nothing was); persist both together and restore with open_from_snapshot."},
    {"fan_out", VYX_FAST(wf_fan_out),
     "fan_out($self, group)\n--\n\nSubmit every shard of `group`; returns the seq of the last event (0 for none)."},
    {"try_join", VYX_FAST(wf_try_join),
     "try_join($self, group)\n--\n\nSubmit the reduce task once every shard is done. Idempotent once the returned "
     "seq has been waited for with wait_for_seq."},
    {"wait_for_seq", VYX_FAST(wf_wait_for_seq),
     "wait_for_seq($self, seq)\n--\n\nBlock (interpreter lock released) until every event up through `seq` has "
     "been folded."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_wf_slots[] = {
    {Py_tp_doc, const_cast<char*>("A typed task-lifecycle adapter: a single-writer log chain folded into per-task "
                                  "step, status and attempts.")},
    {Py_tp_methods, g_wf_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<WorkflowData>)},
    {0, nullptr},
};
PyType_Spec g_wf_spec = {"_vyx.WorkflowAdapter", sizeof(Boxed<WorkflowData>), 0, kValueFlags, g_wf_slots};
PyTypeObject* g_wf_type = nullptr;

// --- TriggerEngine and TriggerAction -----------------------------------------------------------

tr::Action& action(PyObject* s) { return unbox<tr::Action>(s); }

// kind reads back the same words that action_of accepts, so an action returned by the engine can
// be armed again from its two attributes.
PyGetSetDef g_action_getset[] = {
    {"kind", [](PyObject* s, void*) { return new_str(tr::to_string(action(s).kind)).release(); }, nullptr, nullptr,
     nullptr},
    {"id", [](PyObject* s, void*) { return new_u64(action(s).id).release(); }, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_action_slots[] = {
    {Py_tp_doc, const_cast<char*>("A fired trigger's action: `kind` \"submit\" or \"start\", `id` the task.")},
    {Py_tp_getset, g_action_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<tr::Action>)},
    {0, nullptr},
};
PyType_Spec g_action_spec = {"_vyx.TriggerAction", sizeof(Boxed<tr::Action>), 0, kValueFlags, g_action_slots};
PyTypeObject* g_action_type = nullptr;

using EngineData = std::unique_ptr<tr::TriggerEngineHolder>;
// The box holds a pointer to the engine rather than the engine itself, so moving the value into
// the Python object leaves the engine at its address. engine_new always sets the pointer, hence no
// null test.
tr::TriggerEngineHolder& engine(PyObject* s) { return *unbox<EngineData>(s); }

constexpr const char* kEngineNames[] = {"wf"};
constexpr Signature kEngineSignature{"TriggerEngine", kEngineNames, 1};

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_arguments(kEngineSignature, args, kwargs, a)) return nullptr;
  // Has to come before adapter(a[0]), which would read any other object as a WorkflowData.
  if (!PyObject_TypeCheck(a[0], workflow_adapter_type())) {
    raise_noted(ConversionError(PyExc_TypeError,
                                fmt::format("'{}' object is not an instance of 'WorkflowAdapter'", type_name(a[0]))),
                "wf");
    return nullptr;
  }
  return box(type, std::make_unique<tr::TriggerEngineHolder>(adapter(a[0]))).release();
}

// An empty result always means an exception is set. The id is converted before the word is judged:
// ("stop", None) is reported as a bad action_id, and only ("stop", 5) as an unknown kind. The
// match is exact, so "Submit" is refused.
std::optional<tr::Action> action_of(PyObject* kind, PyObject* id) {
  auto text = to_str(kind);
  if (!text) {
    raise_noted(text.error(), "action_kind");
    return std::nullopt;
  }
  std::uint64_t target = 0;
  if (!u64_arg(id, "action_id", target)) return std::nullopt;
  if (*text == "submit") return tr::Action{tr::Action::Kind::Submit, target};
  if (*text == "start") return tr::Action{tr::Action::Kind::Start, target};
  raise_zuzove("unknown action kind " + quoted_text(*text));
  return std::nullopt;
}

// Keeps the engine's order and gives an empty list, not None, when nothing fired. The engine
// starts no task itself, so the caller has to apply each action in the list.
PyObject* action_list(const std::vector<tr::Action>& actions) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(actions.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    Ref a = box(trigger_action_type(), actions[i]);
    // Returning early drops the list with some slots still empty, which list deallocation allows.
    if (!a) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), a.release());
  }
  return list.release();
}

constexpr const char* kArmNames[] = {"task", "action_kind", "action_id"};
constexpr const char* kTickArmNames[] = {"tick", "action_kind", "action_id"};
constexpr const char* kIfResultNames[] = {"task", "key", "value", "action_kind", "action_id"};
constexpr const char* kRecordNames[] = {"task", "key", "value"};
constexpr const char* kChangeNames[] = {"task", "tick"};
constexpr const char* kNowNames[] = {"now"};

// Serves the three arming methods whose trigger has a single number as its key; Tick only selects
// whether that number is called "tick" or "task" in errors. arm_at_tick(10, "start", 4) gives key
// 10 and the action Start on task 4. Everything is converted before the engine is touched, so a
// bad argument arms nothing.
template <void (tr::TriggerEngineHolder::*Arm)(std::uint64_t, tr::Action), bool Tick>
PyObject* engine_arm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{Tick ? "arm_at_tick" : "arm", Tick ? kTickArmNames : kArmNames, 3};
  PyObject* a[3];
  std::uint64_t key = 0;
  if (!bind_arguments(sig, args, nargs, kwnames, a) || !u64_arg(a[0], Tick ? "tick" : "task", key)) return nullptr;
  auto act = action_of(a[1], a[2]);
  if (!act) return nullptr;
  (engine(self).*Arm)(key, *act);
  Py_RETURN_NONE;
}

// Copies the text into a std::string, so the engine can take it over by move and does not depend
// on the Python object staying alive.
bool text_arg(PyObject* arg, const char* name, std::string& out) {
  auto t = to_str(arg);
  if (!t) {
    raise_noted(t.error(), name);
    return false;
  }
  out.assign(*t);
  return true;
}

PyObject* engine_arm_if_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{"arm_if_result", kIfResultNames, 5};
  PyObject* a[5];
  std::uint64_t task = 0;
  std::string key, value;
  if (!bind_arguments(sig, args, nargs, kwnames, a) || !u64_arg(a[0], "task", task) || !text_arg(a[1], "key", key) ||
      !text_arg(a[2], "value", value)) {
    return nullptr;
  }
  auto act = action_of(a[3], a[4]);
  if (!act) return nullptr;
  // The condition is checked against what record_result stored. After arm_if_result(7, "verdict",
  // "ok", "start", 8), the action comes back from on_task_change(7) once task 7 is done and
  // "verdict" is recorded as "ok".
  engine(self).arm_if_result(task, std::move(key), std::move(value), *act);
  Py_RETURN_NONE;
}

PyObject* engine_record_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{"record_result", kRecordNames, 3};
  PyObject* a[3];
  std::uint64_t task = 0;
  std::string key, value;
  if (!bind_arguments(sig, args, nargs, kwnames, a) || !u64_arg(a[0], "task", task) || !text_arg(a[1], "key", key) ||
      !text_arg(a[2], "value", value)) {
    return nullptr;
  }
  // Returns no actions, even if this result completes a condition. The caller gets them from
  // on_task_change, so the result should be recorded before that call.
  engine(self).record_result(task, std::move(key), std::move(value));
  Py_RETURN_NONE;
}

PyObject* engine_on_task_change(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{"on_task_change", kChangeNames, 1};
  PyObject* a[2];
  std::uint64_t task = 0;
  std::uint64_t tick = 0;
  if (!bind_arguments(sig, args, nargs, kwnames, a) || !u64_arg(a[0], "task", task)) return nullptr;
  // The null test covers an omitted tick, which leaves the default 0; u64_arg must not be given
  // null.
  if (a[1] != nullptr && !u64_arg(a[1], "tick", tick)) return nullptr;
  // The engine looks at the folded state, so a write just made may not be visible yet. Pass the
  // seq returned by complete(7) to wait_for_seq first, then call on_task_change(7).
  return action_list(engine(self).on_task_change(task, tick));
}

PyObject* engine_on_tick(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{"on_tick", kNowNames, 1};
  PyObject* a[1];
  std::uint64_t now = 0;
  if (!bind_arguments(sig, args, nargs, kwnames, a) || !u64_arg(a[0], "now", now)) return nullptr;
  // The time is whatever the caller passes. A trigger armed at tick 10 stays armed on on_tick(9)
  // and fires on on_tick(12), since 12 has passed it; it is then disarmed and does not fire again.
  return action_list(engine(self).on_tick(now));
}

PyObject* engine_armed_count(PyObject* self, PyObject*) { return new_u64(engine(self).armed_count()).release(); }

// Tick is true only for arm_at_tick. A new entry keyed by a task id has to pass false, or its
// keyword would become "tick".
PyMethodDef g_engine_methods[] = {
    {"arm_after_task", VYX_FAST((engine_arm<&tr::TriggerEngineHolder::arm_after_task, false>)),
     "arm_after_task($self, task, action_kind, action_id)\n--\n\nArm AfterTask(task): fires once `task` is done."},
    {"arm_after_terminal", VYX_FAST((engine_arm<&tr::TriggerEngineHolder::arm_after_terminal, false>)),
     "arm_after_terminal($self, task, action_kind, action_id)\n--\n\nArm AfterTerminal(task): fires once `task` is "
     "done or failed."},
    {"arm_if_result", VYX_FAST(engine_arm_if_result),
     "arm_if_result($self, task, key, value, action_kind, action_id)\n--\n\nArm IfResult(task, key, value): fires "
     "once `task` is done with result `key` recorded as `value`."},
    {"arm_at_tick", VYX_FAST((engine_arm<&tr::TriggerEngineHolder::arm_at_tick, true>)),
     "arm_at_tick($self, tick, action_kind, action_id)\n--\n\nArm AtTick(tick): fires once on_tick reaches it."},
    {"record_result", VYX_FAST(engine_record_result),
     "record_result($self, task, key, value)\n--\n\nRecord `task`'s result `key` = `value` for IfResult."},
    {"on_task_change", VYX_FAST(engine_on_task_change),
     "on_task_change($self, task, tick=0)\n--\n\nEvaluate the triggers filed under `task` against the adapter's "
     "current folded state; returns the fired actions."},
    {"on_tick", VYX_FAST(engine_on_tick),
     "on_tick($self, now)\n--\n\nFire and disarm every tick trigger reached by `now`; returns their actions."},
    {"armed_count", engine_armed_count, METH_NOARGS,
     "armed_count($self)\n--\n\nTotal number of armed triggers: neither fired nor discarded."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_engine_slots[] = {
    {Py_tp_doc, const_cast<char*>("TriggerEngine(wf)\n--\n\nThe pure trigger engine bound to a WorkflowAdapter (it "
                                  "reads the adapter's state internally): arms dependencies and returns the fired "
                                  "actions for the caller to apply, starting no task itself.")},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_methods, g_engine_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<EngineData>)},
    {0, nullptr},
};
// Instantiable, unlike WorkflowAdapter: creating an engine only binds it to an open adapter and
// has nothing to wait for, so an ordinary constructor is enough.
PyType_Spec g_engine_spec = {"_vyx.TriggerEngine", sizeof(Boxed<EngineData>), 0, Py_TPFLAGS_DEFAULT,
                             g_engine_slots};
PyTypeObject* g_engine_type = nullptr;

}  // namespace
}  // namespace workflow_local

// These accessors sit outside the unnamed namespace so that other sources can link to them. Each
// must pair a type variable with its own spec: a mixed pair would box values in objects of another
// type's size and destructor.
PyTypeObject* workflow_adapter_type() { return cached_type(g_wf_type, g_wf_spec); }
PyTypeObject* workflow_task_state_type() { return cached_type(g_state_type, g_state_spec); }
PyTypeObject* workflow_status_counts_type() { return cached_type(g_counts_type, g_counts_spec); }
PyTypeObject* shard_group_type() { return cached_type(g_group_type, g_group_spec); }
PyTypeObject* join_result_type() { return cached_type(g_join_type, g_join_spec); }
PyTypeObject* trigger_engine_type() { return cached_type(g_engine_type, g_engine_spec); }
PyTypeObject* trigger_action_type() { return cached_type(g_action_type, g_action_spec); }

}  // namespace vyx::python
