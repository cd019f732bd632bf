// OrgClient: a credential set bound to a live mesh, the caller half of organisation-scoped
// calling. Calls block on the mesh's runtime with the interpreter lock released; every
// refusal raises a member of the OrgError family in the "org:" vocabulary.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/rt/guarded_runtime.h"
#include "mesh/node/mesh_node.h"
#include "python/areas.h"
#include "python/binding.h"
#include "python/exceptions.h"
#include "python/mesh_handle.h"
#include "python/org.h"
#include "python/rpc.h"

namespace vyx::python {

namespace org_py {

// Turns a mesh and a credential set into a client object, runs its calls to completion and maps
// SDK errors to Python exceptions. Binding moves the credentials out of their Python object and
// stores the resulting client in an atomic shared pointer; an empty pointer is the closed state.
// Calls and the identity getters first take their own reference from that pointer, so closing from
// another thread does not pull the client from under them. Closing, leaving a `with` block and
// deallocation share one path, which may run repeatedly.
inline namespace org_client_local {
namespace {

// Names an rpc failure for the third field of an "org:rpc:" message. A codec failure splits by
// direction, so a request that would not encode reads "codec_encode". The return after the switch
// covers a value outside the enumerators.
std::string_view rpc_code(const mesh::rpc::RpcError& e) {
  using K = mesh::rpc::RpcError::Kind;
  switch (e.kind) {
    case K::NoRoute: return "no_route";
    case K::Timeout: return "timeout";
    case K::Server: return "server_error";
    case K::Transport: return "transport";
    case K::Codec: return e.direction == mesh::rpc::CodecDirection::Encode ? "codec_encode" : "codec_decode";
    case K::CapabilityDenied: return "capability_denied";
    case K::Cancelled: return "cancelled";
  }
  return "transport";
}

// Returns nullptr in both cases, so a caller can raise and return in one statement. With no
// exception type to be had, it raises nothing itself.
PyObject* raise_as(ExceptionSpec& spec, const std::string& text) {
  PyObject* type = exception_type(spec);
  if (type != nullptr) raise(type, text);
  return nullptr;
}

}  // namespace
}  // namespace org_client_local

PyObject* raise_credentials_error(const sdk::org::OrgCredentialError& e) {
  return raise_as(exceptions::OrgCredentialsError, fmt::format("org:credentials:{}: org credentials: {}", e.code(), e.message()));
}

PyObject* raise_org_error(const sdk::org::OrgSdkError& e) {
  using K = sdk::org::OrgSdkError::Kind;
  // The kind decides which member is dereferenced below, without a check: an error must carry the
  // credentials, discovery or rpc detail that its kind announces.
  switch (e.kind) {
    case K::Credentials: return raise_credentials_error(*e.credentials);
    case K::Discovery:
      return raise_as(exceptions::OrgDiscoveryError,
                      fmt::format("org:discovery:{}: {}", e.discovery->code(), sdk::org::message(e)));
    case K::AdmissionDenied:
      // Nothing of the provider's reason beyond its bucket.
      return raise_as(exceptions::OrgAdmissionDeniedError, fmt::format("org:admission_denied:{}", sdk::org::code(e.reason)));
    case K::Rpc: break;
  }
  // Only the class differs for a timeout, not the layout of the text: it raises OrgTimeoutError
  // with "org:rpc:timeout: " in front, while a missing route raises OrgError with
  // "org:rpc:no_route: ".
  auto& type = e.rpc->kind == mesh::rpc::RpcError::Kind::Timeout ? exceptions::OrgTimeoutError : exceptions::OrgError;
  return raise_as(type, fmt::format("org:rpc:{}: {}", rpc_code(*e.rpc), sdk::org::message(e)));
}

}  // namespace org_py

inline namespace org_client_local {
namespace {

constexpr std::string_view kAlreadyConsumed =
    "org:credentials:already_consumed: these OrgCredentials were already bound; construct a new set to bind again";
constexpr std::string_view kClosed = "org:credentials:closed: this OrgClient has been closed";

// What an OrgClient object holds. The pointer is atomic because a call may load it while another
// thread closes the client.
struct ClientData {
  // Set once by bind and left in place by close, so a call that already took its client reference
  // can still wait on it.
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::atomic<std::shared_ptr<const sdk::org::OrgClient>> client;  // empty once closed
};

// Null until org_client_type first runs; cached_type is given it as the cache slot.
PyTypeObject* g_client_type = nullptr;

// Copies the bytes into a new Python object. On allocation failure the Ref is empty, and releasing
// it hands the caller nullptr with the exception set.
Ref client_bytes(ByteView b) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}


// The open client, or nullptr with the closed error raised.
std::shared_ptr<const sdk::org::OrgClient> open_client(PyObject* self) {
  // The load yields a strong reference, so a close just after it leaves this client usable until
  // the caller lets go.
  auto client = unbox<ClientData>(self).client.load();
  if (!client) raise(exception_type(exceptions::OrgCredentialsError), std::string(kClosed));
  return client;
}

PyObject* client_bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"mesh", "credentials"};
  static constexpr Signature sig{"bind", kParams, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  if (!is_vyx_mesh(a[0])) {
    raise(PyExc_TypeError, fmt::format("argument 'mesh': '{}' object cannot be converted to 'VyxMesh'", type_name(a[0])));
    return nullptr;
  }
  if (!org_py::is_org_credentials(a[1])) {
    raise(PyExc_TypeError,
          fmt::format("argument 'credentials': '{}' object cannot be converted to 'OrgCredentials'", type_name(a[1])));
    return nullptr;
  }
  auto node = mesh_node_of(a[0]);
  auto runtime = mesh_runtime_of(a[0]);
  // Tested before the credentials are taken, so a mesh that is shut down costs the caller nothing:
  // the set can still be bound to another one.
  if (!node || !runtime) {
    raise(PyExc_RuntimeError, std::string(kMeshShutDown));
    return nullptr;
  }
  // From here on the credentials object is consumed, whatever happens next. If the bind below is
  // refused, a retry needs a newly constructed set.
  auto set = org_py::take_org_credentials(a[1]);
  if (!set) {
    raise(exception_type(exceptions::OrgCredentialsError), std::string(kAlreadyConsumed));
    return nullptr;
  }
  auto bound = sdk::org::OrgClient::bind(std::move(node), std::move(*set));
  if (!bound) return org_py::raise_credentials_error(bound.error());
  PyTypeObject* type = org_client_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // tp_alloc returns zeroed memory, not a constructed ClientData, so the members must be
  // constructed before they are assigned. No failure return follows, so client_dealloc does not
  // meet a half-built object.
  auto* d = new (&unbox<ClientData>(self)) ClientData();
  d->runtime = std::move(runtime);
  d->client.store(std::move(*bound));
  return self;
}

// The timing `opts` asks for: a dict with at most "deadline_ms", which counts from `entered`, as
// a MeshRpc call's does. The other call options have no meaning here and are refused.
bool timing_from_opts(PyObject* opts, std::chrono::steady_clock::time_point entered, sdk::org::OrgCallTiming& out) {
  // Set ahead of the early returns, so a call without options carries its start time too.
  out.started = entered;
  if (opts == nullptr || opts == Py_None) return true;
  if (!PyDict_Check(opts)) {
    raise(PyExc_TypeError, fmt::format("argument 'opts': '{}' object cannot be converted to 'PyDict'", type_name(opts)));
    return false;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // Checks keys only; the value of "deadline_ms" is read after the loop. An empty dict passes and
  // sets no limit of its own.
  while (PyDict_Next(opts, &pos, &key, &value)) {
    // The str test must come first, because the comparison may only be given a str. A key such as
    // 1 therefore falls through to the refusal.
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "deadline_ms") == 0) continue;
    // The repr shows a key as the caller wrote it: 'retries' appears with its quotes, the integer
    // 1 without. It can fail itself, and then that exception stands.
    Ref shown = Ref::steal(PyObject_Repr(key));
    if (!shown) return false;
    raise(PyExc_TypeError, fmt::format("opts: an org call takes only 'deadline_ms', not {}", PyUnicode_AsUTF8(shown.get())));
    return false;
  }
  // With a deadline of 500 ms, 20 ms spent since entry leave 480 ms for the call.
  return rpc::deadline_from_dict(opts, entered, out.deadline);
}

// Shared body of `call` and `call_exported`; `exported` picks the name used in argument errors and
// the SDK operation, and everything else is the same.
PyObject* client_call_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool exported) {
  // Read before any conversion, so time spent on arguments counts against the deadline.
  const auto entered = std::chrono::steady_clock::now();
  static constexpr const char* kParams[] = {"service", "request", "opts"};
  // Not static, unlike the parameter list: a static would keep the name from whichever method ran
  // first. The 2 makes `opts` optional.
  const Signature sig{exported ? "call_exported" : "call", kParams, 2};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto service = to_str(a[0]);
  if (!service) {
    raise_named(service.error(), "service");
    return nullptr;
  }
  if (!PyBytes_Check(a[1])) {
    raise(PyExc_TypeError, fmt::format("argument 'request': '{}' object cannot be converted to 'PyBytes'", type_name(a[1])));
    return nullptr;
  }
  sdk::org::OrgCallTiming timing;
  if (!timing_from_opts(a[2], entered, timing)) return nullptr;
  // Comes after the argument checks, so a bad argument on a closed client is reported as a bad
  // argument.
  auto client = open_client(self);
  if (!client) return nullptr;
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[1]));
  // The operation gets its own copies of request and service name, because it runs while the
  // interpreter lock is released.
  Bytes request(p, p + PyBytes_GET_SIZE(a[1]));
  std::string name(*service);
  auto& d = unbox<ClientData>(self);
  auto op = exported ? client->call_exported(std::move(name), std::move(request), timing)
                     : client->call(std::move(name), std::move(request), timing);
  // The result has two layers. An empty outer one means the wait itself ended with a Python
  // exception pending, so nothing is raised here; an error in the inner one is the org call's own
  // failure and still has to be raised.
  auto done = rpc::blocking_wait(*d.runtime, std::move(op));
  if (!done) return nullptr;
  if (!*done) return org_py::raise_org_error(done->error());
  return client_bytes(**done).release();
}

PyObject* client_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return client_call_on(self, args, nargs, kwnames, false);
}
PyObject* client_call_exported(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return client_call_on(self, args, nargs, kwnames, true);
}

// The exchange hands the old pointer to exactly one caller. A second or concurrent close gets an
// empty one and does nothing.
void close_client(PyObject* self) {
  // A call in flight holds its own reference; the last one releases the audience leases.
  auto dropped = unbox<ClientData>(self).client.exchange(nullptr);
  // If this was the last reference, the client's teardown runs here; with the lock released, other
  // Python threads keep running meanwhile.
  if (dropped) without_gil([&] { dropped.reset(); });
}

PyObject* client_close(PyObject* self, PyObject*) {
  close_client(self);
  Py_RETURN_NONE;
}

// Returns a new reference to the same object, as the `with` statement requires. A closed client is
// not refused here but at its first call.
PyObject* client_enter(PyObject* self, PyObject*) { return Ref::borrow(self).release(); }

// The three arguments are accepted and ignored. Returning False lets an exception from the `with`
// body propagate.
PyObject* client_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"_exc_type", "_exc_val", "_exc_tb"};
  static constexpr Signature sig{"__exit__", kParams, 0};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  close_client(self);
  Py_RETURN_FALSE;
}

// Closing first drops the client with the lock released; afterwards only an empty pointer is left
// for dealloc_boxed to destroy.
void client_dealloc(PyObject* self) {
  close_client(self);
  dealloc_boxed<ClientData>(self);
}

// Raises the closed error once the client is closed, as `caller` does; `is_closed` is the
// attribute that can still be read then.
PyObject* get_acting_org(PyObject* self, void*) {
  auto client = open_client(self);
  return client ? client_bytes(client->acting_org().bytes()).release() : nullptr;
}
PyObject* get_caller(PyObject* self, void*) {
  auto client = open_client(self);
  return client ? client_bytes(client->caller().bytes()).release() : nullptr;
}
PyObject* get_is_closed(PyObject* self, void*) { return PyBool_FromLong(unbox<ClientData>(self).client.load() ? 0 : 1); }

// `bind` is static and so receives no instance, which is why client_bind leaves its first
// parameter unnamed.
PyMethodDef g_client_methods[] = {
    {"bind", fastcall_method(client_bind), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "bind(mesh, credentials)\n--\n\n"
     "Bind credentials to a mesh. Consumes `credentials`.\n\n"
     "Refuses unless the complete private-discovery identity relation holds:\n"
     "the node's identity was explicitly configured (an org membership names a\n"
     "durable entity, so a generated ephemeral keypair is refused), a node\n"
     "authority is installed, its owner org is the membership's org, and the\n"
     "membership vouches for this node's entity."},
    {"call", fastcall_method(client_call), METH_FASTCALL | METH_KEYWORDS,
     "call($self, service, request, opts=None)\n--\n\n"
     "Call a protected service \xe2\x80\x94 bytes in, bytes out.\n\n"
     "Discovers privately, selects one authorized provider, and issues ONE\n"
     "exact-target call. Never retries: a signed proof is bound to one call id.\n"
     "``opts={'deadline_ms': N}`` ends the call N ms after entry with\n"
     "OrgTimeoutError (an OrgError and an RpcTimeoutError); without it the call\n"
     "waits until the provider answers or is declared failed.\n"
     "Releases the GIL for the duration of the call."},
    {"call_exported", fastcall_method(client_call_exported), METH_FASTCALL | METH_KEYWORDS,
     "call_exported($self, service, request, opts=None)\n--\n\n"
     "Call a subnet-exported service \xe2\x80\x94 bytes in, bytes out.\n\n"
     "Discovers on the public plane through the verified ownership of the\n"
     "providers' announcements (same-org or granted by the verified owner),\n"
     "mints the same proof as `call` and sends exactly once, never retrying.\n"
     "The caller names a service, not a subnet: it never joins the provider's\n"
     "subnet. ``opts`` as for `call`. Releases the GIL for the duration of the call."},
    {"close", client_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Release the client: drops its audience lease and node reference.\n"
     "Idempotent. Call before `mesh.shutdown()`."},
    {"__enter__", client_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fastcall_method(client_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// With no setters given, assigning to one of these attributes raises AttributeError.
PyGetSetDef g_client_getset[] = {
    {"acting_org", get_acting_org, nullptr, const_cast<char*>("The organization this client acts for, as 32 raw bytes."),
     nullptr},
    {"caller", get_caller, nullptr, const_cast<char*>("The entity this client calls as, as 32 raw bytes."), nullptr},
    {"is_closed", get_is_closed, nullptr, const_cast<char*>("Whether `close` has been called."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_client_slots[] = {
    {Py_tp_doc, const_cast<char*>("A credential set bound to a live mesh \xe2\x80\x94 the caller half of the facade.\n\n"
                                  "Close it when done, or use it as a context manager. See the module docs on\n"
                                  "teardown order.")},
    {Py_tp_methods, g_client_methods},
    {Py_tp_getset, g_client_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {0, nullptr},
};
// Direct instantiation is disallowed because it would yield an object whose ClientData was never
// constructed; `bind` is the way to get one.
PyType_Spec g_client_spec = {"_vyx.OrgClient", sizeof(Boxed<ClientData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_client_slots};

}  // namespace
}  // namespace org_client_local

PyTypeObject* org_client_type() { return cached_type(g_client_type, g_client_spec); }

}  // namespace vyx::python
