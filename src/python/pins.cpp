// The pin store from Python: PinStore (blocking, the interpreter lock released for the whole
// operation), AsyncPinStore (awaitables on the module's shared runtime), AsyncPinWatcher and
// PinChange. Both stores hold only their path; every verb loads a fresh snapshot or runs one
// locked transaction.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <variant>

#include "core/json_text.h"
#include "core/rt/mutex.h"
#include "python/async_bridge.h"
#include "python/consent.h"
#include "sdk/pins/pin_store.h"

namespace vyx::python::consent_py {

namespace fs = std::filesystem;
namespace p = vyx::sdk::pins;
using sdk::consent::CapabilityId;

inline namespace pins_local {
namespace {

PyTypeObject* g_store_type = nullptr;
PyTypeObject* g_async_store_type = nullptr;
PyTypeObject* g_watcher_type = nullptr;
PyTypeObject* g_change_type = nullptr;

// The path exactly as passed, and how Python is shown it (bytes that are not UTF-8 as U+FFFD).
struct StorePath {
  fs::path path;
  std::string shown;
};

StorePath& store_path(PyObject* self) { return unbox<StorePath>(self); }

std::optional<StorePath> to_store_path(PyObject* o) {
  Ref fspath = Ref::steal(PyOS_FSPath(o));
  if (!fspath || !PyUnicode_Check(fspath.get())) {
    const std::string type = type_name(o);
    PyErr_Clear();
    raise(PyExc_TypeError, fmt::format("argument 'path': expected str or os.PathLike[str], got '{}'", type));
    return std::nullopt;
  }
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(fspath.get()));
  if (!encoded) return std::nullopt;
  std::string bytes(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  Ref shown = Ref::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
  if (!shown) return std::nullopt;
  auto text = to_str(shown.get());
  if (!text) return std::nullopt;
  return StorePath{fs::path(bytes), std::string(*text)};
}

// ---- the verbs ----

enum class Verb : std::uint8_t { List, State, IsApproved, Approved, Pending, Request, Approve, Reject };

bool is_transaction(Verb v) { return v == Verb::Request || v == Verb::Approve || v == Verb::Reject; }

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Outcome = std::variant<bool, std::string, std::optional<std::string>, std::vector<std::string>, Pairs>;

std::vector<std::string> sorted_display(const std::vector<CapabilityId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.display());
  std::sort(out.begin(), out.end());
  return out;
}

Outcome read_verb(Verb v, const p::PinStore& s, const std::optional<CapabilityId>& id) {
  switch (v) {
    case Verb::List: {
      Pairs out;
      for (const auto& [cap, state] : s.list()) out.emplace_back(cap.display(), std::string(p::to_string(state)));
      std::sort(out.begin(), out.end());
      return out;
    }
    case Verb::State: {
      auto state = s.state(*id);
      return state ? std::optional<std::string>(p::to_string(*state)) : std::optional<std::string>();
    }
    case Verb::IsApproved: return s.is_approved(*id);
    case Verb::Approved: return sorted_display(s.ids_in(p::PinState::Approved));
    default: return sorted_display(s.ids_in(p::PinState::Pending));
  }
}

Outcome change_verb(Verb v, p::PinStore& s, const CapabilityId& id) {
  switch (v) {
    case Verb::Request: return std::string(p::to_string(s.request(id)));
    case Verb::Approve: return s.approve(id);
    default: return s.remove(id);
  }
}

p::PinResult<Outcome> run_blocking(Verb v, const fs::path& path, const std::optional<CapabilityId>& id) {
  if (is_transaction(v)) return p::PinStore::mutate_blocking(path, [&](p::PinStore& s) { return change_verb(v, s, *id); });
  auto store = p::PinStore::load_blocking(path);
  if (!store) return std::unexpected(std::move(store.error()));
  return read_verb(v, *store, id);
}

rt::awaitable<p::PinResult<Outcome>> run_async(Verb v, fs::path path, std::optional<CapabilityId> id) {
  if (is_transaction(v)) {
    // Each awaited operation named first: g++ 12 destroys some temporaries of a co_await
    // expression twice.
    auto op = p::PinStore::mutate(std::move(path), [v, id = *id](p::PinStore& s) { return change_verb(v, s, id); });
    co_return co_await std::move(op);
  }
  auto load = p::PinStore::load(std::move(path));
  auto store = co_await std::move(load);
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return read_verb(v, *store, id);
}


Ref to_python(const Outcome& out) {
  struct Visit {
    Ref operator()(bool b) const { return Ref::steal(PyBool_FromLong(b)); }
    Ref operator()(const std::string& s) const { return new_str(s); }
    Ref operator()(const std::optional<std::string>& s) const { return s ? new_str(*s) : Ref::borrow(Py_None); }
    Ref operator()(const std::vector<std::string>& v) const { return new_str_list(v); }
    Ref operator()(const Pairs& pairs) const {
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
      if (!list) return {};
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        Ref a = new_str(pairs[i].first);
        Ref b = new_str(pairs[i].second);
        if (!a || !b) return {};
        PyObject* t = PyTuple_Pack(2, a.get(), b.get());
        if (t == nullptr) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
      }
      return list;
    }
  };
  return std::visit(Visit{}, out);
}

// How argument errors name each verb, indexed by Verb.
constexpr const char* kSyncNames[] = {"PinStore.list",    "PinStore.state",   "PinStore.is_approved",
                                      "PinStore.approved", "PinStore.pending", "PinStore.request",
                                      "PinStore.approve",  "PinStore.reject"};
constexpr const char* kAsyncNames[] = {"AsyncPinStore.list",    "AsyncPinStore.state",   "AsyncPinStore.is_approved",
                                       "AsyncPinStore.approved", "AsyncPinStore.pending", "AsyncPinStore.request",
                                       "AsyncPinStore.approve",  "AsyncPinStore.reject"};
static_assert(std::size(kSyncNames) == static_cast<std::size_t>(Verb::Reject) + 1);
static_assert(std::size(kAsyncNames) == std::size(kSyncNames));

// The cap_id of a verb that takes one, converted before anything else happens.
bool verb_args(Verb v, const char* display, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::optional<CapabilityId>& id) {
  static constexpr const char* kCapId[] = {"cap_id"};
  const bool takes_id = v != Verb::List && v != Verb::Approved && v != Verb::Pending;
  const Signature sig{display, takes_id ? std::span<const char* const>(kCapId) : std::span<const char* const>(),
                      takes_id ? 1u : 0u};
  PyObject* a[1] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return false;
  if (!takes_id) return true;
  id = extract_cap_id(a[0]);
  return id.has_value();
}

template <Verb V>
PyObject* sync_verb(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<CapabilityId> id;
  if (!verb_args(V, kSyncNames[static_cast<int>(V)], args, nargs, kwnames, id)) return nullptr;
  if (async_bridge::runtime() == nullptr) {
    raise(PyExc_RuntimeError, "pins: async bridge runtime not initialized");
    return nullptr;
  }
  // On a thread that runs a runtime's tasks the wait would starve that runtime (or deadlock
  // it, when the lock holder needs it).
  if (!p::may_block_here()) {
    raise(PyExc_RuntimeError, "pins: PinStore cannot block inside a runtime thread; use AsyncPinStore");
    return nullptr;
  }
  const fs::path path = store_path(self).path;
  auto out = without_gil([&] { return run_blocking(V, path, id); });
  if (!out) {
    pins_err(out.error());
    return nullptr;
  }
  return to_python(*out).release();
}

rt::awaitable<async_bridge::Completion> verb_task(Verb v, fs::path path, std::optional<CapabilityId> id) {
  auto op = run_async(v, std::move(path), std::move(id));
  auto out = co_await std::move(op);
  co_return async_bridge::Completion([out = std::move(out)]() -> Ref {
    if (!out) {
      pins_err(out.error());
      return {};
    }
    return to_python(*out);
  });
}

template <Verb V>
PyObject* async_verb(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<CapabilityId> id;
  if (!verb_args(V, kAsyncNames[static_cast<int>(V)], args, nargs, kwnames, id)) return nullptr;
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), verb_task(V, store_path(self).path, std::move(id))).release();
}

// ---- watching ----

// One watcher behind an asynchronous mutex: concurrent __anext__ calls take turns.
struct WatchState {
  explicit WatchState(p::PinWatcher w) : watcher(std::move(w)) {}
  rt::Mutex mu;
  p::PinWatcher watcher;
};
using SharedWatch = std::shared_ptr<WatchState>;

struct ChangeData {
  std::vector<std::string> added, removed;
};


rt::awaitable<async_bridge::Completion> watch_task(fs::path path, bool with_snapshot) {
  auto op = p::PinStore::snapshot_and_watch(std::move(path));
  auto sub = co_await std::move(op);
  if (!sub) {
    co_return async_bridge::Completion([e = std::move(sub.error())]() -> Ref {
      pins_err(e);
      return {};
    });
  }
  auto snapshot = sorted_display(sub->approved);
  auto state = std::make_shared<WatchState>(std::move(sub->watcher));
  co_return async_bridge::Completion([state = std::move(state), snapshot = std::move(snapshot), with_snapshot]() -> Ref {
    Ref watcher = box(async_pin_watcher_type(), state);
    if (!watcher || !with_snapshot) return watcher;
    Ref list = new_str_list(snapshot);
    if (!list) return {};
    return Ref::steal(PyTuple_Pack(2, list.get(), watcher.get()));
  });
}

template <bool WithSnapshot>
PyObject* async_watch(PyObject* self, PyObject*) {
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), watch_task(store_path(self).path, WithSnapshot)).release();
}

// A change that never reaches Python (its awaitable was cancelled as the change completed)
// puts the watcher's baseline back, so the next change carries it. The watcher stays locked
// until then, so no later call measures against the baseline of a change still on its way.
struct Undelivered {
  std::optional<rt::MutexGuard> guard;  // held until the change is delivered or dropped
  SharedWatch watch;
  p::ApprovedSet before;
  bool delivered = false;
  ~Undelivered() {
    if (!delivered && watch) watch->watcher.rewind(std::move(before));
  }
};

// A step abandoned inside the watcher's wait (its awaitable cancelled) may have taken the
// signal of a write that it then never read: the next step reads the file again at once.
struct Abandoned {
  SharedWatch watch;
  p::ApprovedSet before;
  bool finished = false;
  ~Abandoned() {
    if (!finished && watch) watch->watcher.rewind(std::move(before));
  }
};

rt::awaitable<async_bridge::Completion> next_task(SharedWatch watch) {
  auto guard = co_await watch->mu.lock();
  auto before = watch->watcher.approved();
  Abandoned abandoned{watch, before};
  auto change = co_await watch->watcher.next();
  abandoned.finished = true;
  std::shared_ptr<Undelivered> undelivered;
  if (change) {
    undelivered = std::make_shared<Undelivered>();
    undelivered->guard = std::move(guard);
    undelivered->watch = watch;
    undelivered->before = std::move(before);
  }
  co_return async_bridge::Completion([change = std::move(change), undelivered = std::move(undelivered)]() -> Ref {
    if (undelivered) undelivered->delivered = true;
    if (!change) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return {};
    }
    ChangeData data;
    for (const auto& id : change->added) data.added.push_back(id.display());
    for (const auto& id : change->removed) data.removed.push_back(id.display());
    return box(pin_change_type(), std::move(data));
  });
}

PyObject* watcher_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* watcher_anext(PyObject* self) {
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), next_task(unbox<SharedWatch>(self))).release();
}

// ---- PinChange ----

PyObject* change_added(PyObject* self, void*) { return new_str_list(unbox<ChangeData>(self).added).release(); }
PyObject* change_removed(PyObject* self, void*) { return new_str_list(unbox<ChangeData>(self).removed).release(); }

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::json::debug_quote(items[i]);
  }
  return out + "]";
}

PyObject* change_repr(PyObject* self) {
  const auto& d = unbox<ChangeData>(self);
  return new_str(fmt::format("PinChange(added={}, removed={})", quoted_list(d.added), quoted_list(d.removed))).release();
}

// ---- the stores ----

template <const char* Name>
PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kPath[] = {"path"};
  const Signature sig{Name, kPath, 1};
  PyObject* a[1] = {};
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
  auto path = to_store_path(a[0]);
  if (!path) return nullptr;
  return box(type, std::move(*path)).release();
}
constexpr char kPinStore[] = "PinStore";
constexpr char kAsyncPinStore[] = "AsyncPinStore";

PyObject* store_path_get(PyObject* self, void*) { return new_str(store_path(self).shown).release(); }

template <const char* Name>
PyObject* store_repr(PyObject* self) {
  return new_str(fmt::format("{}(path='{}')", Name, store_path(self).shown)).release();
}

constexpr int kVerbFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_store_methods[] = {
    {"list", fastcall_method(sync_verb<Verb::List>), kVerbFlags,
     "list($self)\n--\n\nEvery record whose key is a capability id, as (display id, state) tuples sorted by "
     "display id, then state."},
    {"state", fastcall_method(sync_verb<Verb::State>), kVerbFlags,
     "state($self, cap_id)\n--\n\n\"pending\", \"approved\", or None when the capability has no record."},
    {"is_approved", fastcall_method(sync_verb<Verb::IsApproved>), kVerbFlags,
     "is_approved($self, cap_id)\n--\n\nTrue exactly when the capability's record is approved."},
    {"approved", fastcall_method(sync_verb<Verb::Approved>), kVerbFlags,
     "approved($self)\n--\n\nDisplay ids of the approved records, ascending."},
    {"pending", fastcall_method(sync_verb<Verb::Pending>), kVerbFlags,
     "pending($self)\n--\n\nDisplay ids of the pending records, ascending."},
    {"request", fastcall_method(sync_verb<Verb::Request>), kVerbFlags,
     "request($self, cap_id)\n--\n\nAsk for approval: adds a pending record when there is none and returns the "
     "record's state. Never upgrades or downgrades a pin, so it is the verb to offer a model."},
    {"approve", fastcall_method(sync_verb<Verb::Approve>), kVerbFlags,
     "approve($self, cap_id)\n--\n\nOperator verb: make the record approved (creating it); whether that changed "
     "the store. Not for a model."},
    {"reject", fastcall_method(sync_verb<Verb::Reject>), kVerbFlags,
     "reject($self, cap_id)\n--\n\nOperator verb: remove the record, whatever its state; whether one existed. Not "
     "for a model."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_async_store_methods[] = {
    {"list", fastcall_method(async_verb<Verb::List>), kVerbFlags, "list($self)\n--\n\nAwaitable :meth:`PinStore.list`."},
    {"state", fastcall_method(async_verb<Verb::State>), kVerbFlags,
     "state($self, cap_id)\n--\n\nAwaitable :meth:`PinStore.state`."},
    {"is_approved", fastcall_method(async_verb<Verb::IsApproved>), kVerbFlags,
     "is_approved($self, cap_id)\n--\n\nAwaitable :meth:`PinStore.is_approved`."},
    {"approved", fastcall_method(async_verb<Verb::Approved>), kVerbFlags,
     "approved($self)\n--\n\nAwaitable :meth:`PinStore.approved`."},
    {"pending", fastcall_method(async_verb<Verb::Pending>), kVerbFlags,
     "pending($self)\n--\n\nAwaitable :meth:`PinStore.pending`."},
    {"request", fastcall_method(async_verb<Verb::Request>), kVerbFlags,
     "request($self, cap_id)\n--\n\nAwaitable :meth:`PinStore.request`."},
    {"approve", fastcall_method(async_verb<Verb::Approve>), kVerbFlags,
     "approve($self, cap_id)\n--\n\nAwaitable :meth:`PinStore.approve`."},
    {"reject", fastcall_method(async_verb<Verb::Reject>), kVerbFlags,
     "reject($self, cap_id)\n--\n\nAwaitable :meth:`PinStore.reject`."},
    {"watch", async_watch<false>, METH_NOARGS,
     "watch($self)\n--\n\nSubscribe to approved-pin changes, discarding the initial snapshot.\nReturns an "
     ":class:`AsyncPinWatcher`."},
    {"snapshot_and_watch", async_watch<true>, METH_NOARGS,
     "snapshot_and_watch($self)\n--\n\nSnapshot the currently-approved capabilities AND subscribe to changes,\n"
     "atomically. Returns ``(approved: list[str], AsyncPinWatcher)`` \xE2\x80\x94 promote\nthe snapshot, then ``async for "
     "change in watcher:`` to consume deltas.\nThe subscription is an OS file watcher, so a cross-process ``vyx mcp "
     "pin\napprove`` (or another SDK client) arrives as an event, not a poll."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_store_getset[] = {
    {"path", store_path_get, nullptr, "The store file's path, exactly as passed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_store_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "PinStore(path)\n--\n\nThe machine-shared consent pin store at `path`, with blocking calls that "
                    "release\nthe interpreter lock. Every read loads a fresh snapshot; every change is one\nlocked "
                    "read-modify-write under \"<path>.lock\", so an approval made by any\nprocess is honoured "
                    "everywhere. Not for threads that run a runtime's tasks:\nuse AsyncPinStore there.")},
    {Py_tp_new, reinterpret_cast<void*>(store_new<kPinStore>)},
    {Py_tp_methods, g_store_methods},
    {Py_tp_getset, g_store_getset},
    {Py_tp_repr, reinterpret_cast<void*>(store_repr<kPinStore>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<StorePath>)},
    {0, nullptr},
};
PyType_Spec g_store_spec = {"_vyx.PinStore", sizeof(Boxed<StorePath>), 0, Py_TPFLAGS_DEFAULT, g_store_slots};

PyType_Slot g_async_store_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "AsyncPinStore(path)\n--\n\nAsync dual of :class:`PinStore` \xE2\x80\x94 the same path-scoped, "
                    "lock-protected\noperations as awaitables on the shared bridge runtime. Construct with\nthe store "
                    "path; use from `asyncio` code that must not block the loop on\nthe cross-process lock.")},
    {Py_tp_new, reinterpret_cast<void*>(store_new<kAsyncPinStore>)},
    {Py_tp_methods, g_async_store_methods},
    {Py_tp_getset, g_store_getset},
    {Py_tp_repr, reinterpret_cast<void*>(store_repr<kAsyncPinStore>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<StorePath>)},
    {0, nullptr},
};
PyType_Spec g_async_store_spec = {"_vyx.AsyncPinStore", sizeof(Boxed<StorePath>), 0, Py_TPFLAGS_DEFAULT,
                                  g_async_store_slots};

PyType_Slot g_watcher_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "An async iterator over approved-pin changes in the machine-shared store,\nbacked by an OS file "
                    "watcher (not polling). Consume it with\n``async for change in watcher:``; each ``change`` is a "
                    ":class:`PinChange`.")},
    {Py_am_aiter, reinterpret_cast<void*>(watcher_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(watcher_anext)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SharedWatch>)},
    {0, nullptr},
};
PyType_Spec g_watcher_spec = {"_vyx.AsyncPinWatcher", sizeof(Boxed<SharedWatch>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_watcher_slots};

PyGetSetDef g_change_getset[] = {
    {"added", change_added, nullptr, "Capabilities newly `approved` (display ids).", nullptr},
    {"removed", change_removed, nullptr, "Capabilities no longer `approved` (display ids).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_change_slots[] = {
    {Py_tp_doc, const_cast<char*>("One change of the set of approved capabilities, as AsyncPinWatcher yields it: "
                                  "`added` and `removed` display ids, each ascending; never both empty.")},
    {Py_tp_getset, g_change_getset},
    {Py_tp_repr, reinterpret_cast<void*>(change_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<ChangeData>)},
    {0, nullptr},
};
PyType_Spec g_change_spec = {"_vyx.PinChange", sizeof(Boxed<ChangeData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_change_slots};

}  // namespace
}  // namespace pins_local

PyTypeObject* pin_store_type() { return cached_type(g_store_type, g_store_spec); }
PyTypeObject* async_pin_store_type() { return cached_type(g_async_store_type, g_async_store_spec); }
PyTypeObject* async_pin_watcher_type() { return cached_type(g_watcher_type, g_watcher_spec); }
PyTypeObject* pin_change_type() { return cached_type(g_change_type, g_change_spec); }

}  // namespace vyx::python::consent_py
