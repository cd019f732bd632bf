// RedisStreamDedup for Python: the consumer-side duplicate filter of the bus's Redis streams
// behind a lock of its own, so that Python threads can share one instance. The two operations
// that may take long (waiting for the lock, freeing many ids) run without the interpreter lock.
#include <fmt/format.h>

#include <mutex>

#include "bus/adapter/dedup.h"
#include "frontend/dedup_options.h"
#include "python/areas.h"
#include "python/binding.h"

namespace vyx::python {

// Exposes a bounded filter of already seen ids as a Python class whose instances can be shared
// between threads. The constructor turns the optional capacity into options and builds the filter
// next to a mutex, and each later use of the filter holds that mutex. `is_duplicate` and `clear`
// give up the interpreter lock before they wait for the mutex, while the getters and `repr` go
// through `locked` and keep it. This mix works only because no holder of the mutex waits for the
// interpreter lock.
inline namespace dedup_local {
namespace {

// Boxed through a `unique_ptr`, because a `std::mutex` can be neither moved nor copied.
struct DedupData {
  explicit DedupData(const frontend::DedupOptions& options) : filter(frontend::make_dedup(options)) {}
  std::mutex lock;
  bus::RedisStreamDedup filter;
};

DedupData& data(PyObject* self) { return *unbox<std::unique_ptr<DedupData>>(self); }

constexpr const char* kNewParams[] = {"capacity"};
// The 0 is the number of required arguments, which makes `capacity` optional; `is_duplicate` has 1
// there.
constexpr Signature kNewSignature{"RedisStreamDedup", kNewParams, 0};

PyObject* dedup_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* arg[1];
  if (!bind_arguments(kNewSignature, args, kwargs, arg)) return nullptr;
  frontend::DedupOptions options;
  // If no capacity is given, the default in `DedupOptions` stands.
  if (given(arg[0])) {
    auto v = to_int<std::uint64_t>(arg[0]);
    if (!v) {
      raise_named(v.error(), "capacity");
      return nullptr;
    }
    options.capacity = *v;
  }
  return box(type, std::make_unique<DedupData>(options)).release();
}

constexpr const char* kIdParams[] = {"dedup_id"};
constexpr Signature kIsDuplicateSignature{"RedisStreamDedup.is_duplicate", kIdParams, 1};

// The test and the insert happen under one hold of the mutex. If two threads pass the same new id,
// one gets False and the other True, as long as the id stays tracked in between.
PyObject* dedup_is_duplicate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!bind_arguments(kIsDuplicateSignature, args, nargs, kwnames, arg)) return nullptr;
  auto id = to_str(arg[0]);
  if (!id) {
    raise_named(id.error(), "dedup_id");
    return nullptr;
  }
  auto& d = data(self);
  // Declared out here because the macro pair below opens and closes a block; a variable declared
  // inside it would be gone at the return.
  bool duplicate = false;
  // The id's text belongs to the argument, which the caller keeps alive; nothing Python is
  // touched while the interpreter lock is released.
  Py_BEGIN_ALLOW_THREADS
  {
    std::lock_guard guard(d.lock);
    duplicate = d.filter.is_duplicate(*id);
  }
  // The guard's block has ended, so the mutex is free before the interpreter lock is taken back.
  // Waiting for that lock with the mutex still held could hang against `locked`, which waits for
  // the mutex while holding the interpreter lock.
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(duplicate);
}

PyObject* dedup_clear(PyObject* self, PyObject*) {
  auto& d = data(self);
  Py_BEGIN_ALLOW_THREADS
  {
    std::lock_guard guard(d.lock);
    d.filter.clear();
  }
  // As in `is_duplicate`, the mutex must be released before this point.
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

// Runs `f` on the filter under the mutex and returns its result by value. Callers build Python
// objects from it afterwards, when the mutex is free again, so `f` should stay short and do no
// Python work.
template <class F>
auto locked(PyObject* self, F f) {
  auto& d = data(self);
  std::lock_guard guard(d.lock);
  return f(d.filter);
}

PyObject* dedup_repr(PyObject* self) {
  // Both numbers are read under one hold, so the text shows a single state of the filter.
  const auto [len, capacity] = locked(self, [](auto& f) { return std::pair{f.len(), f.capacity()}; });
  return new_str(fmt::format("RedisStreamDedup(len={}, capacity={})", len, capacity)).release();
}

// The null setters make the attributes read-only. Each getter locks by itself, so values read one
// after the other may belong to different states.
PyGetSetDef g_dedup_getset[] = {
    {"len", [](PyObject* self, void*) { return new_u64(locked(self, [](auto& f) { return f.len(); })).release(); },
     nullptr, "Number of distinct ids currently tracked.", nullptr},
    {"capacity",
     [](PyObject* self, void*) { return new_u64(locked(self, [](auto& f) { return f.capacity(); })).release(); },
     nullptr, "Configured maximum capacity.", nullptr},
    {"is_empty",
     [](PyObject* self, void*) { return PyBool_FromLong(locked(self, [](auto& f) { return f.len() == 0; })); },
     nullptr, "True if no ids are tracked yet.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The cast hides the real signature of `dedup_is_duplicate`; the interpreter picks the calling
// convention from the flags, so function and flags have to change together.
PyMethodDef g_dedup_methods[] = {
    {"is_duplicate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dedup_is_duplicate)),
     METH_FASTCALL | METH_KEYWORDS,
     "is_duplicate($self, dedup_id)\n--\n\n"
     "Test-and-insert: returns `True` if the caller should treat\n"
     "the entry as a DUPLICATE (skip it), `False` if it's the\n"
     "first time we've seen this `dedup_id`.\n"
     "\n"
     "The interpreter lock is released while the helper's own lock is\n"
     "held, so other Python threads keep running meanwhile."},
    {"clear", dedup_clear, METH_NOARGS,
     "clear($self)\n--\n\n"
     "Clear all tracked ids. Use after a consumer-group\n"
     "rebalance to reset the dedup window without losing the\n"
     "helper instance.\n"
     "\n"
     "The interpreter lock is released: clearing may free up to\n"
     "`capacity` ids."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_dedup_slots[] = {
    {Py_tp_doc, const_cast<char*>("RedisStreamDedup(capacity=None)\n--\n\n"
                                  "Consumer-side dedup helper for the Redis Streams adapter.\n"
                                  "\n"
                                  "The producer side stamps every stream entry with a `dedup_id` field\n"
                                  "(\"<producer nonce>:<shard>:<batch start>:<index>\") that stays the same\n"
                                  "when a batch is written again after a retry; a consumer that reads the\n"
                                  "streams directly passes each entry's `dedup_id` to `is_duplicate` and\n"
                                  "skips the entries it reports as seen.")},
    {Py_tp_new, reinterpret_cast<void*>(dedup_new)},
    {Py_tp_getset, g_dedup_getset},
    {Py_tp_methods, g_dedup_methods},
    {Py_tp_repr, reinterpret_cast<void*>(dedup_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<std::unique_ptr<DedupData>>)},
    {0, nullptr},
};
// The instance holds only the boxed pointer, so the size stays the same when `DedupData` grows.
// Python code may call this class directly, which goes to `dedup_new`.
PyType_Spec g_dedup_spec = {"_vyx.RedisStreamDedup", sizeof(Boxed<std::unique_ptr<DedupData>>), 0, Py_TPFLAGS_DEFAULT,
                            g_dedup_slots};
PyTypeObject* g_dedup_type = nullptr;

}  // namespace
}  // namespace dedup_local

PyTypeObject* redis_stream_dedup_type() { return cached_type(g_dedup_type, g_dedup_spec); }

}  // namespace vyx::python
