// Capability ids, the consent policy and the consent functions from Python. Pure computations:
// every method runs with the interpreter lock held.
#include <fmt/format.h>

#include <bit>

#include "python/consent.h"
#include "python/exceptions.h"
#include "sdk/consent/policy.h"
#include "sdk/pins/pin_store.h"

namespace vyx::python::consent_py {

namespace c = vyx::sdk::consent;

// Lets Python build capability ids and run a consent policy by wrapping SDK objects in Python
// ones. A call flows the same way throughout: bind the arguments, turn them into SDK values, ask
// the SDK, then convert the answer. At every step an empty or null result means a Python exception
// is already set, so callers pass the failure up without raising again. Policy methods take an id
// either as a CapabilityId or as display text, both resolved by extract_cap_id. Pins and
// pre-approvals live in the individual policy object; the two module functions neither read nor
// change them.
inline namespace consent_local {
namespace {

// Both type pointers start null. The rest of the code reaches them through capability_id_type()
// and consent_policy_type(), which pass them to cached_type with their spec; reading one directly
// could see null.
PyTypeObject* g_capability_id_type = nullptr;
PyTypeObject* g_policy_type = nullptr;

// The caller must know that the object is a CapabilityId. The interpreter ensures this for `self`
// in the slots, methods and getters; any other object needs a PyObject_TypeCheck first, as in
// id_richcompare and extract_cap_id.
c::CapabilityId& cap(PyObject* self) { return unbox<c::CapabilityId>(self); }

// One str argument, refused with TypeError naming it.
std::optional<std::string_view> str_arg(PyObject* o, const char* name) {
  auto s = to_str(o);
  if (!s) {
    raise_named(s.error(), name);
    return std::nullopt;
  }
  // This is a view, not a copy: it must not be used after the storage it points into is gone.
  return *s;
}

// ---- CapabilityId ----

constexpr const char* kIdParams[] = {"provider", "capability"};
// The count must match both the name array and the size of the `a` array passed to bind_arguments.
constexpr Signature kIdSignature{"CapabilityId", kIdParams, 2};

// Checks the provider before the capability, so when both are bad the error names "provider". The
// halves arrive separately and nothing is split here, so unlike id_parse there is no parse error
// to report.
PyObject* id_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2] = {};
  if (!bind_arguments(kIdSignature, args, kwargs, a)) return nullptr;
  auto provider = str_arg(a[0], "provider");
  if (!provider) return nullptr;
  auto capability = str_arg(a[1], "capability");
  if (!capability) return nullptr;
  return box(type, c::CapabilityId(*provider, *capability)).release();
}

// Shared by CapabilityId.parse and extract_cap_id, so malformed text such as "abc", which has no
// `/`, gives the same ValueError whether it is parsed directly or handed to a policy method.
void raise_parse_error(const c::CapabilityIdError& e) { raise(PyExc_ValueError, "consent: " + e.message()); }

constexpr const char* kParseParams[] = {"s"};
constexpr Signature kParseSignature{"CapabilityId.parse", kParseParams, 1};

// Registered with METH_STATIC, so the first parameter is null and carries no class; the result's
// type has to come from capability_id_type().
PyObject* id_parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kParseSignature, args, nargs, kwnames, a)) return nullptr;
  auto text = str_arg(a[0], "s");
  if (!text) return nullptr;
  auto id = c::CapabilityId::parse(*text);
  if (!id) {
    raise_parse_error(id.error());
    return nullptr;
  }
  return box(capability_id_type(), std::move(*id)).release();
}

PyObject* id_provider(PyObject* self, void*) { return new_str(cap(self).provider()).release(); }
PyObject* id_capability(PyObject* self, void*) { return new_str(cap(self).capability()).release(); }
PyObject* id_display(PyObject* self, PyObject*) { return new_str(cap(self).display()).release(); }
PyObject* id_str(PyObject* self) { return new_str(cap(self).display()).release(); }

PyObject* id_repr(PyObject* self) {
  const auto& id = cap(self);
  return new_str(fmt::format("CapabilityId(provider='{}', capability='{}')", id.provider(), id.capability())).release();
}

// Ordering operators and foreign types get NotImplemented rather than an error. Python then falls
// back by itself: `id == "a/b"` is False, while `id < id` raises TypeError.
PyObject* id_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, capability_id_type())) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = cap(self) == cap(other);
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// Has to agree with id_richcompare: ids that compare equal must hash equal, or dict and set
// lookups would miss them.
Py_hash_t id_hash(PyObject* self) {
  // Keeps all 64 bits and only reads them as signed. A hash with every bit set becomes -1 and is
  // returned as -2; sharing -2 with another id is harmless, since equality settles collisions.
  const auto h = std::bit_cast<std::int64_t>(cap(self).stable_hash());
  return h == -1 ? -2 : static_cast<Py_hash_t>(h);  // -1 tells the interpreter a hash failed
}

PyMethodDef g_id_methods[] = {
    {"parse", fastcall_method(id_parse), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "parse(s)\n--\n\nParse the `provider/capability` display form (splits on the FIRST\n`/`; the capability half may "
     "itself contain `/`). Raises\n`ValueError` on a missing or empty half."},
    {"display", id_display, METH_NOARGS, "display($self)\n--\n\nThe `provider/capability` display / wire form."},
    {nullptr, nullptr, 0, nullptr},
};

// Neither entry has a setter, so assignment from Python fails. An id used as a dict key therefore
// cannot change its hash through these attributes.
PyGetSetDef g_id_getset[] = {
    {"provider", id_provider, nullptr, "The provider node qualifier (canonical spelling).", nullptr},
    {"capability", id_capability, nullptr, "The capability / tool name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Comparison and hash belong together: a type that defines Py_tp_richcompare without Py_tp_hash
// becomes unhashable in Python.
PyType_Slot g_id_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "CapabilityId(provider, capability)\n--\n\nA capability's canonical identity: `provider/capability`. "
                    "Construction\nand parsing canonicalize the provider (whitespace, `0x`-hex node ids),\nso a pin or "
                    "consent record keyed through this type can never miss its\ntwin spelled differently.")},
    {Py_tp_new, reinterpret_cast<void*>(id_new)},
    {Py_tp_methods, g_id_methods},
    {Py_tp_getset, g_id_getset},
    {Py_tp_str, reinterpret_cast<void*>(id_str)},
    {Py_tp_repr, reinterpret_cast<void*>(id_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(id_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(id_hash)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<c::CapabilityId>)},
    {0, nullptr},
};
// The flags omit Py_TPFLAGS_BASETYPE, so Python code cannot subclass the type.
PyType_Spec g_id_spec = {"_vyx.CapabilityId", sizeof(Boxed<c::CapabilityId>), 0, Py_TPFLAGS_DEFAULT, g_id_slots};

// ---- ConsentPolicy ----

c::ConsentPolicy& policy(PyObject* self) { return unbox<c::ConsentPolicy>(self); }

constexpr const char* kCapIdParam[] = {"cap_id"};

// The cap_id of a one-parameter method.
std::optional<c::CapabilityId> one_cap_id(const char* display, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  // Built on each call because the display name differs by method, while the single parameter name
  // is shared.
  const Signature sig{display, kCapIdParam, 1};
  PyObject* a[1] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  return extract_cap_id(a[0]);
}

// One body for allow, pin and unpin: the member pointer picks the change and Display the name used
// for binding errors. The id is fully resolved before the policy is touched, so a bad argument
// leaves it unchanged.
template <void (c::ConsentPolicy::*Change)(const c::CapabilityId&), const char* Display>
PyObject* policy_change(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto id = one_cap_id(Display, args, nargs, kwnames);
  if (!id) return nullptr;
  (policy(self).*Change)(*id);
  Py_RETURN_NONE;
}
// Named arrays are needed because a string literal cannot be a template argument for a `const
// char*` parameter.
constexpr char kAllow[] = "ConsentPolicy.allow";
constexpr char kPin[] = "ConsentPolicy.pin";
constexpr char kUnpin[] = "ConsentPolicy.unpin";

PyObject* policy_is_pinned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto id = one_cap_id("ConsentPolicy.is_pinned", args, nargs, kwnames);
  if (!id) return nullptr;
  return PyBool_FromLong(policy(self).is_pinned(*id));
}

// Returns a new list of str, not a live view: pinning or unpinning later does not alter a list
// already returned.
PyObject* policy_pinned(PyObject* self, PyObject*) {
  const auto shown = policy(self).pinned();
  // The slots start out null and are filled below. If the second of three strings fails, Ref drops
  // the list, which frees the first string and tolerates the two null slots.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(shown.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    Ref s = new_str(shown[i]);
    if (!s) return nullptr;
    // PyList_SET_ITEM takes over the reference, hence release(); keeping it in `s` as well would
    // free the string twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list.release();
}

constexpr const char* kDecideParams[] = {"cap_id", "credential_status"};

// The status is checked before the id.
std::optional<c::Decision> decide_args(PyObject* self, const char* display, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  const Signature sig{display, kDecideParams, 2};
  PyObject* a[2] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  // With both arguments wrong, as in decide(5, 7), the error is therefore about credential_status,
  // not cap_id.
  auto status = str_arg(a[1], "credential_status");
  if (!status) return std::nullopt;
  auto id = extract_cap_id(a[0]);
  if (!id) return std::nullopt;
  // An empty optional is kept for failure alone; "requires approval" is an ordinary decision and
  // comes back as a value.
  return policy(self).decide(*id, *status);
}

PyObject* policy_decide(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto d = decide_args(self, "ConsentPolicy.decide", args, nargs, kwnames);
  if (!d) return nullptr;
  return new_str(c::to_string(*d)).release();
}

// Goes through the same decide_args as policy_decide, so the two cannot disagree for the same
// policy state and arguments.
PyObject* policy_requires_approval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto d = decide_args(self, "ConsentPolicy.requires_approval", args, nargs, kwnames);
  if (!d) return nullptr;
  return PyBool_FromLong(*d == c::Decision::RequiresApproval);
}

PyObject* policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // No parameters are declared, so there is nothing to store and the output array can be null.
  const Signature sig{"ConsentPolicy", {}, 0};
  if (!bind_arguments(sig, args, kwargs, nullptr)) return nullptr;
  return box(type, c::ConsentPolicy()).release();
}

// Shows only the number of pins, for example "ConsentPolicy(pinned=2)"; standing pre-approvals are
// not listed separately.
PyObject* policy_repr(PyObject* self) {
  return new_str(fmt::format("ConsentPolicy(pinned={})", policy(self).pinned_count())).release();
}

PyMethodDef g_policy_methods[] = {
    {"allow", fastcall_method(policy_change<&c::ConsentPolicy::allow, kAllow>), METH_FASTCALL | METH_KEYWORDS,
     "allow($self, cap_id)\n--\n\nAdd a standing pre-approval (from the operator's configuration). Nothing removes "
     "it."},
    {"pin", fastcall_method(policy_change<&c::ConsentPolicy::pin, kPin>), METH_FASTCALL | METH_KEYWORDS,
     "pin($self, cap_id)\n--\n\nPin a capability: it is allowed until unpinned."},
    {"unpin", fastcall_method(policy_change<&c::ConsentPolicy::unpin, kUnpin>), METH_FASTCALL | METH_KEYWORDS,
     "unpin($self, cap_id)\n--\n\nRemove a pin; the allowlist is not touched, and an absent pin is no error."},
    {"is_pinned", fastcall_method(policy_is_pinned), METH_FASTCALL | METH_KEYWORDS,
     "is_pinned($self, cap_id)\n--\n\nWhether the capability is pinned (the allowlist is not consulted)."},
    {"pinned", policy_pinned, METH_NOARGS,
     "pinned($self)\n--\n\nThe pinned capabilities' display ids, ascending in byte order."},
    {"decide", fastcall_method(policy_decide), METH_FASTCALL | METH_KEYWORDS,
     "decide($self, cap_id, credential_status)\n--\n\n\"allowed\" when the capability is allowlisted or pinned, "
     "else \"requires_approval\". The wire credential status is not trusted: none lets a capability past the "
     "gate by itself."},
    {"requires_approval", fastcall_method(policy_requires_approval), METH_FASTCALL | METH_KEYWORDS,
     "requires_approval($self, cap_id, credential_status)\n--\n\nTrue exactly when decide() gives "
     "\"requires_approval\"."},
    {nullptr, nullptr, 0, nullptr},
};

// With no comparison or hash slot, policies keep Python's identity semantics: two with the same
// pins are still unequal.
PyType_Slot g_policy_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "ConsentPolicy()\n--\n\nThe consumer-side consent gate, in memory only: an allowlist of standing "
                    "pre-approvals and a set of pinned capabilities, both empty at first. A capability in either "
                    "is allowed; every other one requires approval, whatever credential status it declares.")},
    {Py_tp_new, reinterpret_cast<void*>(policy_new)},
    {Py_tp_methods, g_policy_methods},
    {Py_tp_repr, reinterpret_cast<void*>(policy_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<c::ConsentPolicy>)},
    {0, nullptr},
};
PyType_Spec g_policy_spec = {"_vyx.ConsentPolicy", sizeof(Boxed<c::ConsentPolicy>), 0, Py_TPFLAGS_DEFAULT,
                             g_policy_slots};

// ---- module functions ----

constexpr const char* kStatusParams[] = {"status"};
constexpr Signature kStatusSignature{"credential_requires_consent", kStatusParams, 1};

// Takes no policy, so pins and pre-approvals play no part: it can answer True for the status of a
// capability that decide() reports as "allowed".
PyObject* credential_requires_consent(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kStatusSignature, args, nargs, kwnames, a)) return nullptr;
  auto status = str_arg(a[0], "status");
  if (!status) return nullptr;
  return PyBool_FromLong(c::credential_requires_consent(*status));
}

PyObject* default_pin_store_path(PyObject*, PyObject*) {
  auto path = sdk::pins::default_pin_store_path();
  // A missing path is a normal answer, given as None with no exception set.
  if (!path) Py_RETURN_NONE;
  const std::string& bytes = path->native();
  // Bytes that are not valid UTF-8 become U+FFFD instead of raising UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

}  // namespace
}  // namespace consent_local

// Function objects keep a pointer to their PyMethodDef, so this and the next definition need
// static storage and must outlive them.
PyMethodDef credential_requires_consent_def = {
    "credential_requires_consent", fastcall_method(credential_requires_consent), METH_FASTCALL | METH_KEYWORDS,
    "credential_requires_consent(status)\n--\n\nDoes a wire-declared credential status require local consent "
    "before the\ncapability may be invoked? This is the core trust boundary: a wire status\nof \"none\" is not "
    "trusted (it gates like \"unknown\"), so every status,\n\"none\" and unrecognised values included, returns "
    "True. A discovered\ncapability can only ever over-gate, never bypass consent."};

PyMethodDef default_pin_store_path_def = {
    "default_pin_store_path", default_pin_store_path, METH_NOARGS,
    "default_pin_store_path()\n--\n\nThe per-user default pin-store path, \"<local data>/vyx-mesh/mcp-pins.json\" "
    "(the local data\ndirectory is $XDG_DATA_HOME when it is absolute, else ~/.local/share),\nor None when no "
    "home directory resolves. It is the file that the\ncommand-line pin tool and a running MCP server process use, "
    "so passing\nit to PinStore, AsyncPinStore or a CapabilityGateway makes an approval\nmade anywhere on the "
    "machine honoured everywhere. The path rule lives\nonce, in the SDK, so the tools and this binding cannot drift "
    "onto\ndifferent files. Nothing is created or tested."};

PyTypeObject* capability_id_type() { return cached_type(g_capability_id_type, g_id_spec); }
PyTypeObject* consent_policy_type() { return cached_type(g_policy_type, g_policy_spec); }

// Accepts a CapabilityId or its display text; anything else is a TypeError. The result is a
// separate value, so it stays valid after the Python argument is gone.
std::optional<c::CapabilityId> extract_cap_id(PyObject* o) {
  // Tested first because an existing id needs no parsing; it is copied out of its Python object.
  if (PyObject_TypeCheck(o, capability_id_type())) return cap(o);
  if (!PyUnicode_Check(o)) {
    raise(PyExc_TypeError, "consent: cap_id must be a str or a CapabilityId");
    return std::nullopt;
  }
  // Being a str is not enough: one holding a lone surrogate such as U+D800 has no UTF-8 form, so
  // the conversion needs its own error path.
  auto text = to_str(o);
  if (!text) {
    raise_named(text.error(), "cap_id");
    return std::nullopt;
  }
  auto id = c::CapabilityId::parse(*text);
  if (!id) {
    raise_parse_error(id.error());
    return std::nullopt;
  }
  return std::move(*id);
}

// Only sets the exception, with "pins: " before the SDK's message; the caller must still return
// its own failure value.
void pins_err(const sdk::pins::PinStoreError& e) {
  raise(exception_type(exceptions::PinsError), "pins: " + e.message());
}

}  // namespace vyx::python::consent_py
