// The blob functions: the process-wide blob adapter registry (file-system adapters and adapters
// the host implements with C callbacks), publishing and resolving payloads through it, and the
// mesh blob adapter handle. Failures are reported by code alone.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/json_reader.h"
#include "ffi/blob_handle.h"
#include "ffi/rezaz_handle.h"
#include "storage/blob/dispatch.h"
#include "storage/blob/fs_adapter.h"

namespace vyx::ffi::blobs {

namespace {

// Upper bound on the blocking threads of blob_runtime, which run the host's callbacks when no
// other runtime is current.
constexpr std::size_t kBlobBlockingThreads = 512;
constexpr std::string_view kRuntimeName = "vyx-blob";

}  // namespace

// Built on first use; the initialisation of a function-local static is thread-safe, so concurrent
// first callers share one runtime. The object lives on the heap and is never deleted, so static
// teardown cannot destroy it under a host thread that is still calling in.
const rt::Handle& blob_runtime() {
  static rt::Runtime* runtime = [] {
    rt::RuntimeOptions options;
    options.thread_name = std::string(kRuntimeName);
    options.max_blocking_threads = kBlobBlockingThreads;
    auto built = rt::Runtime::create(std::move(options));
    if (!built) {
      // %s needs a terminated string; kRuntimeName.data() qualifies only because the view covers a
      // whole literal.
      std::fprintf(stderr, "FATAL: blob FFI %s runtime build failure (%s); aborting\n", kRuntimeName.data(),
                   built.error().detail.c_str());
      std::abort();
    }
    return new rt::Runtime(std::move(*built));
  }();
  return runtime->handle();
}

// Publish and resolve block the calling thread until their task is done. Doing that on a thread
// that is itself driving a runtime could hold up the very work being waited for, so such a call
// ends the process with a message instead.
void refuse_inside_runtime() noexcept {
  if (!rt::in_runtime_context()) return;
  std::fprintf(stderr, "FATAL: blob FFI called from inside a vyx runtime context; aborting\n");
  std::fflush(stderr);
  std::abort();
}

}  // namespace vyx::ffi::blobs

namespace {

using namespace vyx;
using blob::BlobError;
using blob::BlobErrorKind;
using blob::BlobResult;
using vyx::ffi::Entered;


// Reduces an error to its code; the detail text is dropped. Several kinds share a code: Cancelled
// and ChunkTooShort are reported like Backend, and UnsupportedVersion like Decode.
std::int32_t blob_result_code(const BlobError& e) noexcept {
  switch (e.kind) {
    case BlobErrorKind::HashMismatch: return VYX_ERR_BLOB_HASH_MISMATCH;
    case BlobErrorKind::UnsupportedScheme: return VYX_ERR_BLOB_SCHEME;
    case BlobErrorKind::NotFound: return VYX_ERR_BLOB_NOT_FOUND;
    case BlobErrorKind::Backend:
    case BlobErrorKind::Cancelled:
    case BlobErrorKind::ChunkTooShort: return VYX_ERR_BLOB_BACKEND;
    case BlobErrorKind::UnsupportedVersion:
    case BlobErrorKind::Decode: return VYX_ERR_BLOB_DECODE;
    case BlobErrorKind::AdapterNotConfigured: return VYX_ERR_BLOB_NOT_CONFIGURED;
    case BlobErrorKind::AdapterNotRegistered: return VYX_ERR_BLOB_NOT_REGISTERED;
    case BlobErrorKind::Unauthorized: return VYX_ERR_BLOB_UNAUTHORIZED;
  }
  // Reached only by a value outside the listed kinds. The switch has no default, so compilers can
  // warn when a new kind is added without a code.
  return VYX_ERR_BLOB_BACKEND;
}

// Null and malformed UTF-8 both give nothing, which is why the functions below answer
// VYX_ERR_NOT_UTF8 for a null id as well. The result is a view, so text that must outlive the call
// is copied into a std::string.
std::optional<std::string_view> blob_text(const char* p) noexcept {
  if (p == nullptr) return std::nullopt;
  return vyx::ffi::utf8_arg(p);
}

int32_t blob_bytes_out(ByteView bytes, uint8_t** out, size_t* out_len) noexcept {
  return vyx::ffi::alloc_bytes(bytes, out, out_len);
}

// --- the callback adapter ------------------------------------------------------------------------

constexpr const char* kSmallOnly =
    "CallbackBlobAdapter operates on Small blobs only; chunked blobs are dispatched at the substrate above";

// Turns a host callback's non-zero return code into a BlobError, with the operation's name as its
// text. A code without a case of its own becomes a backend error that quotes it: -7 from store
// reads "store: code -7". -114 also becomes a backend error, not a hash mismatch.
BlobError callback_code_to_err(std::int32_t code, std::string_view op) {
  switch (code) {
    case -110: return BlobError::decode(std::string(op));
    case -113: return BlobError::not_found(std::string(op));
    case -114: return BlobError::backend(std::string(op) + ": substrate hash mismatch (caller returned wrong bytes)");
    case -116: return BlobError::unsupported_scheme(std::string(op));
    default: return BlobError::backend(std::string(op) + ": code " + std::to_string(code));
  }
}

// What one callback gets: the Small reference's uri (NUL-terminated), hash and declared size.
struct CallInput {
  // Owned copies, because the callback runs on a pool thread and must not depend on the caller's
  // reference staying alive.
  std::string uri;
  blob::Hash32 hash{};
  std::uint64_t size = 0;
};

// Runs before any job is started, so a reference that cannot be expressed to the host fails
// without a callback being made.
BlobResult<CallInput> prepare_call(const blob::BlobRef& ref) {
  const auto* s = ref.as_small();
  if (s == nullptr) return std::unexpected(BlobError::backend(kSmallOnly));
  // The host receives the uri through c_str() and would see it cut at an embedded NUL, naming a
  // different blob. For the bytes a, b, NUL, c the error reports position 2.
  if (const auto nul = s->uri.find('\0'); nul != std::string::npos) {
    return std::unexpected(
        BlobError::backend("uri NUL: nul byte found in provided data at position: " + std::to_string(nul)));
  }
  return CallInput{s->uri, s->hash, s->size};
}

// Copies a host buffer and hands it back to the host.
BlobResult<Bytes> take_host_buffer(std::int32_t rc, uint8_t* p, size_t n, const VyxBlobCallbacks& cb, void* user,
                                   std::string_view op) {
  // After a failure code p and n are not looked at and free_buffer is not called, so a callback
  // that fails must not leave a buffer for this side to return.
  if (rc != 0) return std::unexpected(callback_code_to_err(rc, op));
  // Success with a null pointer and length 0 is a valid empty result, and there is nothing to hand
  // back.
  if (p == nullptr) {
    if (n != 0) return std::unexpected(BlobError::backend(std::string(op) + ": caller returned null pointer with non-zero len"));
    return Bytes{};
  }
  if ((n & vyx::ffi::blobs::kLengthTopBit) != 0) throw std::length_error("host buffer length");
  Bytes out(p, p + n);
  // Must follow the copy, since the host may reuse the memory at once. A non-null pointer with
  // length 0 is handed back too.
  cb.free_buffer(user, p, n);
  return out;
}

// Presents the host's C callbacks as a BlobAdapter. Each operation checks the reference, packs
// what the callback needs into a self-contained job, runs it on a blocking pool and awaits the
// outcome, so a slow host function does not occupy the thread driving the coroutine. Jobs hold
// copies of the callback table and of the user pointer's shared cell rather than the adapter
// itself, so they do not depend on its lifetime. Nothing here serialises the jobs, so the host
// must expect callbacks on different threads, possibly at once.
class CallbackBlobAdapter final : public blob::BlobAdapter {
 public:
  CallbackBlobAdapter(std::string id, const VyxBlobCallbacks& cb, void* user_data)
      : id_(std::move(id)), cb_(cb), user_(std::make_shared<void*>(user_data)) {}

  std::string adapter_id() const override { return id_; }

  rt::awaitable<BlobResult<void>> store(const blob::BlobRef& ref, ByteView content) override {
    auto in = prepare_call(ref);
    if (!in) co_return std::unexpected(in.error());
    // The content is copied along with the input, as the job may run on another thread and content
    // is only a view of the caller's bytes.
    auto job = [cb = cb_, user = user_, in = std::move(*in), data = Bytes(content.begin(), content.end())]() {
      const auto rc = cb.store(*user, in.uri.c_str(), in.hash.data(), in.size, data.data(), data.size());
      // on_blocking_pool carries one result type, BlobResult<Bytes>, so success is an empty Bytes
      // that the code after the await drops.
      return rc == 0 ? BlobResult<Bytes>{} : BlobResult<Bytes>(std::unexpected(callback_code_to_err(rc, "store")));
    };
    auto handle = on_blocking_pool(std::move(job));
    auto r = unwrap(co_await handle.result());
    if (!r) co_return std::unexpected(r.error());
    co_return BlobResult<void>{};
  }

  rt::awaitable<BlobResult<Bytes>> fetch(const blob::BlobRef& ref) override {
    auto in = prepare_call(ref);
    if (!in) co_return std::unexpected(in.error());
    auto job = [cb = cb_, user = user_, in = std::move(*in)]() {
      uint8_t* p = nullptr;
      size_t n = 0;
      const auto rc = cb.fetch(*user, in.uri.c_str(), in.hash.data(), in.size, &p, &n);
      // The buffer is copied and returned inside the job, so free_buffer runs on the same pool
      // thread as the fetch that produced it.
      return take_host_buffer(rc, p, n, cb, *user, "fetch");
    };
    auto handle = on_blocking_pool(std::move(job));
    co_return unwrap(co_await handle.result());
  }

  rt::awaitable<BlobResult<Bytes>> fetch_range(const blob::BlobRef& ref, std::uint64_t start, std::uint64_t end) override {
    auto in = prepare_call(ref);
    if (!in) co_return std::unexpected(in.error());
    auto job = [cb = cb_, user = user_, in = std::move(*in), start, end]() {
      uint8_t* p = nullptr;
      size_t n = 0;
      // start and end are passed on as given; whether the range fits the blob is for the host to
      // judge.
      const auto rc = cb.fetch_range(*user, in.uri.c_str(), in.hash.data(), in.size, start, end, &p, &n);
      return take_host_buffer(rc, p, n, cb, *user, "fetch_range");
    };
    auto handle = on_blocking_pool(std::move(job));
    co_return unwrap(co_await handle.result());
  }

  rt::awaitable<BlobResult<bool>> exists(const blob::BlobRef& ref) override {
    auto in = prepare_call(ref);
    if (!in) co_return std::unexpected(in.error());
    auto job = [cb = cb_, user = user_, in = std::move(*in)]() {
      int32_t held = 0;
      const auto rc = cb.exists(*user, in.uri.c_str(), in.hash.data(), in.size, &held);
      if (rc != 0) return BlobResult<Bytes>(std::unexpected(callback_code_to_err(rc, "exists")));
      // The answer travels as a single byte to fit the shared result type: any non-zero held
      // becomes 1, and the code after the await reads element 0 back as a bool. Success must
      // therefore always carry exactly one byte.
      return BlobResult<Bytes>(Bytes{static_cast<std::uint8_t>(held != 0)});
    };
    auto handle = on_blocking_pool(std::move(job));
    auto r = unwrap(co_await handle.result());
    if (!r) co_return std::unexpected(r.error());
    co_return (*r)[0] != 0;
  }

 private:
  // Starts `job` on the blocking pool of the runtime the operation runs on.
  template <class F>
  static rt::JoinHandle<BlobResult<Bytes>> on_blocking_pool(F job) {
    // current has to stay a local for as long as pool is used, because pool may refer to the
    // handle inside it. Without a current runtime the job goes to blob_runtime.
    auto current = rt::Runtime::current();
    const rt::Handle& pool = current ? *current : vyx::ffi::blobs::blob_runtime();
    return pool.spawn_blocking(std::move(job));
  }
  // Flattens two layers of failure: a task that delivered no result becomes a backend error, while
  // an error returned by the job itself passes through unchanged.
  static BlobResult<Bytes> unwrap(std::expected<BlobResult<Bytes>, rt::JoinError> outcome) {
    if (!outcome) return std::unexpected(BlobError::backend("waiting for the blocking callback task failed"));
    return std::move(*outcome);
  }

  std::string id_;
  VyxBlobCallbacks cb_;
  // The shared cell holds only the pointer value. What it points to stays the host's, and must
  // remain valid while any callback can still run.
  std::shared_ptr<void*> user_;
};

// adapter and uri are taken by value and so live in the coroutine frame, but data is a view: the
// caller's buffer must stay valid until the task ends. vyx_blob_publish ensures that by blocking.
rt::awaitable<BlobResult<Bytes>> blob_op_publish(std::shared_ptr<blob::BlobAdapter> a, std::string uri, ByteView data) {
  co_return co_await blob::publish_blob(std::move(a), std::move(uri), data);
}
rt::awaitable<BlobResult<Bytes>> blob_op_resolve(std::shared_ptr<blob::BlobAdapter> a, Bytes payload) {
  co_return co_await blob::resolve_payload(std::move(a), std::move(payload));
}

// The frame of publish and resolve after the argument checks: lookup, runtime rule, the run
// inside a fault boundary, the code or the result.
template <class Make>
int32_t run_payload_op(std::string_view id, Make make, uint8_t** out, size_t* out_len) {
  // The lookup comes before the runtime check, so an unknown id yields a code even inside a
  // runtime. The reference obtained here keeps the adapter alive for the whole operation, even if
  // its id is unregistered meanwhile.
  auto adapter = blob::global_registry().get(id);
  if (!adapter) return VYX_ERR_BLOB_NO_ADAPTER;
  vyx::ffi::blobs::refuse_inside_runtime();
  BlobResult<Bytes> r;
  try {
    r = vyx::ffi::blobs::block_on(make(std::move(adapter)));
  } catch (...) {
    // No exception may unwind into C, so whatever the operation throws is reduced to this code.
    return VYX_ERR_BLOB_INTERNAL;
  }
  if (!r) return blob_result_code(r.error());
  return blob_bytes_out(*r, out, out_len);
}

// --- the overflow document -----------------------------------------------------------------------

using meshblob::OverflowScope;
using meshblob::OverflowSettings;

// Accepts a scope name in any ASCII case. Only the input is lowered, so the names from to_text
// must be lower case to match. The letters are folded by hand to keep the result independent of
// the C locale.
std::optional<OverflowScope> overflow_scope_of(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto s : {OverflowScope::Node, OverflowScope::Zone, OverflowScope::Region, OverflowScope::Mesh}) {
    if (meshblob::to_text(s) == lower) return s;
  }
  return std::nullopt;
}

// One member of the document into `out`; false when its value is refused.
bool read_overflow_member(std::size_t field, const core::json::Value& v, OverflowSettings& out) {
  using core::json::Kind;
  // field is an index into kOverflowFields, and both document forms rely on that, so the cases and
  // the array must change together. For example, index 1 writes high_water_ratio and index 2
  // low_water_ratio.
  switch (field) {
    case 0:
      // The one member that refuses null; for the others null leaves the default in place.
      if (!v.is_bool()) return false;
      out.enabled = v.as_bool();
      return true;
    case 1:
    case 2:
      if (v.is_null()) return true;
      if (!v.is_number()) return false;
      (field == 1 ? out.high_water_ratio : out.low_water_ratio) = v.as_f64();
      return true;
    case 3:
    case 5:
      if (v.is_null()) return true;
      // Only an unsigned integer is taken here, whereas the ratios above accept any JSON number.
      if (v.kind() != Kind::U64) return false;
      (field == 3 ? out.max_pushes_per_tick : out.tick_interval_ms) = v.as_u64();
      return true;
    case 4: {
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      auto s = overflow_scope_of(v.as_string());
      if (!s) return false;
      out.scope = *s;
      return true;
    }
  }
  return false;
}

// The positional order of the array form.
constexpr const char* kOverflowFields[] = {"enabled", "high_water_ratio", "low_water_ratio",
                                             "max_pushes_per_tick", "scope", "tick_interval_ms"};

// Reads the settings from an object with named members or from an array in the order of
// kOverflowFields. Parsing starts from default settings, so whatever the text leaves out keeps its
// default, and empty text gives the defaults outright. Every refusal is the single code
// VYX_ERR_INVALID.
std::expected<OverflowSettings, int32_t> parse_overflow_json(std::string_view text) {
  OverflowSettings out;
  if (text.empty()) return out;
  core::json::ParseOptions options;
  // Refusing a repeated key avoids having to choose between two values for one setting.
  options.duplicate_keys = core::json::DuplicateKeys::Refuse;
  auto doc = core::json::Document::parse(text, options);
  if (!doc) return std::unexpected(VYX_ERR_INVALID);
  const auto root = doc->root();
  if (root.is_object()) {
    // Looks up the known names only, so members with other names are ignored rather than refused.
    for (std::size_t i = 0; i < std::size(kOverflowFields); ++i) {
      auto v = root.find(kOverflowFields[i]);
      if (v && !read_overflow_member(i, *v, out)) return std::unexpected(VYX_ERR_INVALID);
    }
    return out;
  }
  if (root.is_array()) {
    // A shorter array is fine: [true, 0.9] sets enabled and high_water_ratio and leaves the other
    // four at their defaults. A seventh element is refused.
    if (root.size() > std::size(kOverflowFields)) return std::unexpected(VYX_ERR_INVALID);
    for (std::size_t i = 0; i < root.size(); ++i) {
      if (!read_overflow_member(i, root.element(i), out)) return std::unexpected(VYX_ERR_INVALID);
    }
    return out;
  }
  return std::unexpected(VYX_ERR_INVALID);
}

// to_chars without a format gives the shortest text that reads back as the same double, which fits
// easily in 64 characters.
std::string overflow_number(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // A whole number gets a fraction so that it still reads as a floating-point value: 1.0 prints as
  // "1" and becomes "1.0", while 0.85 and 1e+30 stay as they are. The n in the set keeps the
  // suffix off inf and nan.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Writes the object form with the names that parse_overflow_json looks up, so the two must be kept
// in step. The scope name goes in without escaping, so to_text must not return quotes or
// backslashes.
std::string overflow_json(const OverflowSettings& s) {
  std::string out = "{\"enabled\":";
  out += s.enabled ? "true" : "false";
  out += ",\"high_water_ratio\":" + overflow_number(s.high_water_ratio);
  out += ",\"low_water_ratio\":" + overflow_number(s.low_water_ratio);
  out += ",\"max_pushes_per_tick\":" + std::to_string(s.max_pushes_per_tick);
  out += ",\"scope\":\"" + std::string(meshblob::to_text(s.scope)) + "\"";
  out += ",\"tick_interval_ms\":" + std::to_string(s.tick_interval_ms) + "}";
  return out;
}

// The adapter's store takes references; holding ref and data by value in this frame keeps them
// alive until the awaited call finishes. The shared pointer does the same for the adapter.
rt::awaitable<BlobResult<void>> blob_op_store(std::shared_ptr<meshblob::MeshBlobAdapter> a, blob::BlobRef ref, Bytes data) {
  co_return co_await a->store(ref, data);
}
rt::awaitable<BlobResult<Bytes>> blob_op_fetch(std::shared_ptr<meshblob::MeshBlobAdapter> a, blob::BlobRef ref) {
  co_return co_await a->fetch(ref);
}
rt::awaitable<BlobResult<bool>> blob_op_exists(std::shared_ptr<meshblob::MeshBlobAdapter> a, blob::BlobRef ref) {
  co_return co_await a->exists(ref);
}

std::optional<blob::BlobRef> blob_decode_ref(const uint8_t* p, size_t n) {
  auto r = blob::BlobRef::decode(vyx::ffi::bytes_of(p, n));
  // A decode error and a successful decode that yields no reference are treated alike; callers
  // answer both with VYX_ERR_BLOB_DECODE.
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

}  // namespace

extern "C" {

VYX_API int32_t vyx_blob_register_fs_adapter(const char* adapter_id, const char* root) {
  return vyx::ffi::guarded([&]() -> int32_t {
    auto id = blob_text(adapter_id);
    auto dir = blob_text(root);
    if (!id || !dir) return VYX_ERR_NOT_UTF8;
    auto r = blob::global_registry().register_adapter(
        std::make_shared<blob::FileSystemAdapter>(std::string(*id), std::filesystem::path(std::string(*dir))));
    // Whatever reason the registry has for refusing, the caller sees VYX_ERR_BLOB_ID_TAKEN.
    return r ? VYX_OK : VYX_ERR_BLOB_ID_TAKEN;
  });
}

VYX_API int32_t vyx_blob_register_callback_adapter(const char* adapter_id, const VyxBlobCallbacks* callbacks,
                                                   void* user_data) {
  return vyx::ffi::guarded([&]() -> int32_t {
    if (callbacks == nullptr) return VYX_ERR_NULL;
    auto id = blob_text(adapter_id);
    if (!id) return VYX_ERR_NOT_UTF8;
    // The table is copied, so the host's struct need not outlive this call; the functions and
    // user_data must. A publish or resolve in progress holds its own reference to the adapter, so
    // callbacks may still arrive after its id is unregistered.
    const VyxBlobCallbacks cb = *callbacks;
    // All five functions are required up front, so the adapter can call any of them without a null
    // test. An incomplete table is reported as VYX_ERR_BLOB_BACKEND.
    if (cb.store == nullptr || cb.fetch == nullptr || cb.fetch_range == nullptr || cb.exists == nullptr ||
        cb.free_buffer == nullptr) {
      return VYX_ERR_BLOB_BACKEND;
    }
    auto r = blob::global_registry().register_adapter(
        std::make_shared<CallbackBlobAdapter>(std::string(*id), cb, user_data));
    return r ? VYX_OK : VYX_ERR_BLOB_ID_TAKEN;
  });
}

VYX_API int32_t vyx_blob_unregister_adapter(const char* adapter_id) {
  return vyx::ffi::guarded([&]() -> int32_t {
    auto id = blob_text(adapter_id);
    if (!id) return VYX_ERR_NOT_UTF8;
    // 1 means an adapter was removed and 0 that the id was not registered, so VYX_OK is not the
    // value to compare with.
    return blob::global_registry().unregister(*id) ? 1 : 0;
  });
}

VYX_API int32_t vyx_blob_adapter_registered(const char* adapter_id) {
  return vyx::ffi::guarded([&]() -> int32_t {
    auto id = blob_text(adapter_id);
    if (!id) return VYX_ERR_NOT_UTF8;
    return blob::global_registry().get(*id) ? 1 : 0;
  });
}

VYX_API int32_t vyx_blob_publish(const char* adapter_id, const char* uri, const uint8_t* data, size_t len,
                                 uint8_t** out, size_t* out_len) {
  // Checked first because both outputs are cleared straight afterwards, so a call that fails later
  // does not leave stale values from the caller in them.
  if (out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  *out = nullptr;
  *out_len = 0;
  return vyx::ffi::guarded([&]() -> int32_t {
    auto id = blob_text(adapter_id);
    if (!id) return VYX_ERR_NOT_UTF8;
    auto u = blob_text(uri);
    if (!u) return VYX_ERR_NOT_UTF8;
    // Null data is allowed with length 0, which publishes an empty payload.
    if (data == nullptr && len != 0) return VYX_ERR_NULL;
    if ((len & vyx::ffi::blobs::kLengthTopBit) != 0) return VYX_ERR_INVALID;
    // No copy is made: the call blocks until the task has finished, so the host's buffer outlives
    // the view.
    const ByteView payload = vyx::ffi::bytes_of(data, len);
    return run_payload_op(
        *id, [&](auto a) { return blob_op_publish(std::move(a), std::string(*u), payload); }, out, out_len);
  });
}

VYX_API int32_t vyx_blob_resolve(const char* adapter_id, const uint8_t* blob_ref, size_t len, uint8_t** out,
                                 size_t* out_len) {
  if (out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  *out = nullptr;
  *out_len = 0;
  return vyx::ffi::guarded([&]() -> int32_t {
    auto id = blob_text(adapter_id);
    if (!id) return VYX_ERR_NOT_UTF8;
    if (blob_ref == nullptr && len != 0) return VYX_ERR_NULL;
    if ((len & vyx::ffi::blobs::kLengthTopBit) != 0) return VYX_ERR_INVALID;
    const ByteView in = vyx::ffi::bytes_of(blob_ref, len);
    // Unlike publish, the input is copied, because the resolving coroutine owns its payload as
    // Bytes.
    return run_payload_op(
        *id, [&](auto a) { return blob_op_resolve(std::move(a), Bytes(in.begin(), in.end())); }, out, out_len);
  });
}

// --- the mesh blob adapter handle ----------------------------------------------------------------

VYX_API VyxMeshBlobAdapterHandle* vyx_mesh_blob_adapter_new(VyxRezazHandle* rezaz, const char* adapter_id,
                                                            int persistent, const char* overflow_json) {
  try {
    if (rezaz == nullptr || adapter_id == nullptr) return nullptr;
    auto id = blob_text(adapter_id);
    if (!id) return nullptr;
    std::optional<OverflowSettings> overflow;
    if (overflow_json != nullptr) {
      auto text = blob_text(overflow_json);
      if (!text) return nullptr;
      // Null and empty text both leave overflow unset, so set_overflow_config is not called and
      // the adapter keeps the configuration it was created with.
      if (!text->empty()) {
        auto parsed = parse_overflow_json(*text);
        if (!parsed) return nullptr;
        overflow = *parsed;
      }
    }
    std::shared_ptr<rezaz::Rezaz> manager;
    {
      // The manager handle is entered only long enough to copy its shared pointer; creating the
      // adapter then works on that reference without holding the handle.
      Entered in(rezaz);
      if (!in.ok) return nullptr;
      manager = rezaz->inner;
    }
    meshblob::MeshBlobAdapterOptions options;
    options.persistent = persistent != 0;
    auto store = meshblob::MeshBlobAdapter::create(std::move(manager), std::string(*id), options);
    if (overflow) store->set_overflow_config(*overflow);
    return new VyxMeshBlobAdapterHandle(std::move(store));
  } catch (...) {
    // Every failure, from a bad argument to an exception, looks the same to the caller: a null
    // handle without a code.
    return nullptr;
  }
}

VYX_API int32_t vyx_mesh_blob_adapter_store(VyxMeshBlobAdapterHandle* h, const uint8_t* blob_ref, size_t ref_len,
                                            const uint8_t* data, size_t data_len) {
  if (h == nullptr || blob_ref == nullptr) return VYX_ERR_NULL;
  if ((ref_len & vyx::ffi::blobs::kLengthTopBit) != 0 || (data_len & vyx::ffi::blobs::kLengthTopBit) != 0) return VYX_ERR_INVALID;
  // Stays in scope until the function returns, so the handle remains entered for the whole
  // blocking operation, unlike the short entry in vyx_mesh_blob_adapter_new. A handle that can no
  // longer be entered is reported like a null one.
  Entered in(h);
  if (!in.ok) return VYX_ERR_NULL;
  auto ref = blob_decode_ref(blob_ref, ref_len);
  if (!ref) return VYX_ERR_BLOB_DECODE;
  Bytes bytes = data == nullptr ? Bytes{} : Bytes(data, data + data_len);
  auto r = vyx::ffi::blobs::block_on(blob_op_store(h->inner, std::move(*ref), std::move(bytes)));
  return r ? VYX_OK : blob_result_code(r.error());
}

VYX_API int32_t vyx_mesh_blob_adapter_fetch(VyxMeshBlobAdapterHandle* h, const uint8_t* blob_ref, size_t ref_len,
                                            uint8_t** out, size_t* out_len) {
  if (h == nullptr || blob_ref == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  if ((ref_len & vyx::ffi::blobs::kLengthTopBit) != 0) return VYX_ERR_INVALID;
  Entered in(h);
  if (!in.ok) return VYX_ERR_NULL;
  auto ref = blob_decode_ref(blob_ref, ref_len);
  if (!ref) return VYX_ERR_BLOB_DECODE;
  auto r = vyx::ffi::blobs::block_on(blob_op_fetch(h->inner, std::move(*ref)));
  if (!r) return blob_result_code(r.error());
  return blob_bytes_out(*r, out, out_len);
}

VYX_API int32_t vyx_mesh_blob_adapter_exists(VyxMeshBlobAdapterHandle* h, const uint8_t* blob_ref, size_t ref_len,
                                             int32_t* out) {
  if (h == nullptr || blob_ref == nullptr || out == nullptr) return VYX_ERR_NULL;
  if ((ref_len & vyx::ffi::blobs::kLengthTopBit) != 0) return VYX_ERR_INVALID;
  Entered in(h);
  if (!in.ok) return VYX_ERR_NULL;
  auto ref = blob_decode_ref(blob_ref, ref_len);
  if (!ref) return VYX_ERR_BLOB_DECODE;
  auto r = vyx::ffi::blobs::block_on(blob_op_exists(h->inner, std::move(*ref)));
  // out is written only after success, so on an error the caller's value is untouched and must not
  // be read as an answer.
  if (!r) return blob_result_code(r.error());
  *out = *r ? 1 : 0;
  return VYX_OK;
}

VYX_API int32_t vyx_mesh_blob_adapter_overflow_active(VyxMeshBlobAdapterHandle* h) {
  if (h == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_NULL;
  return in->overflow_active() ? 1 : 0;
}

VYX_API int32_t vyx_mesh_blob_adapter_overflow_enabled(VyxMeshBlobAdapterHandle* h) {
  if (h == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_NULL;
  return in->overflow_enabled() ? 1 : 0;
}

VYX_API int32_t vyx_mesh_blob_adapter_set_overflow_enabled(VyxMeshBlobAdapterHandle* h, int enabled) {
  if (h == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_NULL;
  in->set_overflow_enabled(enabled != 0);
  return VYX_OK;
}

VYX_API char* vyx_mesh_blob_adapter_overflow_config(VyxMeshBlobAdapterHandle* h) {
  if (h == nullptr) return nullptr;
  try {
    Entered in(h);
    if (!in.ok) return nullptr;
    return vyx::ffi::copy_c_string(overflow_json(in->overflow_config()));
  } catch (...) {
    // An exception while building the text yields an empty object, which parse_overflow_json would
    // read as all defaults. A null or refused handle gives null instead.
    return vyx::ffi::copy_c_string("{}");
  }
}

VYX_API int32_t vyx_mesh_blob_adapter_set_overflow_config(VyxMeshBlobAdapterHandle* h, const char* json) {
  if (h == nullptr || json == nullptr) return VYX_ERR_NULL;
  return vyx::ffi::guarded([&]() -> int32_t {
    auto text = blob_text(json);
    if (!text) return VYX_ERR_NOT_UTF8;
    // Parsed before the handle is entered, so a malformed document leaves the adapter's settings
    // alone.
    auto parsed = parse_overflow_json(*text);
    if (!parsed) return parsed.error();
    Entered in(h);
    if (!in.ok) return VYX_ERR_NULL;
    // Passes a complete set of settings, not a patch: {"enabled":true} hands over defaults for the
    // other five. To change one value, read the current configuration, edit it and write it all
    // back.
    in->set_overflow_config(*parsed);
    return VYX_OK;
  });
}

VYX_API char* vyx_mesh_blob_adapter_prometheus_text(VyxMeshBlobAdapterHandle* h) {
  if (h == nullptr) return nullptr;
  try {
    Entered in(h);
    if (!in.ok) return nullptr;
    return vyx::ffi::copy_c_string(in->prometheus_text());
  } catch (...) {
    return nullptr;
  }
}

VYX_API void vyx_mesh_blob_adapter_free(VyxMeshBlobAdapterHandle* h) { vyx::ffi::release_shell(h); }

}  // extern "C"
