// Blob adapters implemented by Python objects, and the module functions over the process-wide
// blob adapter registry: registration, listing, and publishing or resolving event payloads
// through a registered adapter, blocking or as awaitables.
//
// A Python adapter's methods run on threads of a pool of their own (kPythonPoolThreads, further
// calls queue), never on a runtime worker and never on the blocking pool of the runtime that
// awaits them: a method that never returns holds one of those threads and nothing else, so the
// runtimes and the other adapters go on working. Coroutines the methods return run on one
// private asyncio loop on a daemon thread, created on the first one. No call has a time limit.
//
// One exception: blob_publish and blob_resolve of at most kInlineBytes through a Python adapter
// run on the calling thread with the interpreter lock held, the core's checks, digest and
// verification done in steps around the adapter's method, called right there. Handing the call
// to a runtime and a pool thread would cost thread switches, passes of the interpreter lock and
// coroutine frames for work that needs the lock anyway and hashes a few kilobytes; the method
// itself may still let the lock go (a wait, a coroutine on the private loop).
#include <fmt/format.h>

#include <mutex>

#include "core/rt/per_process.h"
#include "python/async_bridge.h"
#include "python/blob.h"
#include "python/exceptions.h"
#include "python/zuzove.h"
#include "storage/blob/dispatch.h"
#include "storage/blob/fs_adapter.h"

namespace vyx::python {

inline namespace blob_registry_local {
namespace {

using blob::BlobError;
using blob::BlobResult;

inline constexpr std::size_t kPythonPoolThreads = 64;
inline constexpr std::size_t kInlineBytes = 65536;

struct PythonPool {
  std::mutex mu;
  rt::Runtime* pool = nullptr;  // guarded by mu
};

// The pool the Python adapters' calls run on: built on the first call, never shut down. A child
// made by fork() builds its own, as the parent's has no threads there and refuses every job.
const rt::Handle& python_pool() {
  static rt::PerProcess<PythonPool> pools;
  auto& p = pools.get();
  std::lock_guard lock(p.mu);
  if (p.pool == nullptr) {
    rt::RuntimeOptions options;
    options.worker_threads = 1;
    options.thread_name = "vyx-pyblob";
    options.max_blocking_threads = kPythonPoolThreads;
    auto built = rt::Runtime::create(std::move(options));
    if (!built) {
      std::fprintf(stderr, "FATAL: python blob adapter pool build failure (%s); aborting\n",
                   built.error().detail.c_str());
      std::abort();
    }
    p.pool = new rt::Runtime(std::move(*built));
  }
  return p.pool->handle();
}

// "<qualified type name>: <str(exc)>" of the pending exception, which is cleared.
std::string describe_pending() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string name = "Exception";
  if (t) {
    Ref q = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get())));
    if (q) {
      if (const char* s = PyUnicode_AsUTF8(q.get())) name = s;
    }
    PyErr_Clear();
  }
  std::string text = "<exception str() failed>";
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    const char* utf8 = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (utf8 != nullptr) text = utf8;
    PyErr_Clear();
  }
  return name + ": " + text;
}

BlobError backend(std::string_view context) { return BlobError::backend(std::string(context) + ": " + describe_pending()); }

// The private loop of adapter coroutines and the thread that runs it; guarded by the
// interpreter lock, never released.
PyObject* g_loop = nullptr;
unsigned long g_loop_thread = 0;

// True on the thread of the private loop (inside one of its coroutines): a coroutine handed to
// the loop from here and waited for would never run, as the wait holds the loop's thread.
bool on_loop_thread() { return g_loop != nullptr && PyThread_get_thread_ident() == g_loop_thread; }

const char* const kLoopHeld =
    "the adapter's coroutine cannot run: this blocking call was made on the thread of the loop that runs the Python "
    "blob adapters' coroutines (inside one of them), which it would hold for good; await async_blob_publish or "
    "async_blob_resolve there instead";

PyObject* loop_get_or_init() {
  if (g_loop != nullptr) return g_loop;
  Ref asyncio = import_module("asyncio");
  if (!asyncio) return nullptr;
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "new_event_loop", nullptr));
  if (!loop) return nullptr;
  Ref threading = import_module("threading");
  if (!threading) return nullptr;
  Ref run = Ref::steal(PyObject_GetAttrString(loop.get(), "run_forever"));
  if (!run) return nullptr;
  Ref thread_cls = Ref::steal(PyObject_GetAttrString(threading.get(), "Thread"));
  if (!thread_cls) return nullptr;
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O,s:O}", "target", run.get(), "daemon", Py_True));
  if (!kwargs) return nullptr;
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  Ref thread = Ref::steal(PyObject_Call(thread_cls.get(), empty.get(), kwargs.get()));
  if (!thread) return nullptr;
  Ref started = Ref::steal(PyObject_CallMethod(thread.get(), "start", nullptr));
  if (!started) return nullptr;
  Ref ident = Ref::steal(PyObject_GetAttrString(thread.get(), "ident"));
  const unsigned long thread_ident = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred()) return nullptr;
  // start() lets other threads run: one of them may have stored a loop meanwhile.
  if (g_loop == nullptr) {
    g_loop = loop.release();
    g_loop_thread = thread_ident;
  }
  return g_loop;
}

// The value itself, or the result of running it on the private loop when it is a coroutine.
std::expected<Ref, BlobError> drive_if_coroutine(Ref value, std::string_view context) {
  // What inspect.iscoroutine answers (an instance of the native coroutine type, which cannot be
  // subclassed), without its import and call on every adapter call.
  if (!PyCoro_CheckExact(value.get())) return value;
  if (on_loop_thread()) {
    Ref closed = Ref::steal(PyObject_CallMethod(value.get(), "close", nullptr));
    PyErr_Clear();
    return std::unexpected(BlobError::backend(fmt::format("{}: {}", context, kLoopHeld)));
  }
  Ref asyncio = import_module("asyncio");
  if (!asyncio) return std::unexpected(backend(context));
  PyObject* loop = loop_get_or_init();
  if (loop == nullptr) return std::unexpected(backend("async-loop init"));
  Ref future = Ref::steal(PyObject_CallMethod(asyncio.get(), "run_coroutine_threadsafe", "OO", value.get(), loop));
  if (!future) return std::unexpected(backend(context));
  Ref result = Ref::steal(PyObject_CallMethod(future.get(), "result", nullptr));
  if (!result) return std::unexpected(backend(context));
  return result;
}

ConversionError not_byte_sequence(PyObject* o) {
  if (PyUnicode_Check(o)) return {PyExc_TypeError, "Can't extract `str` to `Vec`"};
  return {PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o))};
}

BlobError conversion_failure(std::string_view context, const ConversionError& e) {
  if (e.value) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.value.get())), e.value.get());
  } else {
    raise(e.type.get(), e.message);
  }
  return backend(context);
}

// The Python object behind an adapter; its last reference is released with the interpreter
// lock (never after the interpreter has finalised: the exit hook drains the registry first).
class Instance {
 public:
  explicit Instance(PyObject* o) : o_(Ref::borrow(o)) {}
  ~Instance() {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) {
      (void)o_.release();
      return;
    }
    const PyGILState_STATE g = ensure_gil();
    o_ = Ref{};
    PyGILState_Release(g);
  }
  PyObject* get() const noexcept { return o_.get(); }

 private:
  Ref o_;
};

// The name of an adapter method as an interned str, made on first use and kept (guarded by the
// interpreter lock); nullptr with the exception set when it cannot be made.
PyObject* interned(std::string_view method) {
  static constexpr const char* kNames[] = {"store", "fetch", "fetch_range", "exists"};
  static PyObject* made[std::size(kNames)] = {};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (method != kNames[i]) continue;
    if (made[i] == nullptr) made[i] = PyUnicode_InternFromString(kNames[i]);
    return made[i];
  }
  raise(PyExc_RuntimeError, "no such adapter method");
  return nullptr;
}

class PyBlobAdapter final : public blob::BlobAdapter {
 public:
  PyBlobAdapter(std::string id, PyObject* instance) : id_(std::move(id)), instance_(std::make_shared<Instance>(instance)) {}

  std::string adapter_id() const override { return id_; }

  // The adapter's store and fetch called on this thread, which holds the interpreter lock: a
  // small publish or resolve runs them so (see the top). `data` is read only during the call.
  BlobResult<void> store_here(const blob::BlobRef& ref, ByteView data) const {
    auto r = call(*instance_, "store", ref, data, 0, 0);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  // The final value of the object's fetch, as it came.
  std::expected<Ref, BlobError> fetch_here(const blob::BlobRef& ref) const {
    return call(*instance_, "fetch", ref, {}, 0, 0);
  }
  // inspect.iscoroutinefunction of the object's method `name`; any failure counts as no.
  bool is_coroutine_function(const char* name) const {
    Ref method = Ref::steal(PyObject_GetAttrString(instance_->get(), name));
    Ref inspect = method ? import_module("inspect") : Ref();
    Ref answer = inspect ? Ref::steal(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O", method.get()))
                         : Ref();
    PyErr_Clear();
    return answer && answer.get() == Py_True;
  }
  static BlobResult<Bytes> byte_result(std::string_view context, const Ref& v) {
    auto b = bytes_like(v.get(), not_byte_sequence);
    if (!b) return std::unexpected(conversion_failure(context, b.error()));
    return std::move(*b);
  }

 private:
  // Calls the method `name` on the object, with the interpreter lock held, and returns its
  // final value (a coroutine's result once it has run on the private loop).
  static std::expected<Ref, BlobError> call(const Instance& instance, const char* name, const blob::BlobRef& ref,
                                            ByteView data, std::uint64_t start, std::uint64_t end) {
    Ref ref_obj = wrap_blob_ref(ref);
    if (!ref_obj) return std::unexpected(backend(name));
    const std::string_view method(name);
    PyObject* method_name = interned(method);
    if (method_name == nullptr) return std::unexpected(backend(name));
    // The object, then the arguments.
    PyObject* argv[4] = {instance.get(), ref_obj.get(), nullptr, nullptr};
    std::size_t argc = 2;
    Ref extra[2];
    if (method == "store") {
      extra[0] = bytes_object(data);
      argc = 3;
    } else if (method == "fetch_range") {
      extra[0] = Ref::steal(PyLong_FromUnsignedLongLong(start));
      extra[1] = Ref::steal(PyLong_FromUnsignedLongLong(end));
      argc = 4;
    }
    for (std::size_t i = 2; i < argc; ++i) {
      if (!extra[i - 2]) return std::unexpected(backend(name));
      argv[i] = extra[i - 2].get();
    }
    Ref result = Ref::steal(PyObject_VectorcallMethod(method_name, argv, argc, nullptr));
    if (!result) return std::unexpected(backend(name));
    return drive_if_coroutine(std::move(result), name);
  }

  // The job's outcome, from the pool.
  template <class Job>
  static rt::awaitable<std::invoke_result_t<Job&>> run(Job job) {
    auto handle = python_pool().spawn_blocking(std::move(job));
    auto outcome = co_await handle.result();
    if (!outcome) co_return std::unexpected(BlobError::backend("spawn_blocking join: the pool job ended without a result"));
    co_return std::move(*outcome);
  }

  // A pool job: takes the interpreter lock, calls the method `name` and converts its final
  // value with `convert` (there too).
  template <class T, class Convert>
  auto make_job(const char* name, const blob::BlobRef& ref, Bytes data, std::uint64_t start, std::uint64_t end,
                Convert convert) {
    auto job = [instance = instance_, name, ref, data = std::move(data), start, end,
                convert]() -> BlobResult<T> {
      const PyGILState_STATE g = ensure_gil();
      struct Release {
        PyGILState_STATE g;
        ~Release() { PyGILState_Release(g); }
      } release{g};
      return parking_at_exit([&]() -> BlobResult<T> {
        auto final_value = call(*instance, name, ref, data, start, end);
        if (!final_value) return std::unexpected(std::move(final_value.error()));
        return convert(std::move(*final_value));
      });
    };
    return job;
  }

 public:
  // Each operation makes its job before its first wait, so that no temporary of a co_await
  // expression holds the job's inputs.
  rt::awaitable<BlobResult<void>> store(const blob::BlobRef& ref, ByteView content) override {
    auto job = make_job<std::monostate>("store", ref, Bytes(content.begin(), content.end()), 0, 0,
                                        [](Ref) -> BlobResult<std::monostate> { return std::monostate{}; });
    auto r = co_await run(std::move(job));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return BlobResult<void>{};
  }
  rt::awaitable<BlobResult<Bytes>> fetch(const blob::BlobRef& ref) override {
    auto job = make_job<Bytes>("fetch", ref, {}, 0, 0, [](Ref v) { return byte_result("fetch return", v); });
    co_return co_await run(std::move(job));
  }
  rt::awaitable<BlobResult<Bytes>> fetch_range(const blob::BlobRef& ref, std::uint64_t start, std::uint64_t end) override {
    auto job = make_job<Bytes>("fetch_range", ref, {}, start, end,
                               [](Ref v) { return byte_result("fetch_range return", v); });
    co_return co_await run(std::move(job));
  }
  rt::awaitable<BlobResult<bool>> exists(const blob::BlobRef& ref) override {
    auto job = make_job<bool>("exists", ref, {}, 0, 0, [](Ref v) -> BlobResult<bool> {
      auto b = to_bool(v.get());
      if (!b) return std::unexpected(conversion_failure("exists return", b.error()));
      return *b;
    });
    co_return co_await run(std::move(job));
  }

 private:
  std::string id_;
  std::shared_ptr<Instance> instance_;
};

// --- module functions --------------------------------------------------------------------------

bool fail(const ConversionError& e, std::string_view param) {
  raise_noted(e, param);
  return false;
}

void raise_already(const blob::BlobAdapterRegistryError& e) {
  if (PyObject* t = exception_type(exceptions::BlobError)) raise(t, e.message());
}

constexpr const char* kRegisterParams[] = {"adapter_id", "instance"};
constexpr Signature kRegisterSignature{"register_blob_adapter", kRegisterParams, 2};
PyObject* register_blob_adapter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments(kRegisterSignature, args, nargs, kwnames, a)) return nullptr;
  auto id = to_str(a[0]);
  if (!id) return fail(id.error(), "adapter_id"), nullptr;
  auto r = blob::global_registry().register_adapter(std::make_shared<PyBlobAdapter>(std::string(*id), a[1]));
  if (!r) return raise_already(r.error()), nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kFsParams[] = {"adapter_id", "root"};
constexpr Signature kFsSignature{"register_filesystem_blob_adapter", kFsParams, 2};
PyObject* register_filesystem_blob_adapter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments(kFsSignature, args, nargs, kwnames, a)) return nullptr;
  auto id = to_str(a[0]);
  if (!id) return fail(id.error(), "adapter_id"), nullptr;
  auto root = to_str(a[1]);
  if (!root) return fail(root.error(), "root"), nullptr;
  auto r = blob::global_registry().register_adapter(
      std::make_shared<blob::FileSystemAdapter>(std::string(*id), std::filesystem::path(std::string(*root))));
  if (!r) return raise_already(r.error()), nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kIdParams[] = {"adapter_id"};
PyObject* unregister_blob_adapter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{"unregister_blob_adapter", kIdParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto id = to_str(a[0]);
  if (!id) return fail(id.error(), "adapter_id"), nullptr;
  // Dropped here, with the interpreter lock held.
  auto removed = blob::global_registry().unregister(*id);
  return PyBool_FromLong(removed != nullptr);
}

PyObject* blob_adapter_registered(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{"blob_adapter_registered", kIdParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto id = to_str(a[0]);
  if (!id) return fail(id.error(), "adapter_id"), nullptr;
  return PyBool_FromLong(blob::global_registry().get(*id) != nullptr);
}

PyObject* blob_adapter_ids(PyObject*, PyObject*) {
  const auto ids = blob::global_registry().ids();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Ref s = new_str(ids[i]);
    if (!s) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list.release();
}

// The adapter registered under `id`; nullptr with KeyError set when there is none.
std::shared_ptr<blob::BlobAdapter> lookup(std::string_view id) {
  auto adapter = blob::global_registry().get(id);
  if (!adapter) {
    Ref message = new_str("blob adapter " + quoted_text(id) + " not registered");
    if (message) PyErr_SetObject(PyExc_KeyError, message.get());
  }
  return adapter;
}

struct PublishArgs {
  std::shared_ptr<blob::BlobAdapter> adapter;
  std::string uri;
  // The bytes object's own memory, which never changes; `owner` keeps the object alive while
  // the lock is released, whatever the caller does with its own reference.
  ByteView data;
  Ref owner;
};
constexpr const char* kPublishParams[] = {"adapter_id", "uri", "data"};
std::optional<PublishArgs> bind_publish(const char* display, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  const Signature sig{display, kPublishParams, 3};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  auto id = to_str(a[0]);
  if (!id) return fail(id.error(), "adapter_id"), std::nullopt;
  auto uri = to_str(a[1]);
  if (!uri) return fail(uri.error(), "uri"), std::nullopt;
  auto data = exact_bytes(a[2]);
  if (!data) return fail(data.error(), "data"), std::nullopt;
  auto adapter = lookup(*id);
  if (!adapter) return std::nullopt;
  return PublishArgs{std::move(adapter), std::string(*uri), *data, Ref::borrow(a[2])};
}

struct ResolveArgs {
  std::shared_ptr<blob::BlobAdapter> adapter;
  ByteView payload;
};
constexpr const char* kResolveParams[] = {"adapter_id", "payload"};
std::optional<ResolveArgs> bind_resolve(const char* display, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  const Signature sig{display, kResolveParams, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  auto id = to_str(a[0]);
  if (!id) return fail(id.error(), "adapter_id"), std::nullopt;
  auto payload = exact_bytes(a[1]);
  if (!payload) return fail(payload.error(), "payload"), std::nullopt;
  auto adapter = lookup(*id);
  if (!adapter) return std::nullopt;
  return ResolveArgs{std::move(adapter), *payload};
}

// The core operations, owning their inputs for as long as they run (the awaitable forms outlive
// the call that made them).
rt::awaitable<BlobResult<Bytes>> op_publish(std::shared_ptr<blob::BlobAdapter> adapter, std::string uri, Bytes data) {
  co_return co_await blob::publish_blob(std::move(adapter), std::move(uri), data);
}
rt::awaitable<BlobResult<Bytes>> op_resolve(std::shared_ptr<blob::BlobAdapter> adapter, Bytes payload) {
  co_return co_await blob::resolve_payload(std::move(adapter), std::move(payload));
}

// Releases the adapter reference with the interpreter lock held (it may be the last one of a
// Python adapter).
PyObject* bytes_result(std::optional<BlobResult<Bytes>> r) {
  if (!r) return nullptr;
  if (!*r) return raise_blob_error(r->error()), nullptr;
  return bytes_object(**r).release();
}

// The Python adapter behind `adapter`, if it is one.
const PyBlobAdapter* python_adapter(const std::shared_ptr<blob::BlobAdapter>& adapter) {
  return dynamic_cast<const PyBlobAdapter*>(adapter.get());
}

// On the private loop's thread, a blocking call through a Python adapter whose `method` is an
// `async def` waits for a coroutine that loop can never run: BlobError at once, true.
bool loop_held_for(const PyBlobAdapter* adapter, const char* method) {
  if (adapter == nullptr || !on_loop_thread() || !adapter->is_coroutine_function(method)) return false;
  raise_blob_error(BlobError::backend(fmt::format("{}: {}", method, kLoopHeld)));
  return true;
}

PyObject* publish_inline(const PyBlobAdapter& adapter, std::string uri, ByteView data) {
  auto ref = blob::publish_ref(adapter, std::move(uri), data);
  if (!ref) return raise_blob_error(ref.error()), nullptr;
  if (auto stored = adapter.store_here(*ref, data); !stored) return raise_blob_error(stored.error()), nullptr;
  return bytes_object(ref->encode()).release();
}

PyObject* blob_publish(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = bind_publish("blob_publish", args, nargs, kwnames);
  if (!in) return nullptr;
  if (!blob_runtime()) return nullptr;
  const auto* py = python_adapter(in->adapter);
  if (loop_held_for(py, "store")) return nullptr;
  if (py != nullptr && in->data.size() <= kInlineBytes) return publish_inline(*py, std::move(in->uri), in->data);
  // The data is read in place with the interpreter lock released (`in` holds its object).
  auto adapter = std::move(in->adapter);
  return bytes_result(run_on_blob_runtime(blob::publish_blob(adapter, std::move(in->uri), in->data)));
}

// The content fetched for `ref` through a Python adapter on this thread, verified, as a new
// bytes object: a bytes value is checked and copied in place, any other byte sequence first
// converted as the pool path converts it.
PyObject* resolve_inline(const PyBlobAdapter& adapter, const blob::BlobRef& ref) {
  auto value = adapter.fetch_here(ref);
  if (!value) return raise_blob_error(value.error()), nullptr;
  if (PyBytes_Check(value->get())) {
    const ByteView fetched(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value->get())),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(value->get())));
    if (auto ok = blob::verify_resolved(ref, fetched); !ok) return raise_blob_error(ok.error()), nullptr;
    return bytes_object(fetched).release();
  }
  auto fetched = PyBlobAdapter::byte_result("fetch return", *value);
  if (!fetched) return raise_blob_error(fetched.error()), nullptr;
  if (auto ok = blob::verify_resolved(ref, *fetched); !ok) return raise_blob_error(ok.error()), nullptr;
  return bytes_object(*fetched).release();
}

PyObject* blob_resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = bind_resolve("blob_resolve", args, nargs, kwnames);
  if (!in) return nullptr;
  if (!blob_runtime()) return nullptr;
  if (const auto* py = python_adapter(in->adapter)) {
    if (loop_held_for(py, "fetch")) return nullptr;
    auto ref = blob::resolve_ref(*py, in->payload);
    if (!ref) return raise_blob_error(ref.error()), nullptr;
    if (!*ref) return bytes_object(in->payload).release();
    // A Small blob's content is what the reference declares.
    if (const auto* small = (*ref)->as_small(); small != nullptr && small->size <= kInlineBytes) {
      return resolve_inline(*py, **ref);
    }
  }
  return bytes_result(run_on_blob_runtime(op_resolve(in->adapter, Bytes(in->payload.begin(), in->payload.end()))));
}

rt::awaitable<async_bridge::Completion> deliver(rt::awaitable<BlobResult<Bytes>> op) {
  auto r = co_await std::move(op);
  co_return async_bridge::Completion([r = std::move(r)]() -> Ref {
    if (!r) return raise_blob_error(r.error()), Ref{};
    return bytes_object(*r);
  });
}

PyObject* launch(rt::awaitable<BlobResult<Bytes>> op) {
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), deliver(std::move(op))).release();
}

PyObject* async_blob_publish(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = bind_publish("async_blob_publish", args, nargs, kwnames);
  if (!in) return nullptr;
  return launch(op_publish(std::move(in->adapter), std::move(in->uri), Bytes(in->data.begin(), in->data.end())));
}

PyObject* async_blob_resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = bind_resolve("async_blob_resolve", args, nargs, kwnames);
  if (!in) return nullptr;
  return launch(op_resolve(std::move(in->adapter), Bytes(in->payload.begin(), in->payload.end())));
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

}  // namespace
}  // namespace blob_registry_local

PyMethodDef register_filesystem_blob_adapter_def = {
    "register_filesystem_blob_adapter", fastcall_method(register_filesystem_blob_adapter), kFast,
    "register_filesystem_blob_adapter(adapter_id, root)\n--\n\nRegister a file-system blob store rooted at `root` "
    "under `adapter_id`. It accepts only file: URIs; registration does not touch the file system."};
PyMethodDef register_blob_adapter_def = {
    "register_blob_adapter", fastcall_method(register_blob_adapter), kFast,
    "register_blob_adapter(adapter_id, instance)\n--\n\nRegister a Python object as a blob adapter under "
    "`adapter_id`. The object provides store(blob_ref, data), fetch(blob_ref), fetch_range(blob_ref, start, end) "
    "and exists(blob_ref), plain or `async def`; it is not inspected here. BlobError when the id is taken."};
PyMethodDef unregister_blob_adapter_def = {
    "unregister_blob_adapter", fastcall_method(unregister_blob_adapter), kFast,
    "unregister_blob_adapter(adapter_id)\n--\n\nRemove a registration: True if one was removed, False if none "
    "existed. Operations already holding the adapter complete."};
PyMethodDef blob_adapter_registered_def = {
    "blob_adapter_registered", fastcall_method(blob_adapter_registered), kFast,
    "blob_adapter_registered(adapter_id)\n--\n\nWhether an adapter is registered under `adapter_id`."};
PyMethodDef blob_adapter_ids_def = {"blob_adapter_ids", blob_adapter_ids, METH_NOARGS,
                                    "blob_adapter_ids()\n--\n\nA snapshot of the registered ids, in no order."};
PyMethodDef blob_publish_def = {
    "blob_publish", fastcall_method(blob_publish), kFast,
    "blob_publish(adapter_id, uri, data)\n--\n\nStore `data` through the adapter and return the encoded BlobRef, "
    "ready to be used as an event payload. KeyError for an id that is not registered."};
PyMethodDef blob_resolve_def = {
    "blob_resolve", fastcall_method(blob_resolve), kFast,
    "blob_resolve(adapter_id, payload)\n--\n\nThe content a payload stands for: an inline payload unchanged, an "
    "encoded BlobRef fetched and verified through the adapter. KeyError for an id that is not registered."};
PyMethodDef async_blob_publish_def = {
    "async_blob_publish", fastcall_method(async_blob_publish), kFast,
    "async_blob_publish(adapter_id, uri, data)\n--\n\nAwaitable twin of `blob_publish`; an unregistered id raises "
    "KeyError from the call itself."};
PyMethodDef async_blob_resolve_def = {
    "async_blob_resolve", fastcall_method(async_blob_resolve), kFast,
    "async_blob_resolve(adapter_id, payload)\n--\n\nAwaitable twin of `blob_resolve`; an unregistered id raises "
    "KeyError from the call itself."};

}  // namespace vyx::python
