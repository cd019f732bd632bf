// Operator policy on the client side: the operator's signing identity, the operator registry
// (an offline tool to author a policy and pre-check signatures and bundles) and the admin
// verifier record. No console of this module takes a registry or a verifier: they serve checks
// made before a commit, and policies handed to a supervisor elsewhere.
#include <fmt/format.h>

#include <mutex>

#include "python/deck.h"
#include "python/identity.h"

namespace vyx::python::deck {

// Lets Python author an operator policy and test signatures against it without a console. An
// identity signs bytes and yields a dict holding its operator id and the signature; a registry
// maps such ids to public keys and checks those dicts, singly or as a bundle with a threshold; a
// verifier record combines a threshold and time windows with a copy of a registry. An identity
// must be registered, or its key inserted under its id, before its signatures can be checked.
// Registries are shared mutable state behind a mutex, while identities and verifiers do not change
// once built.
inline namespace deck_operators_local {
namespace {

namespace id = vyx::mesh::identity;
using Key = std::shared_ptr<const id::EntityKeypair>;

// --- OperatorIdentity ----------------------------------------------------------------------

PyTypeObject* g_identity_type = nullptr;
// The reference points into the Python object, so it is valid while the caller keeps that object
// alive. The type of self is not checked here; operator_identity_key does that for arguments.
const Key& key(PyObject* self) { return unbox<Key>(self); }

// Shared by both signing methods. The id in the dict is the key pair's origin hash, the same value
// registry_register stores the public key under, so a registered identity's signature finds its
// key.
Ref sign_with(const Key& k, ByteView payload) {
  const auto sig = k->sign(payload);
  return signature_dict(k->origin_hash(), ByteView(sig));
}

// A static method, so the first parameter carries no object and is left unnamed; the same holds
// for the two constructors below.
PyObject* identity_generate(PyObject*, PyObject*) {
  return new_operator_identity(std::make_shared<const id::EntityKeypair>(id::EntityKeypair::generate())).release();
}

constexpr const char* kSeedParam[] = {"seed"};
PyObject* identity_from_seed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"OperatorIdentity.from_seed", kSeedParam, 1}, args, nargs, kwnames, a)) return nullptr;
  // The length rule belongs to keypair_from_seed, which gets the start of its error message from
  // here. A null result means the error is already raised.
  auto k = keypair_from_seed(a[0], "seed", "seed must be 32 bytes, got ");
  if (!k) return nullptr;
  return new_operator_identity(std::move(k)).release();
}

constexpr const char* kIdentityParam[] = {"identity"};
PyObject* identity_from_identity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"OperatorIdentity.from_identity", kIdentityParam, 1}, args, nargs, kwnames, a)) {
    return nullptr;
  }
  // Points into the argument object, which the caller's argument array keeps alive for the length
  // of this call.
  const auto* source = identity_py::identity_arg(a[0], "identity");
  if (source == nullptr) return nullptr;
  // The new key pair is built from the secret bytes instead of sharing the source's pointer, so
  // the two objects have separate key pairs with the same operator id.
  const auto seed = source->keypair->secret_bytes();  // wiped when it goes
  return new_operator_identity(std::make_shared<const id::EntityKeypair>(id::EntityKeypair::from_bytes(seed.view())))
      .release();
}

PyObject* identity_operator_id(PyObject* self, void*) { return new_u64(key(self)->origin_hash()).release(); }
PyObject* identity_public_key(PyObject* self, PyObject*) {
  return new_bytes(ByteView(key(self)->entity_id().bytes())).release();
}

constexpr const char* kPayloadParam[] = {"payload"};
PyObject* identity_sign_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"OperatorIdentity.sign_payload", kPayloadParam, 1}, args, nargs, kwnames, a)) return nullptr;
  // The bytes are signed as given, with no prefix or hash added here. A caller who wants a
  // signature usable for a commit must pass the full signing payload.
  auto payload = identity_py::bytes_arg(a[0], "payload");
  if (!payload) return nullptr;
  return sign_with(key(self), *payload).release();
}

constexpr const char* kSimulatedParam[] = {"simulated"};
// Gives the same result as signing_payload() followed by sign_payload(), but in one step. A
// proposal that has been committed raises already_committed, and one that is being committed is
// refused by its borrow flag.
PyObject* identity_sign_proposal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"OperatorIdentity.sign_proposal", kSimulatedParam, 1}, args, nargs, kwnames, a)) {
    return nullptr;
  }
  auto payload = simulated_signing_payload(a[0], "simulated");
  if (!payload) return nullptr;
  return sign_with(key(self), ByteView(*payload)).release();
}

// Shows the public id in hexadecimal, so an id of 255 prints as 0xff; no key bytes go into the
// text.
PyObject* identity_repr(PyObject* self) {
  return new_str(fmt::format("OperatorIdentity(operator_id={:#x})", key(self)->origin_hash())).release();
}

PyMethodDef g_identity_methods[] = {
    {"generate", identity_generate, METH_NOARGS | METH_STATIC,
     "generate()\n--\n\nA fresh key pair from the system's random source (tests, bootstrap)."},
    {"from_seed", fastcall_method(identity_from_seed), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_seed(seed)\n--\n\nThe identity of a 32-byte Ed25519 seed (bytes)."},
    {"from_identity", fastcall_method(identity_from_identity), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_identity(identity)\n--\n\nAn identity over a copy of an Identity's key pair."},
    {"public_key", identity_public_key, METH_NOARGS, "public_key($self)\n--\n\nThe 32-byte Ed25519 public key."},
    {"sign_payload", fastcall_method(identity_sign_payload), METH_FASTCALL | METH_KEYWORDS,
     "sign_payload($self, payload)\n--\n\nThe operator-signature dict of an Ed25519 signature over exactly "
     "`payload`."},
    {"sign_proposal", fastcall_method(identity_sign_proposal), METH_FASTCALL | METH_KEYWORDS,
     "sign_proposal($self, simulated)\n--\n\nThe operator-signature dict over a SimulatedIceProposal's signing "
     "payload."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_identity_getset[] = {
    {"operator_id", identity_operator_id, nullptr, "The origin hash of the key pair: the operator's id.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_identity_slots[] = {
    {Py_tp_doc, const_cast<char*>("An operator's Ed25519 signing identity and its 64-bit operator id.")},
    {Py_tp_methods, g_identity_methods},
    {Py_tp_getset, g_identity_getset},
    {Py_tp_repr, reinterpret_cast<void*>(identity_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Key>)},
    {0, nullptr},
};
// Without a constructor, Python code gets an identity through generate, from_seed or
// from_identity, so the box behind self holds a key pointer by the time a method runs.
PyType_Spec g_identity_spec = {"_vyx.OperatorIdentity", sizeof(Boxed<Key>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_identity_slots};

// --- OperatorRegistry ----------------------------------------------------------------------

struct RegistryState {
  // A mutex can be neither copied nor moved, so the state sits on the heap and the Python object
  // holds a shared pointer to it.
  std::mutex mutex;
  zv::OperatorRegistry registry;  // guarded by mutex
};
using Registry = std::shared_ptr<RegistryState>;

PyTypeObject* g_registry_type = nullptr;
// Not to be confused with the member of the same name: registry(self) is the state with its mutex,
// registry(self).registry the key map. Lock the mutex before touching the latter.
RegistryState& registry(PyObject* self) { return *unbox<Registry>(self); }

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // An empty parameter list makes any argument an error; with nothing to bind, the output array
  // can be null.
  if (!bind_arguments(Signature{"OperatorRegistry", {}, 0}, args, kwargs, nullptr)) return nullptr;
  return box(type, std::make_shared<RegistryState>()).release();
}

// Returns a null pointer value, so a method can raise and return in one statement. Python callers
// see the error's kind word and its message.
std::nullptr_t verify_error_to_py(const zv::VerifyError& e) { return deck_err(e.kind_word(), e.message); }

constexpr const char* kInsertParams[] = {"operator_id", "public_key"};
PyObject* registry_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(Signature{"OperatorRegistry.insert", kInsertParams, 2}, args, nargs, kwnames, a)) return nullptr;
  auto op = to_int<std::uint64_t>(a[0]);
  if (!op) return raise_noted(op.error(), "operator_id"), nullptr;
  auto pk = identity_py::bytes_arg(a[1], "public_key");
  if (!pk) return nullptr;
  // Has to precede the copy, which would write past the 32-byte array for a longer input and leave
  // zeros at the end for a shorter one. A 33-byte key raises invalid_public_key and changes
  // nothing.
  if (pk->size() != 32) return deck_err("invalid_public_key", fmt::format("public_key must be 32 bytes, got {}", pk->size()));
  std::array<std::uint8_t, 32> bytes{};
  std::copy(pk->begin(), pk->end(), bytes.begin());
  // Taken after the arguments are converted, so a rejected call never waits on the mutex and the
  // lock covers just the change to the map. The other methods keep this order.
  std::lock_guard lock(registry(self).mutex);
  registry(self).registry.insert(*op, bytes);
  Py_RETURN_NONE;
}

PyObject* registry_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"OperatorRegistry.register", kIdentityParam, 1}, args, nargs, kwnames, a)) return nullptr;
  // A pointer into the argument object, used before this call returns and not stored.
  const Key* k = operator_identity_key(a[0], "identity");
  if (k == nullptr) return nullptr;
  std::lock_guard lock(registry(self).mutex);
  // Id and key both come from the identity, so they match by construction; insert() accepts
  // whatever pairing the caller names. The registry receives the public half alone.
  registry(self).registry.insert((*k)->origin_hash(), (*k)->entity_id().bytes());
  Py_RETURN_NONE;
}

constexpr const char* kOperatorParam[] = {"operator_id"};
PyObject* registry_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"OperatorRegistry.contains", kOperatorParam, 1}, args, nargs, kwnames, a)) return nullptr;
  auto op = to_int<std::uint64_t>(a[0]);
  if (!op) return raise_noted(op.error(), "operator_id"), nullptr;
  std::lock_guard lock(registry(self).mutex);
  // Tells whether the id has an entry, and says nothing about which key is stored there.
  return PyBool_FromLong(registry(self).registry.keys().contains(*op));
}

constexpr const char* kVerifyParams[] = {"signature", "payload"};
PyObject* registry_verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(Signature{"OperatorRegistry.verify", kVerifyParams, 2}, args, nargs, kwnames, a)) return nullptr;
  // Tested ahead of the payload, while the fields of the dict are read after it. A call with a
  // wrong payload type and a malformed dict therefore reports the payload.
  if (!PyDict_Check(a[0])) {
    return raise(PyExc_TypeError,
                 fmt::format("argument 'signature': '{}' object cannot be converted to 'PyDict'", type_name(a[0]))),
           nullptr;
  }
  auto payload = identity_py::bytes_arg(a[1], "payload");
  if (!payload) return nullptr;
  auto sig = operator_signature_from_dict(a[0]);
  if (!sig) return nullptr;
  std::lock_guard lock(registry(self).mutex);
  // Success returns None and failure raises, so Python code must catch the exception; testing the
  // return value would treat a valid signature as false.
  if (auto r = registry(self).registry.verify(*sig, *payload); !r) return verify_error_to_py(r.error());
  Py_RETURN_NONE;
}

constexpr const char* kBundleParams[] = {"signatures", "payload", "threshold"};
PyObject* registry_verify_bundle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {};
  if (!bind_arguments(Signature{"OperatorRegistry.verify_bundle", kBundleParams, 3}, args, nargs, kwnames, a)) {
    return nullptr;
  }
  // Stays in scope until the end of the function, so the dict pointers remain usable throughout
  // the conversion loop.
  Ref keep;
  auto dicts = dict_list_arg(a[0], "signatures", keep);
  if (!dicts) return nullptr;
  auto payload = identity_py::bytes_arg(a[1], "payload");
  if (!payload) return nullptr;
  // Converted before the signature dicts, so a bad threshold is reported even when a dict is
  // malformed as well.
  auto threshold = to_int<std::uint64_t>(a[2]);
  if (!threshold) return raise_noted(threshold.error(), "threshold"), nullptr;
  std::vector<zv::OperatorSignature> sigs;
  // The first malformed dict ends the call before any signature is verified. The order of the list
  // is kept, and an empty list is not refused here but passed on for verify_bundle to judge.
  for (PyObject* d : *dicts) {
    auto s = operator_signature_from_dict(d);
    if (!s) return nullptr;
    sigs.push_back(std::move(*s));
  }
  std::lock_guard lock(registry(self).mutex);
  if (auto r = registry(self).registry.verify_bundle(sigs, *payload, *threshold); !r) return verify_error_to_py(r.error());
  Py_RETURN_NONE;
}

// Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
// recursive. is_empty and the repr rely on this and do no locking of their own.
Py_ssize_t registry_len(PyObject* self) {
  std::lock_guard lock(registry(self).mutex);
  return static_cast<Py_ssize_t>(registry(self).registry.keys().size());
}
PyObject* registry_is_empty(PyObject* self, PyObject*) { return PyBool_FromLong(registry_len(self) == 0); }
PyObject* registry_repr(PyObject* self) {
  return new_str(fmt::format("OperatorRegistry(operators={})", registry_len(self))).release();
}

PyMethodDef g_registry_methods[] = {
    {"insert", fastcall_method(registry_insert), METH_FASTCALL | METH_KEYWORDS,
     "insert($self, operator_id, public_key)\n--\n\nStores a 32-byte Ed25519 public key (bytes) under `operator_id`, "
     "replacing one\nthere."},
    {"register", fastcall_method(registry_register), METH_FASTCALL | METH_KEYWORDS,
     "register($self, identity)\n--\n\nStores an OperatorIdentity's public key under its operator id."},
    {"contains", fastcall_method(registry_contains), METH_FASTCALL | METH_KEYWORDS,
     "contains($self, operator_id)\n--\n\nWhether `operator_id` is registered."},
    {"verify", fastcall_method(registry_verify), METH_FASTCALL | METH_KEYWORDS,
     "verify($self, signature, payload)\n--\n\nChecks one operator-signature dict over `payload` (strict Ed25519); "
     "raises\nDeckSdkError (`not_authorized`, `signature_invalid`) when it does not hold."},
    {"verify_bundle", fastcall_method(registry_verify_bundle), METH_FASTCALL | METH_KEYWORDS,
     "verify_bundle($self, signatures, payload, threshold)\n--\n\nChecks every signature in order and that at least "
     "`threshold` distinct operators\nsigned; more than max(64, threshold) entries are refused before any check."},
    {"is_empty", registry_is_empty, METH_NOARGS, "is_empty($self)\n--\n\nTrue when no operator is registered."},
    {nullptr, nullptr, 0, nullptr},
};
// The length slot also decides truth in Python, so an empty registry counts as false in an if
// statement.
PyType_Slot g_registry_slots[] = {
    {Py_tp_doc, const_cast<char*>("OperatorRegistry()\n--\n\nOperator ids and their Ed25519 public keys: a cluster's "
                                  "operator policy, authored\nand checked offline.")},
    {Py_tp_new, reinterpret_cast<void*>(registry_new)},
    {Py_tp_methods, g_registry_methods},
    {Py_sq_length, reinterpret_cast<void*>(registry_len)},
    {Py_tp_repr, reinterpret_cast<void*>(registry_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Registry>)},
    {0, nullptr},
};
// Python may construct this type but not subclass it, since the base-type flag is absent;
// registry_new therefore receives this very type.
PyType_Spec g_registry_spec = {"_vyx.OperatorRegistry", sizeof(Boxed<Registry>), 0, Py_TPFLAGS_DEFAULT, g_registry_slots};

// --- AdminVerifier -------------------------------------------------------------------------

PyTypeObject* g_verifier_type = nullptr;
// Const access, because a verifier has no operation that changes it; its getters need no lock for
// the same reason.
const zv::AdminVerifier& verifier(PyObject* self) { return unbox<zv::AdminVerifier>(self); }

// The registry argument's map, copied under its mutex.
std::shared_ptr<const zv::OperatorRegistry> registry_snapshot(PyObject* o) {
  PyTypeObject* t = operator_registry_type();
  if (t == nullptr) return nullptr;
  // Comes before registry(o), which would otherwise read a foreign object's memory as a registry
  // pointer.
  if (!PyObject_TypeCheck(o, t)) {
    raise(PyExc_TypeError,
          fmt::format("argument 'registry': '{}' object cannot be converted to 'OperatorRegistry'", type_name(o)));
    return nullptr;
  }
  std::lock_guard lock(registry(o).mutex);
  // The copy cuts the tie to the Python registry: an operator inserted there after a verifier was
  // built is unknown to that verifier. The lock is held until the copy is complete, so it cannot
  // catch a half-made insert.
  return std::make_shared<const zv::OperatorRegistry>(registry(o).registry);
}

// registry, threshold, then the millisecond counts named by the rest of `names`.
template <std::size_t N>
PyObject* build_verifier(PyTypeObject* type, const char* const (&names)[N], PyObject* const* a) {
  // Handled first, so a wrong registry is reported before a wrong number. The array a must hold as
  // many entries as names, which its pointer type does not enforce.
  auto reg = registry_snapshot(a[0]);
  if (!reg) return nullptr;
  // Holds the numbers without the registry, so each sits one place lower than its argument. For
  // with_freshness(reg, 2, 60000, 5000) N is 4 and v becomes {2, 60000, 5000}.
  std::array<std::uint64_t, N - 1> v{};
  for (std::size_t i = 1; i < N; ++i) {
    auto n = to_int<std::uint64_t>(a[i]);
    if (!n) return raise_noted(n.error(), names[i]), nullptr;
    v[i - 1] = *n;
  }
  const auto ms = [](std::uint64_t x) { return zv::Duration::from_millis(x); };
  const auto threshold = static_cast<std::size_t>(v[0]);
  // The number of names selects the policy form at compile time. The branches not chosen are
  // discarded, so v[3] is never compiled for the two-name form, whose v has one element. The last
  // branch serves the five-name form and needs all four numbers.
  if constexpr (N == 2) {
    return box(type, zv::AdminVerifier(std::move(reg), threshold)).release();
  } else if constexpr (N == 4) {
    return box(type, zv::AdminVerifier::with_freshness(std::move(reg), threshold, ms(v[1]), ms(v[2]))).release();
  } else {
    return box(type, zv::AdminVerifier::with_full_policy(std::move(reg), threshold, ms(v[1]), ms(v[2]), ms(v[3])))
        .release();
  }
}

// These lists do double duty: they bind the arguments, and their length picks the form in
// build_verifier. The order is fixed as registry, threshold, freshness, skew, cooldown; swapping
// two windows would swap their meaning without a compile error.
constexpr const char* kVerifierParams[] = {"registry", "threshold"};
constexpr const char* kFreshnessParams[] = {"registry", "threshold", "freshness_window_ms", "future_skew_ms"};
constexpr const char* kFullParams[] = {"registry", "threshold", "freshness_window_ms", "future_skew_ms",
                                       "ice_cooldown_ms"};

// The plain constructor gets its arguments as a tuple and dict, unlike the static methods below.
// It passes on the type Python hands it and leaves the windows to the AdminVerifier defaults.
PyObject* verifier_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2] = {};
  if (!bind_arguments(Signature{"AdminVerifier", kVerifierParams, 2}, args, kwargs, a)) return nullptr;
  return build_verifier(type, kVerifierParams, a);
}
// A static method receives no type, so the cached one is looked up for the new object.
PyObject* verifier_with_freshness(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4] = {};
  if (!bind_arguments(Signature{"AdminVerifier.with_freshness", kFreshnessParams, 4}, args, nargs, kwnames, a)) {
    return nullptr;
  }
  return build_verifier(admin_verifier_type(), kFreshnessParams, a);
}
// The one form that sets the ICE cooldown; it shares its conversion and error reporting with the
// other two.
PyObject* verifier_with_full_policy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5] = {};
  if (!bind_arguments(Signature{"AdminVerifier.with_full_policy", kFullParams, 5}, args, nargs, kwnames, a)) {
    return nullptr;
  }
  return build_verifier(admin_verifier_type(), kFullParams, a);
}

PyObject* verifier_threshold(PyObject* self, void*) { return new_u64(verifier(self).threshold()).release(); }
PyObject* verifier_freshness(PyObject* self, void*) { return new_u64(verifier(self).freshness_window_ms()).release(); }
PyObject* verifier_skew(PyObject* self, void*) { return new_u64(verifier(self).future_skew_ms()).release(); }
PyObject* verifier_cooldown(PyObject* self, void*) { return new_u64(verifier(self).ice_cooldown_ms()).release(); }
PyObject* verifier_repr(PyObject* self) {
  const auto& v = verifier(self);
  return new_str(fmt::format("AdminVerifier(threshold={}, freshness_ms={}, future_skew_ms={}, ice_cooldown_ms={})",
                             v.threshold(), v.freshness_window_ms(), v.future_skew_ms(), v.ice_cooldown_ms()))
      .release();
}

PyMethodDef g_verifier_methods[] = {
    {"with_freshness", fastcall_method(verifier_with_freshness), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "with_freshness(registry, threshold, freshness_window_ms, future_skew_ms)\n--\n\nA verifier with these two "
     "windows and the default ICE cooldown (300 s)."},
    {"with_full_policy", fastcall_method(verifier_with_full_policy), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "with_full_policy(registry, threshold, freshness_window_ms, future_skew_ms, ice_cooldown_ms)\n--\n\nA verifier "
     "with every value given."},
    {nullptr, nullptr, 0, nullptr},
};
// The null setters make these attributes read-only in Python, so a different policy needs a new
// verifier.
PyGetSetDef g_verifier_getset[] = {
    {"threshold", verifier_threshold, nullptr, "Distinct operator signatures required (at least 1).", nullptr},
    {"freshness_window_ms", verifier_freshness, nullptr, "The oldest a signed envelope may be.", nullptr},
    {"future_skew_ms", verifier_skew, nullptr, "How far ahead of the verifier's clock an envelope may be.", nullptr},
    {"ice_cooldown_ms", verifier_cooldown, nullptr, "The cooldown of one ICE target.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_verifier_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "AdminVerifier(registry, threshold)\n--\n\nA frozen operator policy: a copy of a registry, the "
                    "signature threshold and the\nfreshness, future-skew and ICE-cooldown windows (300 s, 30 s and "
                    "300 s by default).\nAn offline record: no call of this module takes it.")},
    {Py_tp_new, reinterpret_cast<void*>(verifier_new)},
    {Py_tp_methods, g_verifier_methods},
    {Py_tp_getset, g_verifier_getset},
    {Py_tp_repr, reinterpret_cast<void*>(verifier_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<zv::AdminVerifier>)},
    {0, nullptr},
};
// Lacks the flag that forbids instantiation, since verifier_new builds a complete value. The
// identity type carries that flag because it has no such constructor.
PyType_Spec g_verifier_spec = {"_vyx.AdminVerifier", sizeof(Boxed<zv::AdminVerifier>), 0, Py_TPFLAGS_DEFAULT,
                               g_verifier_slots};

}  // namespace
}  // namespace deck_operators_local

// These lookups sit outside the unnamed namespace because other sources need the types as well;
// each pairs its own static pointer with its own spec.
PyTypeObject* operator_identity_type() { return cached_type(g_identity_type, g_identity_spec); }
PyTypeObject* operator_registry_type() { return cached_type(g_registry_type, g_registry_spec); }
PyTypeObject* admin_verifier_type() { return cached_type(g_verifier_type, g_verifier_spec); }

// The three identity constructors end here. The shared pointer is moved into the box, which then
// holds the reference its caller had.
Ref new_operator_identity(std::shared_ptr<const mesh::identity::EntityKeypair> k) {
  return box(operator_identity_type(), std::move(k));
}

// Accepts an argument as an operator identity, or raises a TypeError under the given parameter
// name and returns null.
const std::shared_ptr<const mesh::identity::EntityKeypair>* operator_identity_key(PyObject* o, std::string_view param) {
  PyTypeObject* t = operator_identity_type();
  if (t == nullptr) return nullptr;
  if (!PyObject_TypeCheck(o, t)) {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': '{}' object cannot be converted to 'OperatorIdentity'", param, type_name(o)));
    return nullptr;
  }
  // The address lies inside o, so the caller must keep o alive while using it, or copy the shared
  // pointer to hold the key longer.
  return &key(o);
}

}  // namespace vyx::python::deck
