// Streams of AsyncVyxMesh: opening, closing and statistics are local and synchronous; the
// sends of AsyncVyxStream are awaitables. A stream handle refers to one opening (its epoch):
// once that opening is closed its sends fail with NotConnectedError for good.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "python/mesh_async.h"
#include "python/mesh_handle.h"

namespace vyx::python::mesh_async {

inline namespace mesh_async_stream_local {
namespace {

namespace streams = mesh::node::streams;

struct StreamData {
  NodeRef ref;
  streams::Stream stream;
};

void stream_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  without_gil([&] {
    NodeRef gone = std::move(unbox<StreamData>(self).ref);
    gone.node.reset();
  });
  unbox<StreamData>(self).~StreamData();
  type->tp_free(self);
  Py_DECREF(type);
}

// --- opening, closing, statistics --------------------------------------------------------------

struct OpenArgs {
  std::optional<std::uint64_t> peer_node_id, stream_id;
  std::optional<std::string_view> reliability;
  std::optional<std::uint32_t> window_bytes;
  std::optional<std::uint8_t> fairness_weight;
};
constexpr Param<OpenArgs> kOpenParams[] = {
    required_param<&OpenArgs::peer_node_id>("peer_node_id", "The connected peer's node id."),
    required_param<&OpenArgs::stream_id>("stream_id", "The stream's id, chosen by the caller."),
    param<&OpenArgs::reliability>("reliability", "'fire_and_forget' (default, also for None) or 'reliable'."),
    param<&OpenArgs::window_bytes>("window_bytes", mesh_ops::kWindowDoc),
    param<&OpenArgs::fairness_weight>("fairness_weight", "Scheduling weight 0..255 (default 1; 0 counts as 1)."),
};
constexpr auto kOpenNames = param_names(kOpenParams);
constexpr Signature kOpenSignature{"AsyncVyxMesh.open_stream", kOpenNames, 2};

using mesh_ops::kStreamIdsParams;
constexpr Signature kCloseSignature{"AsyncVyxMesh.close_stream", kStreamIdsParams, 2};
constexpr Signature kStatsSignature{"AsyncVyxMesh.stream_stats", kStreamIdsParams, 2};

// --- sends -------------------------------------------------------------------------------------

using vyx::transport::SharedBytes;

// One payload: bytes, bytearray, or a sequence of ints 0..255; never a str.
Converted<SharedBytes> to_payload(PyObject* o) {
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return SharedBytes::copy_of(ByteView(p, static_cast<std::size_t>(PyBytes_GET_SIZE(o))));
  }
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    return SharedBytes::copy_of(ByteView(p, static_cast<std::size_t>(PyByteArray_GET_SIZE(o))));
  }
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::unexpected(type_error(o, "bytes"));
  Ref items = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!items) {
    PyErr_Clear();
    return std::unexpected(type_error(o, "bytes"));
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  Bytes out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto v = to_int<std::uint8_t>(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return SharedBytes::copy_of(ByteView(out.data(), out.size()));
}

// The events of a send: a sequence (not a str, bytes or bytearray) of payloads, each copied.
Converted<std::vector<SharedBytes>> to_events(PyObject* o) {
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o)) {
    return std::unexpected(type_error(o, "Sequence[bytes]"));
  }
  Ref items = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!items) {
    PyErr_Clear();
    return std::unexpected(type_error(o, "Sequence[bytes]"));
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<SharedBytes> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto payload = to_payload(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!payload) return std::unexpected(std::move(payload.error()));
    out.push_back(std::move(*payload));
  }
  return out;
}

rt::awaitable<async_bridge::Completion> send_body(NodeRef ref, streams::Stream stream, std::vector<SharedBytes> events,
                                                  std::optional<std::uint64_t> retries) {
  auto sent = co_await mesh_ops::send_on_stream(ref.node, stream, std::move(events), retries);
  if (!sent) co_return refused(std::move(sent.error()));
  co_return resolve_none();
}

constexpr const char* kSendParams[] = {"events"};
constexpr const char* kRetryParams[] = {"events", "max_retries"};
constexpr Signature kSendSignature{"AsyncVyxStream.send", kSendParams, 1};
constexpr Signature kRetrySignature{"AsyncVyxStream.send_with_retry", kRetryParams, 1};
constexpr Signature kBlockingSignature{"AsyncVyxStream.send_blocking", kSendParams, 1};
constexpr std::uint64_t kDefaultRetries = 8;
constexpr std::uint64_t kBlockingRetries = 4096;

// `retries`: none for one attempt; the signature's max_retries (8 when left out) when it has
// one; else the fixed budget.
PyObject* send(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::optional<std::uint64_t> retries) {
  PyObject* a[2] = {nullptr, nullptr};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto events = to_events(a[0]);
  if (!events) {
    raise_named(events.error(), "events");
    return nullptr;
  }
  if (sig.params.size() == 2) {
    retries = kDefaultRetries;
    if (a[1] != nullptr) {  // None is refused: only leaving it out gives the default
      auto r = to_int<std::uint32_t>(a[1]);
      if (!r) {
        raise_named(r.error(), "max_retries");
        return nullptr;
      }
      retries = *r;
    }
  }
  const auto& d = unbox<StreamData>(self);
  if (auto big = mesh_ops::oversized_event(sig.display, *events, *d.ref.node, d.stream.peer_node_id)) {
    mesh_ops::raise_refusal(*big);
    return nullptr;
  }
  return launch([&] { return send_body(d.ref, d.stream, std::move(*events), retries); });
}

PyObject* stream_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return send(self, kSendSignature, args, nargs, kwnames, std::nullopt);
}
PyObject* stream_send_with_retry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return send(self, kRetrySignature, args, nargs, kwnames, std::nullopt);
}
PyObject* stream_send_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return send(self, kBlockingSignature, args, nargs, kwnames, kBlockingRetries);
}

PyObject* stream_repr(PyObject* self) {
  const auto& s = unbox<StreamData>(self).stream;
  return new_str(fmt::format("AsyncVyxStream(peer_node_id={:#x}, stream_id={:#x})", s.peer_node_id, s.stream_id))
      .release();
}

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef g_stream_methods[] = {
    {"send", fastcall(stream_send), METH_FASTCALL | METH_KEYWORDS,
     "send($self, events)\n--\n\n"
     "Send a batch of payloads (bytes-like). Awaitable; resolves to None.\n"
     "\n"
     "Raises BackpressureError when the per-stream window is full, NotConnectedError when\n"
     "the peer session (or this opening of the stream) is gone, RuntimeError on a\n"
     "transport failure, and RuntimeError('... no packet from peer 0x.. for N s: it may be\n"
     "stopped or unreachable') in place of back-pressure or a credit stall once the peer is\n"
     "unheard for two heartbeats. A payload past one packet goes in pieces to a peer that takes\n"
     "pieces; one over 8 MiB (over 8104 bytes to a peer that takes none) raises ValueError\n"
     "in the call: nothing of the batch is sent then."},
    {"send_with_retry", fastcall(stream_send_with_retry), METH_FASTCALL | METH_KEYWORDS,
     "send_with_retry($self, events, max_retries=8)\n--\n\n"
     "As send, retrying up to max_retries times on BackpressureError with exponential\n"
     "back-off from 5 ms to 200 ms. Transport errors raise immediately."},
    {"send_blocking", fastcall(stream_send_blocking), METH_FASTCALL | METH_KEYWORDS,
     "send_blocking($self, events)\n--\n\n"
     "As send_with_retry with 4096 retries under sustained back-pressure: about 13 minutes\n"
     "in the worst case (a receiver unheard for two heartbeats ends it with RuntimeError,\n"
     "one declared failed with NotConnectedError). Use\n"
     "send_with_retry for a tighter bound."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_stream_getset[] = {
    {"peer_node_id", [](PyObject* self, void*) { return new_u64(unbox<StreamData>(self).stream.peer_node_id).release(); },
     nullptr, const_cast<char*>("The peer's node id."), nullptr},
    {"stream_id", [](PyObject* self, void*) { return new_u64(unbox<StreamData>(self).stream.stream_id).release(); },
     nullptr, const_cast<char*>("The stream's id on the peer session."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("The async sibling of VyxStream: the same opaque handle of a logical stream, made by\n"
                                  "AsyncVyxMesh.open_stream, whose send methods are awaitables:\n"
                                  "`await stream.send(payloads)`.")},
    {Py_tp_methods, g_stream_methods},
    {Py_tp_getset, g_stream_getset},
    {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {0, nullptr},
};
PyType_Spec g_stream_spec = {"_vyx.AsyncVyxStream", sizeof(Boxed<StreamData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_stream_slots};
PyTypeObject* g_stream_type = nullptr;

constexpr std::string_view kOpenStreamDocBody =
    "\n--\n\n"
    "Open (or look up) a stream to a connected peer, synchronously: stream registration\n"
    "is local, with no network round trip. Repeated calls for the same peer and stream id\n"
    "are idempotent: the first open's reliability and window stay in force.\n"
    "\n"
    "Args:\n"
    "    peer_node_id: The connected peer's node id.\n"
    "    stream_id: The stream's id, chosen by the caller.\n"
    "    reliability: 'fire_and_forget' (default, also for None) or 'reliable'.\n"
    "    window_bytes: Transmit window in bytes (0 switches credit accounting off).\n"
    "    fairness_weight: Scheduling weight 0..255 (0 counts as 1).\n"
    "\n"
    "Raises ValueError for an unknown reliability name and RuntimeError\n"
    "('open_stream: ...') when the peer has no session.";
}  // namespace
}  // namespace mesh_async_stream_local

const char* const kOpenStreamDoc = doc_text::join<mesh_ops::kOpenStreamSignature, kOpenStreamDocBody>;

PyObject* open_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[std::size(kOpenParams)];
  if (!bind_arguments(kOpenSignature, args, nargs, kwnames, a)) return nullptr;
  // window_bytes and fairness_weight given as None are converted (and refused), not skipped.
  OpenArgs o;
  for (std::size_t i = 0; i < std::size(kOpenParams); ++i) {
    const bool convert = kOpenParams[i].name == std::string_view("reliability") ? given(a[i]) : a[i] != nullptr;
    if (!convert) continue;
    if (auto failed = kOpenParams[i].convert(a[i], o)) {
      raise_named(*failed, kOpenParams[i].name);
      return nullptr;
    }
  }
  auto config = mesh_ops::stream_config(o.reliability, o.window_bytes, o.fairness_weight);
  if (!succeeded(config)) return nullptr;
  const NodeRef& ref = mesh_data(self).ref;
  auto opened = mesh_ops::open_stream(*ref.node, *o.peer_node_id, *o.stream_id, *config);
  if (!succeeded(opened)) return nullptr;
  return make_async_stream(ref, *opened).release();
}

PyObject* close_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t peer = 0, stream = 0;
  if (!mesh_ops::read_stream_ids(kCloseSignature, args, nargs, kwnames, peer, stream)) return nullptr;
  (void)mesh_data(self).ref.node->close_stream(peer, stream);
  Py_RETURN_NONE;
}

PyObject* stream_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t peer = 0, stream = 0;
  if (!mesh_ops::read_stream_ids(kStatsSignature, args, nargs, kwnames, peer, stream)) return nullptr;
  auto stats = mesh_data(self).ref.node->stream_stats(peer, stream);
  if (!stats) Py_RETURN_NONE;
  return mesh_stream_stats(*stats).release();
}

PyTypeObject* async_stream_type() { return cached_type(g_stream_type, g_stream_spec); }

Ref make_async_stream(NodeRef ref, streams::Stream stream) {
  return box(async_stream_type(), StreamData{std::move(ref), stream});
}

}  // namespace vyx::python::mesh_async
