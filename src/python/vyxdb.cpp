// VyxDb: the task and memory models of one writer opened together on a log manager of their
// own, snapshotted into one bundle and restored from it. The class only composes the model
// handles; every read, write, watch and wait goes through them.
#include <fmt/format.h>

#include "python/zuzove.h"
#include "storage/zuzove/vyxdb.h"

namespace vyx::python {

inline namespace vyxdb_local {
namespace {

// Shared by a bundle and every model handle its properties gave out: the last of them to go
// closes the models and gives the logs back as close() does. Without it a bundle dropped
// unclosed left its models folding for good, and its directory taken from every other process.
// In a child made by fork() it does nothing: the files behind it are the parent's.
struct BundleRelease {
  std::shared_ptr<rezaz::Rezaz> rz;
  std::shared_ptr<zuzove::TasksAdapter> tasks;
  std::shared_ptr<zuzove::MemoriesAdapter> memories;
  std::uint64_t forks = rt::fork_generation();

  BundleRelease() = default;
  BundleRelease(const BundleRelease&) = delete;
  BundleRelease& operator=(const BundleRelease&) = delete;
  // Closes the models and the manager; called with the interpreter lock held, released for the
  // manager's close. Idempotent.
  auto close() const {
    if (tasks) tasks->close();
    if (memories) memories->close();
    return without_gil([this] { return rz->close(); });
  }
  // Runs where the last holder is deallocated, with the interpreter lock held.
  ~BundleRelease() {
    if (rt::fork_generation() == forks) (void)close();
  }
};

// The bundle's manager is its own (made for it at open): closing the bundle closes it, which
// gives its logs back at once unless another bundle or manager of the process has them open.
struct DbData {
  std::shared_ptr<rezaz::Rezaz> rz;
  std::optional<PyTasksAdapter> tasks;
  std::optional<PyMemoriesAdapter> memories;
  std::shared_ptr<const BundleRelease> release;  // shared with the model handles
};

// Gives the bundle's handles their shared release.
void attach_release(DbData& d) {
  auto release = std::make_shared<BundleRelease>();
  release->rz = d.rz;
  if (d.tasks) release->tasks = d.tasks->inner;
  if (d.memories) release->memories = d.memories->inner;
  if (d.tasks) d.tasks->keeps = release;
  if (d.memories) d.memories->keeps = release;
  d.release = std::move(release);
}
DbData& db(PyObject* s) { return unbox<DbData>(s); }
// True, with RuntimeError set, in a child made by fork() after the bundle was opened (its
// models' handles, handed out by the properties, refuse there too).
bool refused_in_child(PyObject* s) {
  const DbData& d = db(s);
  const std::uint64_t forks = d.tasks ? d.tasks->forks : d.memories ? d.memories->forks : rt::fork_generation();
  return model_refused_in_forked_child(forks);
}

struct DbArgs {
  std::optional<std::uint64_t> origin_hash;
  std::optional<std::string_view> persistent_dir;
  std::optional<bool> persistent;
  std::optional<bool> with_tasks;
  std::optional<bool> with_memories;
};

// Converts the keyword arguments (keyword only; `first` positional parameters come before).
bool db_args(const char* display, std::span<const char* const> names, std::size_t positional, PyObject* const* args,
             Py_ssize_t nargs, PyObject* kwnames, PyObject** a, DbArgs& out) {
  if (static_cast<std::size_t>(nargs) > positional) {
    raise(PyExc_TypeError, fmt::format("{}() takes {} positional argument{} but {} were given", display, positional,
                                       positional == 1 ? "" : "s", nargs));
    return false;
  }
  const Signature sig{display, names, positional + 1};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return false;
  PyObject** k = a + positional;
  auto origin = to_int<std::uint64_t>(k[0]);
  if (!origin) {
    raise_noted(origin.error(), "origin_hash");
    return false;
  }
  out.origin_hash = *origin;
  if (given(k[1])) {
    auto dir = to_str(k[1]);
    if (!dir) {
      raise_noted(dir.error(), "persistent_dir");
      return false;
    }
    out.persistent_dir = *dir;
  }
  const char* flags[] = {"persistent", "with_tasks", "with_memories"};
  std::optional<bool>* slots[] = {&out.persistent, &out.with_tasks, &out.with_memories};
  for (int i = 0; i < 3; ++i) {
    if (k[2 + i] == nullptr) continue;
    auto v = to_bool(k[2 + i]);
    if (!v) {
      raise_noted(v.error(), flags[i]);
      return false;
    }
    *slots[i] = *v;
  }
  return true;
}

std::shared_ptr<rezaz::Rezaz> manager_for(const DbArgs& a) {
  return a.persistent_dir ? rezaz::Rezaz::create(std::filesystem::path(std::string(*a.persistent_dir)))
                          : rezaz::Rezaz::create();
}

ModelSnapshot model_snapshot_of(const zuzove::SnapshotBytes& s) { return {s.bytes, s.last_seq}; }

// Opens the requested models, tasks first; a model with a snapshot is restored from it.
PyObject* open_db(const DbArgs& a, std::optional<zuzove::VyxDbSnapshot> bundle) {
  DbData d;
  d.rz = manager_for(a);
  const auto& rz = d.rz;
  // A failed open holds nothing back from the next opener, here or in another process.
  auto give_back = [&rz] { (void)without_gil([&rz] { return rz->close(); }); };
  const bool persistent = a.persistent.value_or(false);
  if (a.with_tasks.value_or(false)) {
    std::optional<ModelSnapshot> snap;
    if (bundle && bundle->tasks) snap = model_snapshot_of(*bundle->tasks);
    d.tasks = open_tasks(rz, *a.origin_hash, persistent, std::move(snap));
    if (!d.tasks) {
      give_back();
      return nullptr;
    }
  }
  if (a.with_memories.value_or(false)) {
    std::optional<ModelSnapshot> snap;
    if (bundle && bundle->memories) snap = model_snapshot_of(*bundle->memories);
    d.memories = open_memories(rz, *a.origin_hash, persistent, std::move(snap));
    if (!d.memories) {
      // Left open, the tasks model would go on folding with no handle to close it, and keep
      // its log from every other process.
      if (d.tasks) d.tasks->inner->close();
      give_back();
      return nullptr;
    }
  }
  attach_release(d);
  return box(vyxdb_type(), std::move(d)).release();
}

constexpr const char* kOpenNames[] = {"origin_hash", "persistent_dir", "persistent", "with_tasks", "with_memories"};
constexpr const char* kRestoreNames[] = {"bundle", "origin_hash", "persistent_dir", "persistent", "with_tasks",
                                         "with_memories"};

PyObject* db_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  DbArgs o;
  if (!db_args("open", kOpenNames, 0, args, nargs, kwnames, a, o)) return nullptr;
  return open_db(o, std::nullopt);
}

PyObject* db_open_from_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  DbArgs o;
  if (!db_args("open_from_snapshot", kRestoreNames, 1, args, nargs, kwnames, a, o)) return nullptr;
  if (!PyBytes_Check(a[0])) {
    raise_noted(ConversionError(PyExc_TypeError,
                                fmt::format("'{}' object cannot be converted to 'PyBytes'", type_name(a[0]))),
                "bundle");
    return nullptr;
  }
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
  auto bundle = zuzove::VyxDbSnapshot::decode(bytes);
  if (!bundle) {
    raise_vyxdb("decode bundle: " + bundle.error().message());
    return nullptr;
  }
  return open_db(o, std::move(*bundle));
}

PyObject* db_snapshot(PyObject* self, PyObject*) {
  if (refused_in_child(self)) return nullptr;
  zuzove::VyxDbSnapshot bundle;
  if (db(self).tasks) bundle.tasks = db(self).tasks->inner->snapshot();
  if (db(self).memories) bundle.memories = db(self).memories->inner->snapshot();
  auto bytes = bundle.encode();
  if (!bytes) {
    raise_vyxdb("encode bundle: " + bytes.error().message());
    return nullptr;
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), static_cast<Py_ssize_t>(bytes->size()));
}

// The models stop first, then the manager gives the logs back (synced). Reads of what the
// models folded keep working; writes fail with "adapter closed".
PyObject* db_close(PyObject* self, PyObject*) {
  if (refused_in_child(self)) return nullptr;
  const std::shared_ptr<const BundleRelease> release = db(self).release;
  auto released = release->close();
  if (!released) {
    raise_rezaz("close: " + released.error().message());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_tasks(PyObject* self, void*) {
  if (!db(self).tasks) Py_RETURN_NONE;
  return wrap_tasks(*db(self).tasks).release();
}
PyObject* db_memories(PyObject* self, void*) {
  if (!db(self).memories) Py_RETURN_NONE;
  return wrap_memories(*db(self).memories).release();
}

PyObject* db_repr(PyObject* self) {
  return new_str(fmt::format("VyxDb(tasks={}, memories={})", db(self).tasks ? "true" : "false",
                             db(self).memories ? "true" : "false"))
      .release();
}

PyGetSetDef g_db_getset[] = {
    {"tasks", db_tasks, nullptr, "The tasks adapter, or `None` if tasks weren't enabled.", nullptr},
    {"memories", db_memories, nullptr, "The memories adapter, or `None` if memories weren't enabled.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_db_methods[] = {
    {"open", fastcall_method(db_open), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "open(*, origin_hash, persistent_dir=None, persistent=False, with_tasks=False, with_memories=False)\n--\n\n"
     "Open the requested models on a new log manager (in memory, or under persistent_dir)."},
    {"open_from_snapshot", fastcall_method(db_open_from_snapshot), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "open_from_snapshot(bundle, *, origin_hash, persistent_dir=None, persistent=False, with_tasks=False, "
     "with_memories=False)\n--\n\nOpen the requested models restored from a bundle taken with snapshot(); a "
     "requested model the bundle does not hold opens fresh."},
    {"snapshot", db_snapshot, METH_NOARGS,
     "snapshot($self)\n--\n\nSnapshot every enabled model into one opaque blob, to be restored with "
     "open_from_snapshot."},
    {"close", db_close, METH_NOARGS,
     "close($self)\n--\n\nClose every enabled adapter and give their logs back: another process (or bundle) "
     "opens the directory at once, unless another bundle of this process still has it open. Reads of the folded "
     "state keep working; writes raise ZuzoveError (\"... failed: adapter closed\"). Idempotent; RezazError when "
     "the logs could not be synced. A bundle dropped unclosed does the same once it and every model handle "
     "it gave out are gone."},
    {"__enter__", self_enter, METH_NOARGS, "__enter__($self)\n--\n\nThe bundle itself."},
    {"__exit__", fastcall_method(exit_closes<db_close>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\nclose(); the exception, if any, goes on."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_db_slots[] = {
    {Py_tp_doc, const_cast<char*>("Bundles a TasksAdapter and a MemoriesAdapter. Made with `open` or "
                                  "`open_from_snapshot`; the per-model adapters are the `tasks` and `memories` "
                                  "properties. Raw event access goes through the adapters or the log manager.")},
    {Py_tp_methods, g_db_methods},
    {Py_tp_getset, g_db_getset},
    {Py_tp_repr, reinterpret_cast<void*>(db_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<DbData>)},
    {0, nullptr},
};
PyType_Spec g_db_spec = {"_vyx.VyxDb", sizeof(Boxed<DbData>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_db_slots};
PyTypeObject* g_db_type = nullptr;

}  // namespace
}  // namespace vyxdb_local

PyTypeObject* vyxdb_type() { return cached_type(g_db_type, g_db_spec); }

}  // namespace vyx::python
