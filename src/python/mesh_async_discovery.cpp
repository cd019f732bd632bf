// Capability announcement and discovery of AsyncVyxMesh. Announcing waits on the node's
// announce cycle and is an awaitable; the finders only read the node's capability index and
// fold, so they are plain methods that return their result.
#include "python/capabilities.h"
#include "python/mesh_async.h"

namespace vyx::python::mesh_async {

inline namespace mesh_async_discovery_local {
namespace {

rt::awaitable<async_bridge::Completion> announce_body(NodeRef ref, mesh::capability::CapabilitySet caps) {
  // Sent, deferred or stale alike: the set is the node's now and its own fold has it.
  auto announced = co_await mesh_ops::announce_capabilities(ref.node, std::move(caps));
  if (!announced) co_return refused(std::move(announced.error()));
  co_return resolve_none();
}

constexpr const char* kAnnounceParams[] = {"caps"};
constexpr Signature kAnnounceSignature{"AsyncVyxMesh.announce_capabilities", kAnnounceParams, 1};
constexpr const char* kFilterParams[] = {"filter"};
constexpr const char* kFilterScopeParams[] = {"filter", "scope"};
constexpr const char* kRequirementParams[] = {"requirement"};
constexpr const char* kRequirementScopeParams[] = {"requirement", "scope"};
constexpr Signature kFindSignature{"AsyncVyxMesh.find_nodes", kFilterParams, 1};
constexpr Signature kFindScopedSignature{"AsyncVyxMesh.find_nodes_scoped", kFilterScopeParams, 2};
constexpr Signature kBestSignature{"AsyncVyxMesh.find_best_node", kRequirementParams, 1};
constexpr Signature kBestScopedSignature{"AsyncVyxMesh.find_best_node_scoped", kRequirementScopeParams, 2};

// The bound dict arguments, each checked in order before any is converted.
template <std::size_t N>
bool dict_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* (&out)[N]) {
  if (!bind_arguments(sig, args, nargs, kwnames, out)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!mesh_ops::read_dict(out[i], sig.params[i])) return false;
  }
  return true;
}

}  // namespace
}  // namespace mesh_async_discovery_local

PyObject* announce_capabilities(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!dict_args(kAnnounceSignature, args, nargs, kwnames, a)) return nullptr;
  auto set = capabilities::capability_set_from_py(a[0]);
  if (!set) return nullptr;
  return launch_live(mesh_data(self).ref, [&] { return announce_body(mesh_data(self).ref, std::move(*set)); });
}

// The finders read the node's capability index and fold with its own short locks; they send
// nothing and never fail: no match is an empty list or None.

PyObject* find_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!dict_args(kFindSignature, args, nargs, kwnames, a)) return nullptr;
  auto filter = capabilities::capability_filter_from_py(a[0]);
  if (!filter) return nullptr;
  return mesh_ops::node_ids_to_py(mesh_ops::find_nodes(*mesh_data(self).ref.node, *filter)).release();
}

PyObject* find_nodes_scoped(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!dict_args(kFindScopedSignature, args, nargs, kwnames, a)) return nullptr;
  auto filter = capabilities::capability_filter_from_py(a[0]);
  if (!filter) return nullptr;
  auto scope = capabilities::scope_filter_from_py(a[1]);
  if (!scope) return nullptr;
  return mesh_ops::node_ids_to_py(mesh_data(self).ref.node->find_nodes_by_filter_scoped(*filter, *scope)).release();
}

PyObject* find_best_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!dict_args(kBestSignature, args, nargs, kwnames, a)) return nullptr;
  auto requirement = capabilities::capability_requirement_from_py(a[0]);
  if (!requirement) return nullptr;
  return mesh_ops::optional_node_to_py(mesh_data(self).ref.node->find_best_node(*requirement)).release();
}

PyObject* find_best_node_scoped(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!dict_args(kBestScopedSignature, args, nargs, kwnames, a)) return nullptr;
  auto requirement = capabilities::capability_requirement_from_py(a[0]);
  if (!requirement) return nullptr;
  auto scope = capabilities::scope_filter_from_py(a[1]);
  if (!scope) return nullptr;
  return mesh_ops::optional_node_to_py(mesh_data(self).ref.node->find_best_node_scoped(*requirement, *scope))
      .release();
}

}  // namespace vyx::python::mesh_async
