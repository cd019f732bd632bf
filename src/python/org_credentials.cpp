// OrgCredentials: one validated organisation credential set, held until a bind consumes it.
// Refusals raise OrgCredentialsError "org:credentials:<code>: org credentials: <detail>"; the
// org exceptions carry only their message (their domain is read from it by vyx.org).
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "python/areas.h"
#include "python/binding.h"
#include "python/exceptions.h"
#include "python/org.h"
#include "sdk/org/credentials.h"

namespace vyx::python {

// Builds a Python object around a validated credential set and lets a bind take that set out
// exactly once. The constructor copies its arguments into C++ values, validates them with the
// interpreter lock released, and creates the object only on success. Afterwards a mutex guards the
// optional set, which goes from present to absent and is not refilled. The repr reads that state,
// and take_org_credentials changes it for OrgClient.bind.
inline namespace org_credentials_local {
namespace {

struct CredentialsData {
  // Guards `set`. It is waited for with the interpreter lock released, so a waiter does not block
  // a holder that needs that lock to go on.
  std::mutex mu;
  std::optional<sdk::org::OrgCredentials> set;  // absent once a bind took it
};

// A sequence (not a str) of byte strings: bytes, bytearray or sequences of ints.
std::optional<std::vector<Bytes>> byte_strings(PyObject* o, const char* param) {
  auto refuse = [](PyObject* x) {
    return ConversionError(PyExc_TypeError, PyUnicode_Check(x) ? "Can't extract `str` to `Vec`"
                                                               : fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(x)));
  };
  // A str passes the sequence test too, so it has to be refused by name.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise_named(refuse(o), param);
    return std::nullopt;
  }
  // A list or tuple is used in place and not copied, so the loop reads the size afresh on each
  // pass.
  Ref items = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!items) return std::nullopt;
  std::vector<Bytes> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    auto b = bytes_like(PySequence_Fast_GET_ITEM(items.get(), i), refuse);
    if (!b) {
      raise_named(b.error(), param);
      return std::nullopt;
    }
    out.emplace_back(b->begin(), b->end());
  }
  return out;
}

// Demands real bytes, unlike the items of `grants`, and copies them by length, so embedded zero
// bytes are kept.
std::optional<Bytes> exact_bytes(PyObject* o, const char* param) {
  if (!PyBytes_Check(o)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to 'PyBytes'", param, type_name(o)));
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
  return Bytes(p, p + PyBytes_GET_SIZE(o));
}

PyObject* credentials_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"membership", "dispatcher", "grants", "audience_secret_paths"};
  static constexpr Signature sig{"OrgCredentials", kParams, 4};
  PyObject* a[4];
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
  auto membership = exact_bytes(a[0], "membership");
  if (!membership) return nullptr;
  auto dispatcher = exact_bytes(a[1], "dispatcher");
  if (!dispatcher) return nullptr;
  auto grants = byte_strings(a[2], "grants");
  if (!grants) return nullptr;
  // A str is itself a sequence: read as one, "/k" would become the two paths "/" and "k".
  if (PyUnicode_Check(a[3])) {
    raise_named(ConversionError(PyExc_TypeError, "Can't extract `str` to `Vec`"), "audience_secret_paths");
    return nullptr;
  }
  auto paths = to_str_sequence(a[3]);
  if (!paths) {
    raise_named(paths.error(), "audience_secret_paths");
    return nullptr;
  }
  // Owned copies of the texts, made under the lock, so the unlocked validation below reads no
  // Python memory.
  std::vector<std::string> path_texts(paths->texts.begin(), paths->texts.end());
  auto built = without_gil(
      [&] { return sdk::org::OrgCredentials::create(*membership, *dispatcher, *grants, path_texts); });
  if (!built) return org_py::raise_credentials_error(built.error());
  // Allocated only after validation, so refused credentials leave no object behind.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Constructs the mutex and the empty optional in the raw memory from tp_alloc; both must exist
  // before the assignment and before deallocation.
  auto* data = new (&unbox<CredentialsData>(self)) CredentialsData();
  data->set = std::move(*built);
  return self;
}

PyObject* credentials_repr(PyObject* self) {
  auto& d = unbox<CredentialsData>(self);
  std::unique_lock lock(d.mu, std::defer_lock);
  lock_without_gil(lock);
  return new_str(d.set ? "OrgCredentials(unbound)" : "OrgCredentials(consumed)").release();
}

PyType_Slot g_credentials_slots[] = {
    {Py_tp_doc, const_cast<char*>("OrgCredentials(membership, dispatcher, grants, audience_secret_paths)\n--\n\n"
                                  "A validated organization credential set.\n\n"
                                  "Consumed by [`OrgClient.bind`]: binding takes ownership, so a second bind\n"
                                  "from the same instance fails. Construct a new one to bind again.")},
    {Py_tp_new, reinterpret_cast<void*>(credentials_new)},
    {Py_tp_repr, reinterpret_cast<void*>(credentials_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<CredentialsData>)},
    {0, nullptr},
};
// Without the base-type flag the class cannot be subclassed from Python.
PyType_Spec g_credentials_spec = {"_vyx.OrgCredentials", sizeof(Boxed<CredentialsData>), 0, Py_TPFLAGS_DEFAULT, g_credentials_slots};
PyTypeObject* g_credentials_type = nullptr;

}  // namespace
}  // namespace org_credentials_local

PyTypeObject* org_credentials_type() { return cached_type(g_credentials_type, g_credentials_spec); }

namespace org_py {

bool is_org_credentials(PyObject* o) noexcept {
  // A null type means no OrgCredentials was ever created, so false is the right answer and the
  // type need not be built for it.
  return g_credentials_type != nullptr && PyObject_TypeCheck(o, g_credentials_type);
}

std::optional<sdk::org::OrgCredentials> take_org_credentials(PyObject* o) {
  auto& d = unbox<CredentialsData>(o);
  std::unique_lock lock(d.mu, std::defer_lock);
  lock_without_gil(lock);
  std::optional<sdk::org::OrgCredentials> out;
  // The swap leaves `set` disengaged. Moving from it would leave it engaged with a moved-from
  // value, and a second bind would then look allowed. Of two racing binds, one gets the set and
  // the other nullopt.
  out.swap(d.set);
  return out;
}

}  // namespace org_py

}  // namespace vyx::python
