// The asyncio mesh classes: AsyncVyxMesh (mesh_async.cpp, with its methods spread over the
// mesh_async_*.cpp files by concern) and AsyncVyxStream (mesh_async_stream.cpp).
//
// An AsyncVyxMesh shares the node of the VyxMesh it was made from. Every awaitable method
// converts and checks its arguments in the call, with the interpreter lock held, then starts
// one operation on the module runtime (async_bridge) that refers only to a NodeRef and to C++
// values: it never touches the Python handle, never holds the interpreter lock while it waits,
// and keeps the node alive until it ends.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/rt/guarded_runtime.h"
#include "mesh/node/mesh_node.h"
#include "python/async_bridge.h"
#include "python/binding.h"
#include "python/mesh_ops.h"

namespace vyx::python::mesh_async {

using mesh::node::MeshNode;

// A share of the node together with the runtime its own tasks (loops, watchers) were built
// on: holding the runtime keeps those tasks running after the VyxMesh is gone. The node is
// released before the runtime.
struct NodeRef {
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::shared_ptr<MeshNode> node;
};

struct AsyncMeshData {
  NodeRef ref;
  // Where the next poll starts its sweep over the shards; wraps.
  std::unique_ptr<std::atomic<std::uint16_t>> poll_start = std::make_unique<std::atomic<std::uint16_t>>(0);
};

inline AsyncMeshData& mesh_data(PyObject* self) { return unbox<AsyncMeshData>(self); }

// Starts `make_body()` as an awaitable of the calling thread's running loop. With no running
// loop asyncio's RuntimeError is raised and nothing is made or started.
template <class MakeBody>
PyObject* launch(MakeBody&& make_body) {
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), std::forward<MakeBody>(make_body)()).release();
}

// Completions: one that resolves to None; one that raises the refusal.
async_bridge::Completion resolve_none();
async_bridge::Completion refused(mesh_ops::Refusal refusal);

// An operation that resolves to RuntimeError("MeshNode has been shut down").
rt::awaitable<async_bridge::Completion> shut_down_body();

// `launch` for the methods whose operation a shut-down node would not refuse itself: once the
// node's shutdown has begun (from either handle) nothing is started and the awaitable raises
// RuntimeError("MeshNode has been shut down"), as the VyxMesh's methods raise it in the call.
// Without the look, a publish resolved to nobody attempted, a push, an announcement and an
// island record to success, and an accept to a text about a node already started.
template <class MakeBody>
PyObject* launch_live(const NodeRef& ref, MakeBody&& make_body) {
  if (ref.node->stop_signal().stop_requested()) return launch([] { return shut_down_body(); });
  return launch(std::forward<MakeBody>(make_body));
}

using mesh_ops::read_arg;
using mesh_ops::succeeded;
using mesh_ops::type_error;

// --- AsyncVyxStream (mesh_async_stream.cpp) ----------------------------------------------------

PyTypeObject* async_stream_type();
Ref make_async_stream(NodeRef ref, mesh::node::streams::Stream stream);

// --- methods of AsyncVyxMesh defined beside their concern --------------------------------------

PyObject* open_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* close_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* stream_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kOpenStreamDoc;

PyObject* publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* push_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* subscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* unsubscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

PyObject* announce_capabilities(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* find_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* find_nodes_scoped(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* find_best_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* find_best_node_scoped(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vyx::python::mesh_async
