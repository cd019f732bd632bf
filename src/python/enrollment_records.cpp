// InviteToken, JoinRequest and JoinOutcome, the three records of a join, and fingerprint. Each
// object owns one SDK record and never changes it. Everything here is a pure computation and
// runs with the interpreter lock held.
#include <fmt/format.h>

#include "core/hex.h"
#include "core/json_text.h"
#include "python/enrollment.h"
#include "python/identity.h"

namespace vyx::python::enrollment_py {

namespace idp = identity_py;

// Because this namespace is inline, the definitions after it can name g_invite_type, g_invite_spec
// and fingerprint without a prefix. The unnamed namespace inside gives these names internal
// linkage, so short ones such as invite, request and outcome cannot clash at link time with other
// sources.
inline namespace enrollment_records_local {
namespace {

// Type object slots, null at start. Each is paired with its spec in the accessor near the end of
// the file, and the rest of the code reaches the type through that accessor, because the slot
// itself may still be null.
PyTypeObject* g_invite_type = nullptr;
PyTypeObject* g_request_type = nullptr;
PyTypeObject* g_outcome_type = nullptr;

// Shared by the three from_bytes methods, whose keyword name is thus the same.
constexpr const char* kDataParam[] = {"data"};

// The bytes argument of a from_bytes.
std::optional<ByteView> data_arg(const char* display, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Built at run time because the display name differs per caller; the other signatures here are
  // constexpr.
  const Signature sig{display, kDataParam, 1};
  // The array length must equal the count in the Signature, since bind_arguments is given a bare
  // pointer to fill.
  PyObject* a[1] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  return idp::bytes_arg(a[0], "data");
}

// ---- InviteToken ----

const sdk::InviteToken& invite(PyObject* self) { return unbox<sdk::InviteToken>(self); }

// These names are the Python keyword names, so renaming one breaks callers that write
// decode(s=...).
constexpr const char* kDecodeParams[] = {"s"};
constexpr Signature kDecode{"InviteToken.decode", kDecodeParams, 1};

// Registered with METH_STATIC, so the first parameter is null and must not be unboxed. Control
// goes through binding, conversion, decoding and boxing, and the first step that fails ends the
// call. A nullptr return tells the interpreter that an exception is set, so each failing step has
// to leave one behind.
PyObject* invite_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kDecode, args, nargs, kwnames, a)) return nullptr;
  // The view borrows the text of the Python str. The caller's argument keeps that str alive for
  // the length of this call, so the view must not be stored anywhere that outlives it.
  auto text = named_arg<std::string_view>(a[0], "s");
  if (!text) return nullptr;
  auto token = sdk::InviteToken::decode(*text);
  if (!token) {
    // The SDK reports failure as a value, which Python cannot see. It has to become an exception
    // before nullptr is returned, or the interpreter raises SystemError instead.
    enroll_err(token.error().message());
    return nullptr;
  }
  // release() gives up the owned reference, which passes to the interpreter as the return value.
  return invite_into_pyobject(std::move(*token)).release();
}

// The binary twin of decode: it ends in the same boxing step but reads wire bytes instead of the
// invite string. The test on data asks whether the optional is engaged, not whether the view is
// empty, so a zero-length view would go on to the SDK parser, which then decides.
PyObject* invite_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto data = data_arg("InviteToken.from_bytes", args, nargs, kwnames);
  if (!data) return nullptr;
  auto token = sdk::InviteToken::from_bytes(*data);
  if (!token) {
    enroll_err(token.error().message());
    return nullptr;
  }
  return invite_into_pyobject(std::move(*token)).release();
}

// METH_NOARGS methods need no binding, as the interpreter refuses extra arguments itself and
// passes null for the second parameter. It also checks that self is an instance of the type that
// owns the method, which the unchecked-looking invite(self) depends on.
PyObject* invite_encode(PyObject* self, PyObject*) { return new_str(invite(self).encode()).release(); }
PyObject* invite_to_bytes(PyObject* self, PyObject*) { return new_bytes_of(invite(self).to_bytes()).release(); }

constexpr const char* kNowParam[] = {"now"};
constexpr Signature kIsExpired{"InviteToken.is_expired", kNowParam, 1};

// The time comes from the caller and no clock is read here, so the same invite and the same now
// give the same answer. Whether now equal to expires_at counts as expired is settled by the SDK's
// is_expired, not by this binding.
PyObject* invite_is_expired(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kIsExpired, args, nargs, kwnames, a)) return nullptr;
  auto now = named_arg<std::uint64_t>(a[0], "now");
  if (!now) return nullptr;
  return PyBool_FromLong(invite(self).is_expired(*now) ? 1 : 0);
}

// Uses the same SDK function as the module-level fingerprint, so the text shown for an invite and
// the text computed from its root bytes can be compared character by character.
PyObject* invite_root_fingerprint(PyObject* self, PyObject*) {
  return new_str(sdk::enrollment::fingerprint(invite(self).root)).release();
}
// Getters build a new Python object on each read, so invite.root is invite.root need not hold even
// though the bytes are equal.
PyObject* invite_root(PyObject* self, void*) { return new_bytes_of(invite(self).root.bytes()).release(); }
PyObject* invite_rendezvous(PyObject* self, void*) { return new_str(invite(self).rendezvous).release(); }
PyObject* invite_expires_at(PyObject* self, void*) { return new_u64(invite(self).expires_at).release(); }

// The root appears as its short fingerprint rather than 32 raw bytes. The rendezvous is free text
// from the invite, so it is quoted to keep its commas or brackets from being mistaken for part of
// the repr.
PyObject* invite_repr(PyObject* self) {
  const auto& t = invite(self);
  return new_str(fmt::format("InviteToken(root_fingerprint={}, rendezvous={}, expires_at={})",
                             sdk::enrollment::fingerprint(t.root), core::json::debug_quote(t.rendezvous), t.expires_at))
      .release();
}

// The interpreter keeps pointers into this table, so it must have static storage, and the null row
// marks its end. The text before "--" in each docstring becomes __text_signature__ and must
// therefore match the parameter names bound in the code. Static methods leave out $self.
PyMethodDef g_invite_methods[] = {
    {"decode", fastcall_method(invite_decode), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "decode(s)\n--\n\nParse an invite string, \"vyx-invite:\" followed by unpadded base64url (surrounding\n"
     "white space is ignored). Raises RuntimeError \"malformed invite token: ...\" for a missing\n"
     "prefix, bad base64 or malformed bytes."},
    {"from_bytes", fastcall_method(invite_from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(data)\n--\n\nParse canonical wire bytes."},
    {"encode", invite_encode, METH_NOARGS, "encode($self)\n--\n\nThe copy-paste / QR invite string."},
    {"to_bytes", invite_to_bytes, METH_NOARGS, "to_bytes($self)\n--\n\nCanonical wire bytes."},
    {"is_expired", fastcall_method(invite_is_expired), METH_FASTCALL | METH_KEYWORDS,
     "is_expired($self, now)\n--\n\nWhether the invite has expired at `now` (unix secs)."},
    {"root_fingerprint", invite_root_fingerprint, METH_NOARGS,
     "root_fingerprint($self)\n--\n\nThe displayed fingerprint of the mesh root \xE2\x80\x94 show it to the joiner."},
    {nullptr, nullptr, 0, nullptr},
};
// The null after each getter is the missing setter: assigning to the attribute from Python raises
// AttributeError, which keeps the record unchanged after creation.
PyGetSetDef g_invite_getset[] = {
    {"root", invite_root, nullptr, const_cast<char*>("The mesh root entity-id this invite admits into (32 bytes)."),
     nullptr},
    {"rendezvous", invite_rendezvous, nullptr,
     const_cast<char*>("The rendezvous locator the device dials (opaque transport string)."), nullptr},
    {"expires_at", invite_expires_at, nullptr, const_cast<char*>("Unix-seconds expiry."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// No comparison or hash slot is given, so object's identity rules apply: two tokens decoded from
// one string are unequal as Python objects. Compare their to_bytes() results instead.
PyType_Slot g_invite_slots[] = {
    {Py_tp_doc, const_cast<char*>("A pre-authorization to *ask* to join a mesh \xE2\x80\x94 not a key. Carries the mesh\n"
                                  "`root`, a `rendezvous` locator, a single-use nonce, and a short TTL.")},
    {Py_tp_methods, g_invite_methods},
    {Py_tp_getset, g_invite_getset},
    {Py_tp_repr, reinterpret_cast<void*>(invite_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<sdk::InviteToken>)},
    {0, nullptr},
};
// The size must be that of the same Boxed payload that unbox and dealloc_boxed use. InviteToken()
// raises TypeError from Python, so instances come from decode, from_bytes or native code, with a
// payload in place. Without the base-type flag Python cannot subclass it either. The part before
// the dot becomes __module__.
PyType_Spec g_invite_spec = {"_vyx.InviteToken", sizeof(Boxed<sdk::InviteToken>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_invite_slots};

// ---- JoinRequest ----

const sdk::JoinRequest& request(PyObject* self) { return unbox<sdk::JoinRequest>(self); }

// The order fixes the indexes used in request_create: a[0] is device, a[1] name, a[2] tags and
// a[3] invite.
constexpr const char* kCreateParams[] = {"device", "name", "tags", "invite"};
constexpr Signature kCreate{"JoinRequest.create", kCreateParams, 4};

// Arguments are converted left to right and the first bad one is reported. The device and invite
// pointers refer to data owned by the Python arguments, which stay alive during the call, so
// neither is freed here nor kept afterwards.
PyObject* request_create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4] = {};
  if (!bind_arguments(kCreate, args, nargs, kwnames, a)) return nullptr;
  const idp::IdentityData* device = idp::identity_arg(a[0], "device");
  if (device == nullptr) return nullptr;
  auto name = named_arg<std::string_view>(a[1], "name");
  if (!name) return nullptr;
  auto tags = to_str_sequence(a[2]);
  if (!tags) {
    // to_str_sequence returns its error instead of raising it, so the parameter name is added at
    // this point.
    raise_named(tags.error(), "tags");
    return nullptr;
  }
  const sdk::InviteToken* inv = invite_arg(a[3], "invite");
  if (inv == nullptr) return nullptr;
  // Name and tags are copied into owned strings, so the SDK does not depend on the Python str
  // objects. For tags ["a", "b"] the vector holds two strings; an empty sequence gives an empty
  // vector.
  auto created = sdk::JoinRequest::create(device->to_sdk_identity(), std::string(*name),
                                          std::vector<std::string>(tags->texts.begin(), tags->texts.end()), *inv);
  if (!created) {
    enroll_err(created.error().message());
    return nullptr;
  }
  return box(join_request_type(), std::move(*created)).release();
}

// A request that parses may still carry a bad signature. Code that receives one from elsewhere has
// to call verify_self_signature as a separate step.
PyObject* request_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto data = data_arg("JoinRequest.from_bytes", args, nargs, kwnames);
  if (!data) return nullptr;
  auto parsed = sdk::JoinRequest::from_bytes(*data);
  if (!parsed) {
    enroll_err(parsed.error().message());
    return nullptr;
  }
  return box(join_request_type(), std::move(*parsed)).release();
}

PyObject* request_to_bytes(PyObject* self, PyObject*) { return new_bytes_of(request(self).to_bytes()).release(); }
// A failed check is an answer, not an error: whatever reason the SDK gives is dropped, and Python
// gets False without an exception. Callers must test the result.
PyObject* request_verify(PyObject* self, PyObject*) {
  return PyBool_FromLong(request(self).verify_self_signature().has_value() ? 1 : 0);
}
PyObject* request_device(PyObject* self, void*) { return new_bytes_of(request(self).device.bytes()).release(); }
PyObject* request_name(PyObject* self, void*) { return new_str(request(self).name).release(); }
// The list is built from the record on each read, so appending to it in Python changes neither the
// request nor what was signed.
PyObject* request_tags(PyObject* self, void*) { return new_str_list(request(self).tags).release(); }

// Shows the full device id in hex, unlike the invite's repr, and leaves the tags out. The name is
// chosen by the device, hence the quoting.
PyObject* request_repr(PyObject* self) {
  const auto& r = request(self);
  return new_str(fmt::format("JoinRequest(device=0x{}, name={})", r.device.to_hex(), core::json::debug_quote(r.name)))
      .release();
}

PyMethodDef g_request_methods[] = {
    {"create", fastcall_method(request_create), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "create(device, name, tags, invite)\n--\n\nBuild and sign a join request against `invite`. `device` is the opaque "
     "Identity handle\nwhose key is being enrolled: it signs here, and its secret key never leaves the native\n"
     "side. `tags` is a sequence of str (a single str is refused)."},
    {"from_bytes", fastcall_method(request_from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(data)\n--\n\nParse canonical wire bytes (does not verify the signature)."},
    {"to_bytes", request_to_bytes, METH_NOARGS, "to_bytes($self)\n--\n\nCanonical wire bytes."},
    {"verify_self_signature", request_verify, METH_NOARGS,
     "verify_self_signature($self)\n--\n\n`True` if the device's self-signature verifies (it holds its key)."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_request_getset[] = {
    {"device", request_device, nullptr, const_cast<char*>("The device entity-id (32 bytes)."), nullptr},
    {"name", request_name, nullptr, const_cast<char*>("The device-chosen name."), nullptr},
    {"tags", request_tags, nullptr, const_cast<char*>("The device-chosen tags."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_request_slots[] = {
    {Py_tp_doc, const_cast<char*>("A device's request to join, signed by the device's own key.")},
    {Py_tp_methods, g_request_methods},
    {Py_tp_getset, g_request_getset},
    {Py_tp_repr, reinterpret_cast<void*>(request_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<sdk::JoinRequest>)},
    {0, nullptr},
};
// As with InviteToken, direct construction is refused, so a JoinRequest comes from create,
// from_bytes or native code that boxes one.
PyType_Spec g_request_spec = {"_vyx.JoinRequest", sizeof(Boxed<sdk::JoinRequest>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_request_slots};

// ---- JoinOutcome ----

const sdk::JoinOutcome& outcome(PyObject* self) { return unbox<sdk::JoinOutcome>(self); }
// Returns null when the variant holds anything other than JoinRejected, and the code below reads
// that as admitted. A further alternative added to the variant would thus be reported as admitted
// until this is changed. The pointer leads into the boxed record and is valid while self lives.
const sdk::JoinRejected* rejection(PyObject* self) { return std::get_if<sdk::JoinRejected>(&outcome(self).value); }

PyObject* outcome_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto data = data_arg("JoinOutcome.from_bytes", args, nargs, kwnames);
  if (!data) return nullptr;
  auto parsed = sdk::JoinOutcome::from_bytes(*data);
  if (!parsed) {
    enroll_err(parsed.error().message());
    return nullptr;
  }
  return box(join_outcome_type(), std::move(*parsed)).release();
}

PyObject* outcome_to_bytes(PyObject* self, PyObject*) { return new_bytes_of(outcome(self).to_bytes()).release(); }

constexpr const char* kIntoChainParams[] = {"device", "invite_root"};
// The count of 2 must agree with both the name list above and the array in outcome_into_chain.
constexpr Signature kIntoChain{"JoinOutcome.into_chain", kIntoChainParams, 2};

// Both arguments are first taken as bytes and then turned into entity ids, so an invite_root
// refused by bytes_arg is reported before a device refused by entity_id_of. The outcome is reached
// through a const reference, so the stored record is not moved from.
PyObject* outcome_into_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(kIntoChain, args, nargs, kwnames, a)) return nullptr;
  auto device = idp::bytes_arg(a[0], "device");
  if (!device) return nullptr;
  auto root = idp::bytes_arg(a[1], "invite_root");
  if (!root) return nullptr;
  auto device_id = idp::entity_id_of(*device);
  if (!device_id) return nullptr;
  auto root_id = idp::entity_id_of(*root);
  if (!root_id) return nullptr;
  // Device first, root second. Both are the same type, so swapping them would compile and be
  // noticed only when the SDK checks the grant.
  auto chain = outcome(self).into_chain(*device_id, *root_id);
  if (!chain) {
    enroll_err(chain.error().message());
    return nullptr;
  }
  return idp::chain_into_pyobject(std::move(*chain)).release();
}

// Tells only which alternative the outcome holds. It does not examine the grant; that check
// happens in into_chain, so True here is no substitute for calling it.
PyObject* outcome_is_admitted(PyObject* self, void*) { return PyBool_FromLong(rejection(self) == nullptr ? 1 : 0); }
PyObject* outcome_reject_code(PyObject* self, void*) {
  const auto* r = rejection(self);
  // None means there is no code at all, which keeps an admitted outcome distinct from any numeric
  // code. The macro returns from the function.
  if (r == nullptr) Py_RETURN_NONE;
  return new_u64(r->code).release();
}
PyObject* outcome_reject_message(PyObject* self, void*) {
  const auto* r = rejection(self);
  if (r == nullptr) Py_RETURN_NONE;
  return new_str(r->message).release();
}

// An admitted outcome prints no details of its grant. A rejected one prints its code as a number
// and its message quoted, because the message is text from the other side.
PyObject* outcome_repr(PyObject* self) {
  const auto* r = rejection(self);
  if (r == nullptr) return new_str("JoinOutcome(admitted)").release();
  return new_str(fmt::format("JoinOutcome(rejected, code={}, message={})", r->code, core::json::debug_quote(r->message)))
      .release();
}

// into_chain lacks METH_STATIC because it needs the outcome as self, while from_bytes makes a new
// one and has no self.
PyMethodDef g_outcome_methods[] = {
    {"from_bytes", fastcall_method(outcome_from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(data)\n--\n\nParse canonical wire bytes."},
    {"to_bytes", outcome_to_bytes, METH_NOARGS, "to_bytes($self)\n--\n\nCanonical wire bytes."},
    {"into_chain", fastcall_method(outcome_into_chain), METH_FASTCALL | METH_KEYWORDS,
     "into_chain($self, device, invite_root)\n--\n\nThe device side: verify that the admitted grant anchors at the "
     "invited mesh root\n(`invite_root`) and binds to this `device`, and return the DelegationChain. Raises\n"
     "RuntimeError if the outcome was a rejection or the grant is untrusted (wrong root or\nwrong device), which "
     "defends the joiner against a rogue operator. Despite its name it\ndoes not consume the outcome: it may be "
     "called again."},
    {nullptr, nullptr, 0, nullptr},
};
// Reading reject_code or reject_message on an admitted outcome gives None rather than raising, so
// callers may read them without testing is_admitted first.
PyGetSetDef g_outcome_getset[] = {
    {"is_admitted", outcome_is_admitted, nullptr, const_cast<char*>("`True` if the device was admitted."), nullptr},
    {"reject_code", outcome_reject_code, nullptr,
     const_cast<char*>("The stable reject code (`1..=7`) if rejected, else `None`."), nullptr},
    {"reject_message", outcome_reject_message, nullptr,
     const_cast<char*>("The human reject message if rejected, else `None`."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_outcome_slots[] = {
    {Py_tp_doc, const_cast<char*>("The operator's response to a join request \xE2\x80\x94 the payload the enrollment RPC\n"
                                  "returns to the device.")},
    {Py_tp_methods, g_outcome_methods},
    {Py_tp_getset, g_outcome_getset},
    {Py_tp_repr, reinterpret_cast<void*>(outcome_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<sdk::JoinOutcome>)},
    {0, nullptr},
};
PyType_Spec g_outcome_spec = {"_vyx.JoinOutcome", sizeof(Boxed<sdk::JoinOutcome>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_outcome_slots};

// ---- fingerprint ----

constexpr const char* kEntityParam[] = {"entity"};
constexpr Signature kFingerprint{"fingerprint", kEntityParam, 1};

// A module-level function, so the first parameter is the module and not a record. It takes raw id
// bytes, for example invite.root, and entity_arg rejects input that does not form an entity id
// before the SDK is called.
PyObject* fingerprint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kFingerprint, args, nargs, kwnames, a)) return nullptr;
  auto entity = entity_arg(a[0], "entity");
  if (!entity) return nullptr;
  return new_str(sdk::enrollment::fingerprint(*entity)).release();
}

}  // namespace
}  // namespace enrollment_records_local

// Sets the Python exception and returns normally; it does not throw. The caller must still return
// its failure value straight away. SDK failures in this file go through here and so share
// RuntimeError, while argument errors are raised by the conversion helpers.
void enroll_err(std::string_view message) { raise(PyExc_RuntimeError, message); }


// Boxing and argument checks both fetch the type here, so they agree on one type object. Slot and
// spec must belong to the same record: a mismatch would give instances the wrong size and
// deallocator.
PyTypeObject* invite_token_type() { return cached_type(g_invite_type, g_invite_spec); }
PyTypeObject* join_request_type() { return cached_type(g_request_type, g_request_spec); }
PyTypeObject* join_outcome_type() { return cached_type(g_outcome_type, g_outcome_spec); }

// Two steps can fail, reading the bytes and forming the id, and both come back as nullopt. Callers
// need only one test and then return nullptr.
std::optional<mesh::identity::EntityId> entity_arg(PyObject* o, std::string_view param) {
  auto b = idp::bytes_arg(o, param);
  if (!b) return std::nullopt;
  return idp::entity_id_of(*b);
}

// Takes the token by value and moves it into the new object, so a caller that still needs its own
// token must pass a copy.
Ref invite_into_pyobject(sdk::InviteToken value) { return box(invite_token_type(), std::move(value)); }

// The result points into the Python object and is not owned by the caller. Keep o alive while
// using it, or copy the token.
const sdk::InviteToken* invite_arg(PyObject* o, std::string_view param) {
  return payload_arg<sdk::InviteToken>(o, invite_token_type(), param, "InviteToken");
}
const sdk::JoinRequest* join_request_arg(PyObject* o, std::string_view param) {
  return payload_arg<sdk::JoinRequest>(o, join_request_type(), param, "JoinRequest");
}

// An argument that was not given yields the SDK default; otherwise the value is read as uint8_t,
// so no depth above 255 can result. The name max_depth is fixed here, so functions that use this
// helper should call their parameter the same.
std::optional<std::uint8_t> depth_arg(PyObject* o) {
  if (!given(o)) return sdk::kDefaultGrantDepth;
  return named_arg<std::uint8_t>(o, "max_depth");
}

// A single definition, not a table: it has no null row, so it cannot be passed where a terminated
// array is expected. METH_STATIC is absent because CPython accepts that flag only for methods of a
// type.
PyMethodDef fingerprint_def = {
    "fingerprint", fastcall_method(fingerprint), METH_FASTCALL | METH_KEYWORDS,
    "fingerprint(entity)\n--\n\nA short, human-comparable fingerprint of an entity-id (the 32-byte ed25519\npublic "
    "key), shown on both sides of a join so a human can confirm the mesh\nidentity matches \xE2\x80\x94 "
    "`A1B2-C3D4-E5F6-0789`."};

}  // namespace vyx::python::enrollment_py
