// The blob-transfer surface of the module: the two message classes of the chunk-transfer
// protocol, the transfer stream ids, TransferError, and the functions that serve and fetch
// blobs and directories between VyxMesh nodes. The messages and ids touch no node; the fetch
// and directory functions block on the mesh's runtime with the interpreter lock released.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/prefault.h"
#include "core/rt/runtime.h"
#include "mesh/node/mesh_node.h"
#include "python/blob.h"
#include "python/blocking.h"
#include "python/exceptions.h"
#include "python/mesh_handle.h"
#include "storage/dirxfer/fetch.h"
#include "storage/dirxfer/store.h"
#include "storage/meshblob/mesh_blob_adapter.h"

namespace vyx::python {

inline namespace transfer_local {
namespace {

using mesh::node::MeshNode;

ExceptionSpec g_transfer_error{
    "TransferError",
    "Raised on transfer operations: content not found, holder discovery failure, hash mismatch, "
    "engine-not-installed, manifest decode, unsafe path, or transport failures. Catch with `except "
    "TransferError:`.",
    nullptr};

void raise_transfer(std::string_view message) {
  if (PyObject* t = exception_type(g_transfer_error)) raise(t, message);
}

bool fail(const ConversionError& e, std::string_view param) {
  raise_noted(e, param);
  return false;
}

ConversionError not_bytes_sequence(PyObject* o) {
  if (PyUnicode_Check(o)) return {PyExc_TypeError, "Can't extract `str` to `Vec`"};
  return {PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o))};
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
constexpr unsigned long kValueFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

template <class T>
PyObject* value_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = unbox<T>(self) == unbox<T>(other);
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

std::optional<ByteView> bytes_arg(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* display) {
  static constexpr const char* kParams[] = {"bytes"};
  const Signature sig{display, kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  auto b = exact_bytes(a[0]);
  if (!b) return fail(b.error(), "bytes"), std::nullopt;
  return *b;
}

// --- TransferControl ---------------------------------------------------------------------------

PyTypeObject* control_type();

PyObject* control_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"hash"};
  const Signature sig{"request", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto h = bytes_like(a[0], not_bytes_sequence);
  if (!h) return fail(h.error(), "hash"), nullptr;
  if (h->size() != 32) {
    raise(PyExc_ValueError, "hash must be exactly 32 bytes");
    return nullptr;
  }
  blob::Hash32 hash{};
  std::copy(h->begin(), h->end(), hash.begin());
  return box(control_type(), hash).release();
}

PyObject* control_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto b = bytes_arg(args, nargs, kwnames, "decode");
  if (!b) return nullptr;
  auto hash = MeshNode::decode_transfer_request(*b);
  if (!hash) {
    raise(PyExc_ValueError, "decode failed: " + hash.error());
    return nullptr;
  }
  return box(control_type(), *hash).release();
}

PyObject* control_encode(PyObject* self, PyObject*) {
  return bytes_object(MeshNode::encode_transfer_request(unbox<blob::Hash32>(self))).release();
}

PyObject* control_repr(PyObject* self) {
  std::string text = "Request { hash: [";
  const auto& h = unbox<blob::Hash32>(self);
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(h[i]);
  }
  return new_str(text + "] }").release();
}

PyGetSetDef g_control_getset[] = {
    {"hash", [](PyObject* self, void*) { return bytes_object(unbox<blob::Hash32>(self)).release(); }, nullptr,
     "The 32-byte content hash this control requests.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef g_control_methods[] = {
    {"request", fastcall_method(control_request), kFast | METH_STATIC,
     "request(hash)\n--\n\nBuild a `Request` for the 32-byte BLAKE3 content `hash`."},
    {"encode", control_encode, METH_NOARGS,
     "encode($self)\n--\n\nThe compact-encoding wire form, byte-identical across the language bindings."},
    {"decode", fastcall_method(control_decode), kFast | METH_STATIC,
     "decode(bytes)\n--\n\nBuild a `TransferControl` from its compact-encoding wire form (byte-identical across "
     "the language bindings)."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_control_slots[] = {
    {Py_tp_doc, const_cast<char*>("The transfer control frame sent from requester to holder, asking for the chunk "
                                  "addressed by `hash`.")},
    {Py_tp_getset, g_control_getset},
    {Py_tp_methods, g_control_methods},
    {Py_tp_repr, reinterpret_cast<void*>(control_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<blob::Hash32>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<blob::Hash32>)},
    {0, nullptr},
};
PyType_Spec g_control_spec = {"_vyx.TransferControl", sizeof(Boxed<blob::Hash32>), 0, kValueFlags, g_control_slots};
PyTypeObject* g_control_type = nullptr;
PyTypeObject* control_type() { return cached_type(g_control_type, g_control_spec); }

// --- TransferHeader ----------------------------------------------------------------------------

using Header = std::optional<std::uint64_t>;  // the Found length; empty: NotFound
PyTypeObject* header_type();

PyObject* header_found(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"total_len"};
  const Signature sig{"found", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto n = to_int<std::uint64_t>(a[0]);
  if (!n) return fail(n.error(), "total_len"), nullptr;
  return box(header_type(), Header(*n)).release();
}
PyObject* header_not_found(PyObject*, PyObject*) { return box(header_type(), Header()).release(); }
PyObject* header_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto b = bytes_arg(args, nargs, kwnames, "decode");
  if (!b) return nullptr;
  auto h = MeshNode::decode_transfer_header(*b);
  if (!h) {
    raise(PyExc_ValueError, "decode failed: " + h.error());
    return nullptr;
  }
  return box(header_type(), *h).release();
}
PyObject* header_encode(PyObject* self, PyObject*) {
  return bytes_object(MeshNode::encode_transfer_header(unbox<Header>(self))).release();
}
PyObject* header_repr(PyObject* self) {
  const auto& h = unbox<Header>(self);
  return new_str(h ? fmt::format("Found {{ total_len: {} }}", *h) : std::string("NotFound")).release();
}
PyGetSetDef g_header_getset[] = {
    {"is_found", [](PyObject* self, void*) { return PyBool_FromLong(unbox<Header>(self).has_value()); }, nullptr,
     "`True` if this is a `Found` header.", nullptr},
    {"total_len",
     [](PyObject* self, void*) {
       const auto& h = unbox<Header>(self);
       return h ? new_u64(*h).release() : Py_NewRef(Py_None);
     },
     nullptr, "The declared total length for a `Found` header, else `None`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef g_header_methods[] = {
    {"found", fastcall_method(header_found), kFast | METH_STATIC,
     "found(total_len)\n--\n\n`Found` \xe2\x80\x94 `total_len` bytes of chunk data follow."},
    {"not_found", header_not_found, METH_NOARGS | METH_STATIC,
     "not_found()\n--\n\n`NotFound` \xe2\x80\x94 the holder does not have the chunk."},
    {"encode", header_encode, METH_NOARGS,
     "encode($self)\n--\n\nThe compact-encoding wire form, byte-identical across the language bindings."},
    {"decode", fastcall_method(header_decode), kFast | METH_STATIC,
     "decode(bytes)\n--\n\nBuild a `TransferHeader` from its compact-encoding wire form (byte-identical across the "
     "language bindings)."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_header_slots[] = {
    {Py_tp_doc, const_cast<char*>("The transfer header sent from holder to requester, the first data-plane frame: "
                                  "it declares the total length (`Found`) or that the holder lacks the chunk "
                                  "(`NotFound`).")},
    {Py_tp_getset, g_header_getset},
    {Py_tp_methods, g_header_methods},
    {Py_tp_repr, reinterpret_cast<void*>(header_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<Header>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Header>)},
    {0, nullptr},
};
PyType_Spec g_header_spec = {"_vyx.TransferHeader", sizeof(Boxed<Header>), 0, kValueFlags, g_header_slots};
PyTypeObject* g_header_type = nullptr;
PyTypeObject* header_type() { return cached_type(g_header_type, g_header_spec); }

// --- stream ids --------------------------------------------------------------------------------

constexpr std::uint64_t kTransferTestMask = 0x2001'0000'0000'0000;
constexpr std::uint64_t kTransferMarker = 0x2000'0000'0000'0000;

std::optional<std::uint64_t> u64_arg(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* display,
                                     const char* name) {
  const char* params[] = {name};
  const Signature sig{display, params, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  auto v = to_int<std::uint64_t>(a[0]);
  if (!v) return fail(v.error(), name), std::nullopt;
  return *v;
}

PyObject* transfer_stream_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto nonce = u64_arg(args, nargs, kwnames, "transfer_stream_id", "nonce");
  if (!nonce) return nullptr;
  return new_u64(MeshNode::transfer_stream_id(*nonce)).release();
}
PyObject* is_transfer_stream_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto id = u64_arg(args, nargs, kwnames, "is_transfer_stream_id", "stream_id");
  if (!id) return nullptr;
  return PyBool_FromLong((*id & kTransferTestMask) == kTransferMarker);
}
PyObject* next_transfer_stream_id(PyObject*, PyObject*) { return new_u64(MeshNode::next_transfer_stream_id()).release(); }

// --- serving and fetching ----------------------------------------------------------------------

bool check_mesh(PyObject* o) {
  if (is_vyx_mesh(o)) return true;
  const std::string msg = o == Py_None ? std::string("'None' is not an instance of 'VyxMesh'")
                                       : fmt::format("'{}' object is not an instance of 'VyxMesh'", type_name(o));
  raise_noted(ConversionError(PyExc_TypeError, msg), "mesh");
  return false;
}

template <class T>
std::optional<T> run_on(const std::shared_ptr<rt::GuardedRuntime>& runtime, rt::awaitable<T> op) {
  std::string failure;
  auto out = wait_released(runtime->handle(), std::move(op), BlockingDrive::kSpawn, failure, "transfer operation failed");
  if (!out && !PyErr_Occurred()) raise(PyExc_RuntimeError, failure);
  return out;
}

PyObject* serve_blob_transfer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"mesh", "adapter"};
  const Signature sig{"serve_blob_transfer", kParams, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  if (!check_mesh(a[0])) return nullptr;
  auto store = mesh_blob_store_of(a[1], "adapter");
  if (!store) return nullptr;
  auto node = mesh_node_of(a[0]);
  if (!node) return raise(PyExc_RuntimeError, kMeshShutDown), nullptr;
  (void)node->serve_blob_transfer(std::move(store));
  Py_RETURN_NONE;
}

constexpr const char* kTreeRefusal = "transfer: BlobRef::Tree not supported by the transport bindings";

using ChunkList = std::vector<transport::SharedBytes>;

// The chunks as they arrived, copied once, into the bytes object itself.
rt::awaitable<blob::BlobResult<ChunkList>> op_fetch(std::shared_ptr<MeshNode> node, std::optional<std::uint64_t> holder,
                                                    blob::BlobRef ref) {
  co_return co_await dirxfer::fetch_blob_chunk_list(*node, holder, ref, kTreeRefusal);
}

// A bytes object of `parts` (what `head` holds of `prefix` first, then each chunk), or nullptr
// with the error set.
PyObject* joined_bytes(const char* prefix, std::size_t head, const ChunkList& parts) {
  std::size_t total = head;
  for (const auto& c : parts) total += c.size();
  if (total > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
  if (!out) return nullptr;
  char* at = PyBytes_AS_STRING(out);
  if (head != 0) std::memcpy(at, prefix, head);
  at += head;
  for (const auto& c : parts) {
    const auto v = c.view();
    if (!v.empty()) std::memcpy(at, v.data(), v.size());
    at += v.size();
  }
  return out;
}

PyObject* fetch_result(std::optional<blob::BlobResult<ChunkList>> r) {
  if (!r) return nullptr;
  if (!*r) return raise_transfer(r->error().message()), nullptr;
  return joined_bytes(nullptr, 0, **r);
}

// A blob of many chunks from a known holder is taken into its bytes object where it ends up:
// each chunk's pull is handed its place in the object (at the offset the reference's sizes give)
// and the receive thread writes the reply there, so a chunk that arrives at its declared size
// needs no copy after its hash; one from elsewhere (several holders, a small chunk, a size
// other than declared) is copied in on the blocking pool, while the later chunks are still on
// the way. The object's pages are faulted in on the blocking pool while the requests leave, by
// two jobs that go through the places side by side, as the replies fill them, so that the
// receive thread finds each pull's pages resident.
// The object is sized to the total the reference declares; that is only a claim (the chunks'
// hashes are checked, their declared sizes are not), so a chunk that does not fit where it was
// declared to end, or a total that falls short, ends in a bytes object of exactly what came, as
// it did before. No Python code sees the object until it is returned, so the runtime fills it
// without the lock; nothing writes into it once the fetch has ended (every pull has ended by
// then, and only a registered pull writes into its place).
class FilledBytes {
 public:
  // Fetches below this size gain nothing worth a second way.
  static constexpr std::uint64_t kFrom = std::uint64_t{1} << 20;
  // The most taken up front on the reference's word: address space only, until chunks that
  // passed their hash fill it. A larger blob goes the plain way.
  static constexpr std::uint64_t kUpTo = std::uint64_t{512} << 20;
  // The slice of each chunk's place one round of faulting takes.
  static constexpr std::uint64_t kFaultRound = std::uint64_t{256} << 10;
  // The jobs that fault the object in: a few, rather than a job a chunk (on a pool that has no
  // threads yet, a thread a chunk, started one after another on the fetch's worker, and more
  // threads faulting at once than the processors the transfer runs on).
  static constexpr std::size_t kFaultJobs = 2;

  // Null when the reference is not worth it or the declared size cannot be had (the fetch then
  // goes the plain way).
  static std::unique_ptr<FilledBytes> for_ref(const blob::BlobRef& ref) {
    const auto* m = ref.as_manifest();
    if (!m || m->chunks.size() < 2 || m->total_size < kFrom || m->total_size > kUpTo) {
      return nullptr;
    }
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(m->total_size));
    if (!bytes) {
      PyErr_Clear();
      return nullptr;
    }
    std::vector<std::uint64_t> ends;
    ends.reserve(m->chunks.size());
    std::uint64_t end = 0;
    for (const auto& c : m->chunks) ends.push_back(end += c.size);
    return std::unique_ptr<FilledBytes>(new FilledBytes(bytes, static_cast<std::size_t>(m->total_size), std::move(ends)));
  }

  FilledBytes(const FilledBytes&) = delete;
  FilledBytes& operator=(const FilledBytes&) = delete;
  // Needs the interpreter lock. Nothing writes into the object once this returns.
  ~FilledBytes() {
    settle_now();
    places_owner_.reset();
    Py_XDECREF(bytes_);
  }

  // On the runtime, before the first chunk: the object's pages faulted in on the blocking pool
  // by a few jobs that share the work. The chunks' replies fill their places side by side, each
  // from its front, so the pages go in rounds: a slice from the front of every place, then the
  // next slice of every place, and so on; each job takes the next slice of that order.
  void prefault() {
    auto order = std::make_shared<FaultOrder>();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> places;
    std::uint64_t from = 0;
    for (const std::uint64_t end : ends_) {
      const std::uint64_t to = std::min<std::uint64_t>(end, size_);
      if (to > from) places.emplace_back(from, to);
      from = std::max(from, to);
    }
    for (std::uint64_t at = 0;; at += kFaultRound) {
      const std::size_t before = order->slices.size();
      for (const auto& [a, b] : places) {
        if (a + at < b) order->slices.emplace_back(a + at, std::min(b, a + at + kFaultRound));
      }
      if (order->slices.size() == before) break;
    }
    if (order->slices.empty()) return;
    auto work = [order, base = base()] {
      for (;;) {
        const std::size_t i = order->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= order->slices.size()) return;
        const auto [lo, hi] = order->slices[i];
        core::fault_in_for_write(base + lo, static_cast<std::size_t>(hi - lo));
      }
    };
    const std::size_t jobs = std::min<std::size_t>(kFaultJobs, order->slices.size());
    for (std::size_t j = 0; j < jobs; ++j) run_beside(work);
  }

  // Where chunk `index`, declared `declared` bytes long, is taken in: its place in the object,
  // which the view keeps (places_owner_). Nothing for a chunk the object has no room for.
  transport::SharedBytes::Block place(std::size_t index, std::uint64_t declared) {
    if (index >= ends_.size() || ends_[index] > size_ || declared > ends_[index]) return nullptr;
    return transport::SharedBytes::Block(places_owner_, base() + (ends_[index] - declared));
  }

  // Runs on the runtime, one chunk at a time, in order.
  void take(transport::SharedBytes chunk) {
    const auto v = chunk.view();
    // The chunks after this one have their places from where it was declared to end: a chunk
    // copied in must not reach past that.
    const std::uint64_t end = taken_ < ends_.size() ? std::min<std::uint64_t>(ends_[taken_], size_) : size_;
    ++taken_;
    std::uint8_t* at = base() + written_;
    // A chunk in its place is where it goes already, and one from elsewhere is copied in. One
    // in a place after a chunk that came short stays there (with all after it), to be joined at
    // the end: moved down into the gap beside the moves of the chunks after it, which the pool
    // runs at the same time, a move could overwrite what another has still to read.
    const auto from = reinterpret_cast<std::uintptr_t>(v.data());
    const auto object = reinterpret_cast<std::uintptr_t>(base());
    const bool in_object = from >= object && from - object < size_;
    if (rest_.empty() && written_ <= end && v.size() <= end - written_ && (v.data() == at || !in_object)) {
      if (!v.empty() && v.data() != at) {
        run_beside([chunk, at] { std::memcpy(at, chunk.data(), chunk.size()); });
      }
      written_ += v.size();
      return;
    }
    rest_.push_back(std::move(chunk));
  }

  // On the runtime, at the end of the fetch: waits for the copies and the faulting; one the pool
  // did not run (its runtime stopping) runs here.
  rt::awaitable<void> settle() {
    for (auto& job : jobs_) {
      if (!co_await job.handle.result()) job.work();
    }
    jobs_.clear();
  }

  // With the interpreter lock held, once the fetch has ended well and settle() has returned.
  // The chunks held aside may be views of the object's own places past what it holds: they
  // are copied into a new object, with the object's own bytes before them.
  PyObject* result() {
    if (rest_.empty() && written_ == size_) return std::exchange(bytes_, nullptr);
    return joined_bytes(PyBytes_AS_STRING(bytes_), written_, rest_);
  }

 private:
  FilledBytes(PyObject* bytes, std::size_t size, std::vector<std::uint64_t> ends)
      : bytes_(bytes), size_(size), ends_(std::move(ends)) {
    // The places' views hold the object through a reference of their own, let go with the
    // interpreter lock taken: almost always the last view goes here, with the lock held, but
    // a pull's hash check may let go of its view on the blocking pool after the fetch ended.
    Py_INCREF(bytes_);
    places_owner_ = std::shared_ptr<PyObject>(bytes_, [](PyObject* o) {
      const PyGILState_STATE gil = ensure_gil();
      Py_DECREF(o);
      PyGILState_Release(gil);
    });
  }

  std::uint8_t* base() const noexcept { return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_)); }

  // The slices to fault in, in order, and the next one to take.
  struct FaultOrder {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> slices;
    std::atomic<std::size_t> next{0};
  };

  // Work handed to the blocking pool, kept until it is known to have run.
  struct Job {
    rt::JoinHandle<void> handle;
    std::function<void()> work;
  };

  // `work` on the blocking pool, or here when there is no runtime or no memory to hand it over.
  void run_beside(std::function<void()> work) {
    if (auto runtime = rt::Runtime::current()) {
      try {
        jobs_.push_back(Job{runtime->spawn_blocking(work), work});
        return;
      } catch (...) {
      }
    }
    work();
  }

  // What settle() does, for an operation that ended without it (cancelled, or failed).
  void settle_now() {
    if (jobs_.empty()) return;
    Py_BEGIN_ALLOW_THREADS
    for (auto& job : jobs_) {
      if (!job.handle.join_result()) job.work();
    }
    Py_END_ALLOW_THREADS
    jobs_.clear();
  }

  PyObject* bytes_;
  std::size_t size_;
  // Where each chunk was declared to end in the object.
  std::vector<std::uint64_t> ends_;
  std::shared_ptr<PyObject> places_owner_;
  std::size_t taken_ = 0;
  std::size_t written_ = 0;
  ChunkList rest_;
  std::vector<Job> jobs_;
};

rt::awaitable<blob::BlobResult<void>> op_fetch_into(std::shared_ptr<MeshNode> node,
                                                   std::optional<std::uint64_t> holder, blob::BlobRef ref,
                                                   FilledBytes* into) {
  into->prefault();
  auto r = co_await dirxfer::fetch_blob_each_chunk(
      *node, holder, ref, kTreeRefusal, [into](transport::SharedBytes c) { into->take(std::move(c)); },
      [into](std::size_t index, std::uint64_t declared) { return into->place(index, declared); });
  co_await into->settle();
  co_return r;
}

PyObject* fetch_to_bytes(const std::shared_ptr<rt::GuardedRuntime>& runtime, std::shared_ptr<MeshNode> node,
                         std::optional<std::uint64_t> holder, blob::BlobRef ref) {
  auto into = FilledBytes::for_ref(ref);
  if (!into) return fetch_result(run_on(runtime, op_fetch(std::move(node), holder, std::move(ref))));
  // The wait returns only once the operation has ended: nothing writes into the object after.
  auto r = run_on(runtime, op_fetch_into(std::move(node), holder, std::move(ref), into.get()));
  if (!r) return nullptr;
  if (!*r) return raise_transfer(r->error().message()), nullptr;
  return into->result();
}

PyObject* fetch_blob(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"mesh", "holder_id", "blob_ref"};
  const Signature sig{"fetch_blob", kParams, 3};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  if (!check_mesh(a[0])) return nullptr;
  auto holder = to_int<std::uint64_t>(a[1]);
  if (!holder) return fail(holder.error(), "holder_id"), nullptr;
  auto ref = blob_ref_of(a[2], "blob_ref");
  if (!ref) return nullptr;
  auto node = mesh_node_of(a[0]);
  auto runtime = mesh_runtime_of(a[0]);
  if (!node || !runtime) return raise(PyExc_RuntimeError, kMeshShutDown), nullptr;
  return fetch_to_bytes(runtime, std::move(node), *holder, std::move(*ref));
}

PyObject* fetch_blob_discovered(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"mesh", "blob_ref"};
  const Signature sig{"fetch_blob_discovered", kParams, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  if (!check_mesh(a[0])) return nullptr;
  auto ref = blob_ref_of(a[1], "blob_ref");
  if (!ref) return nullptr;
  auto node = mesh_node_of(a[0]);
  auto runtime = mesh_runtime_of(a[0]);
  if (!node || !runtime) return raise(PyExc_RuntimeError, kMeshShutDown), nullptr;
  return fetch_to_bytes(runtime, std::move(node), std::nullopt, std::move(*ref));
}

rt::awaitable<std::expected<blob::BlobRef, dirxfer::DirError>> op_store_dir(std::shared_ptr<meshblob::MeshBlobAdapter> s,
                                                                            std::string root) {
  co_return co_await dirxfer::store_dir(std::move(s), std::filesystem::path(root));
}

PyObject* store_dir(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"mesh", "adapter", "root"};
  const Signature sig{"store_dir", kParams, 3};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  if (!check_mesh(a[0])) return nullptr;
  auto store = mesh_blob_store_of(a[1], "adapter");
  if (!store) return nullptr;
  auto root = to_str(a[2]);
  if (!root) return fail(root.error(), "root"), nullptr;
  auto runtime = mesh_own_runtime_of(a[0]);
  if (!runtime) return raise(PyExc_RuntimeError, kMeshShutDown), nullptr;
  auto r = run_on(runtime, op_store_dir(std::move(store), std::string(*root)));
  if (!r) return nullptr;
  if (!*r) return raise_transfer(r->error().message()), nullptr;
  return wrap_blob_ref(std::move(**r)).release();
}

rt::awaitable<std::expected<dirxfer::DirFetchReport, dirxfer::DirError>> op_fetch_dir(std::shared_ptr<MeshNode> node,
                                                                                      std::uint64_t source,
                                                                                      blob::BlobRef ref,
                                                                                      std::string dest) {
  co_return co_await dirxfer::fetch_dir(std::move(node), source, std::move(ref), std::filesystem::path(dest));
}

PyObject* fetch_dir(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"mesh", "source_id", "manifest_ref", "dest"};
  const Signature sig{"fetch_dir", kParams, 4};
  PyObject* a[4];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  if (!check_mesh(a[0])) return nullptr;
  auto source = to_int<std::uint64_t>(a[1]);
  if (!source) return fail(source.error(), "source_id"), nullptr;
  auto ref = blob_ref_of(a[2], "manifest_ref");
  if (!ref) return nullptr;
  auto dest = to_str(a[3]);
  if (!dest) return fail(dest.error(), "dest"), nullptr;
  auto node = mesh_node_of(a[0]);
  auto runtime = mesh_runtime_of(a[0]);
  if (!node || !runtime) return raise(PyExc_RuntimeError, kMeshShutDown), nullptr;
  auto r = run_on(runtime, op_fetch_dir(std::move(node), *source, std::move(*ref), std::string(*dest)));
  if (!r) return nullptr;
  if (!*r) return raise_transfer(r->error().message()), nullptr;
  Ref files = new_u64((*r)->files_written);
  Ref bytes = new_u64((*r)->bytes_written);
  if (!files || !bytes) return nullptr;
  return PyTuple_Pack(2, files.get(), bytes.get());
}

PyMethodDef g_functions[] = {
    {"transfer_stream_id", fastcall_method(transfer_stream_id), kFast,
     "transfer_stream_id(nonce)\n--\n\nConstruct a transfer stream id from a per-transfer `nonce`."},
    {"is_transfer_stream_id", fastcall_method(is_transfer_stream_id), kFast,
     "is_transfer_stream_id(stream_id)\n--\n\nTrue iff `stream_id` is a blob-transfer stream id."},
    {"next_transfer_stream_id", next_transfer_stream_id, METH_NOARGS,
     "next_transfer_stream_id()\n--\n\nAllocate a fresh, process-unique transfer stream id."},
    {"serve_blob_transfer", fastcall_method(serve_blob_transfer), kFast,
     "serve_blob_transfer(mesh, adapter)\n--\n\nInstall the blob-transfer engine on `mesh` over `adapter`. Needed "
     "before the node can serve chunks to peers or fetch any; may be called again (the newest adapter serves). "
     "Any peer may fetch any chunk the adapter holds: serve only content every peer may read."},
    {"fetch_blob", fastcall_method(fetch_blob), kFast,
     "fetch_blob(mesh, holder_id, blob_ref)\n--\n\nFetch a whole blob from the known holder `holder_id`; returns "
     "the reassembled, BLAKE3-verified bytes."},
    {"fetch_blob_discovered", fastcall_method(fetch_blob_discovered), kFast,
     "fetch_blob_discovered(mesh, blob_ref)\n--\n\nFetch a whole blob, discovering the holder among the connected "
     "peers; returns the reassembled, BLAKE3-verified bytes."},
    {"store_dir", fastcall_method(store_dir), kFast,
     "store_dir(mesh, adapter, root)\n--\n\nStore the local directory at `root` as content-addressed blobs in "
     "`adapter` and return the directory-manifest BlobRef: the token a receiver passes to `fetch_dir`."},
    {"fetch_dir", fastcall_method(fetch_dir), kFast,
     "fetch_dir(mesh, source_id, manifest_ref, dest)\n--\n\nFetch the directory whose manifest is `manifest_ref` "
     "from `source_id`, rebuild it under `dest` and return (files_written, bytes_written)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace transfer_local

bool register_transfer(PyObject* module) {
  PyTypeObject* control = control_type();
  if (control == nullptr || !add_to_module(module, "TransferControl", reinterpret_cast<PyObject*>(control))) {
    return false;
  }
  PyTypeObject* header = header_type();
  if (header == nullptr || !add_to_module(module, "TransferHeader", reinterpret_cast<PyObject*>(header))) return false;
  PyObject* error = exception_type(g_transfer_error);
  if (error == nullptr || !add_to_module(module, "TransferError", error)) return false;
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  for (PyMethodDef* def = g_functions; def->ml_name != nullptr; ++def) {
    Ref f = Ref::steal(PyCFunction_NewEx(def, module, name.get()));
    if (!f || !add_to_module(module, def->ml_name, f.get())) return false;
  }
  return true;
}

}  // namespace vyx::python
