// Subnets from Python: the "subnet:<kind>" envelope of SubnetProvisionError and the three
// functions that feed a running node its signed subnet administration (control facts, the
// boundary declaration, gateway credentials). Each refusal is raised before any node state
// changes.
#include "python/subnet.h"

#include <fmt/format.h>

#include <vector>

#include "frontend/subnet_admin.h"
#include "python/exceptions.h"
#include "python/identity.h"
#include "python/mesh_handle.h"

namespace vyx::python::subnet_py {

// Carries subnet administration from Python arguments to a running node and turns refusals into
// Python exceptions. Each entry function binds its arguments, checks the mesh object's class,
// converts the rest into C++ values, and makes one call into the frontend or the node. A refusal
// from that call goes through `subnet_err_to_py`, which builds the exception with its `kind`. The
// two functions that verify signed data release the interpreter lock for that call, so they first
// copy their input into owned bytes. The method definitions at the end expose the functions for
// registration.
inline namespace subnet_local {
namespace {

// The node of the `mesh` argument, or nullptr with the exception set.
std::shared_ptr<mesh::node::MeshNode> node_argument(PyObject* mesh) {
  // Two refusals are kept apart: an object of another class is a TypeError, while a real mesh
  // whose node is gone is a RuntimeError.
  if (!is_vyx_mesh(mesh)) {
    raise(PyExc_TypeError, fmt::format("argument 'mesh': '{}' object cannot be converted to 'VyxMesh'", type_name(mesh)));
    return nullptr;
  }
  // The shared pointer keeps the node alive for the whole call, even if another thread shuts the
  // mesh down while the interpreter lock is released.
  auto node = mesh_node_of(mesh);
  if (!node) raise(PyExc_RuntimeError, kMeshShutDown);
  return node;
}

// ---- apply_subnet_control_fact ----

constexpr const char* kFactParams[] = {"mesh", "fact"};
constexpr Signature kFact{"apply_subnet_control_fact", kFactParams, 2};

// Errors surface in a fixed order: wrong mesh class, then a bad `fact`, then a mesh that is shut
// down, then the node's own refusal. Moving a check changes which exception a caller with two
// mistakes sees.
PyObject* apply_subnet_control_fact(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(kFact, args, nargs, kwnames, a)) return nullptr;
  // `node_argument` is called here just to raise its TypeError. The comma discards the null
  // pointer it returns and yields nullptr as the result.
  if (!is_vyx_mesh(a[0])) return node_argument(a[0]), nullptr;
  auto fact = identity_py::bytes_arg(a[1], "fact");
  if (!fact) return nullptr;
  auto node = node_argument(a[0]);
  if (!node) return nullptr;
  // An owned copy, because the next call runs without the interpreter lock and must not read
  // memory that belongs to a Python object.
  const Bytes frame(fact->begin(), fact->end());
  // The lambda touches no Python object. Its outcome is turned into an exception or a dict only
  // after the lock is held again.
  auto outcome = without_gil([&] { return frontend::apply_subnet_control_fact(*node, frame); });
  if (!outcome) {
    subnet_err_to_py(outcome.error());
    return nullptr;
  }
  Ref dict = Ref::steal(PyDict_New());
  Ref kind = new_str(outcome->kind);
  // PyDict_SetItemString adds its own references, so `kind` still drops its one and the borrowed
  // Py_True and Py_False need no increment. The chain stops at the first failure, and the dict is
  // then freed by its Ref.
  if (!dict || !kind || PyDict_SetItemString(dict.get(), "kind", kind.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "applied", outcome->applied ? Py_True : Py_False) < 0) {
    return nullptr;
  }
  return dict.release();
}

// ---- declare_subnet_boundaries ----

// `key` of the declaration; KeyError "missing '<key>'" when absent.
PyObject* required_key(PyObject* dict, const char* key) {
  // The result is a borrowed reference, valid while the dict keeps the entry. A key that is
  // present with the value None is not missing: it goes on to the conversion, which judges it.
  PyObject* v = PyDict_GetItemString(dict, key);
  if (v == nullptr) raise(PyExc_KeyError, fmt::format("missing '{}'", key));
  return v;
}

// Converts one value, or raises an error that carries `name` and returns nullopt. With `T` as
// std::string_view the result owns no characters, so the Python string has to outlive it.
template <class T>
std::optional<T> value_of(PyObject* o, std::string_view name) {
  auto v = to_value<T>(o);
  if (!v) {
    raise_named(v.error(), name);
    return std::nullopt;
  }
  return *v;
}

// A list of lists of unsigned 32-bit levels (a str is refused where a list is expected).
std::optional<std::vector<std::vector<std::uint32_t>>> boundaries_of(PyObject* o) {
  // A str is itself a sequence, whose items are again strings, so it is refused by name at both
  // levels instead of failing later on a character. For a list or tuple PySequence_Fast returns
  // the object itself with a new reference; other sequences are copied into a list.
  auto sequence = [](PyObject* s) -> Ref {
    if (PyUnicode_Check(s) || !PySequence_Check(s)) {
      raise(PyExc_TypeError, fmt::format("argument 'boundaries': '{}' object cannot be converted to 'Sequence'", type_name(s)));
      return {};
    }
    return Ref::steal(PySequence_Fast(s, "expected a sequence"));
  };
  Ref outer = sequence(o);
  if (!outer) return std::nullopt;
  std::vector<std::vector<std::uint32_t>> out;
  // [[1, 2], [7]] becomes {{1, 2}, {7}}. An empty outer list gives an empty vector and an empty
  // inner list an empty path; neither is refused here.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(outer.get()); ++i) {
    Ref inner = sequence(PySequence_Fast_GET_ITEM(outer.get(), i));
    if (!inner) return std::nullopt;
    std::vector<std::uint32_t> levels;
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(inner.get()); ++j) {
      // Levels are read as 32-bit numbers, wider than the documented 0 to 255. A level of 300
      // therefore passes this conversion and is left to the frontend, which can refuse it with a
      // subnet error kind instead of a plain conversion error.
      auto level = value_of<std::uint32_t>(PySequence_Fast_GET_ITEM(inner.get(), j), "boundaries");
      if (!level) return std::nullopt;
      levels.push_back(*level);
    }
    out.push_back(std::move(levels));
  }
  return out;
}

constexpr const char* kDeclareParams[] = {"mesh", "declaration"};
constexpr Signature kDeclare{"declare_subnet_boundaries", kDeclareParams, 2};

// Here the node is looked up before the keys are read, so a mesh that is shut down is reported
// ahead of a missing key. The keys are then taken in turn, authority, epoch and boundaries, and
// the first bad one ends the call. Other keys in the dict are ignored.
PyObject* declare_subnet_boundaries(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(kDeclare, args, nargs, kwnames, a)) return nullptr;
  if (!is_vyx_mesh(a[0])) return node_argument(a[0]), nullptr;
  if (!PyDict_Check(a[1])) {
    raise(PyExc_TypeError, fmt::format("argument 'declaration': '{}' object cannot be converted to 'PyDict'", type_name(a[1])));
    return nullptr;
  }
  auto node = node_argument(a[0]);
  if (!node) return nullptr;
  PyObject* hex = required_key(a[1], "authority_hex");
  if (hex == nullptr) return nullptr;
  // A view into the Python string, not a copy; that string must stay alive until the frontend call
  // below has returned.
  auto authority = value_of<std::string_view>(hex, "authority_hex");
  if (!authority) return nullptr;
  PyObject* epoch_obj = required_key(a[1], "topology_epoch");
  if (epoch_obj == nullptr) return nullptr;
  auto epoch = value_of<std::uint32_t>(epoch_obj, "topology_epoch");
  if (!epoch) return nullptr;
  PyObject* list = required_key(a[1], "boundaries");
  if (list == nullptr) return nullptr;
  auto boundaries = boundaries_of(list);
  if (!boundaries) return nullptr;
  // Made with the interpreter lock held, unlike the calls of the other two functions; `authority`
  // still points into a Python object at this point.
  if (auto done = frontend::declare_subnet_boundaries(*node, *authority, *epoch, *boundaries); !done) {
    subnet_err_to_py(done.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// ---- install_subnet_gateway_credentials ----

constexpr const char* kInstallParams[] = {"mesh", "credential_sets"};
constexpr Signature kInstall{"install_subnet_gateway_credentials", kInstallParams, 2};

// Converts the complete list before it looks up the node or calls it, so one item that is not
// bytes refuses the call with nothing installed.
PyObject* install_subnet_gateway_credentials(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(kInstall, args, nargs, kwnames, a)) return nullptr;
  if (!is_vyx_mesh(a[0])) return node_argument(a[0]), nullptr;
  // A str passes PySequence_Check, so it needs its own test to be refused as a whole rather than
  // item by item.
  if (PyUnicode_Check(a[1]) || !PySequence_Check(a[1])) {
    raise(PyExc_TypeError,
          fmt::format("argument 'credential_sets': '{}' object cannot be converted to 'Sequence'", type_name(a[1])));
    return nullptr;
  }
  Ref items = Ref::steal(PySequence_Fast(a[1], "expected a sequence"));
  if (!items) return nullptr;
  std::vector<Bytes> sets;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    auto bytes = identity_py::bytes_arg(PySequence_Fast_GET_ITEM(items.get(), i), "credential_sets");
    if (!bytes) return nullptr;
    // Each set is copied into memory of its own, since verification runs without the interpreter
    // lock. An empty list leaves `sets` empty, and that is passed on as a valid request, not
    // treated as an error.
    sets.emplace_back(bytes->begin(), bytes->end());
  }
  auto node = node_argument(a[0]);
  if (!node) return nullptr;
  auto installed = without_gil([&] { return node->install_subnet_gateway_credentials(sets); });
  if (!installed) {
    subnet_err_to_py(installed.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace
}  // namespace subnet_local

// Creates the exception object itself instead of raising type and text, because `kind` has to be
// set on the instance before it is raised. Without a kind, no such attribute is set here. If the
// class, the text or the instance cannot be made, the function returns with the error of that step
// pending, so the caller can return nullptr either way.
void subnet_py_err(std::string_view message, std::optional<mesh::subnet::SubnetProvisionError> kind) {
  PyObject* type = exception_type(exceptions::SubnetProvisionError);
  if (type == nullptr) return;
  Ref text = new_str(message);
  if (!text) return;
  Ref exc = Ref::steal(PyObject_CallOneArg(type, text.get()));
  if (!exc) return;
  if (kind) {
    // An attribute that cannot be made or set leaves the exception without it.
    Ref word = new_str(mesh::subnet::kind_word(*kind));
    if (!word || PyObject_SetAttrString(exc.get(), "kind", word.get()) < 0) PyErr_Clear();
  }
  // PyErr_SetObject takes its own references to the class and the instance, so `exc` can drop its
  // one on return.
  PyErr_SetObject(type, exc.get());
}

// Text and `kind` both derive from the same value, which keeps the message and the attribute in
// agreement.
void subnet_err_to_py(mesh::subnet::SubnetProvisionError e) { subnet_py_err(mesh::subnet::message(e), e); }

// The flags have to match the function's four-parameter form with a keyword-name tuple, since the
// cast in `fastcall_method` hides a mismatch from the compiler. CPython keeps a pointer to the
// definition, so it needs static storage.
PyMethodDef apply_subnet_control_fact_def = {
    "apply_subnet_control_fact", fastcall_method(apply_subnet_control_fact), METH_FASTCALL | METH_KEYWORDS,
    "apply_subnet_control_fact(mesh, fact)\n--\n\nApplies one signed subnet control fact (the outer frame: a kind byte "
    "1 descriptor,\n2 gateway advertisement, 3 export policy, 4 revocation floor, then the signed fact).\nThe "
    "signature is checked against the configured subnet authorities and the fact is\napplied only when newer than "
    "what the node holds. Returns {\"kind\": str, \"applied\":\nbool}; applied is False for an authentic fact that "
    "changed nothing. A refusal raises\nSubnetProvisionError with `kind` (invalid_format for an empty or malformed "
    "frame)."};
PyMethodDef declare_subnet_boundaries_def = {
    "declare_subnet_boundaries", fastcall_method(declare_subnet_boundaries), METH_FASTCALL | METH_KEYWORDS,
    "declare_subnet_boundaries(mesh, declaration)\n--\n\nReplaces the node's declared boundary inventory. "
    "`declaration` is {authority_hex,\ntopology_epoch, boundaries: [[int]]}: the authority's 32-byte id as 64 hex "
    "digits,\nthe topology epoch, and each boundary as a path of at most 4 levels (level 0 first,\n0 to 255). "
    "Duplicates are installed once. KeyError for a missing key;\nSubnetProvisionError (invalid_path_level, "
    "invalid_id_hex, path_too_deep) for a refused\nvalue."};
PyMethodDef install_subnet_gateway_credentials_def = {
    "install_subnet_gateway_credentials", fastcall_method(install_subnet_gateway_credentials),
    METH_FASTCALL | METH_KEYWORDS,
    "install_subnet_gateway_credentials(mesh, credential_sets)\n--\n\nDecodes, verifies and installs, as a whole, "
    "the gateway credential sets (bytes: form 1,\n199 bytes, a subnet grant signed by an authority root; form 2, 357 "
    "bytes, an issuer\ngrant and a subnet grant by that issuer). All or nothing: every set is verified before\nthe "
    "one installation, so a refusal (SubnetProvisionError with `kind`) leaves the\ncredentials as they were. An "
    "empty list removes every gateway credential. The\ninterpreter lock is released while the sets are verified."};

}  // namespace vyx::python::subnet_py
