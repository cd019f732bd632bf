// MeshBlobAdapter and AsyncMeshBlobAdapter: Python handles over one shared mesh blob store, and
// the shared blob runtime on which every blocking blob call of the module waits. The data
// methods take their inputs with the interpreter lock held (the awaitable ones copy them; a
// blocking store reads the caller's bytes in place) and run the store's operation with it
// released; the settings and statistics calls touch only the store's memory.
#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "core/rt/per_process.h"
#include "python/async_bridge.h"
#include "python/blob.h"
#include "python/exceptions.h"
#include "python/zuzove.h"
#include "storage/meshblob/mesh_blob_adapter.h"

namespace vyx::python {

inline namespace blob_store_local {
namespace {

using meshblob::MeshBlobAdapter;
using meshblob::OverflowScope;
using meshblob::OverflowSettings;
using Store = std::shared_ptr<MeshBlobAdapter>;

// Payload boxed inside each Python MeshBlobAdapter object. The id is a second copy of the string
// handed to the store, so the `adapter_id` getter and the repr read it without asking the store.
struct MeshBlobData {
  std::string adapter_id;
  Store store;
};
// Holds just a share of the store taken from a MeshBlobAdapter. Either Python object may be
// dropped first; the store lives until the last handle or running operation lets go.
struct AsyncMeshBlobData {
  Store store;
};

// Reads the object as a boxed MeshBlobData, so `self` must already be known to have that type. The
// interpreter ensures this for methods and getters; mesh_blob_store_of checks it itself before
// coming here. The reference is good for as long as the Python object lives.
MeshBlobData& sync_data(PyObject* self) { return unbox<MeshBlobData>(self); }
const Store& async_store(PyObject* self) { return unbox<AsyncMeshBlobData>(self).store; }

// --- the shared blob runtime -------------------------------------------------------------------

// One for each process, never released: a child that fork() made builds its own for the stores
// it makes (the parent's threads stayed in the parent).
struct SharedRuntime {
  // Held just long enough to read or set the pointer, never while a runtime is built or torn down
  // and never around a call into the interpreter. A thread that waits for it with the interpreter
  // lock held therefore cannot deadlock with the holder.
  std::mutex mu;
  // Empty until the first successful build in this process; blob_runtime() sets it once and does
  // not replace it.
  std::shared_ptr<rt::GuardedRuntime> runtime;  // guarded by mu
};
rt::PerProcess<SharedRuntime> g_runtime;

// --- overflow settings -------------------------------------------------------------------------

constexpr const char* kOverflowKeys[] = {"enabled", "high_water_ratio", "low_water_ratio",
                                         "max_pushes_per_tick", "scope", "tick_interval_ms"};

// Builds the list form used in error texts: two items give "[" + first + ", " + second + "]", each
// passed through quoted_form, and an empty vector gives "[]".
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_form(items[i]);
  }
  return out + "]";
}

// Sets the Python exception for a failed conversion. When the error carries a ready exception
// object, that same object is raised under its own type, so its details are kept; otherwise a new
// one is made from type and message. Unlike raise_noted it takes no parameter name. The result is
// always false, and callers discard it with a comma expression.
bool raise_conversion(const ConversionError& e) {
  if (e.value) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.value.get())), e.value.get());
  } else {
    raise(e.type.get(), e.message);
  }
  return false;
}

// The settings an `overflow` argument names: a bool switches the defaults on or off; a dict
// must name "enabled" and may set the other five keys. nullopt with the exception set.
std::optional<OverflowSettings> parse_overflow_spec(PyObject* spec) {
  // Starts from the default settings, not from those a store has in force. A dict of {"enabled":
  // True, "scope": "zone"} thus yields the defaults for the other four settings, which is why
  // set_overflow_config replaces the whole configuration instead of merging into it.
  OverflowSettings out;
  // Just the two bool objects pass here. The integer 1 or None falls through to the dict test and
  // ends as a TypeError; the constructor filters out None before it calls this,
  // set_overflow_config does not.
  if (PyBool_Check(spec)) {
    out.enabled = spec == Py_True;
    return out;
  }
  if (!PyDict_Check(spec)) {
    raise(PyExc_TypeError, "overflow: expected bool or dict; got a different type");
    return std::nullopt;
  }
  // Unknown names are gathered over the whole dict and reported together, before a value is
  // converted or a missing "enabled" is noticed. A misspelt key is therefore reported as such even
  // when it was meant to be "enabled".
  std::vector<std::string> unknown;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next hands out borrowed references and needs a dict that does not change during the
  // walk, so the loop body converts keys and nothing else.
  while (PyDict_Next(spec, &pos, &key, &value)) {
    auto name = to_str(key);
    if (!name) return raise_conversion(name.error()), std::nullopt;
    if (std::find_if(std::begin(kOverflowKeys), std::end(kOverflowKeys),
                     [&](const char* k) { return *name == k; }) == std::end(kOverflowKeys)) {
      unknown.emplace_back(*name);
    }
  }
  if (!unknown.empty()) {
    raise(PyExc_TypeError, fmt::format("overflow: unknown key(s) {}; allowed: {}", quoted_list(unknown),
                                       quoted_list({std::begin(kOverflowKeys), std::end(kOverflowKeys)})));
    return std::nullopt;
  }
  // The lookups from here on give borrowed references, with nullptr for an absent key. Absence is
  // an error for "enabled" alone; for the other keys it leaves the default in `out`.
  PyObject* enabled = PyDict_GetItemString(spec, "enabled");
  if (enabled == nullptr) {
    raise(PyExc_TypeError,
          "overflow: dict form requires explicit 'enabled' key (True or False); pass overflow=True for the simple "
          "master-switch case");
    return std::nullopt;
  }
  auto on = to_bool(enabled);
  if (!on) return raise_conversion(on.error()), std::nullopt;
  out.enabled = *on;
  if (PyObject* v = PyDict_GetItemString(spec, "high_water_ratio")) {
    auto x = to_f64(v);
    if (!x) return raise_conversion(x.error()), std::nullopt;
    out.high_water_ratio = *x;
  }
  if (PyObject* v = PyDict_GetItemString(spec, "low_water_ratio")) {
    auto x = to_f64(v);
    if (!x) return raise_conversion(x.error()), std::nullopt;
    out.low_water_ratio = *x;
  }
  if (PyObject* v = PyDict_GetItemString(spec, "max_pushes_per_tick")) {
    auto x = to_int<std::uint64_t>(v);
    if (!x) return raise_conversion(x.error()), std::nullopt;
    out.max_pushes_per_tick = *x;
  }
  if (PyObject* v = PyDict_GetItemString(spec, "scope")) {
    auto x = to_str(v);
    if (!x) return raise_conversion(x.error()), std::nullopt;
    std::string lower(*x);
    // Folds ASCII letters only, without regard to the locale: 'Z' becomes 90 - 65 + 97 = 122,
    // which is 'z'. "Zone" and "ZONE" both match "zone", and the error text below shows the folded
    // form, not what the caller wrote.
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    constexpr OverflowScope kScopes[] = {OverflowScope::Node, OverflowScope::Zone, OverflowScope::Region,
                                         OverflowScope::Mesh};
    // Compares with the text that to_text gives for each scope. overflow_dict writes the scope
    // through the same function, so the name a snapshot reports is one this search accepts.
    const auto* found =
        std::find_if(std::begin(kScopes), std::end(kScopes), [&](OverflowScope s) { return meshblob::to_text(s) == lower; });
    if (found == std::end(kScopes)) {
      raise(PyExc_ValueError, "overflow.scope: expected 'node'|'zone'|'region'|'mesh'; got " + quoted_form(lower));
      return std::nullopt;
    }
    out.scope = *found;
  }
  if (PyObject* v = PyDict_GetItemString(spec, "tick_interval_ms")) {
    auto x = to_int<std::uint64_t>(v);
    if (!x) return raise_conversion(x.error()), std::nullopt;
    out.tick_interval_ms = *x;
  }
  return out;
}

// Turns settings into a new dict holding all six keys, "enabled" included, so its keys meet what
// parse_overflow_spec asks of a dict. It is a copy: changing the dict does not change the store.
PyObject* overflow_dict(const OverflowSettings& s) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // The order must follow kOverflowKeys, since the loop below pairs name and value by index alone.
  // Swapping two entries here would still compile and would report, say, the low ratio as the high
  // one.
  Ref values[] = {Ref::borrow(s.enabled ? Py_True : Py_False),
                  Ref::steal(PyFloat_FromDouble(s.high_water_ratio)),
                  Ref::steal(PyFloat_FromDouble(s.low_water_ratio)),
                  new_u64(s.max_pushes_per_tick),
                  new_str(meshblob::to_text(s.scope)),
                  new_u64(s.tick_interval_ms)};
  for (std::size_t i = 0; i < std::size(kOverflowKeys); ++i) {
    // An empty value means that creating it failed and left an exception set. On the early return
    // the Refs give back the dict and the values made so far; PyDict_SetItemString takes its own
    // reference, so the Refs also keep theirs to release on success.
    if (!values[i] || PyDict_SetItemString(d.get(), kOverflowKeys[i], values[i].get()) != 0) return nullptr;
  }
  return d.release();
}

// --- shared operations of both classes ---------------------------------------------------------

PyObject* cache_stats(const Store& store) {
  // Shared by the synchronous and the awaitable class. No cache gives None, which callers can tell
  // apart from a cache that has counted nothing, a tuple of zeros.
  auto stats = store->tree_node_cache_stats();
  if (!stats) Py_RETURN_NONE;
  Ref items[] = {new_u64(stats->hits), new_u64(stats->misses), new_u64(stats->bytes), new_u64(stats->entries)};
  for (const auto& i : items) {
    if (!i) return nullptr;
  }
  // PyTuple_Pack takes its own reference to each item, so the Refs in `items` still drop theirs on
  // return.
  return PyTuple_Pack(4, items[0].get(), items[1].get(), items[2].get(), items[3].get());
}

constexpr const char* kRepairKeys[] = {"stripes_walked",        "stripes_already_healthy",    "stripes_repaired",
                                       "chunks_restored",       "stripes_unrecoverable",      "replicated_stripes_skipped",
                                       "replicated_leaves_skipped"};
// Flattens the report into the order of kRepairKeys. sync_repair pairs these counts with the keys
// by index, and the awaitable variant returns them as a bare tuple whose positions its docstring
// promises. A new count needs the same place here, in kRepairKeys and in that docstring, as well
// as a larger size here and in deliver_repair.
std::array<std::uint64_t, 7> repair_counts(const meshblob::RepairReport& r) {
  return {r.stripes_walked,        r.stripes_already_healthy,    r.stripes_repaired,        r.chunks_restored,
          r.stripes_unrecoverable, r.replicated_stripes_skipped, r.replicated_leaves_skipped};
}

// The core operations, owning their inputs for as long as they run, but for the data of a
// blocking store: the bytes object's own memory, the object held until the call returns.
rt::awaitable<blob::BlobResult<void>> op_store(Store s, blob::BlobRef ref, Bytes data) {
  // `s`, `ref` and `data` are parameters taken by value, so they live in the coroutine's frame
  // until the store has finished, even if the Python handle and the caller's bytes are gone by
  // then.
  co_return co_await s->store(ref, data);
}
// The view owns nothing, so this form fits only a caller that blocks until the operation ends and
// keeps the bytes object referenced meanwhile, as sync_store does. The awaitable store must use
// op_store, because its call returns while the work is still under way.
rt::awaitable<blob::BlobResult<void>> op_store_view(Store s, blob::BlobRef ref, ByteView data) {
  co_return co_await s->store(ref, data);
}
rt::awaitable<blob::BlobResult<rezaz::Payload>> op_fetch(Store s, blob::BlobRef ref) {
  co_return co_await s->fetch_shared(ref);
}
rt::awaitable<blob::BlobResult<Bytes>> op_fetch_range(Store s, blob::BlobRef ref, std::uint64_t start,
                                                      std::uint64_t end) {
  co_return co_await s->fetch_range(ref, start, end);
}
rt::awaitable<blob::BlobResult<bool>> op_exists(Store s, blob::BlobRef ref) { co_return co_await s->exists(ref); }
rt::awaitable<blob::BlobResult<meshblob::RepairReport>> op_repair(Store s, blob::BlobRef ref) {
  co_return co_await s->repair_blob(ref);
}
// Presents in-memory data as a stream of one item; the chunking strategy, not the item boundaries,
// asks for the fixed chunk size. The data is moved into the item, so no further copy is made here.
rt::awaitable<blob::BlobResult<blob::BlobRef>> op_store_tree(Store s, Bytes data, blob::Encoding encoding) {
  std::vector<blob::BlobResult<Bytes>> items;
  items.emplace_back(std::move(data));
  auto chunking = meshblob::ChunkingStrategy::fixed(static_cast<std::uint32_t>(blob::BLOB_CHUNK_SIZE_BYTES));
  auto op = s->store_stream_tree(blob::stream_of(std::move(items)), encoding, chunking);
  co_return co_await std::move(op);
}

// The Python value of each outcome, made with the interpreter lock held.
Ref to_python(const blob::BlobResult<void>& r) {
  // An empty Ref with the Python exception set is how each of these overloads reports failure;
  // run_sync passes it on as nullptr.
  if (!r) return raise_blob_error(r.error()), Ref{};
  // Ref::borrow takes a reference of its own to the shared None object, so releasing the Ref later
  // hands the caller one that it owns. The same holds for True and False below.
  return Ref::borrow(Py_None);
}
Ref to_python(const blob::BlobResult<Bytes>& r) {
  if (!r) return raise_blob_error(r.error()), Ref{};
  return bytes_object(*r);
}
// The fetched content as a new bytes object: allocated with the lock held, a large one filled
// with it released.
Ref to_python(const blob::BlobResult<rezaz::Payload>& r) {
  if (!r) return raise_blob_error(r.error()), Ref{};
  // Below this a copy takes less time than letting the lock go and taking it back.
  constexpr std::size_t kUnlockedCopyBytes = std::size_t{1} << 20;
  const ByteView content = r->view();
  // The limit is 1 << 20 = 1,048,576 bytes. Content of 1,048,575 bytes is copied with the lock
  // held; content of exactly 1,048,576 bytes takes the path that releases it.
  if (content.size() < kUnlockedCopyBytes) return bytes_object(content);
  // With a null source, PyBytes_FromStringAndSize allocates the object but leaves its contents
  // uninitialised, so the copy below must fill all of it before the object is returned.
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(content.size())));
  if (!out) return out;
  // No other thread knows the new object yet.
  char* dst = PyBytes_AS_STRING(out.get());
  // Only raw memory is touched while the lock is released: the pointers and the size are taken
  // beforehand, `out` keeps the destination alive and `r` the source. Nothing that calls the
  // Python API may be added to this lambda.
  without_gil([&] { std::memcpy(dst, content.data(), content.size()); });
  return out;
}
Ref to_python(const blob::BlobResult<bool>& r) {
  if (!r) return raise_blob_error(r.error()), Ref{};
  return Ref::borrow(*r ? Py_True : Py_False);
}
Ref to_python(const blob::BlobResult<blob::BlobRef>& r) {
  if (!r) return raise_blob_error(r.error()), Ref{};
  return wrap_blob_ref(*r);
}

// Blocks until the operation is done. There are two layers of failure: an empty outer result means
// the run itself failed and the exception is already set, while an error in the inner result is
// turned into an exception by to_python. The overload is picked by T, so a new result type needs
// its own to_python.
template <class T>
PyObject* run_sync(rt::awaitable<blob::BlobResult<T>> op) {
  auto r = run_on_blob_runtime(std::move(op));
  if (!r) return nullptr;
  return to_python(*r).release();
}

// Wraps an operation for the awaitable methods. The coroutine creates no Python object itself: it
// moves the result into a Completion, and to_python runs when that is called, with the interpreter
// lock held. A blob error travels the same way and becomes an exception only at that point.
template <class T>
rt::awaitable<async_bridge::Completion> deliver(rt::awaitable<blob::BlobResult<T>> op) {
  auto r = co_await std::move(op);
  co_return async_bridge::Completion([r = std::move(r)]() -> Ref { return to_python(r); });
}

// Binds to the running event loop first; if that fails the exception is set and the operation is
// never handed to the bridge. On success the caller gets the object to await at once, without
// waiting for the store.
template <class T>
PyObject* run_async(rt::awaitable<blob::BlobResult<T>> op) {
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), deliver(std::move(op))).release();
}

// Argument binding of the data methods, shared by both classes.
constexpr const char* kRefParams[] = {"blob_ref"};
constexpr const char* kStoreParams[] = {"blob_ref", "data"};
constexpr const char* kRangeParams[] = {"blob_ref", "start", "end"};

// The two offsets are kept as converted. bind_range does not compare them, so their order reaches
// the store's fetch_range just as the caller gave it.
struct RangeArgs {
  blob::BlobRef ref;
  std::uint64_t start = 0, end = 0;
};

// `display` is the method name given to the signature. An empty result means the exception is set,
// and the calling method then just returns nullptr; bind_store and bind_range follow the same
// rule.
std::optional<blob::BlobRef> bind_ref(const char* display, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{display, kRefParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  return blob_ref_of(a[0], "blob_ref");
}

struct StoreArgs {
  blob::BlobRef ref;
  // The bytes object's own memory, which never changes; `owner` keeps the object alive while
  // the lock is released, whatever the caller does with its own reference.
  ByteView data;
  // Must be dropped with the interpreter lock held, since that may free the bytes object. Both
  // users keep the StoreArgs in a local of the bound method, which ends after the lock is back.
  Ref owner;
};

std::optional<StoreArgs> bind_store(const char* display, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{display, kStoreParams, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  auto ref = blob_ref_of(a[0], "blob_ref");
  if (!ref) return std::nullopt;
  // Gives a view into the bytes object, not a copy. It is good only while that object is
  // referenced, hence the `owner` stored beside it below.
  auto data = exact_bytes(a[1]);
  if (!data) return raise_noted(data.error(), "data"), std::nullopt;
  return StoreArgs{std::move(*ref), *data, Ref::borrow(a[1])};
}

std::optional<RangeArgs> bind_range(const char* display, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{display, kRangeParams, 3};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  auto ref = blob_ref_of(a[0], "blob_ref");
  if (!ref) return std::nullopt;
  auto start = to_int<std::uint64_t>(a[1]);
  if (!start) return raise_noted(start.error(), "start"), std::nullopt;
  auto end = to_int<std::uint64_t>(a[2]);
  if (!end) return raise_noted(end.error(), "end"), std::nullopt;
  return RangeArgs{std::move(*ref), *start, *end};
}

// --- MeshBlobAdapter ---------------------------------------------------------------------------

constexpr const char* kNewParams[] = {"rezaz", "adapter_id", "persistent", "overflow", "tree_node_cache_bytes"};
// The 2 is the number of required arguments, `rezaz` and `adapter_id`; the remaining entries of
// kNewParams may be left out and then arrive as nullptr.
constexpr Signature kNewSignature{"MeshBlobAdapter", kNewParams, 2};

// Converts every argument before the store is created, so a bad value, an invalid `overflow`
// included, raises without leaving a store behind.
PyObject* mesh_blob_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The last three are keyword-only.
  if (args != nullptr && PyTuple_GET_SIZE(args) > 2) {
    raise(PyExc_TypeError, fmt::format("MeshBlobAdapter() takes 2 positional arguments but {} were given",
                                       PyTuple_GET_SIZE(args)));
    return nullptr;
  }
  PyObject* a[5];
  if (!bind_arguments(kNewSignature, args, kwargs, a)) return nullptr;
  auto rz = rezaz_of(a[0], "rezaz");
  if (!rz) return nullptr;
  auto id = to_str(a[1]);
  if (!id) return raise_noted(id.error(), "adapter_id"), nullptr;
  meshblob::MeshBlobAdapterOptions options;
  // Tested against nullptr alone, so an explicit None goes to the bool conversion. `overflow` and
  // `tree_node_cache_bytes` go through given() instead, in keeping with their documented default
  // of None.
  if (a[2] != nullptr) {
    auto p = to_bool(a[2]);
    if (!p) return raise_noted(p.error(), "persistent"), nullptr;
    options.persistent = *p;
  }
  if (given(a[4])) {
    auto bytes = to_int<std::uint64_t>(a[4]);
    if (!bytes) return raise_noted(bytes.error(), "tree_node_cache_bytes"), nullptr;
    options.tree_node_cache_bytes = *bytes;
  }
  std::optional<OverflowSettings> overflow;
  if (given(a[3])) {
    overflow = parse_overflow_spec(a[3]);
    if (!overflow) return nullptr;
  }
  auto store = MeshBlobAdapter::create(std::move(rz), std::string(*id), options);
  // Overflow is not part of the creation options, so it is applied to the finished store, before
  // any Python code can see it. Without the argument the store keeps the settings it was created
  // with.
  if (overflow) store->set_overflow_config(*overflow);
  return box(type, MeshBlobData{std::string(*id), std::move(store)}).release();
}

PyObject* sync_store(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = bind_store("store", args, nargs, kwnames);
  if (!in) return nullptr;
  // Only `ref` is moved out of `in`. The view and its owner stay in this frame, which outlasts the
  // blocking call, so the bytes remain valid while other Python threads run.
  return run_sync(op_store_view(sync_data(self).store, std::move(in->ref), in->data));
}
PyObject* sync_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto ref = bind_ref("fetch", args, nargs, kwnames);
  if (!ref) return nullptr;
  return run_sync(op_fetch(sync_data(self).store, std::move(*ref)));
}
PyObject* sync_fetch_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = bind_range("fetch_range", args, nargs, kwnames);
  if (!in) return nullptr;
  return run_sync(op_fetch_range(sync_data(self).store, std::move(in->ref), in->start, in->end));
}
PyObject* sync_exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto ref = bind_ref("exists", args, nargs, kwnames);
  if (!ref) return nullptr;
  return run_sync(op_exists(sync_data(self).store, std::move(*ref)));
}
PyObject* sync_repair(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto ref = bind_ref("repair_blob", args, nargs, kwnames);
  if (!ref) return nullptr;
  // Does not go through run_sync: the report has no to_python overload, because this class returns
  // a dict and the awaitable one a tuple.
  auto r = run_on_blob_runtime(op_repair(sync_data(self).store, std::move(*ref)));
  if (!r) return nullptr;
  if (!*r) return raise_blob_error(r->error()), nullptr;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // The first dereference unwraps the outcome of the run, the second the blob result; both were
  // checked above.
  const auto counts = repair_counts(**r);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    Ref v = new_u64(counts[i]);
    if (!v || PyDict_SetItemString(d.get(), kRepairKeys[i], v.get()) != 0) return nullptr;
  }
  return d.release();
}

constexpr const char* kTreeParams[] = {"data", "encoding"};
constexpr Signature kTreeSignature{"store_stream_tree_from_bytes", kTreeParams, 1};

PyObject* sync_store_tree(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `nargs` counts positional arguments only, which makes `encoding` keyword-only. Calling with
  // (data, enc) gives nargs 2 and is refused, while (data, encoding=enc) gives 1 and passes on to
  // the binding.
  if (nargs > 1) {
    raise(PyExc_TypeError,
          fmt::format("store_stream_tree_from_bytes() takes 1 positional argument but {} were given", nargs));
    return nullptr;
  }
  PyObject* a[2];
  if (!bind_arguments(kTreeSignature, args, nargs, kwnames, a)) return nullptr;
  auto data = exact_bytes(a[0]);
  if (!data) return raise_noted(data.error(), "data"), nullptr;
  blob::Encoding encoding = blob::Encoding::replicated();
  if (given(a[1])) {
    auto e = encoding_of(a[1], "encoding");
    if (!e) return nullptr;
    encoding = *e;
  }
  // Copies the bytes while the lock is still held, because op_store_tree moves its input into a
  // stream that owns it. Here the data exists twice for a while, unlike in `store`, which reads
  // the caller's memory.
  return run_sync(op_store_tree(sync_data(self).store, Bytes(data->begin(), data->end()), encoding));
}

constexpr const char* kEnabledParams[] = {"enabled"};
constexpr Signature kEnabledSignature{"set_overflow_enabled", kEnabledParams, 1};
PyObject* sync_set_enabled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kEnabledSignature, args, nargs, kwnames, a)) return nullptr;
  auto on = to_bool(a[0]);
  if (!on) return raise_noted(on.error(), "enabled"), nullptr;
  sync_data(self).store->set_overflow_enabled(*on);
  Py_RETURN_NONE;
}

constexpr const char* kConfigParams[] = {"config"};
constexpr Signature kConfigSignature{"set_overflow_config", kConfigParams, 1};
PyObject* sync_set_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kConfigSignature, args, nargs, kwnames, a)) return nullptr;
  // Takes the same forms as the constructor, but None is not treated as absent and raises a
  // TypeError. The store is touched only after the whole value has been parsed, so a bad dict
  // leaves the settings as they were.
  auto s = parse_overflow_spec(a[0]);
  if (!s) return nullptr;
  sync_data(self).store->set_overflow_config(*s);
  Py_RETURN_NONE;
}

PyObject* sync_prometheus(PyObject* self, PyObject*) { return new_str(sync_data(self).store->prometheus_text()).release(); }
PyObject* sync_cache_stats(PyObject* self, PyObject*) { return cache_stats(sync_data(self).store); }

PyObject* sync_repr(PyObject* self) {
  return new_str("MeshBlobAdapter(id=" + quoted_form(sync_data(self).adapter_id) + ")").release();
}

// The setter fields are null, so Python sees these attributes as read-only; settings change
// through set_overflow_enabled and set_overflow_config. The all-null last entry ends the table.
PyGetSetDef g_sync_getset[] = {
    {"adapter_id", [](PyObject* self, void*) { return new_str(sync_data(self).adapter_id).release(); }, nullptr,
     "The id passed at construction.", nullptr},
    {"overflow_enabled",
     [](PyObject* self, void*) { return PyBool_FromLong(sync_data(self).store->overflow_enabled()); }, nullptr,
     "True while the adapter advertises \"dorozivod.blob.overflow\" and accepts inbound overflow pushes. Costs one "
     "shared lock acquisition; suits a hot monitoring path.",
     nullptr},
    {"overflow_active",
     [](PyObject* self, void*) { return PyBool_FromLong(sync_data(self).store->overflow_active()); }, nullptr,
     "True when the latest overflow tick saw local disk at or above the high-water threshold; stays true through "
     "the hysteresis band and turns false only at or below the low-water threshold.",
     nullptr},
    {"overflow_config", [](PyObject* self, void*) { return overflow_dict(sync_data(self).store->overflow_config()); },
     nullptr, "An inspection-only snapshot of the overflow settings; change them through the two setters.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With these flags the interpreter passes a C array holding the positional values followed by the
// keyword values, the count of the positional ones, and a tuple of keyword names or null. Each
// function listed with kFast must take exactly that form.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The type keeps pointers into this table, so it has to live as long as the type does. In a
// docstring the part up to "--" is the signature that Python's introspection reads; it is
// recognised only if it begins with the method's own name, so rename both together.
PyMethodDef g_sync_methods[] = {
    {"store", fastcall_method(sync_store), kFast,
     "store($self, blob_ref, data)\n--\n\nStore `data` under the content address `blob_ref` declares. The BLAKE3 "
     "hash of the data is verified against the reference before anything is persisted (a mismatch raises "
     "BlobError); storing identical bytes again is a no-op. Releases the interpreter lock."},
    {"fetch", fastcall_method(sync_fetch), kFast,
     "fetch($self, blob_ref)\n--\n\nThe content, its BLAKE3 hash verified against the reference; BlobError on a "
     "mismatch or missing content."},
    {"fetch_range", fastcall_method(sync_fetch_range), kFast,
     "fetch_range($self, blob_ref, start, end)\n--\n\nBytes of the half-open range [start, end), start included "
     "and end excluded as in a Python slice. Partial reads are not verified against the whole-content hash."},
    {"exists", fastcall_method(sync_exists), kFast,
     "exists($self, blob_ref)\n--\n\nLocal presence: True when every chunk is reachable on this node. Never goes "
     "over the network."},
    {"repair_blob", fastcall_method(sync_repair), kFast,
     "repair_blob($self, blob_ref)\n--\n\nRepair a Tree-encoded Reed-Solomon blob in place and return a dict of "
     "the repair counts. The unauthenticated internal entry point."},
    {"store_stream_tree_from_bytes", fastcall_method(sync_store_tree), kFast,
     "store_stream_tree_from_bytes($self, data, *, encoding=None)\n--\n\nStore in-memory data as a Tree blob "
     "(fixed 4 MiB chunks) and return its reference (uri, root hash, total size, depth); the encoding defaults "
     "to replicated."},
    {"set_overflow_enabled", fastcall_method(sync_set_enabled), kFast,
     "set_overflow_enabled($self, enabled)\n--\n\nFlip the overflow master switch at run time. The capability tag "
     "is added or removed at the node's next capability announcement, which the caller triggers itself (the mesh "
     "handle's `announce_capabilities`) or leaves to the announcement schedule."},
    {"set_overflow_config", fastcall_method(sync_set_config), kFast,
     "set_overflow_config($self, config)\n--\n\nReplace the whole overflow configuration in one call; the same "
     "forms as the constructor's `overflow` (a bool, or a dict with an explicit 'enabled')."},
    {"prometheus_text", sync_prometheus, METH_NOARGS,
     "prometheus_text($self)\n--\n\nThe adapter's Prometheus text body, for a scrape endpoint."},
    {"tree_node_cache_stats", sync_cache_stats, METH_NOARGS,
     "tree_node_cache_stats($self)\n--\n\nThe tree walker's cache statistics (hits, misses, bytes, entries) when "
     "the cache was set up by `tree_node_cache_bytes`, None otherwise."},
    {nullptr, nullptr, 0, nullptr},
};

// box() in mesh_blob_new, dealloc_boxed here and the size in g_sync_spec must all name
// MeshBlobData; a mismatch would free or size the object as the wrong type.
PyType_Slot g_sync_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "MeshBlobAdapter(rezaz, adapter_id, *, persistent=False, overflow=None, "
                    "tree_node_cache_bytes=None)\n--\n\nThe mesh-backed blob store: each blob chunk lives as a "
                    "content-addressed RezAZ file under \"dorozivod/blob/<hex32>\" on the wrapped log manager. Built "
                    "from a Rezaz and an id. Every adapter method blocks from Python's point of view and releases "
                    "the interpreter lock for the length of the call; AsyncMeshBlobAdapter is the awaitable "
                    "equivalent over the same core adapter.")},
    {Py_tp_new, reinterpret_cast<void*>(mesh_blob_new)},
    {Py_tp_getset, g_sync_getset},
    {Py_tp_methods, g_sync_methods},
    {Py_tp_repr, reinterpret_cast<void*>(sync_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<MeshBlobData>)},
    {0, nullptr},
};
// The flags lack Py_TPFLAGS_BASETYPE, so Python code cannot derive from this class; the same goes
// for the awaitable one.
PyType_Spec g_sync_spec = {"_vyx.MeshBlobAdapter", sizeof(Boxed<MeshBlobData>), 0, Py_TPFLAGS_DEFAULT,
                           g_sync_slots};
PyTypeObject* g_sync_type = nullptr;

// --- AsyncMeshBlobAdapter ----------------------------------------------------------------------

constexpr const char* kAsyncNewParams[] = {"adapter"};
constexpr Signature kAsyncNewSignature{"AsyncMeshBlobAdapter", kAsyncNewParams, 1};

PyObject* async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_arguments(kAsyncNewSignature, args, kwargs, a)) return nullptr;
  // Takes a share of the very store the given adapter uses. Overflow settings changed through the
  // MeshBlobAdapter thus apply to operations started here as well.
  auto store = mesh_blob_store_of(a[0], "adapter");
  if (!store) return nullptr;
  return box(type, AsyncMeshBlobData{std::move(store)}).release();
}

PyObject* a_store(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = bind_store("store", args, nargs, kwnames);
  if (!in) return nullptr;
  // The copy is needed because this call returns before the store has read the data, and `in`,
  // with its reference to the bytes object, ends with the call.
  return run_async(op_store(async_store(self), std::move(in->ref), Bytes(in->data.begin(), in->data.end())));
}
PyObject* a_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto ref = bind_ref("fetch", args, nargs, kwnames);
  if (!ref) return nullptr;
  return run_async(op_fetch(async_store(self), std::move(*ref)));
}
PyObject* a_fetch_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = bind_range("fetch_range", args, nargs, kwnames);
  if (!in) return nullptr;
  return run_async(op_fetch_range(async_store(self), std::move(in->ref), in->start, in->end));
}
PyObject* a_exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto ref = bind_ref("exists", args, nargs, kwnames);
  if (!ref) return nullptr;
  return run_async(op_exists(async_store(self), std::move(*ref)));
}

// Plays the part of deliver() for repairs, with the tuple built inside the Completion, where the
// interpreter lock is held.
rt::awaitable<async_bridge::Completion> deliver_repair(Store s, blob::BlobRef ref) {
  auto r = co_await s->repair_blob(ref);
  co_return async_bridge::Completion([r = std::move(r)]() -> Ref {
    if (!r) return raise_blob_error(r.error()), Ref{};
    const auto counts = repair_counts(*r);
    // The size must equal the length of the repair_counts array: a shorter tuple would be written
    // past its end, a longer one would keep empty slots.
    Ref t = Ref::steal(PyTuple_New(7));
    if (!t) return {};
    for (std::size_t i = 0; i < counts.size(); ++i) {
      Ref v = new_u64(counts[i]);
      if (!v) return {};
      // PyTuple_SET_ITEM steals the reference, hence the release(). If a later number cannot be
      // made, dropping the part-filled tuple frees the ones already stored and skips the empty
      // slots.
      PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), v.release());
    }
    return t;
  });
}
PyObject* a_repair(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto ref = bind_ref("repair_blob", args, nargs, kwnames);
  if (!ref) return nullptr;
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), deliver_repair(async_store(self), std::move(*ref))).release();
}

// The first two entries answer at once with a plain value and need no running event loop; the
// others return an object to await.
PyMethodDef g_async_methods[] = {
    {"prometheus_text", [](PyObject* self, PyObject*) { return new_str(async_store(self)->prometheus_text()).release(); },
     METH_NOARGS, "prometheus_text($self)\n--\n\nSync \xe2\x80\x94 pure rendering, no I/O."},
    {"tree_node_cache_stats", [](PyObject* self, PyObject*) { return cache_stats(async_store(self)); }, METH_NOARGS,
     "tree_node_cache_stats($self)\n--\n\nStatistics (hits, misses, bytes, entries) of the tree walker's "
     "least-recently-used node cache, read synchronously; None without a cache."},
    {"store", fastcall_method(a_store), kFast,
     "store($self, blob_ref, data)\n--\n\nAwaitable variant of :meth:`MeshBlobAdapter.store`."},
    {"fetch", fastcall_method(a_fetch), kFast,
     "fetch($self, blob_ref)\n--\n\nAwaitable variant of :meth:`MeshBlobAdapter.fetch`."},
    {"fetch_range", fastcall_method(a_fetch_range), kFast,
     "fetch_range($self, blob_ref, start, end)\n--\n\nAwaitable variant of :meth:`MeshBlobAdapter.fetch_range`."},
    {"exists", fastcall_method(a_exists), kFast,
     "exists($self, blob_ref)\n--\n\nAwaitable variant of :meth:`MeshBlobAdapter.exists`."},
    {"repair_blob", fastcall_method(a_repair), kFast,
     "repair_blob($self, blob_ref)\n--\n\nAwaitable variant of :meth:`MeshBlobAdapter.repair_blob`.\n\nResolves to "
     "the tuple (stripes_walked, stripes_already_healthy, stripes_repaired, chunks_restored, "
     "stripes_unrecoverable, replicated_stripes_skipped, replicated_leaves_skipped): the synchronous method's "
     "fields, left a tuple so that no dict has to be built outside the interpreter lock."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_async_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncMeshBlobAdapter(adapter)\n--\n\nThe async sibling of MeshBlobAdapter: it "
                                  "wraps the same core store, so the synchronous class and this one can share a "
                                  "single store. Synchronous equivalent: `_vyx.MeshBlobAdapter`.")},
    {Py_tp_new, reinterpret_cast<void*>(async_new)},
    {Py_tp_methods, g_async_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<AsyncMeshBlobData>)},
    {0, nullptr},
};
PyType_Spec g_async_spec = {"_vyx.AsyncMeshBlobAdapter", sizeof(Boxed<AsyncMeshBlobData>), 0, Py_TPFLAGS_DEFAULT,
                            g_async_slots};
PyTypeObject* g_async_type = nullptr;

}  // namespace
}  // namespace blob_store_local

PyTypeObject* mesh_blob_adapter_type() { return cached_type(g_sync_type, g_sync_spec); }
PyTypeObject* async_mesh_blob_adapter_type() { return cached_type(g_async_type, g_async_spec); }

// Returns a share of the store behind a MeshBlobAdapter argument, or nullptr with the exception
// set. `param` is the argument's name, passed along with the error. None gets a wording of its
// own, since naming its type would be less clear to the caller.
std::shared_ptr<MeshBlobAdapter> mesh_blob_store_of(PyObject* arg, std::string_view param) {
  PyTypeObject* type = mesh_blob_adapter_type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(arg, type)) {
    const std::string msg = arg == Py_None
                                ? std::string("'None' is not an instance of 'MeshBlobAdapter'")
                                : fmt::format("'{}' object is not an instance of 'MeshBlobAdapter'", type_name(arg));
    raise_noted(ConversionError(PyExc_TypeError, msg), param);
    return nullptr;
  }
  return sync_data(arg).store;
}

// Returns the process's runtime, building it on first use. The build runs outside the mutex, so
// two threads may each build one: if A stores its runtime first, B finds the pointer set, keeps
// its own as `loser`, and both return A's. A failed build raises and stores nothing, so the next
// call tries again.
std::shared_ptr<rt::GuardedRuntime> blob_runtime() {
  SharedRuntime& shared = g_runtime.get();
  {
    std::lock_guard lock(shared.mu);
    if (shared.runtime) return shared.runtime;
  }
  rt::RuntimeOptions options;
  options.thread_name = "vyx-blob";
  auto built = rt::GuardedRuntime::create(std::move(options));
  if (!built) {
    if (PyObject* t = exception_type(exceptions::ZuzoveError)) raise(t, "blob runtime build failed: " + built.error().detail);
    return nullptr;
  }
  std::shared_ptr<rt::GuardedRuntime> mine = std::move(*built);
  std::shared_ptr<rt::GuardedRuntime> loser;
  std::shared_ptr<rt::GuardedRuntime> out;
  {
    std::lock_guard lock(shared.mu);
    if (!shared.runtime) {
      shared.runtime = mine;
    } else {
      loser = std::move(mine);
    }
    out = shared.runtime;
  }
  // The surplus runtime is torn down after the mutex is left and with the interpreter lock
  // released, so neither is held for however long that takes.
  if (loser) without_gil([&] { loser.reset(); });
  return out;
}

}  // namespace vyx::python
