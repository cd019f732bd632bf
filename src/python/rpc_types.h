// The Python classes of the mesh RPC bindings, for module registration, and what the binding
// files hand one another: the MeshRpc handle's parts and the record constructors.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "python/rpc.h"

namespace vyx::mesh::rpc {
struct RpcCallEvent;
struct RpcMetricsSnapshot;
}  // namespace vyx::mesh::rpc

namespace vyx::python::rpc {

PyTypeObject* mesh_rpc_type();
PyTypeObject* rpc_call_event_type();
PyTypeObject* service_metrics_type();
PyTypeObject* rpc_metrics_snapshot_type();

// What a MeshRpc holds: the node its calls go to and the runtime they wait on.
struct MeshRpcData {
  std::shared_ptr<MeshNode> node;
  std::shared_ptr<rt::GuardedRuntime> runtime;
};
MeshRpcData& mesh_rpc_data(PyObject* self);
// The tp_new and tp_dealloc of MeshRpc and AsyncMeshRpc, which both hold a MeshRpcData;
// `display` names the class in the refusals.
PyObject* new_mesh_rpc_handle(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* display);
void dealloc_mesh_rpc_handle(PyObject* self);

Ref new_call_event(const mesh::rpc::RpcCallEvent& e);
Ref new_metrics_snapshot(const mesh::rpc::RpcMetricsSnapshot& snap);

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace vyx::python::rpc
