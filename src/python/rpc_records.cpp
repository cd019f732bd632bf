// The read-only records of call observation and metrics: RpcCallEvent, ServiceMetrics and
// RpcMetricsSnapshot.
#include "python/rpc_types.h"

#include "mesh/rpc/metrics.h"
#include "mesh/rpc/observer.h"

namespace vyx::python::rpc {

// Turns native call events and metrics into read-only Python objects. A native struct goes through
// `box` into an object of one of three heap types, and each attribute getter unboxes it and
// converts one field at the moment of the read. The specs and type pointers are shared state: the
// accessor functions and the constructors both go through `cached_type` with the same pair, so the
// registered class and the class of the instances are one. Everything here needs the interpreter
// lock. Failures come back as an empty Ref or nullptr with the Python exception set.
inline namespace rpc_records_local {
namespace {

// Calling one of these classes from Python raises TypeError, so instances come only from `box`.
// The getters and the deallocator rely on that: they take the boxed value as present without
// checking. Without Py_TPFLAGS_BASETYPE the classes cannot be subclassed either.
constexpr unsigned long kRecordFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

using Event = mesh::rpc::RpcCallEvent;
using Metrics = mesh::rpc::ServiceMetrics;

// Builds a new list on every call, in the order of the vector: {3, 0, 7} becomes [3, 0, 7], and an
// empty vector an empty list. A Python caller who changes the list changes nothing in the record.
Ref u64_list(const std::vector<std::uint64_t>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  // PyList_New leaves its slots null until they are filled. On an early return the Ref drops the
  // half-filled list, which CPython frees correctly with slots still null, but the list must not
  // reach Python code before the loop ends.
  if (!list) return {};
  for (std::size_t i = 0; i < v.size(); ++i) {
    Ref n = new_u64(v[i]);
    if (!n) return {};
    // PyList_SET_ITEM takes over the reference, hence `release()`; with `get()` the number would
    // be dropped once by `n` and again by the list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), n.release());
  }
  return list;
}

// --- RpcCallEvent ------------------------------------------------------------------------------

const Event& ev(PyObject* self) { return unbox<Event>(self); }

// The null setter in each entry is what makes the attribute read-only: assigning to it raises
// AttributeError. Each getter hands a new reference to the interpreter through `release()`, and an
// empty Ref turns into the nullptr that tells Python an exception is set. CPython walks the table
// up to the all-null entry, so new attributes go before it.
PyGetSetDef g_event_getset[] = {
    {"caller", [](PyObject* s, void*) { return new_u64(ev(s).caller).release(); }, nullptr,
     const_cast<char*>("64-bit node id of the calling node."), nullptr},
    {"callee", [](PyObject* s, void*) { return new_u64(ev(s).callee).release(); }, nullptr,
     const_cast<char*>("64-bit node id of the responding node."), nullptr},
    {"method", [](PyObject* s, void*) { return new_str(ev(s).method).release(); }, nullptr,
     const_cast<char*>("Service / method name."), nullptr},
    {"latency_ms", [](PyObject* s, void*) { return new_u64(ev(s).latency_ms).release(); }, nullptr,
     const_cast<char*>("Elapsed time in milliseconds."), nullptr},
    {"status_kind",
     [](PyObject* s, void*) { return new_str(mesh::rpc::kind_text(ev(s).status.kind)).release(); }, nullptr,
     const_cast<char*>("One of \"ok\", \"error\", \"timeout\", \"canceled\". Match on this discriminant\n"
                       "before reading `status_message`."),
     nullptr},
    {"status_message",
     [](PyObject* s, void*) -> PyObject* {
       // A message is exposed for the error kind alone. A timeout or cancellation reads as None
       // even if the native status carries some text.
       if (ev(s).status.kind != mesh::rpc::RpcCallStatus::Kind::Error) Py_RETURN_NONE;
       return new_str(ev(s).status.message).release();
     },
     nullptr,
     const_cast<char*>("Set only when `status_kind` is \"error\": a diagnostic for operators."), nullptr},
    {"request_bytes", [](PyObject* s, void*) { return new_u64(ev(s).request_bytes).release(); }, nullptr,
     const_cast<char*>("Wire payload size of the request body (0 when not\navailable)."), nullptr},
    {"response_bytes", [](PyObject* s, void*) { return new_u64(ev(s).response_bytes).release(); }, nullptr,
     const_cast<char*>("Wire payload size of the response body (0 when not\navailable)."), nullptr},
    {"direction", [](PyObject* s, void*) { return new_str(mesh::rpc::direction_text(ev(s).direction)).release(); },
     nullptr,
     const_cast<char*>("\"outbound\" when this node initiated the call, \"inbound\" when it received it.\n"
                       "Only \"outbound\" is emitted."),
     nullptr},
    {"ts_unix_ms", [](PyObject* s, void*) { return new_u64(ev(s).ts_unix_ms).release(); }, nullptr,
     const_cast<char*>("Unix-ms timestamp captured at fire time."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The deallocator is instantiated for the boxed type, so `Event` here, in the size given by the
// spec and in `ev` must stay the same type; a mismatch would destroy or read the memory as
// something else.
PyType_Slot g_event_slots[] = {
    {Py_tp_doc, const_cast<char*>("Single observed RPC call boundary. Surfaced to the observer\n"
                                  "callback installed via `MeshRpc.set_observer`. Read fields\n"
                                  "directly \xe2\x80\x94 all attributes are plain ints / strs.")},
    {Py_tp_getset, g_event_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Event>)},
    {0, nullptr},
};
PyType_Spec g_event_spec = {"_vyx.RpcCallEvent", sizeof(Boxed<Event>), 0, kRecordFlags, g_event_slots};
PyTypeObject* g_event_type = nullptr;

// --- ServiceMetrics ----------------------------------------------------------------------------

const Metrics& sm(PyObject* self) { return unbox<Metrics>(self); }

// The macro argument serves both as the C++ member and, stringized, as the Python attribute name.
// Renaming a member of the metrics struct therefore renames the attribute that Python code reads.
#define VYX_U64_FIELD(name) \
  {#name, [](PyObject* s, void*) { return new_u64(sm(s).name).release(); }, nullptr, nullptr, nullptr}
// The signed form is for the in-flight gauges: a value of -1 reaches Python as -1, where the
// unsigned conversion would show 18446744073709551615.
#define VYX_I64_FIELD(name) \
  {#name, [](PyObject* s, void*) { return PyLong_FromLongLong(sm(s).name); }, nullptr, nullptr, nullptr}

// The counters are plain conversions, while the two bucket attributes go through `u64_list` and so
// give a different list object on each read. Code that loops over buckets does better to read the
// attribute once.
PyGetSetDef g_metrics_getset[] = {
    {"service", [](PyObject* s, void*) { return new_str(sm(s).service).release(); }, nullptr, nullptr, nullptr},
    VYX_U64_FIELD(calls_total),
    VYX_U64_FIELD(errors_no_route),
    VYX_U64_FIELD(errors_timeout),
    VYX_U64_FIELD(errors_server),
    VYX_U64_FIELD(errors_transport),
    VYX_I64_FIELD(in_flight),
    VYX_U64_FIELD(latency_sum_ns),
    VYX_U64_FIELD(latency_count),
    {"latency_buckets", [](PyObject* s, void*) { return u64_list(sm(s).latency_buckets).release(); }, nullptr,
     nullptr, nullptr},
    VYX_U64_FIELD(handler_invocations_total),
    VYX_U64_FIELD(handler_panics_total),
    VYX_I64_FIELD(handler_in_flight),
    VYX_U64_FIELD(handler_duration_sum_ns),
    VYX_U64_FIELD(handler_duration_count),
    {"handler_duration_buckets", [](PyObject* s, void*) { return u64_list(sm(s).handler_duration_buckets).release(); },
     nullptr, nullptr, nullptr},
    VYX_U64_FIELD(streaming_chunks_emitted_total),
    VYX_U64_FIELD(streaming_chunks_dropped_total),
    VYX_U64_FIELD(capability_denied_total),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef VYX_U64_FIELD
#undef VYX_I64_FIELD

PyType_Slot g_metrics_slots[] = {
    {Py_tp_getset, g_metrics_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Metrics>)},
    {0, nullptr},
};
PyType_Spec g_metrics_spec = {"_vyx.ServiceMetrics", sizeof(Boxed<Metrics>), 0, kRecordFlags, g_metrics_slots};
PyTypeObject* g_metrics_type = nullptr;

// --- RpcMetricsSnapshot ------------------------------------------------------------------------

struct SnapshotData {
  // A strong reference, released when `dealloc_boxed` destroys the struct. That happens in a type
  // deallocator, where the interpreter lock is held, as dropping a reference requires.
  Ref services;  // list of ServiceMetrics
  std::uint64_t observer_dropped_total = 0;
};

// Reading `services` gives the same list object each time, unlike the bucket lists: `borrow` adds
// a reference and `release` passes it to the caller. A change that Python makes to the list shows
// in later reads of the same snapshot.
PyGetSetDef g_snapshot_getset[] = {
    {"services", [](PyObject* s, void*) { return Ref::borrow(unbox<SnapshotData>(s).services.get()).release(); },
     nullptr,
     const_cast<char*>("One entry per service that has been called at least once\n"
                       "since the mesh was created. Sorted by service name."),
     nullptr},
    {"observer_dropped_total",
     [](PyObject* s, void*) { return new_u64(unbox<SnapshotData>(s).observer_dropped_total).release(); }, nullptr,
     const_cast<char*>("Cumulative count of observer events dropped because the\n"
                       "observer's bounded buffer was full (v3 / O-A2). Climbing\n"
                       "values indicate the installed Python callback can't keep\n"
                       "up with the dispatch rate; push events into a\n"
                       ":class:`queue.Queue` and drain off a dedicated thread."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_snapshot_slots[] = {
    {Py_tp_doc, const_cast<char*>("Snapshot of the per-service vRPC metrics registry. Returned\n"
                                  "by `MeshRpc.metrics_snapshot`.")},
    {Py_tp_getset, g_snapshot_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SnapshotData>)},
    {0, nullptr},
};
PyType_Spec g_snapshot_spec = {"_vyx.RpcMetricsSnapshot", sizeof(Boxed<SnapshotData>), 0, kRecordFlags,
                               g_snapshot_slots};
PyTypeObject* g_snapshot_type = nullptr;

}  // namespace
}  // namespace rpc_records_local

PyTypeObject* rpc_call_event_type() { return cached_type(g_event_type, g_event_spec); }
PyTypeObject* service_metrics_type() { return cached_type(g_metrics_type, g_metrics_spec); }
PyTypeObject* rpc_metrics_snapshot_type() { return cached_type(g_snapshot_type, g_snapshot_spec); }

Ref new_call_event(const mesh::rpc::RpcCallEvent& e) { return box(rpc_call_event_type(), e); }

// Boxes each service entry in the order the native snapshot has them; nothing is sorted here, so
// the order promised to Python has to come from the registry. A snapshot without services gives an
// empty list, not None.
Ref new_metrics_snapshot(const mesh::rpc::RpcMetricsSnapshot& snap) {
  // Starts empty and grows by appending, so the list holds no null slots at any point, even though
  // creating the next record may fail midway.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (const auto& s : snap.services) {
    Ref m = box(service_metrics_type(), s);
    // PyList_Append takes its own reference, so `m` gives up its one at the end of each round. On
    // failure the list goes with its Ref, and the records already added go with it.
    if (!m || PyList_Append(list.get(), m.get()) != 0) return {};
  }
  return box(rpc_metrics_snapshot_type(), SnapshotData{std::move(list), snap.observer_dropped_total});
}

}  // namespace vyx::python::rpc
