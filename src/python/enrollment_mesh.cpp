// Enrollment over a live VyxMesh: the device side (join, renew), which blocks on the mesh's
// runtime with the interpreter lock released, and the operator side (serve_enrollment_auto),
// which registers its two services and returns at once with an EnrollmentServeHandle.
#include "mesh/channel/config_registry.h"
#include "mesh/node/mesh_node.h"
#include "python/enrollment.h"
#include "python/identity.h"
#include "python/mesh_handle.h"
#include "python/rpc.h"
#include "python/serve_slot.h"
#include "sdk/mesh/veva.h"

namespace vyx::python::enrollment_py {

namespace idp = identity_py;

// Bridges Python calls to the SDK's enrollment flows. join and renew follow the same path: bind
// and convert the arguments under the interpreter lock, take the node and runtime out of the
// VyxMesh, build a short-lived SDK handle over the node, wait for the flow, then turn its result
// into a chain object or a pending exception. serve_enrollment_auto starts the same way but moves
// its SDK handle and the service handles into a shared slot, which the Python object it returns
// holds. Stopping or deallocating that object ends the serving.
inline namespace enrollment_mesh_local {
namespace {

// The SDK handle over a node behind a VyxMesh, with a channel configuration registry of its own.
sdk::Veva mesh_over(std::shared_ptr<mesh::node::MeshNode> node, std::optional<sdk::Identity> identity) {
  return sdk::Veva::from_node_arc(std::move(node), std::make_shared<mesh::channel::ChannelConfigRegistry>(),
                                  std::move(identity));
}

// ---- EnrollmentServeHandle ----

struct EnrollServing {
  // Members are destroyed in reverse order, so the service handles go before the SDK handle they
  // came from. Keep `veva` declared first.
  sdk::Veva veva;
  sdk::Veva::EnrollmentServeHandles handles;
};
using EnrollSlot = ServeSlot<EnrollServing>;
using EnrollData = std::shared_ptr<EnrollSlot>;

// Null until serve_handle_type() first succeeds; read it through that function, not directly.
PyTypeObject* g_serve_type = nullptr;

// The payload is a shared pointer, so destroying the box alone would end the serving only if no
// one else held the slot. The explicit stop() ends it whatever the count is, and it must come
// first because dealloc_boxed destroys the pointer.
void serve_dealloc(PyObject* self) {
  unbox<EnrollData>(self)->stop();
  dealloc_boxed<EnrollData>(self);
}

PyObject* serve_stop(PyObject* self, PyObject*) {
  unbox<EnrollData>(self)->stop();
  Py_RETURN_NONE;
}

PyObject* serve_serving(PyObject* self, void*) {
  return PyBool_FromLong(unbox<EnrollData>(self)->is_serving() ? 1 : 0);
}

PyObject* serve_repr(PyObject* self) {
  return new_str(unbox<EnrollData>(self)->is_serving() ? "EnrollmentServeHandle(serving=true)"
                                                         : "EnrollmentServeHandle(serving=false)")
      .release();
}

PyMethodDef g_serve_methods[] = {
    {"stop", serve_stop, METH_NOARGS,
     "stop($self)\n--\n\nStop serving enrollment: \"vyx.mesh.enroll\" and \"vyx.mesh.renew\" are unregistered.\n"
     "A second call does nothing; dropping the handle stops it too."},
    {nullptr, nullptr, 0, nullptr},
};
// The null setter makes `serving` read-only: an assignment from Python raises AttributeError.
PyGetSetDef g_serve_getset[] = {
    {"serving", serve_serving, nullptr, const_cast<char*>("True until stop() (or the handle's destruction)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_serve_slots[] = {
    {Py_tp_doc, const_cast<char*>("Keeps the enrollment services VyxMesh.serve_enrollment_auto registered alive;\n"
                                  "dropping it, or calling stop, unregisters them. Not constructible from Python.")},
    {Py_tp_methods, g_serve_methods},
    {Py_tp_getset, g_serve_getset},
    {Py_tp_repr, reinterpret_cast<void*>(serve_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(serve_dealloc)},
    {0, nullptr},
};
// Instances come only from serve_enrollment_auto through box(). Without the no-instantiation flag
// Python could create an object whose boxed pointer was never constructed, and serve_dealloc would
// then use it.
PyType_Spec g_serve_spec = {"_vyx.EnrollmentServeHandle", sizeof(Boxed<EnrollData>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_serve_slots};

// ---- the methods ----

struct LiveMesh {
  // Shared pointers of its own, so the node and runtime outlive a shutdown that another thread
  // performs while the call is waiting with the lock released.
  std::shared_ptr<mesh::node::MeshNode> node;
  std::shared_ptr<rt::GuardedRuntime> runtime;
};
// The node and runtime of a VyxMesh, or nullopt with "MeshNode has been shut down" raised.
std::optional<LiveMesh> live_mesh(PyObject* self) {
  LiveMesh l{mesh_node_of(self), mesh_runtime_of(self)};
  if (!l.node || !l.runtime) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return std::nullopt;
  }
  return l;
}

// The chain a flow returned, or its error raised.
PyObject* chain_result(std::optional<std::expected<sdk::DelegationChain, sdk::JoinFlowError>> done) {
  // Two layers of failure: an empty optional means the wait itself ended with a Python exception
  // already pending, so nothing is raised over it; an error inside the expected is the flow's own
  // and becomes RuntimeError here. Only then do the two dereferences reach the chain.
  if (!done) return nullptr;
  if (!*done) {
    enroll_err(done->error().message());
    return nullptr;
  }
  return idp::chain_into_pyobject(std::move(**done)).release();
}

constexpr const char* kJoinParams[] = {"device", "invite", "name", "tags"};
// The last number is how many leading parameters are required. kServe names three and requires
// two, so `max_depth` may be left out and its slot in `a` stays null.
constexpr Signature kJoin{"VyxMesh.join", kJoinParams, 4};
constexpr const char* kRenewParams[] = {"enrollment"};
constexpr Signature kRenew{"VyxMesh.renew", kRenewParams, 1};
constexpr const char* kServeParams[] = {"operator", "grant_ttl_seconds", "max_depth"};
constexpr Signature kServe{"VyxMesh.serve_enrollment_auto", kServeParams, 2};

}  // namespace
}  // namespace enrollment_mesh_local

PyTypeObject* serve_handle_type() { return cached_type(g_serve_type, g_serve_spec); }

// Arguments are converted before the mesh is looked at, so a bad argument is reported even on a
// mesh that has been shut down. The device identity is used only to build the SDK handle that
// makes the request.
PyObject* join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4] = {};
  if (!bind_arguments(kJoin, args, nargs, kwnames, a)) return nullptr;
  const idp::IdentityData* device = idp::identity_arg(a[0], "device");
  if (device == nullptr) return nullptr;
  auto invite = named_arg<std::string_view>(a[1], "invite");
  if (!invite) return nullptr;
  auto name = named_arg<std::string_view>(a[2], "name");
  if (!name) return nullptr;
  auto tags = to_str_sequence(a[3]);
  if (!tags) {
    raise_named(tags.error(), "tags");
    return nullptr;
  }
  auto l = live_mesh(self);
  if (!l) return nullptr;
  const sdk::Veva veva = mesh_over(l->node, device->to_sdk_identity());
  // Invite, name and tags are copied into owned strings while the lock is still held, so the flow
  // does not read the buffers of Python strings once it is released. `veva` is a local that
  // outlives the wait.
  return chain_result(rpc::blocking_wait(
      *l->runtime, veva.join(std::string(*invite), std::string(*name),
                             std::vector<std::string>(tags->texts.begin(), tags->texts.end()))));
}

PyObject* renew(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kRenew, args, nargs, kwnames, a)) return nullptr;
  const sdk::DeviceEnrollment* enrollment = device_enrollment_arg(a[0], "enrollment");
  if (enrollment == nullptr) return nullptr;
  auto l = live_mesh(self);
  if (!l) return nullptr;
  // The identity comes from the enrollment, not from a separate argument, so the request is made
  // with the key stored beside the grant being renewed.
  const sdk::Veva veva = mesh_over(l->node, enrollment->device);
  // The enrollment is immutable and the argument keeps it alive for the whole call.
  return chain_result(rpc::blocking_wait(*l->runtime, veva.renew(enrollment->rendezvous, enrollment->chain)));
}

// `op` shares the operator behind the Python object instead of copying it; that is why invites
// minted on that object after this call are still seen by the services.
PyObject* serve_enrollment_auto(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {};
  if (!bind_arguments(kServe, args, nargs, kwnames, a)) return nullptr;
  auto op = operator_arg(a[0], "operator");
  if (!op) return nullptr;
  auto ttl = named_arg<std::uint64_t>(a[1], "grant_ttl_seconds");
  if (!ttl) return nullptr;
  auto depth = depth_arg(a[2]);
  if (!depth) return nullptr;
  auto l = live_mesh(self);
  if (!l) return nullptr;
  // Fetched before anything is registered: if the type cannot be created, the call fails with no
  // service left to unregister.
  PyTypeObject* type = serve_handle_type();
  if (type == nullptr) return nullptr;
  sdk::Veva veva = mesh_over(l->node, std::nullopt);
  // The lambda bounds the runtime guard: `entered` lives until the services are registered and is
  // dropped on return, before any Python object is built. The handle carries no identity, as the
  // operator brings the root's.
  auto served = [&] {
    // The services' tasks start on this mesh's runtime.
    auto entered = l->runtime->handle().enter();
    return veva.serve_enrollment_auto(std::move(op), *ttl, *depth);
  }();
  if (!served) {
    raise(PyExc_RuntimeError, mesh::rpc::message(served.error()));
    return nullptr;
  }
  auto slot = std::make_shared<EnrollSlot>();
  // The SDK handle moves into the slot together with the service handles, since this function's
  // locals end with the call while serving goes on.
  slot->serving.emplace(EnrollServing{std::move(veva), std::move(*served)});
  return box(type, std::move(slot)).release();
}

const char* const kJoinDoc =
    "join($self, device, invite, name, tags)\n--\n\n"
    "Enroll `device` (an Identity) into the mesh named by `invite`, the \"vyx-invite:...\" text,\n"
    "and return the root -> device DelegationChain the operator issued, verified to anchor at\n"
    "the invite's root and to end at this device. `name` and `tags` (a sequence of str) are\n"
    "what the operator records. Connects to the operator's node named in the invite and calls\n"
    "\"vyx.mesh.enroll\". The node must have been started and built with\n"
    "permissive_channels=True: the answer comes back on a per-caller reply channel that the\n"
    "strict channel registry refuses. Blocks with the interpreter lock released. Nothing is\n"
    "stored: keep the chain, for example in a DeviceEnrollment. Raises RuntimeError \"invalid\n"
    "invite string: ...\" (before any traffic), \"enrollment transport failed: ...\",\n"
    "\"enrollment rejected (code N): ...\" or \"the admitted delegation ...\".";
const char* const kRenewDoc =
    "renew($self, enrollment)\n--\n\n"
    "Trade the grant of a DeviceEnrollment for a fresh root -> device DelegationChain at the\n"
    "operator named by its rendezvous (\"vyx.mesh.renew\"), signed by its device key. The\n"
    "enrollment is left unchanged: save a new DeviceEnrollment with the fresh chain. The node\n"
    "must have been started and built with permissive_channels=True. Blocks with the\n"
    "interpreter lock released. Raises RuntimeError as join does; a revoked or unknown device\n"
    "gets \"enrollment rejected (code 8): the presented grant is not renewable ...\".";
const char* const kServeDoc =
    "serve_enrollment_auto($self, operator, grant_ttl_seconds, max_depth=None)\n--\n\n"
    "Serve enrollment for `operator` (an OperatorEnrollment) on this node: \"vyx.mesh.enroll\"\n"
    "admits devices that join with one of its invites, \"vyx.mesh.renew\" renews grants of\n"
    "enrolled, unrevoked devices. Approval is automatic: the invite is the authorization.\n"
    "Grants are valid `grant_ttl_seconds` with delegation depth `max_depth` (None: 4). Invites\n"
    "minted through `operator` later are honoured too. The node must have been started and\n"
    "built with permissive_channels=True. Registers and returns at once, holding the\n"
    "interpreter lock; enrollment stays open while the returned EnrollmentServeHandle is held\n"
    "and not stopped. Raises RuntimeError with the serving error (\"already serving service\n"
    "`vyx.mesh.enroll` on this node\") when a service cannot be registered.";

}  // namespace vyx::python::enrollment_py
