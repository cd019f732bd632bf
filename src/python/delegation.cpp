// Delegation from Python: DelegationChain (gateway chains root -> machine -> gateway, extended
// once per task to a subagent), RevocationRegistry (per-issuer revocation floors, filled in
// process or from the revocation store file), child identities and the store's default path.
// Everything but load_from_store runs with the interpreter lock held and waits on nothing.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "crypto/blake3.h"
#include "crypto/secret.h"
#include "mesh/identity/revocation.h"
#include "python/areas.h"
#include "python/identity.h"
#include "sdk/delegation/delegation_chain.h"
#include "sdk/delegation/revocation_store.h"

namespace vyx::python::identity_py {

namespace id = mesh::identity;

// Exposes gateway delegation chains and per-issuer revocation floors to Python as two extension
// classes, plus two module functions. A chain object boxes a value that its methods leave alone:
// extending builds a new object, and verifying reads floors from a registry object passed to the
// call. A registry object boxes a shared_ptr, and its floors are the state that calls change. The
// methods share one shape: bind the arguments, convert them in turn, call the C++ layer, then
// return a result or null with a Python exception pending. The accessors at the end give C++ code
// access to both classes.
inline namespace delegation_local {
namespace {

// Null until chain_type() hands it to cached_type together with the class's spec. Go through
// chain_type() and registry_type() rather than read these pointers directly, since either may
// still be null when a method first needs the type.
PyTypeObject* g_chain_type = nullptr;
PyTypeObject* g_registry_type = nullptr;

using Registry = std::shared_ptr<id::RevocationRegistry>;



// ---- RevocationRegistry ----

Registry& registry(PyObject* self) { return unbox<Registry>(self); }

// The last member of a Signature is the number of leading parameters that must be given. Here
// there are none, so bind_arguments has nothing to accept and refuses any argument.
constexpr Signature kNewRegistry{"RevocationRegistry", {}, 0};

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // One unused slot, because standard C++ has no zero-length arrays and bind_arguments still wants
  // somewhere to write.
  PyObject* none[1] = {};
  if (!bind_arguments(kNewRegistry, args, kwargs, none)) return nullptr;
  // The type does not set Py_TPFLAGS_BASETYPE, so Python cannot subclass it and `type` is the
  // class itself. The new registry starts with one owner, the box, and goes away with it unless
  // C++ code has copied the shared_ptr.
  return box(type, std::make_shared<id::RevocationRegistry>()).release();
}

// Shared by floor and revoke, which take the same single parameter; the method's own name comes in
// separately so that argument errors show the one that was called.
constexpr const char* kIssuerParam[] = {"issuer"};

// The issuer of a one-parameter method.
std::optional<id::EntityId> one_issuer(const char* display, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Built on each call because `display` differs between the two callers. Both failure paths below
  // return nullopt with the Python error already set, so a caller just returns null.
  const Signature sig{display, kIssuerParam, 1};
  PyObject* a[1] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  auto issuer = bytes_arg(a[0], "issuer");
  if (!issuer) return std::nullopt;
  return entity_id_of(*issuer);
}

PyObject* registry_floor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto issuer = one_issuer("RevocationRegistry.floor", args, nargs, kwnames);
  if (!issuer) return nullptr;
  return new_u64(registry(self)->floor(*issuer)).release();
}

PyObject* registry_revoke(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto issuer = one_issuer("RevocationRegistry.revoke", args, nargs, kwnames);
  if (!issuer) return nullptr;
  // A floor of 1 revokes what the issuer signed at generation 0, since 0 < 1. A token it signed at
  // generation 1 still passes, so an issuer that has moved to a new generation is not cut off by
  // this call.
  registry(self)->revoke_below(*issuer, 1);
  Py_RETURN_NONE;
}

constexpr const char* kRevokeBelowParams[] = {"issuer", "generation"};
constexpr Signature kRevokeBelow{"RevocationRegistry.revoke_below", kRevokeBelowParams, 2};

PyObject* registry_revoke_below(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(kRevokeBelow, args, nargs, kwnames, a)) return nullptr;
  auto issuer = bytes_arg(a[0], "issuer");
  if (!issuer) return nullptr;
  // Converted as a 32-bit value, so a generation outside 0 to 4294967295 is refused here instead
  // of being cut down to a smaller floor.
  auto generation = named_arg<std::uint32_t>(a[1], "generation");
  if (!generation) return nullptr;
  // The arguments are first converted in parameter order, then the issuer's bytes are turned into
  // an entity id. If both the id and the generation are bad, the generation is the one reported.
  // The floor is touched after the last check, so a refused call changes nothing.
  auto entity = entity_id_of(*issuer);
  if (!entity) return nullptr;
  registry(self)->revoke_below(*entity, *generation);
  Py_RETURN_NONE;
}

constexpr const char* kPathParam[] = {"path"};
constexpr Signature kLoad{"RevocationRegistry.load_from_store", kPathParam, 1};

PyObject* registry_load_from_store(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kLoad, args, nargs, kwnames, a)) return nullptr;
  auto path = named_arg<std::string_view>(a[0], "path");
  if (!path) return nullptr;
  // An owned path, made while the interpreter lock is still held. The code that runs without the
  // lock then uses this copy and not the text of a Python string.
  const std::filesystem::path file{std::string(*path)};
  // The lambda must not touch Python objects or raise Python exceptions, because it runs without
  // the interpreter lock. It therefore returns the load error as a value, which is turned into an
  // exception after the lock is held again.
  auto store = without_gil([&] { return sdk::RevocationStore::load(file); });
  if (!store) {
    raise(PyExc_RuntimeError, "revocation store: " + store.error().message());
    return nullptr;
  }
  // Reached once the whole file has been loaded, so a failed load leaves the registry as it was.
  // Applying the floors happens under the interpreter lock, after the slow part is over.
  store->apply_to(*registry(self));
  Py_RETURN_NONE;
}

// The first line of each doc string, up to the "--" line, is what CPython parses into the method's
// text signature; `$self` marks the bound object there. Keep it in step with the parameter names
// and defaults of the matching Signature. The null entry ends the table.
PyMethodDef g_registry_methods[] = {
    {"floor", fastcall_method(registry_floor), METH_FASTCALL | METH_KEYWORDS,
     "floor($self, issuer)\n--\n\nThe revocation floor of `issuer` (32-byte entity id): tokens it issued at a lower "
     "generation\nare revoked. 0 when it was never raised."},
    {"revoke", fastcall_method(registry_revoke), METH_FASTCALL | METH_KEYWORDS,
     "revoke($self, issuer)\n--\n\nRaises the floor of `issuer` to at least 1, revoking every generation-0 "
     "delegation from it."},
    {"revoke_below", fastcall_method(registry_revoke_below), METH_FASTCALL | METH_KEYWORDS,
     "revoke_below($self, issuer, generation)\n--\n\nRaises the floor of `issuer` to at least `generation`. Floors "
     "only rise: a value at or\nbelow the current floor changes nothing."},
    {"load_from_store", fastcall_method(registry_load_from_store), METH_FASTCALL | METH_KEYWORDS,
     "load_from_store($self, path)\n--\n\nRaises the floors to those of the revocation store file at `path` (pass\n"
     "`default_revocation_store_path()`, or the path named by the environment variable\nVYX_MESH_REVOCATION_STORE "
     "when the caller honours it). A missing file changes\nnothing. The file must be a regular file, not a symbolic "
     "link, owned by this user and\nwritable by nobody else; otherwise, and for an unreadable or corrupt file, "
     "RuntimeError\n\"revocation store: ...\" is raised and no floor is changed. The interpreter lock is\nreleased "
     "while the file is read."},
    {nullptr, nullptr, 0, nullptr},
};

// Py_tp_new makes the class callable from Python, and dealloc_boxed must be given the same payload
// type that registry_new boxes, here the shared_ptr and not the registry itself.
PyType_Slot g_registry_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "RevocationRegistry()\n--\n\nPer-issuer revocation floors: a token whose issuer generation is below "
                    "its issuer's\nfloor is revoked. Floors only rise. Safe to share between threads.")},
    {Py_tp_new, reinterpret_cast<void*>(registry_new)},
    {Py_tp_methods, g_registry_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Registry>)},
    {0, nullptr},
};
// The basic size covers the Python object header together with the boxed shared_ptr, so it has to
// follow any change of the Registry alias.
PyType_Spec g_registry_spec = {"_vyx.RevocationRegistry", sizeof(Boxed<Registry>), 0, Py_TPFLAGS_DEFAULT,
                               g_registry_slots};

PyTypeObject* registry_type() { return cached_type(g_registry_type, g_registry_spec); }

// ---- DelegationChain ----

using Chain = sdk::DelegationChain;

Chain& chain(PyObject* self) { return unbox<Chain>(self); }

// Declared ahead because new_chain needs the type, while the spec that describes it lists methods
// that call new_chain.
PyTypeObject* chain_type();

// The common exit of from_bytes, derive_gateway and extend_to_subagent. It takes the links by
// value, ordered from the root's link to the leaf's, and does no checking of its own.
PyObject* new_chain(std::vector<id::PermissionToken> links) {
  return box(chain_type(), Chain(id::TokenChain(std::move(links)))).release();
}

constexpr const char* kDataParam[] = {"data"};
constexpr Signature kFromBytes{"DelegationChain.from_bytes", kDataParam, 1};

PyObject* chain_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kFromBytes, args, nargs, kwnames, a)) return nullptr;
  auto data = bytes_arg(a[0], "data");
  if (!data) return nullptr;
  auto parsed = id::TokenChain::from_bytes(*data);
  if (!parsed) {
    // Whatever the parser's own reason was, Python sees invalid_format. Callers thus have a single
    // error kind to handle for bytes that do not form a chain.
    token_err(id::TokenError::InvalidFormat);
    return nullptr;
  }
  return new_chain(parsed->tokens());
}

// Both links of a gateway chain carry these rights. The machine needs DELEGATE to sign the second
// link, and the gateway needs it to sign one for a subagent.
constexpr id::TokenScope kInvokeAndDelegate = id::TokenScope::SUBSCRIBE | id::TokenScope::DELEGATE;

// A lifetime as the token layer takes it; anything beyond the maximum is refused there.
std::chrono::seconds lifetime_of(std::uint64_t secs) {
  // Clamps before the conversion, because std::chrono::seconds holds a signed count and a huge
  // unsigned value would turn negative. A request of 2^64 - 1 becomes the maximum plus one: still
  // too long, so the token layer refuses it instead of seeing -1 second. Clamping to the maximum
  // itself would silently grant the longest lifetime.
  return std::chrono::seconds(std::min<std::uint64_t>(secs, id::kMaxTokenLifetimeSecs + 1));
}

constexpr const char* kDeriveParams[] = {"root", "machine", "gateway", "ttl_seconds", "max_depth"};
// Five names but four required: max_depth may be left out.
constexpr Signature kDerive{"DelegationChain.derive_gateway", kDeriveParams, 4};

PyObject* chain_derive_gateway(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5] = {};
  if (!bind_arguments(kDerive, args, nargs, kwnames, a)) return nullptr;
  const IdentityData* root = identity_arg(a[0], "root");
  if (root == nullptr) return nullptr;
  const IdentityData* machine = identity_arg(a[1], "machine");
  if (machine == nullptr) return nullptr;
  const IdentityData* gateway = identity_arg(a[2], "gateway");
  if (gateway == nullptr) return nullptr;
  auto ttl = named_arg<std::uint64_t>(a[3], "ttl_seconds");
  if (!ttl) return nullptr;
  std::uint8_t depth = 4;
  // Omitting max_depth and passing None both keep the default of 4. An explicit 0 is a given value
  // and goes through unchanged, so the token layer gets to refuse it.
  if (given(a[4])) {
    auto d = named_arg<std::uint8_t>(a[4], "max_depth");
    if (!d) return nullptr;
    depth = *d;
  }
  // The root signs for the machine, with its own generation stamped into the link. That generation
  // is what a registry later compares with the root's floor: issued at generation 2, the link
  // falls once the floor reaches 3.
  auto first = id::PermissionToken::try_issue_with_generation(*root->keypair, machine->keypair->entity_id(),
                                                              kInvokeAndDelegate, sdk::gateway_delegation_channel_hash(),
                                                              lifetime_of(*ttl), depth, root->generation);
  if (!first) {
    token_err(first.error());
    return nullptr;
  }
  // The machine signs for the gateway, starting from the first token, so this step cannot come
  // before the first has succeeded. The gateway contributes its entity id alone: its generation
  // matters when it signs a link itself, in extend_to_subagent.
  auto second = first->delegate_with_generation(*machine->keypair, machine->generation, gateway->keypair->entity_id(),
                                                kInvokeAndDelegate);
  if (!second) {
    token_err(second.error());
    return nullptr;
  }
  return new_chain({*first, *second});
}

constexpr const char* kExtendParams[] = {"leaf_signer", "subagent"};
constexpr Signature kExtend{"DelegationChain.extend_to_subagent", kExtendParams, 2};

PyObject* chain_extend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(kExtend, args, nargs, kwnames, a)) return nullptr;
  const IdentityData* signer = identity_arg(a[0], "leaf_signer");
  if (signer == nullptr) return nullptr;
  auto subagent = bytes_arg(a[1], "subagent");
  if (!subagent) return nullptr;
  auto subagent_id = entity_id_of(*subagent);
  if (!subagent_id) return nullptr;
  // The last link is the one to extend, and back() requires the chain to hold at least one. The
  // signer's generation is stamped into the new link, as with the two gateway links.
  const auto& links = chain(self).links();
  // The subagent link drops the delegate right: a subagent cannot hand the chain on.
  auto link = links.back().delegate_with_generation(*signer->keypair, signer->generation, *subagent_id,
                                                    id::TokenScope::SUBSCRIBE);
  if (!link) {
    token_err(link.error());
    return nullptr;
  }
  // Copies the links before appending, so the chain behind `self` keeps its length: extending a
  // two-link chain gives a new one of three, and the same gateway chain can be extended again for
  // another subagent.
  auto extended = links;
  extended.push_back(*link);
  return new_chain(std::move(extended));
}

constexpr const char* kVerifyParams[] = {"presenter", "root", "registry", "skew_seconds"};
constexpr Signature kVerify{"DelegationChain.verify", kVerifyParams, 3};

PyObject* chain_verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4] = {};
  if (!bind_arguments(kVerify, args, nargs, kwnames, a)) return nullptr;
  auto presenter = bytes_arg(a[0], "presenter");
  if (!presenter) return nullptr;
  auto root = bytes_arg(a[1], "root");
  if (!root) return nullptr;
  // A borrowed pointer into the registry object, which the caller's argument keeps alive during
  // the call. The floors read are the live ones, so a revocation made after a chain was created
  // counts the next time it is verified.
  const id::RevocationRegistry* revocations = registry_arg(a[2], "registry");
  if (revocations == nullptr) return nullptr;
  std::uint64_t skew = 0;
  if (a[3] != nullptr) {  // given: None is no value here
    auto s = named_arg<std::uint64_t>(a[3], "skew_seconds");
    if (!s) return nullptr;
    skew = *s;
  }
  auto presenter_id = entity_id_of(*presenter);
  if (!presenter_id) return nullptr;
  auto root_id = entity_id_of(*root);
  if (!root_id) return nullptr;
  // Caps the skew at the largest signed 64-bit value, since a larger unsigned number would become
  // a negative count of seconds and narrow the window instead of widening it.
  const auto skew_secs = std::chrono::seconds(std::min<std::uint64_t>(skew, std::numeric_limits<std::int64_t>::max()));
  // The reason for a failed check is dropped here: Python gets False whichever check failed.
  // Malformed arguments have already returned null above, which keeps a wrong call apart from a
  // refused chain.
  return PyBool_FromLong(chain(self).verify(*presenter_id, *root_id, *revocations, skew_secs).has_value());
}

PyObject* chain_to_bytes(PyObject* self, PyObject*) { return new_bytes_of(chain(self).chain().to_bytes()).release(); }

PyObject* chain_subjects(PyObject* self, PyObject*) {
  const auto& links = chain(self).links();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(links.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < links.size(); ++i) {
    Ref b = new_bytes_of(links[i].subject.bytes());
    if (!b) return nullptr;
    // PyList_SET_ITEM takes over the reference, hence release(). If a later item fails, dropping
    // the list also drops the items already stored; CPython's list deallocation accepts the slots
    // that are still null.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b.release());
  }
  return list.release();
}

Py_ssize_t chain_len(PyObject* self) { return static_cast<Py_ssize_t>(chain(self).links().size()); }

PyObject* chain_repr(PyObject* self) {
  return new_str(fmt::format("DelegationChain(links={}, leaf=0x{})", chain(self).links().size(), chain(self).leaf().to_hex()))
      .release();
}

PyMethodDef g_chain_methods[] = {
    {"from_bytes", fastcall_method(chain_from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(data)\n--\n\nA chain from its wire form: a link count n (1 to 8), then n 169-byte tokens, nothing\n"
     "else. Signatures are not verified here. Raises TokenError (invalid_format)."},
    {"derive_gateway", fastcall_method(chain_derive_gateway), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "derive_gateway(root, machine, gateway, ttl_seconds, max_depth=None)\n--\n\nThe two-link chain root -> machine "
     "-> gateway on GATEWAY_DELEGATION_CHANNEL, with the\nrights 'subscribe' (invoke) and 'delegate', valid for "
     "`ttl_seconds` from now; the first\nlink has depth `max_depth` (default 4). Raises TokenError (zero_ttl, "
     "ttl_too_long,\ndelegation_exhausted for max_depth 0)."},
    {"extend_to_subagent", fastcall_method(chain_extend), METH_FASTCALL | METH_KEYWORDS,
     "extend_to_subagent($self, leaf_signer, subagent)\n--\n\nA new chain one link longer: `leaf_signer` (the leaf) "
     "hands 'subscribe' alone to\n`subagent` (32-byte entity id), so the result cannot be extended again. This chain "
     "is\nunchanged. Raises TokenError (delegation_exhausted, delegation_not_allowed,\nnot_authorized, expired, ...)."},
    {"verify", fastcall_method(chain_verify), METH_FASTCALL | METH_KEYWORDS,
     "verify($self, presenter, root, registry, skew_seconds=0)\n--\n\nWhether the chain grants `presenter` the right "
     "to invoke, rooted at `root`: every\nsignature, window (widened by `skew_seconds`), revocation floor of "
     "`registry`, right\nand link checked. Returns False for any failure; raises only for malformed arguments."},
    {"to_bytes", chain_to_bytes, METH_NOARGS, "to_bytes($self)\n--\n\nThe wire form: the link count, then each link."},
    {"subjects", chain_subjects, METH_NOARGS, "subjects($self)\n--\n\nThe subject of each link, root to leaf."},
    {nullptr, nullptr, 0, nullptr},
};

// The null in each setter position makes the attribute read-only: assigning to it raises
// AttributeError.
PyGetSetDef g_chain_getset[] = {
    {"root", [](PyObject* self, void*) { return new_bytes_of(chain(self).root().bytes()).release(); }, nullptr,
     "The issuer of the first link.", nullptr},
    {"leaf", [](PyObject* self, void*) { return new_bytes_of(chain(self).leaf().bytes()).release(); }, nullptr,
     "The subject of the last link.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_chain_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A delegation chain on GATEWAY_DELEGATION_CHANNEL: permission tokens handing the right\nto invoke "
                    "mesh capabilities from a root identity down to the presenting leaf. Immutable;\nmade by from_bytes, "
                    "derive_gateway, extend_to_subagent and the enrollment calls.")},
    {Py_tp_methods, g_chain_methods},
    {Py_tp_getset, g_chain_getset},
    {Py_sq_length, reinterpret_cast<void*>(chain_len)},
    {Py_tp_repr, reinterpret_cast<void*>(chain_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Chain>)},
    {0, nullptr},
};
// There is no Py_tp_new, and without the disallow flag the class would inherit object's. That
// would hand out an instance whose boxed Chain was never constructed, which dealloc_boxed would
// later destroy.
PyType_Spec g_chain_spec = {"_vyx.DelegationChain", sizeof(Boxed<Chain>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_chain_slots};

PyTypeObject* chain_type() { return cached_type(g_chain_type, g_chain_spec); }

// ---- module functions ----

constexpr std::string_view kChildSeedContext = "vyx-mesh-sdk delegation child-seed v1";

constexpr const char* kChildParams[] = {"parent", "label"};
constexpr Signature kChild{"derive_child_identity", kChildParams, 2};

PyObject* derive_child_identity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(kChild, args, nargs, kwnames, a)) return nullptr;
  const IdentityData* parent = identity_arg(a[0], "parent");
  if (parent == nullptr) return nullptr;
  auto label = named_arg<std::string_view>(a[1], "label");
  if (!label) return nullptr;
  // Key material: the parent's seed, then the label's bytes, with no separator (the seed has a
  // fixed length).
  const auto seed = parent->keypair->secret_bytes();
  Bytes material(seed.data(), seed.data() + seed.size());
  material.insert(material.end(), label->begin(), label->end());
  // The context string and the order of the input bytes fix every derived identity: changing
  // either gives a different child for the same parent and label. The parent's generation is not
  // an input, so raising it leaves its children the same.
  auto child_seed = crypto::SecretBytes<32>(crypto::blake3_derive_key(kChildSeedContext, material));
  crypto::secure_wipe(material);
  return into_pyobject(IdentityData::wrap_at(id::EntityKeypair::from_bytes(child_seed.view()), 0)).release();
}

PyObject* default_revocation_store_path(PyObject*, PyObject*) {
  auto path = sdk::default_revocation_store_path();
  if (!path) Py_RETURN_NONE;
  const std::string& text = path->native();
  // The "replace" handler turns bytes that are not valid UTF-8 into U+FFFD, so an unusual home
  // directory name gives a string instead of a UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace
}  // namespace delegation_local

PyTypeObject* delegation_chain_type() { return chain_type(); }
PyTypeObject* revocation_registry_type() { return registry_type(); }

// Moves a chain made in C++ into a new Python object. The empty-chain rule of chain_extend applies
// to `c` as well, as nothing is checked here.
Ref chain_into_pyobject(sdk::DelegationChain c) { return box(chain_type(), std::move(c)); }

inline namespace delegation_local {
namespace {
// The payload of an argument of the boxed class `type`, or nullptr with TypeError naming `param`.
template <class T>
T* payload_arg(PyObject* o, PyTypeObject* type, std::string_view param, std::string_view class_name) {
  // The class could not be created, so there is nothing to compare the object with; this returns
  // before PyObject_TypeCheck would use the null type.
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(o, type)) {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': '{}' object cannot be converted to '{}'", param, type_name(o), class_name));
    return nullptr;
  }
  // Points into the Python object's own box, not at a copy. It stays valid as long as that object
  // is alive.
  return &unbox<T>(o);
}
}  // namespace
}  // namespace delegation_local

const sdk::DelegationChain* chain_arg(PyObject* o, std::string_view param) {
  return payload_arg<Chain>(o, chain_type(), param, "DelegationChain");
}

const id::RevocationRegistry* registry_arg(PyObject* o, std::string_view param) {
  Registry* r = payload_arg<Registry>(o, registry_type(), param, "RevocationRegistry");
  // Strips the shared_ptr and adds no owner. A caller that needs the registry beyond the life of
  // the Python object cannot rely on this pointer.
  return r == nullptr ? nullptr : r->get();
}

PyMethodDef derive_child_identity_def = {
    "derive_child_identity", fastcall_method(derive_child_identity), METH_FASTCALL | METH_KEYWORDS,
    "derive_child_identity(parent, label)\n--\n\nA stable child identity of `parent` named by `label` (for example "
    "\"machine:hostA\"):\nits seed is BLAKE3 in key-derivation mode with the context \"vyx-mesh-sdk delegation\n"
    "child-seed v1\" over the parent's seed followed by the label's UTF-8 bytes. Every process\nholding the parent's "
    "seed derives the same child. The child is at generation 0 with an\nempty token cache."};

PyMethodDef default_revocation_store_path_def = {
    "default_revocation_store_path", default_revocation_store_path, METH_NOARGS,
    "default_revocation_store_path()\n--\n\nThe per-user default revocation store path,\n"
    "\"<local data>/vyx-mesh/delegation-revocations.json\" (the local data directory is\n$XDG_DATA_HOME when it is "
    "absolute, else ~/.local/share), or None when no home directory\nresolves. Only computes the path: nothing is "
    "read or created, and the environment\nvariable VYX_MESH_REVOCATION_STORE is not consulted: callers that honour "
    "it pass its\nvalue to RevocationRegistry.load_from_store instead of this path."};

}  // namespace vyx::python::identity_py
