// MeshRpc: the synchronous vRPC entry point over a VyxMesh, with service lookup, call
// observation and the metrics snapshot. The call and serve methods live in rpc_calls.cpp and
// rpc_serve.cpp.
#include <fmt/format.h>

#include "core/rt/block_on.h"
#include "mesh/node/mesh_node.h"
#include "mesh/rpc/metrics.h"
#include "mesh/rpc/observer.h"
#include "python/mesh_handle.h"
#include "python/rpc_methods.h"
#include "python/rpc_types.h"

namespace vyx::python::rpc {

// Builds, backs and frees the Python object through which a synchronous caller reaches a mesh
// node. Construction takes the node and its runtime out of a VyxMesh and stores shared references
// to both in the boxed MeshRpcData, and the methods here reach the node through that box. Work
// that may block or run destructors is done with the interpreter lock released, while Python
// objects are built only with it held. The method table joins the entries written here with those
// spliced in by two macros from rpc_methods.h, and the type made from it is handed out by the
// accessor at the end.
MeshRpcData& mesh_rpc_data(PyObject* self) { return unbox<MeshRpcData>(self); }

// `display` names the class in argument errors and `type` decides what is allocated, so one
// constructor can serve more than one Python class whose instances box a MeshRpcData.
PyObject* new_mesh_rpc_handle(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* display) {
  static constexpr const char* kParams[] = {"mesh"};
  const Signature sig{display, kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
  if (!is_vyx_mesh(a[0])) {
    raise(PyExc_TypeError,
          fmt::format("argument 'mesh': '{}' object cannot be converted to 'VyxMesh'", type_name(a[0])));
    return nullptr;
  }
  auto node = mesh_node_of(a[0]);
  auto runtime = mesh_runtime_of(a[0]);
  // Both references are checked before anything is allocated, so an object that exists has had a
  // node and a runtime from the start, and the methods use them without a null check.
  if (!node || !runtime) {
    raise(PyExc_RuntimeError, "MeshNode has been shut down");
    return nullptr;
  }
  PyObject* o = type->tp_alloc(type, 0);
  if (o == nullptr) return nullptr;
  // tp_alloc returns raw zeroed memory, so the C++ value has to be constructed in place. Nothing
  // after this can fail, which means the deallocator never meets an unconstructed value.
  new (&reinterpret_cast<Boxed<MeshRpcData>*>(o)->value) MeshRpcData{std::move(node), std::move(runtime)};
  return o;
}

void dealloc_mesh_rpc_handle(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The references are moved into a local first, so that the release below, done without the
  // interpreter lock, touches no Python memory. The node goes before the runtime it was paired
  // with. Dropping a last reference runs a destructor, and other Python threads can go on
  // meanwhile.
  MeshRpcData d = std::move(mesh_rpc_data(self));
  without_gil([&] {
    d.node.reset();
    d.runtime.reset();
  });
  mesh_rpc_data(self).~MeshRpcData();
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type. It is dropped last, because tp_free
  // is still read from the type one line earlier.
  Py_DECREF(type);
}

inline namespace rpc_mesh_local {
namespace {

PyObject* mesh_rpc_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_mesh_rpc_handle(type, args, kwargs, "MeshRpc");
}

PyObject* find_service_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"service"};
  static constexpr Signature sig{"MeshRpc.find_service_nodes", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto service = to_str(a[0]);
  if (!service) {
    raise_named(service.error(), "service");
    return nullptr;
  }
  // The name is copied and the node reference duplicated while the lock is held, so the lookup
  // uses nothing that belongs to a Python object.
  std::string name(*service);
  auto node = mesh_rpc_data(self).node;
  std::vector<std::uint64_t> ids = without_gil([&] { return node->find_service_nodes(name); });
  // PyList_New leaves its slots null, and PyList_SET_ITEM takes over the reference that release()
  // gives up. For ids {7, 9} the slots become 7 and 9; with no ids an empty list is returned. If
  // creating a number fails halfway, the Ref frees the partly filled list.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Ref n = new_u64(ids[i]);
    if (!n) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), n.release());
  }
  return list.release();
}

PyObject* set_observer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"observer"};
  static constexpr Signature sig{"MeshRpc.set_observer", kParams, 0};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto& d = mesh_rpc_data(self);
  const auto& node = d.node;
  if (!given(a[0])) {
    without_gil([&] { node->set_rpc_observer(nullptr); });
    Py_RETURN_NONE;
  }
  if (PyCallable_Check(a[0]) == 0) {
    raise(PyExc_TypeError, "observer must be a callable or None");
    return nullptr;
  }
  // The closure keeps its own reference to the callable, so the observer outlives this call and
  // the caller's variable. Events are delivered later, outside this call, which is why the closure
  // takes the interpreter lock itself.
  SharedRef callback = SharedRef::borrow(a[0]);
  auto deliver = [callback](const std::shared_ptr<const mesh::rpc::RpcCallEvent>& event) {
    with_gil([&] {
      Ref e = new_call_event(*event);
      if (!e) {
        // No Python caller is waiting for this delivery, so a pending exception is cleared here
        // and the event is dropped.
        PyErr_Clear();
        return;
      }
      Ref r = Ref::steal(PyObject_CallOneArg(callback.get(), e.get()));
      if (!r) PyErr_Clear();  // an observer cannot influence the call it watches
    });
  };
  auto channel = mesh::rpc::ObserverChannel::install(d.runtime->handle(), std::move(deliver));
  without_gil([&] { node->set_rpc_observer(std::move(channel)); });
  Py_RETURN_NONE;
}

PyObject* metrics_snapshot(PyObject* self, PyObject*) {
  auto snap = mesh_rpc_data(self).node->rpc_metrics();
  return new_metrics_snapshot(snap).release();
}

PyMethodDef g_methods[] = {
    VYX_RPC_CALL_METHODS
    {"find_service_nodes", fastcall(find_service_nodes), METH_FASTCALL | METH_KEYWORDS,
     "find_service_nodes($self, service)\n--\n\n"
     "Return all node ids currently advertising `vrpc:<service>` in the\n"
     "local capability index, as a list of `int`. Releases the interpreter\n"
     "lock across the lookup: the capability index is guarded by a lock of\n"
     "its own, and holding the interpreter lock would block other Python\n"
     "threads on every discovery query, the hot path of a caller driven by\n"
     "service discovery. Same convention as `call`, `call_service` and\n"
     "`call_streaming`."},
    VYX_RPC_SERVE_METHODS
    {"set_observer", fastcall(set_observer), METH_FASTCALL | METH_KEYWORDS,
     "set_observer($self, observer=None)\n--\n\n"
     "Install (a callable) or clear (None) the caller-side vRPC observer,\n"
     "replacing any installed one. The callable fires once per completed\n"
     "outbound call with an `RpcCallEvent`. The node's dispatch path only\n"
     "enqueues the event and never waits for the interpreter lock;\n"
     "exceptions raised by the observer are swallowed and cannot influence\n"
     "the call. Keep callbacks cheap: push events into a queue and drain\n"
     "them elsewhere. Only events whose `direction` is \"outbound\" are\n"
     "emitted."},
    {"metrics_snapshot", metrics_snapshot, METH_NOARGS,
     "metrics_snapshot($self)\n--\n\n"
     "Snapshot the per-service vRPC metrics registry. Cheap (one pass over\n"
     "the registry) and safe to call on every metrics scrape. Returns an\n"
     "`RpcMetricsSnapshot` whose `services` entries carry the caller-side\n"
     "and server-side counters."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("MeshRpc(mesh)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(mesh_rpc_new)},
    {Py_tp_methods, g_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_mesh_rpc_handle)},
    {0, nullptr},
};
// Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass MeshRpc. The basic size is that of
// the whole box, which leaves room for the value constructed in place.
PyType_Spec g_spec = {"_vyx.MeshRpc", sizeof(Boxed<MeshRpcData>), 0, Py_TPFLAGS_DEFAULT, g_slots};
PyTypeObject* g_type = nullptr;

}  // namespace
}  // namespace rpc_mesh_local

PyTypeObject* mesh_rpc_type() { return cached_type(rpc_mesh_local::g_type, rpc_mesh_local::g_spec); }

}  // namespace vyx::python::rpc
