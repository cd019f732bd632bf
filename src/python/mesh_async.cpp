// AsyncVyxMesh: the handle, its lifecycle, connections, polling and identity. The stream,
// publishing, membership and discovery methods live in the mesh_async_*.cpp files; the method
// table here lists them all.
#include "python/mesh_async.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/hex.h"
#include "mesh/node/config.h"
#include "python/areas.h"
#include "python/islands.h"
#include "python/mesh_handle.h"
#include "python/placement.h"

namespace vyx::python {

namespace mesh_async {

async_bridge::Completion resolve_none() {
  return [] { return Ref::borrow(Py_None); };
}

async_bridge::Completion refused(mesh_ops::Refusal refusal) {
  return [r = std::move(refusal)]() -> Ref {
    mesh_ops::raise_refusal(r);
    return {};
  };
}

rt::awaitable<async_bridge::Completion> shut_down_body() { co_return refused(mesh_ops::shut_down()); }

}  // namespace mesh_async

inline namespace mesh_async_local {
namespace {

using namespace mesh_async;

constexpr std::string_view kVyxMeshShutDown = "VyxMesh has been shut down";

// Releases the node, and with it possibly the runtime, whose shutdown waits for its threads:
// never with the interpreter lock held.
void async_mesh_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  without_gil([&] {
    NodeRef gone = std::move(mesh_data(self).ref);
    gone.node.reset();
  });
  mesh_data(self).~AsyncMeshData();
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char* kNewParams[] = {"mesh"};
constexpr Signature kNewSignature{"AsyncVyxMesh", kNewParams, 1};

PyObject* async_mesh_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_arguments(kNewSignature, args, kwargs, a)) return nullptr;
  if (!is_vyx_mesh(a[0])) {
    raise_named(type_error(a[0], "VyxMesh"), "mesh");
    return nullptr;
  }
  AsyncMeshData d;
  d.ref.node = mesh_node_of(a[0]);
  d.ref.runtime = mesh_runtime_of(a[0]);
  if (!d.ref.node || !d.ref.runtime) {  // shut down (perhaps between the two reads)
    raise(PyExc_RuntimeError, kVyxMeshShutDown);
    return nullptr;
  }
  return box(type, std::move(d)).release();
}

MeshNode& node_of(PyObject* self) { return *mesh_data(self).ref.node; }

// --- lifecycle ---------------------------------------------------------------------------------

PyObject* async_mesh_start(PyObject* self, PyObject*) {
  rt::Runtime* runtime = async_bridge::runtime();
  if (runtime == nullptr) {
    raise(PyExc_RuntimeError, "async bridge not initialized");
    return nullptr;
  }
  // Only spawns: the loops that follow the calling runtime (the router's) land on the module
  // runtime, the node's own group stays on the node's runtime. A started node is left alone.
  auto entered = runtime->enter();
  if (auto refused = mesh_ops::start_refusal(node_of(self).start_arc())) {
    mesh_ops::raise_refusal(*refused);
    return nullptr;
  }
  Py_RETURN_NONE;
}

rt::awaitable<async_bridge::Completion> shutdown_body(NodeRef ref) {
  auto done = co_await ref.node->shutdown();
  if (!done) co_return refused(mesh_ops::node_failure("shutdown: ", done.error()));
  co_return resolve_none();
}

PyObject* async_mesh_shutdown(PyObject* self, PyObject*) {
  return launch([&] { return shutdown_body(mesh_data(self).ref); });
}

// --- connections -------------------------------------------------------------------------------

rt::awaitable<async_bridge::Completion> connect_body(NodeRef ref, vyx::transport::SocketAddress addr,
                                                     mesh::node::Key32 key, std::uint64_t peer) {
  auto connected = co_await mesh_ops::connect(ref.node, addr, key, peer);
  if (!connected) co_return refused(std::move(connected.error()));
  co_return [peer] { return new_u64(peer); };
}

constexpr const char* kConnectParams[] = {"peer_addr", "peer_public_key", "peer_node_id"};
constexpr Signature kConnectSignature{"AsyncVyxMesh.connect", kConnectParams, 3};

PyObject* async_mesh_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_arguments(kConnectSignature, args, nargs, kwnames, a)) return nullptr;
  auto target = mesh_ops::read_connect_args(a);
  if (!target) return nullptr;
  return launch([&] { return connect_body(mesh_data(self).ref, target->addr, target->key, target->peer); });
}

rt::awaitable<async_bridge::Completion> accept_body(NodeRef ref, std::uint64_t peer) {
  auto accepted = co_await mesh_ops::accept(ref.node, peer);
  if (!accepted) co_return refused(std::move(accepted.error()));
  co_return [text = std::move(*accepted)] { return new_str(text); };
}

constexpr const char* kAcceptParams[] = {"peer_node_id"};
constexpr Signature kAcceptSignature{"AsyncVyxMesh.accept", kAcceptParams, 1};

PyObject* async_mesh_accept(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kAcceptSignature, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t peer = 0;
  if (!read_arg(a[0], "peer_node_id", peer)) return nullptr;
  return launch_live(mesh_data(self).ref, [&] { return accept_body(mesh_data(self).ref, peer); });
}

// --- polling -----------------------------------------------------------------------------------

constexpr const char* kPollParams[] = {"limit"};
constexpr Signature kPollSignature{"AsyncVyxMesh.poll", kPollParams, 1};

// Every shard once from `start`, until `limit` events are gathered; each event is taken off
// its queue.
rt::awaitable<async_bridge::Completion> poll_body(NodeRef ref, std::uint16_t start, std::uint64_t limit) {
  const std::uint16_t n = std::max<std::uint16_t>(ref.node->config().num_shards, 1);
  auto polled = co_await mesh_ops::poll_shards(ref.node, static_cast<std::uint16_t>(start % n), n, n, limit);
  if (!polled) co_return refused(std::move(polled.error()));
  co_return [events = std::move(*polled)]() mutable { return mesh_ops::stored_events_to_py(std::move(events)); };
}

PyObject* async_mesh_poll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kPollSignature, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t limit = 0;
  if (!read_arg(a[0], "limit", limit)) return nullptr;
  auto& d = mesh_data(self);
  const std::uint16_t start = d.poll_start->fetch_add(1, std::memory_order_relaxed);
  return launch([&] { return poll_body(d.ref, start, limit); });
}

// --- counters, identity ------------------------------------------------------------------------


PyObject* async_mesh_peer_count(PyObject* self, PyObject*) { return new_u64(node_of(self).peer_count()).release(); }
PyObject* async_mesh_discovered_nodes(PyObject* self, PyObject*) { return new_u64(node_of(self).discovered_nodes()).release(); }

PyObject* get_node_id(PyObject* self, void*) { return new_u64(node_of(self).node_id()).release(); }
PyObject* get_entity_id(PyObject* self, void*) {
  const auto& id = node_of(self).keys().identity->entity_id().bytes();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(id.data()), static_cast<Py_ssize_t>(id.size()));
}
PyObject* get_public_key(PyObject* self, void*) {
  return new_str(core::to_hex(node_of(self).keys().static_keypair.public_key)).release();
}

PyObject* async_mesh_repr(PyObject* self) {
  MeshNode& node = node_of(self);
  return new_str(fmt::format("AsyncVyxMesh(addr={}, peers={}, nodes={})", node.local_address().to_string(),
                             node.peer_count(), node.discovered_nodes()))
      .release();
}

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr std::string_view kPublishDocHead =
    "publish($self, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)\n--\n\n"
    "Publish a payload to every subscriber. Awaitable; resolves to the same dict shape\n"
    "as VyxMesh.publish: {'attempted': int, 'delivered': int, 'errors': [{'node_id':\n"
    "int, 'message': str}, ...]}.\n"
    "\n"
    "payload is bytes of at most 8 MiB (past 8104, in pieces, only to subscribers that take\n"
    "pieces); reliability is 'fire_and_forget' (default)\n"
    "or 'reliable'; on_failure 'best_effort' (default), 'fail_fast' or 'collect';\n"
    "max_inflight (default ";
constexpr std::string_view kPublishDocTail =
    ") bounds the sends in flight. Bad arguments raise in the\n"
    "call; a failed publish raises ChannelError on await, also when it does not\n"
    "complete within 30 s.";

PyMethodDef g_methods[] = {
    {"start", async_mesh_start, METH_NOARGS,
     "start($self)\n--\n\n"
     "Start the receive loop and heartbeats, synchronously: no network round trip.\n"
     "\n"
     "Also enables the node's handle-scoped loops (the periodic re-announce and, when\n"
     "auto_direct_upgrade is set, the background direct-path upgrade), as VyxMesh.start\n"
     "does. A node already started by either handle is left as it is. RuntimeError while an\n"
     "accept still waits for its handshake (nothing is started; start once it has\n"
     "returned), and after the node's shutdown."},
    {"connect", fastcall(async_mesh_connect), METH_FASTCALL | METH_KEYWORDS,
     "connect($self, peer_addr, peer_public_key, peer_node_id)\n--\n\n"
     "Initiate a handshake to peer_addr. Awaitable; resolves to peer_node_id.\n"
     "\n"
     "The address and key are checked in the call (ValueError); a failed handshake\n"
     "raises RuntimeError('connect: ...') on await."},
    {"accept", fastcall(async_mesh_accept), METH_FASTCALL | METH_KEYWORDS,
     "accept($self, peer_node_id)\n--\n\n"
     "Accept an incoming connection. Awaitable; resolves to the peer's observed address\n"
     "as text ('ip:port', IPv6 in brackets).\n"
     "\n"
     "Await it for every expected peer before start(): after start, or once the\n"
     "handshake deadline passes, it raises RuntimeError('accept: ...')."},
    {"poll", fastcall(async_mesh_poll), METH_FASTCALL | METH_KEYWORDS,
     "poll($self, limit)\n--\n\n"
     "Poll for received events. Awaitable; resolves to at most `limit` StoredEvent\n"
     "objects, each taken off its queue (a VyxMesh of the same node drains the same\n"
     "queues). Each call starts its sweep over the shards at the next shard in turn."},
    {"shutdown", async_mesh_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Shut the node down. Awaitable; idempotent. The node is shared, so this also shuts\n"
     "it down under the VyxMesh it came from."},
    {"peer_count", async_mesh_peer_count, METH_NOARGS, "peer_count($self)\n--\n\nNumber of connected peers."},
    {"discovered_nodes", async_mesh_discovered_nodes, METH_NOARGS,
     "discovered_nodes($self)\n--\n\nNumber of nodes discovered through pingwaves."},
    {"open_stream", fastcall(open_stream), METH_FASTCALL | METH_KEYWORDS, nullptr},  // set from the table
    {"close_stream", fastcall(close_stream), METH_FASTCALL | METH_KEYWORDS,
     "close_stream($self, peer_node_id, stream_id)\n--\n\n"
     "Close a stream, synchronously: an idempotent local operation. An unknown peer or\n"
     "stream is no error. AsyncVyxStream handles of it raise NotConnectedError from then\n"
     "on, also after the same stream id is opened again."},
    {"stream_stats", fastcall(stream_stats), METH_FASTCALL | METH_KEYWORDS,
     "stream_stats($self, peer_node_id, stream_id)\n--\n\n"
     "A VyxStreamStats snapshot of per-stream statistics, or None when the stream is not\n"
     "open."},
    {"announce_capabilities", fastcall(announce_capabilities), METH_FASTCALL | METH_KEYWORDS,
     "announce_capabilities($self, caps)\n--\n\n"
     "Broadcast a capability announcement to every directly connected peer and index it\n"
     "here too, so that find_nodes on this node matches it. Awaitable; resolves to None.\n"
     "It replaces the set the host announced before (from either handle); tools\n"
     "published with publish_tools stay announced beside it.\n"
     "\n"
     "caps is a dict with the optional keys 'hardware', 'software', 'models', 'tools',\n"
     "'tags' and 'limits'; a malformed entry raises in the call and nothing is announced.\n"
     "A failed announcement raises RuntimeError('capability: ...') on await."},
    {"publish", fastcall(publish), METH_FASTCALL | METH_KEYWORDS,
     doc_text::join<kPublishDocHead, mesh_ops::kInflightDefault, kPublishDocTail>},
    {"push_to", fastcall(push_to), METH_FASTCALL | METH_KEYWORDS,
     "push_to($self, peer_addr, json)\n--\n\n"
     "Send raw JSON to a direct peer. Awaitable; resolves to True.\n"
     "\n"
     "The text is sent as it is: at most 8104 bytes of UTF-8, or 8 MiB (in pieces) to a peer\n"
     "that takes pieces. ValueError in the call for\n"
     "a bad address or an oversized text; RuntimeError('send: ...') on await, and\n"
     "BackpressureError when stream 0 is reliable and its window is full."},
    {"subscribe_channel", fastcall(subscribe_channel), METH_FASTCALL | METH_KEYWORDS,
     "subscribe_channel($self, publisher_node_id, channel, token=None)\n--\n\n"
     "Subscribe to a channel on publisher_node_id. Awaitable; resolves to None once the\n"
     "publisher acknowledged. The optional token carries a 169-byte PermissionToken for\n"
     "capability authorisation. A rejection raises ChannelAuthError or ChannelError on\n"
     "await."},
    {"unsubscribe_channel", fastcall(unsubscribe_channel), METH_FASTCALL | METH_KEYWORDS,
     "unsubscribe_channel($self, publisher_node_id, channel)\n--\n\n"
     "Unsubscribe from a channel on publisher_node_id. Awaitable; resolves to None."},
    {"find_nodes", fastcall(find_nodes), METH_FASTCALL | METH_KEYWORDS,
     "find_nodes($self, filter)\n--\n\n"
     "Query the local capability index: the ids of the nodes matching the filter dict,\n"
     "ascending, this node included. Synchronous."},
    {"find_nodes_scoped", fastcall(find_nodes_scoped), METH_FASTCALL | METH_KEYWORDS,
     "find_nodes_scoped($self, filter, scope)\n--\n\n"
     "find_nodes restricted by a scope dict ({'kind': 'any' | 'global_only' |\n"
     "'same_subnet' | 'tenant' | 'tenants' | 'region' | 'regions', ...}). Synchronous."},
    {"find_best_node", fastcall(find_best_node), METH_FASTCALL | METH_KEYWORDS,
     "find_best_node($self, requirement)\n--\n\n"
     "The highest-scoring node for a placement requirement, or None when nothing\n"
     "matches. Synchronous."},
    {"find_best_node_scoped", fastcall(find_best_node_scoped), METH_FASTCALL | METH_KEYWORDS,
     "find_best_node_scoped($self, requirement, scope)\n--\n\n"
     "find_best_node with the scope narrowing the candidates before scoring. Synchronous."},
    {"capability_aggregate", fastcall(placement::aggregate), METH_FASTCALL | METH_KEYWORDS,
     placement::kAggregateDoc},
    {"capability_capacity_ranking", fastcall(placement::capacity_ranking), METH_FASTCALL | METH_KEYWORDS,
     placement::kCapacityRankingDoc},
    {"register_placement_filter", fastcall(placement::register_filter), METH_FASTCALL | METH_KEYWORDS,
     placement::kRegisterDoc},
    {"unregister_placement_filter", fastcall(placement::unregister_filter), METH_FASTCALL | METH_KEYWORDS,
     placement::kUnregisterDoc},
    {"has_placement_filter", fastcall(placement::has_filter), METH_FASTCALL | METH_KEYWORDS, placement::kHasDoc},
    {"publish_island_topology", fastcall(islands::async_publish_topology), METH_FASTCALL | METH_KEYWORDS,
     islands::kAsyncPublishDoc},
    {"match_islands", fastcall(islands::async_match), METH_FASTCALL | METH_KEYWORDS, islands::kMatchDoc},
    {"reserve_island", fastcall(islands::async_reserve), METH_FASTCALL | METH_KEYWORDS, islands::kAsyncReserveDoc},
    {"release_island", fastcall(islands::async_release), METH_FASTCALL | METH_KEYWORDS, islands::kAsyncReleaseDoc},
    {"claim_island", fastcall(islands::async_claim), METH_FASTCALL | METH_KEYWORDS, islands::kAsyncClaimDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"node_id", get_node_id, nullptr, const_cast<char*>("This node's id."), nullptr},
    {"entity_id", get_entity_id, nullptr, const_cast<char*>("This node's 32-byte ed25519 entity id."), nullptr},
    {"public_key", get_public_key, nullptr,
     const_cast<char*>("This node's Noise static public key, 64 lowercase hex digits: what a peer's connect takes."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "AsyncVyxMesh(mesh)\n--\n\n"
                    "The asyncio sibling of VyxMesh: a second handle on the same node.\n"
                    "\n"
                    "Handshakes, peer sessions, channels, capabilities, streams and the inbound\n"
                    "queues are common to both handles. Methods that wait on the network return\n"
                    "awaitables (they need a running event loop and never block it); getters and\n"
                    "local queries stay synchronous. Dropping the handle never shuts the node down.")},
    {Py_tp_new, reinterpret_cast<void*>(async_mesh_new)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_repr, reinterpret_cast<void*>(async_mesh_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(async_mesh_dealloc)},
    {0, nullptr},
};
PyType_Spec g_spec = {"_vyx.AsyncVyxMesh", sizeof(Boxed<AsyncMeshData>), 0, Py_TPFLAGS_DEFAULT, g_slots};
PyTypeObject* g_type = nullptr;

}  // namespace
}  // namespace mesh_async_local

PyTypeObject* async_vyx_mesh_type() {
  for (auto& m : mesh_async_local::g_methods) {
    if (m.ml_name != nullptr && std::string_view(m.ml_name) == "open_stream") m.ml_doc = kOpenStreamDoc;
  }
  return cached_type(mesh_async_local::g_type, mesh_async_local::g_spec);
}

PyTypeObject* async_vyx_stream_type() { return mesh_async::async_stream_type(); }

}  // namespace vyx::python
