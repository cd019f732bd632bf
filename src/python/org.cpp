// Provisioning a running node for organisation work: install_org_authority opens an adopted
// node authority directory and installs it, install_provider_grant_audience installs the
// audience of one capability grant the node's organisation issued, so that services served
// for that audience are sealed for it. Both block with the interpreter lock released; every
// failure is a RuntimeError led by a fixed prefix.
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "mesh/node/mesh_node.h"
#include "python/areas.h"
#include "python/mesh_handle.h"
#include "sdk/org/provision.h"

namespace vyx::python {

// Exposes two blocking calls that change what a running node holds. Each entry point binds its
// arguments, converts them to C++ values that own their data, resolves the mesh to its node, and
// then makes the SDK call with the interpreter lock released. The shared pointer to the node keeps
// it alive during that call. No state is kept here: an SDK failure comes back as a value and is
// raised once the lock is held again.
inline namespace org_local {
namespace {

// The node of the `mesh` argument, or nullptr with the exception set.
std::shared_ptr<mesh::node::MeshNode> node_argument(PyObject* mesh) {
  // The type test comes first so that mesh_node_of is handed nothing but a VyxMesh. An empty
  // pointer from it is the shut-down case and becomes a RuntimeError, not a TypeError.
  if (!is_vyx_mesh(mesh)) {
    raise(PyExc_TypeError, fmt::format("argument 'mesh': '{}' object cannot be converted to 'VyxMesh'", type_name(mesh)));
    return nullptr;
  }
  auto node = mesh_node_of(mesh);
  if (!node) raise(PyExc_RuntimeError, "MeshNode has been shut down");
  return node;
}

PyObject* install_org_authority(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"mesh", "authority_dir"};
  static constexpr Signature sig{"install_org_authority", kParams, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  // Converted ahead of the mesh, so when both arguments are bad the error names authority_dir.
  auto dir = to_str(a[1]);
  if (!dir) {
    raise_named(dir.error(), "authority_dir");
    return nullptr;
  }
  // Copies the text into a path of its own while the lock is held, since the unlocked call below
  // must not touch Python objects.
  const std::filesystem::path path{std::string(*dir)};
  auto node = node_argument(a[0]);
  if (!node) return nullptr;
  auto installed = without_gil([&] { return sdk::org::install_org_authority(*node, path); });
  if (!installed) {
    raise(PyExc_RuntimeError, installed.error().message());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* install_provider_grant_audience(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"mesh", "grant", "audience_secret_path"};
  static constexpr Signature sig{"install_provider_grant_audience", kParams, 3};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  // Accepts bytes and its subclasses but not bytearray; the unchecked PyBytes macros below depend
  // on it.
  if (!PyBytes_Check(a[1])) {
    raise(PyExc_TypeError, fmt::format("argument 'grant': '{}' object cannot be converted to 'PyBytes'", type_name(a[1])));
    return nullptr;
  }
  auto secret_path = to_str(a[2]);
  if (!secret_path) {
    raise_named(secret_path.error(), "audience_secret_path");
    return nullptr;
  }
  // The copy goes by the stored length, so zero bytes inside the grant survive, and it leaves the
  // unlocked call independent of the Python object.
  const Bytes grant_bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[1])),
                          reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[1])) + PyBytes_GET_SIZE(a[1]));
  const std::filesystem::path path{std::string(*secret_path)};
  auto node = node_argument(a[0]);
  if (!node) return nullptr;

  auto installed = without_gil([&] { return sdk::org::install_provider_grant_audience(*node, grant_bytes, path); });
  if (!installed) {
    raise(PyExc_RuntimeError, installed.error().message());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace
}  // namespace org_local

// The flags have to match the real four-parameter signature, because the casts hide it from the
// compiler: PyCFunction itself takes two parameters.
PyMethodDef install_org_authority_def = {
    "install_org_authority", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(install_org_authority)),
    METH_FASTCALL | METH_KEYWORDS,
    "install_org_authority(mesh, authority_dir)\n--\n\n"
    "Open the adopted node authority in `authority_dir` for this node's identity and install it\n"
    "on the running node; owner-certificate emission is switched on. An installed authority is\n"
    "needed before an org client binds and before org services are served.\n"
    "\n"
    "Raises RuntimeError \"install_org_authority: <reason>\" on any failure."};

// CPython splits this text at the `--` marker: the first line becomes the signature that inspect
// reports, the rest the docstring.
PyMethodDef install_provider_grant_audience_def = {
    "install_provider_grant_audience",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(install_provider_grant_audience)),
    METH_FASTCALL | METH_KEYWORDS,
    "install_provider_grant_audience(mesh, grant, audience_secret_path)\n--\n\n"
    "Install, on a provider node with an installed authority, the audience of one capability\n"
    "grant its organisation issued (`grant`: the grant's wire bytes; `audience_secret_path`: the\n"
    "audience secret file), so that services served with access \"granted\" are announced for\n"
    "the grantee. Installing the same grant again changes nothing.\n"
    "\n"
    "Raises RuntimeError led by \"provider grant did not decode: \", \"provider audience secret: \"\n"
    "or \"provider audience install: \"."};

}  // namespace vyx::python
