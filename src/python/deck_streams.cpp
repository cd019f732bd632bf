// The synchronous Deck streams (snapshots, status summaries, log records, failure records,
// audit records) and the audit query.
//
// `__next__` holds its stream exclusively while it waits with the interpreter lock released,
// so another thread's `close` or `__next__` on the same stream fails at once with "Already
// borrowed". The wait looks at the interpreter's signals every 100 ms, so Ctrl-C ends it with
// KeyboardInterrupt; the stream keeps its place. Once the supervisor is gone a stream hands out
// what it last published (records not seen yet, the final snapshot or summary once) and then
// ends with StopIteration: nothing new can come.
#include <fmt/format.h>

#include <algorithm>

#include "core/json_text.h"
#include "python/deck.h"

namespace vyx::python::deck {

// Gives five Deck streams and the audit query builder their Python classes. The stream classes
// share one set of templates: a Kind names the core stream, the conversion of its items and the
// message for a closed stream. A stream object owns its core until `close` or a `take_*` function
// empties it, and `stream_next` then raises `stream_closed`. The query object gathers filters
// through chained calls, then either reads the published snapshot in `query_collect` or opens a
// new audit stream in `query_stream`. Each entry that reads or changes an object's state borrows
// it first, so overlapping use raises an error instead of racing.
inline namespace deck_streams_local {
namespace {

using Clock = std::chrono::steady_clock;

template <class Core>
struct StreamData {
  // Empty once the stream was closed or taken. `stream_next` and `take_stream` both test it before
  // they touch the core.
  std::optional<Core> inner;
  // A share of the runtime that `stream_next` blocks on. It stays after `close` and is given up
  // only in `stream_dealloc`.
  std::shared_ptr<rt::GuardedRuntime> runtime;
  BorrowFlag borrow;
};

// Per class: the core stream, how an item reaches Python and the closed message.
struct SnapshotKind {
  using Core = zv::SnapshotStream;
  static constexpr const char* kClosed = "snapshot stream was closed";
  static Ref convert(const zv::ZiveVoSnapshot& s) { return snapshot_to_json(s); }
};
struct SummaryKind {
  using Core = zv::StatusSummaryStream;
  static constexpr const char* kClosed = "status summary stream was closed";
  static Ref convert(const zv::StatusSummary& s) { return status_summary_to_dict(s); }
};
struct LogKind {
  using Core = zv::LogStream;
  static constexpr const char* kClosed = "log stream was closed";
  static Ref convert(const zv::LogRecord& r) { return log_record_to_dict(r); }
};
struct FailureKind {
  using Core = zv::FailureStream;
  static constexpr const char* kClosed = "failure stream was closed";
  static Ref convert(const zv::FailureRecord& r) { return failure_record_to_dict(r); }
};
// Uses the same conversion as `query_collect`, so a record looks alike whether it was collected or
// streamed.
struct AuditKind {
  using Core = zv::AuditStream;
  static constexpr const char* kClosed = "audit stream was closed";
  static Ref convert(const zv::AdminAuditRecord& r) { return audit_record_to_json(r); }
};

template <class Kind>
using Data = StreamData<typename Kind::Core>;

// Answers `iter(stream)` with the stream itself. A closed stream passes here too and raises only
// at the next `__next__`; the shared borrow fails while another thread is waiting in `__next__`.
template <class Kind>
PyObject* stream_iter(PyObject* self) {
  Borrow b(unbox<Data<Kind>>(self).borrow, Borrow::Mode::Shared);
  if (!b.ok()) return nullptr;
  return Py_NewRef(self);
}

template <class Kind>
PyObject* stream_next(PyObject* self) {
  auto& d = unbox<Data<Kind>>(self);
  Borrow b(d.borrow, Borrow::Mode::Exclusive);
  if (!b.ok()) return nullptr;
  if (!d.inner) return deck_err("stream_closed", Kind::kClosed);
  // A copy, so this call holds its own share of the runtime for as long as it waits.
  const auto runtime = d.runtime;
  auto& inner = *d.inner;
  for (;;) {
    // Looked at before the wait: a final item read after it includes all that was published.
    if (inner.loop_ended()) {
      // After the loop has ended, each call takes one leftover item until none is left. Returning
      // null with no exception set is how an iterator slot reports its end.
      if (auto last = inner.final_item()) return Kind::convert(*last).release();
      return nullptr;  // StopIteration
    }
    // The deadline is worked out anew on each turn, so one wait lasts at most about
    // `kSignalCheck`. The result has two layers: an empty outer one ends the call, an empty inner
    // one means that the deadline came without an item.
    auto item = block(runtime, inner.next_before(Clock::now() + kSignalCheck));
    if (!item) return nullptr;
    // An item that has arrived is returned before signals are looked at, so an interrupt can't
    // discard something already taken from the core stream.
    if (*item) return Kind::convert(**item).release();
    // A negative result means that a signal handler raised; its exception is already set and null
    // passes it on.
    if (PyErr_CheckSignals() < 0) return nullptr;
    if (served_call_ended()) return raise_served_call_ended();  // the stream keeps its place
  }
}

template <class Kind>
PyObject* stream_close(PyObject* self, PyObject*) {
  auto& d = unbox<Data<Kind>>(self);
  Borrow b(d.borrow, Borrow::Mode::Exclusive);
  if (!b.ok()) return nullptr;
  // Resetting an empty optional does nothing, which is why a second `close` succeeds as well.
  d.inner.reset();
  Py_RETURN_NONE;
}

// Tears the object down in a fixed order: core stream, runtime share, remaining members, memory,
// and last the reference to the type.
template <class Kind>
void stream_dealloc(PyObject* self) {
  // Read now because `self` can't be touched after `tp_free`. An instance of a heap type owns a
  // reference to its type, given back by the last line.
  PyTypeObject* type = Py_TYPE(self);
  auto& d = unbox<Data<Kind>>(self);
  // Members are destroyed in reverse order of declaration, so the destructor alone would drop
  // `runtime` before `inner`. The explicit reset lets the core stream go while the runtime is
  // still held.
  d.inner.reset();
  {
    // This may be the last share, in which case the runtime is destroyed right here. Doing so
    // without the interpreter lock lets other Python threads run meanwhile.
    auto runtime = std::move(d.runtime);
    without_gil([&] { runtime.reset(); });
  }
  // `tp_free` only returns the memory, so the C++ destructor has to be called by hand before it.
  d.~StreamData();
  type->tp_free(self);
  Py_DECREF(type);
}

// One table per Kind with static storage: the type object keeps a pointer to its method table, so
// the table must outlive the type.
template <class Kind>
PyMethodDef g_stream_methods[] = {
    {"close", stream_close<Kind>, METH_NOARGS,
     "close($self)\n--\n\nDrops the stream; a later `__next__` raises `stream_closed`. Idempotent."},
    {nullptr, nullptr, 0, nullptr},
};

template <class Kind>
PyType_Slot g_stream_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(stream_iter<Kind>)},
    {Py_tp_iternext, reinterpret_cast<void*>(stream_next<Kind>)},
    {Py_tp_methods, g_stream_methods<Kind>},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc<Kind>)},
    {0, nullptr},
};

// The size must be that of the boxed data for the same Kind, since instances are allocated by it.
// Python code can't call the class; its objects come from `new_stream`.
template <class Kind>
PyType_Spec stream_spec(const char* name) {
  return {name, sizeof(Boxed<Data<Kind>>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
          g_stream_slots<Kind>};
}

PyType_Spec g_snapshot_spec = stream_spec<SnapshotKind>("_vyx.SnapshotStream");
PyType_Spec g_summary_spec = stream_spec<SummaryKind>("_vyx.StatusSummaryStream");
PyType_Spec g_log_spec = stream_spec<LogKind>("_vyx.LogStream");
PyType_Spec g_failure_spec = stream_spec<FailureKind>("_vyx.FailureStream");
PyType_Spec g_audit_stream_spec = stream_spec<AuditKind>("_vyx.AuditStream");
PyTypeObject* g_snapshot_type = nullptr;
PyTypeObject* g_summary_type = nullptr;
PyTypeObject* g_log_type = nullptr;
PyTypeObject* g_failure_type = nullptr;
PyTypeObject* g_audit_stream_type = nullptr;

template <class Kind>
Ref new_stream(PyTypeObject* type, typename Kind::Core core, std::shared_ptr<rt::GuardedRuntime> runtime) {
  return box(type, Data<Kind>{std::move(core), std::move(runtime), {}});
}

// Moves the core stream out of a Python object for a C++ caller and leaves that object closed.
// `runtime` is written only on success; with a wrong type, a busy stream or a closed one it keeps
// its old value and the result is empty.
template <class Kind>
std::optional<typename Kind::Core> take_stream(PyTypeObject* type, const char* class_name, PyObject* o,
                                               std::string_view param, std::shared_ptr<rt::GuardedRuntime>& runtime) {
  // Without a type object there is nothing to check `o` against, and the type check below would
  // read through the null pointer.
  if (type == nullptr) return std::nullopt;
  if (!PyObject_TypeCheck(o, type)) {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': '{}' object cannot be converted to '{}'", param, type_name(o), class_name));
    return std::nullopt;
  }
  auto& d = unbox<Data<Kind>>(o);
  // Exclusive, so a stream on which another thread is waiting in `__next__` can't be pulled from
  // under it.
  Borrow b(d.borrow, Borrow::Mode::Exclusive);
  if (!b.ok()) return std::nullopt;
  if (!d.inner) return deck_err("stream_closed", Kind::kClosed), std::nullopt;
  auto core = std::move(*d.inner);
  // Moving the value out leaves the optional engaged. Without the reset the `inner` tests would
  // still pass, and `stream_next` would run on a moved-from stream.
  d.inner.reset();
  runtime = d.runtime;
  return core;
}

// --- the log filter --------------------------------------------------------------------------

std::optional<zv::LogLevel> level_of(std::string_view s) {
  struct Spelling {
    std::string_view text;
    zv::LogLevel level;
  };
  static constexpr Spelling kSpellings[] = {
      {"trace", zv::LogLevel::Trace}, {"TRACE", zv::LogLevel::Trace},   {"Trace", zv::LogLevel::Trace},
      {"debug", zv::LogLevel::Debug}, {"DEBUG", zv::LogLevel::Debug},   {"Debug", zv::LogLevel::Debug},
      {"info", zv::LogLevel::Info},   {"INFO", zv::LogLevel::Info},     {"Info", zv::LogLevel::Info},
      {"warn", zv::LogLevel::Warn},   {"WARN", zv::LogLevel::Warn},     {"Warn", zv::LogLevel::Warn},
      {"warning", zv::LogLevel::Warn}, {"WARNING", zv::LogLevel::Warn}, {"error", zv::LogLevel::Error},
      {"ERROR", zv::LogLevel::Error}, {"Error", zv::LogLevel::Error},
  };
  for (const auto& sp : kSpellings) {
    if (sp.text == s) return sp.level;
  }
  return std::nullopt;
}

// --- AuditQuery ------------------------------------------------------------------------------

struct QueryData {
  // Used by `query_collect` alone; a stream opened from the same query isn't limited by it.
  std::optional<std::uint64_t> recent;
  zv::AuditFilter filter;
  // Exclusive lower bound on the sequence number. While it is unset, `query_collect` skips no
  // record by number.
  std::optional<std::uint64_t> since;
  Console console;
  BorrowFlag borrow;
};

PyTypeObject* g_query_type = nullptr;
QueryData& query(PyObject* self) { return unbox<QueryData>(self); }

// Converts each of `params` to u64, then takes the builder exclusively and applies `set`.
template <std::size_t N, class Set>
PyObject* query_filter(PyObject* self, const char* display, const char* const (&params)[N], PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, Set set) {
  PyObject* a[N] = {};
  if (!bind_arguments(Signature{display, params, N}, args, nargs, kwnames, a)) return nullptr;
  // All values are converted before the builder is borrowed or changed, so a bad second argument
  // to `between` leaves the earlier window in place.
  std::array<std::uint64_t, N> v{};
  for (std::size_t i = 0; i < N; ++i) {
    auto n = to_int<std::uint64_t>(a[i]);
    if (!n) return raise_noted(n.error(), params[i]), nullptr;
    v[i] = *n;
  }
  Borrow b(query(self).borrow, Borrow::Mode::Exclusive);
  if (!b.ok()) return nullptr;
  set(query(self), v);
  // The same object comes back, not a copy: two chains started from one query change each other's
  // filters.
  return Py_NewRef(self);
}

constexpr const char* kSeqParam[] = {"seq"};
constexpr const char* kLimitParam[] = {"limit"};
// The order matters: `v[0]` and `v[1]` in `query_between` follow it, and the array's length sets
// how many arguments are required.
constexpr const char* kWindowParams[] = {"start_ms", "end_ms"};
constexpr const char* kAuditOperatorParam[] = {"operator_id"};

// A later call replaces the value of an earlier one: `since(5).since(9)` leaves 9.
PyObject* query_since(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return query_filter(self, "AuditQuery.since", kSeqParam, args, nargs, kwnames,
                      [](QueryData& q, const auto& v) { q.since = v[0]; });
}
PyObject* query_recent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return query_filter(self, "AuditQuery.recent", kLimitParam, args, nargs, kwnames,
                      [](QueryData& q, const auto& v) { q.recent = v[0]; });
}
PyObject* query_between(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return query_filter(self, "AuditQuery.between", kWindowParams, args, nargs, kwnames,
                      [](QueryData& q, const auto& v) { q.filter.between = std::pair{v[0], v[1]}; });
}
PyObject* query_by_operator(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return query_filter(self, "AuditQuery.by_operator", kAuditOperatorParam, args, nargs, kwnames,
                      [](QueryData& q, const auto& v) { q.filter.by_operator = v[0]; });
}
// Sets the flag only; no method of the query clears it again.
PyObject* query_force_only(PyObject* self, PyObject*) {
  Borrow b(query(self).borrow, Borrow::Mode::Exclusive);
  if (!b.ok()) return nullptr;
  query(self).filter.force_only = true;
  return Py_NewRef(self);
}

PyObject* query_collect(PyObject* self, PyObject*) {
  const auto& q = query(self);
  Borrow b(query(self).borrow, Borrow::Mode::Shared);
  if (!b.ok()) return nullptr;
  // `kept` holds pointers into this snapshot's audit records, so the snapshot has to stay in scope
  // until the list is built.
  const auto snapshot = q.console.core->published();
  std::vector<const zv::AdminAuditRecord*> kept;
  for (const auto& r : *snapshot->admin_audit) {
    // With `since` at 7, record 7 is skipped and record 8 goes on to the filter.
    if (q.since && r.seq <= *q.since) continue;
    if (q.filter.matches(r)) kept.push_back(&r);
  }
  // Has to come before the cut, which drops the tail. Matches 3, 5, 8, 9 become 9, 8, 5, 3, and a
  // limit of 2 leaves 9, 8. This relies on the snapshot listing its records oldest first.
  std::reverse(kept.begin(), kept.end());
  // The size test keeps `resize` from growing the vector with null pointers, and ensures that the
  // cast can't lose bits. A limit of 0 empties the result.
  if (q.recent && kept.size() > *q.recent) kept.resize(static_cast<std::size_t>(*q.recent));
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto* r : kept) {
    Ref text = audit_record_to_json(*r);
    // The list takes its own reference, so `text` drops its own after each turn. On failure the
    // partly filled list is released as well.
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* query_stream(PyObject* self, PyObject*) {
  const auto& q = query(self);
  Borrow b(query(self).borrow, Borrow::Mode::Shared);
  if (!b.ok()) return nullptr;
  // An unset `since` is passed as 0.
  return new_stream<AuditKind>(audit_stream_type(), zv::audit_stream(*q.console.core, q.filter, q.since.value_or(0)),
                               q.console.runtime)
      .release();
}

PyMethodDef g_query_methods[] = {
    {"since", fastcall_method(query_since), METH_FASTCALL | METH_KEYWORDS,
     "since($self, seq)\n--\n\nOnly records with a sequence number above `seq`. Returns this builder."},
    {"recent", fastcall_method(query_recent), METH_FASTCALL | METH_KEYWORDS,
     "recent($self, limit)\n--\n\n`collect` keeps the `limit` newest matches. Returns this builder."},
    {"between", fastcall_method(query_between), METH_FASTCALL | METH_KEYWORDS,
     "between($self, start_ms, end_ms)\n--\n\nOnly records committed from `start_ms` to `end_ms`, both included. "
     "Returns this\nbuilder."},
    {"by_operator", fastcall_method(query_by_operator), METH_FASTCALL | METH_KEYWORDS,
     "by_operator($self, operator_id)\n--\n\nOnly records naming `operator_id`. Returns this builder."},
    {"force_only", query_force_only, METH_NOARGS,
     "force_only($self)\n--\n\nOnly ICE actions. Returns this builder."},
    {"collect", query_collect, METH_NOARGS,
     "collect($self)\n--\n\nThe matching records of the latest snapshot as JSON texts, newest first."},
    {"stream", query_stream, METH_NOARGS,
     "stream($self)\n--\n\nAn AuditStream of the matching records, oldest first, as they appear."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_query_slots[] = {
    {Py_tp_doc, const_cast<char*>("A query over the supervisor's audit trail; the filter methods chain.")},
    {Py_tp_methods, g_query_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<QueryData>)},
    {0, nullptr},
};
PyType_Spec g_query_spec = {"_vyx.AuditQuery", sizeof(Boxed<QueryData>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_query_slots};

}  // namespace
}  // namespace deck_streams_local

PyTypeObject* snapshot_stream_type() { return cached_type(g_snapshot_type, g_snapshot_spec); }
PyTypeObject* status_summary_stream_type() { return cached_type(g_summary_type, g_summary_spec); }
PyTypeObject* log_stream_type() { return cached_type(g_log_type, g_log_spec); }
PyTypeObject* failure_stream_type() { return cached_type(g_failure_type, g_failure_spec); }
PyTypeObject* audit_stream_type() { return cached_type(g_audit_stream_type, g_audit_stream_spec); }
PyTypeObject* audit_query_type() { return cached_type(g_query_type, g_query_spec); }

Ref new_snapshot_stream(const Console& c) {
  return new_stream<SnapshotKind>(snapshot_stream_type(), zv::SnapshotStream(*c.core), c.runtime);
}
Ref new_status_summary_stream(const Console& c) {
  return new_stream<SummaryKind>(status_summary_stream_type(), zv::StatusSummaryStream(*c.core), c.runtime);
}
Ref new_log_stream(const Console& c, zv::LogFilter filter, std::uint64_t since) {
  return new_stream<LogKind>(log_stream_type(), zv::log_stream(*c.core, filter, since), c.runtime);
}
Ref new_failure_stream(const Console& c, std::uint64_t since) {
  return new_stream<FailureKind>(failure_stream_type(), zv::failure_stream(*c.core, since), c.runtime);
}
// The braces fill `QueryData` by position (recent, filter, since, console, borrow), so a change in
// its field order must be repeated here.
Ref new_audit_query(Console c) { return box(audit_query_type(), QueryData{{}, {}, {}, std::move(c), {}}); }

std::optional<zv::SnapshotStream> take_snapshot_stream(PyObject* o, std::string_view param,
                                                       std::shared_ptr<rt::GuardedRuntime>& runtime) {
  return take_stream<SnapshotKind>(snapshot_stream_type(), "SnapshotStream", o, param, runtime);
}
std::optional<zv::StatusSummaryStream> take_status_summary_stream(PyObject* o, std::string_view param,
                                                                  std::shared_ptr<rt::GuardedRuntime>& runtime) {
  return take_stream<SummaryKind>(status_summary_stream_type(), "StatusSummaryStream", o, param, runtime);
}

// Builds a log subscription from an optional Python dict. An absent dict or key leaves the default
// in place, and keys other than the four looked up here are ignored without an error. An empty
// result means that the call failed.
std::optional<LogSubscription> log_filter_from_dict(PyObject* dict) {
  LogSubscription out;
  if (!given(dict)) return out;
  // A null from `dict_lookup` can mean a missing key or a failed lookup; this flag tells them
  // apart.
  bool failed = false;
  PyObject* level = dict_lookup(dict, "min_level", failed);
  if (failed) return std::nullopt;
  if (level != nullptr) {
    auto text = to_str(level);
    // A value that isn't a string gives `invalid_filter`; a string that names no level gives
    // `invalid_log_level` further down.
    if (!text) return deck_err("invalid_filter", "min_level must be a string: " + conversion_text(text.error())), std::nullopt;
    auto l = level_of(*text);
    if (!l) {
      deck_err("invalid_log_level",
               "log level must be one of trace|debug|info|warn|error; got " + core::json::debug_quote(*text));
      return std::nullopt;
    }
    out.filter.min_level = *l;
  }
  for (const char* key : {"daemon_id", "node_id", "since_seq"}) {
    PyObject* v = dict_lookup(dict, key, failed);
    if (failed) return std::nullopt;
    if (v == nullptr) continue;
    auto n = to_int<std::uint64_t>(v);
    if (!n) return deck_err("invalid_filter", fmt::format("{} must be int: {}", key, conversion_text(n.error()))), std::nullopt;
    // The first letter picks the field, which works because the three keys start with different
    // letters. A new key needs a branch of its own, or it would land in `since`.
    if (key[0] == 'd') out.filter.daemon_id = *n;
    else if (key[0] == 'n') out.filter.node_id = *n;
    else out.since = *n;
  }
  return out;
}

}  // namespace vyx::python::deck
