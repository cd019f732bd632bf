// Capability announcement and discovery of AsyncVyxMesh. Announcing waits on the node's
// announce cycle and is an awaitable; the finders only read the node's capability index and
// fold, so they are plain methods that return their result.
#include "python/capability_set.h"
#include "python/mesh_async.h"

namespace vyx::python::mesh_async {

namespace {

rt::awaitable<async_bridge::Completion> announce_body(NodeRef ref, mesh::capability::CapabilitySet caps) {
  // Sent, deferred or stale alike: the set is the node's now and its own fold has it.
  auto announced = co_await ref.node->announce_capabilities(std::move(caps));
  if (!announced) co_return node_failure("capability: ", std::move(announced.error()));
  co_return resolve_none();
}

// The dict argument `name` (a subclass counts), or nullptr with TypeError naming it.
PyObject* dict_arg(PyObject* arg, const char* name) {
  auto d = to_dict(arg);
  if (!d) {
    raise_noted(d.error(), name);
    return nullptr;
  }
  return *d;
}

constexpr const char* kAnnounceParams[] = {"caps"};
constexpr Signature kAnnounceSignature{"AsyncVyxMesh.announce_capabilities", kAnnounceParams, 1};

}  // namespace

PyObject* announce_capabilities(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kAnnounceSignature, args, nargs, kwnames, a)) return nullptr;
  PyObject* caps = dict_arg(a[0], "caps");
  if (caps == nullptr) return nullptr;
  auto set = capabilities::capability_set_from_py(caps);
  if (!set) return nullptr;
  return launch([&] { return announce_body(mesh_data(self).ref, std::move(*set)); });
}

}  // namespace vyx::python::mesh_async
