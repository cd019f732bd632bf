// OperatorEnrollment (the operator's side of one mesh root), DeviceRecord (one entry of its
// inventory) and DeviceEnrollment (a device's persisted grant). The methods that touch the
// store files release the interpreter lock for their whole native part.
#include <fmt/format.h>

#include <limits>

#include "core/json_text.h"
#include "python/enrollment.h"
#include "python/identity.h"

namespace vyx::python::enrollment_py {

namespace idp = identity_py;
namespace id = mesh::identity;

// Wraps three SDK classes as Python types. Methods bind their arguments, convert them one at a
// time, call the SDK and turn the outcome into an object or a pending exception; a converter that
// fails has already raised, so its caller just returns nullptr. OperatorEnrollment boxes a shared
// pointer, which lets a serving mesh hold the same operator, while the two other types box their
// value and have no setters. Where a call runs with the interpreter lock released, Python data is
// converted before it and Python objects are built after it.
inline namespace enrollment_operator_local {
namespace {

// These three stay null until the matching *_type() function at the end of the file first
// succeeds. Go through those functions, which create the type on demand.
PyTypeObject* g_record_type = nullptr;
PyTypeObject* g_operator_type = nullptr;
PyTypeObject* g_device_enrollment_type = nullptr;

// ---- DeviceRecord ----

const sdk::DeviceRecord& device_record(PyObject* self) { return unbox<sdk::DeviceRecord>(self); }

PyObject* record_device(PyObject* self, void*) { return new_bytes_of(device_record(self).device.bytes()).release(); }
PyObject* record_name(PyObject* self, void*) { return new_str(device_record(self).name).release(); }
PyObject* record_tags(PyObject* self, void*) { return new_str_list(device_record(self).tags).release(); }
PyObject* record_enrolled_at(PyObject* self, void*) { return new_u64(device_record(self).enrolled_at).release(); }
// Absence is the optional's, not a zero: a stored time of 0 comes back as the int 0, and only an
// unset value gives None. Python callers should compare with None instead of testing truth.
PyObject* record_revoked_at(PyObject* self, void*) {
  const auto& at = device_record(self).revoked_at;
  if (!at) Py_RETURN_NONE;
  return new_u64(*at).release();
}
PyObject* record_is_revoked(PyObject* self, void*) { return PyBool_FromLong(device_record(self).revoked() ? 1 : 0); }

// The name is text the device chose, so it goes through debug_quote before it is placed in the
// line; the id is printed in full as hex.
PyObject* record_repr(PyObject* self) {
  const auto& r = device_record(self);
  return new_str(fmt::format("DeviceRecord(name={}, device=0x{}, revoked={})", core::json::debug_quote(r.name),
                             r.device.to_hex(), r.revoked() ? "true" : "false"))
      .release();
}

PyGetSetDef g_record_getset[] = {
    {"device", record_device, nullptr, const_cast<char*>("The device entity-id (32 bytes)."), nullptr},
    {"name", record_name, nullptr, const_cast<char*>("The name the device chose when it joined."), nullptr},
    {"tags", record_tags, nullptr, const_cast<char*>("The device's tags (a new list on each access)."), nullptr},
    {"enrolled_at", record_enrolled_at, nullptr,
     const_cast<char*>("Unix seconds of the (latest) enrollment or renewal."), nullptr},
    {"revoked_at", record_revoked_at, nullptr,
     const_cast<char*>("Unix seconds of the revocation, or None while the device is active."), nullptr},
    {"is_revoked", record_is_revoked, nullptr, const_cast<char*>("True when revoked_at is set."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_record_slots[] = {
    {Py_tp_doc, const_cast<char*>("One enrolled device in an operator's inventory (OperatorEnrollment.devices).\n"
                                  "Not constructible from Python.")},
    {Py_tp_getset, g_record_getset},
    {Py_tp_repr, reinterpret_cast<void*>(record_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<sdk::DeviceRecord>)},
    {0, nullptr},
};
// Records are made only by record_into_pyobject. The flag keeps Python from creating one whose
// boxed record was never constructed, which the getters and dealloc_boxed would then read.
PyType_Spec g_record_spec = {"_vyx.DeviceRecord", sizeof(Boxed<sdk::DeviceRecord>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_record_slots};

// ---- OperatorEnrollment ----

using Operator = std::shared_ptr<sdk::OperatorEnrollment>;

// The pointer is never null, because both places that box an Operator fill it with make_shared.
// The reference holds as long as `self` does, and the interpreter keeps `self` alive for the whole
// method call, including the stretches without the lock.
sdk::OperatorEnrollment& op(PyObject* self) { return *unbox<Operator>(self); }

// The root identity argument as the SDK takes it.
std::optional<sdk::Identity> root_arg(PyObject* o) {
  // identity_arg hands back a borrowed pointer into the argument; the SDK identity built from it
  // is returned by value, so the operator does not depend on the Python Identity staying alive. An
  // empty result means the exception is already set.
  const idp::IdentityData* root = idp::identity_arg(o, "root");
  if (root == nullptr) return std::nullopt;
  return root->to_sdk_identity();
}

constexpr const char* kNewParams[] = {"root", "registry_path", "revocation_path"};
// The trailing count is the number of required parameters, here all three. kApprove and kHandle
// list three and require two, which is what makes their `max_depth` optional.
constexpr Signature kNewOperator{"OperatorEnrollment", kNewParams, 3};

// As a tp_new slot it receives a tuple and a dict, not the vector form the methods get, hence the
// other bind_arguments overload. The type does not allow subclasses, so `type` is
// OperatorEnrollment itself.
PyObject* operator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {};
  if (!bind_arguments(kNewOperator, args, kwargs, a)) return nullptr;
  auto root = root_arg(a[0]);
  if (!root) return nullptr;
  auto registry = named_arg<std::string_view>(a[1], "registry_path");
  if (!registry) return nullptr;
  auto revocations = named_arg<std::string_view>(a[2], "revocation_path");
  if (!revocations) return nullptr;
  // The two paths are views into the argument strings; the operator outlives this call and so gets
  // copies of its own.
  return box(type, std::make_shared<sdk::OperatorEnrollment>(std::move(*root), std::string(*registry),
                                                            std::string(*revocations)))
      .release();
}

constexpr const char* kRootParam[] = {"root"};
constexpr Signature kWithDefaults{"OperatorEnrollment.with_default_paths", kRootParam, 1};

PyObject* operator_with_default_paths(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kWithDefaults, args, nargs, kwnames, a)) return nullptr;
  auto root = root_arg(a[0]);
  if (!root) return nullptr;
  // An empty result carries no error text, unlike the SDK's other failures in this file, so the
  // message is written here and raised directly instead of through enroll_err.
  auto made = sdk::OperatorEnrollment::with_default_paths(std::move(*root));
  if (!made) {
    raise(PyExc_RuntimeError, "no default store paths could be resolved");
    return nullptr;
  }
  // A static method gets no class argument, so the type is fetched by its function. The operator
  // is moved into shared ownership, the same form operator_new boxes.
  return box(operator_enrollment_type(), std::make_shared<sdk::OperatorEnrollment>(std::move(*made))).release();
}

constexpr const char* kInviteParams[] = {"rendezvous", "ttl_seconds"};
constexpr Signature kInvite{"OperatorEnrollment.invite", kInviteParams, 2};

// Keeps the interpreter lock, since an invite is held only in memory and no store file is touched.
// There is no failure branch for the SDK call: once the arguments convert, it yields a token.
PyObject* operator_invite(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(kInvite, args, nargs, kwnames, a)) return nullptr;
  auto rendezvous = named_arg<std::string_view>(a[0], "rendezvous");
  if (!rendezvous) return nullptr;
  auto ttl = named_arg<std::uint64_t>(a[1], "ttl_seconds");
  if (!ttl) return nullptr;
  return invite_into_pyobject(op(self).invite(std::string(*rendezvous), *ttl)).release();
}

constexpr const char* kPendingParams[] = {"now"};
constexpr Signature kPending{"OperatorEnrollment.pending_invites", kPendingParams, 1};

// `now` is the caller's and is not checked against the system clock. Because expired invites are
// dropped for good, this is not a pure query: a value ahead of real time discards invites that
// could still have been approved.
PyObject* operator_pending_invites(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kPending, args, nargs, kwnames, a)) return nullptr;
  auto now = named_arg<std::uint64_t>(a[0], "now");
  if (!now) return nullptr;
  auto pending = op(self).pending_invites(*now);
  // A list made with a size starts with null slots, and freeing it copes with those. If the second
  // of three tokens cannot be built, slot 0 is set, slots 1 and 2 are null, and returning lets
  // `list` release what is there.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pending.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    Ref t = invite_into_pyobject(std::move(pending[i]));
    if (!t) return nullptr;
    // PyList_SET_ITEM takes over the reference, hence release(); leaving it to the Ref as well
    // would drop it twice. The macro does no bounds check and is meant for fresh slots like these,
    // before other code can see the list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t.release());
  }
  return list.release();
}

constexpr const char* kApproveParams[] = {"request", "grant_ttl_seconds", "max_depth"};
constexpr Signature kApprove{"OperatorEnrollment.approve", kApproveParams, 2};

// Takes a request that is already parsed and raises on rejection, whereas
// operator_handle_join_request takes raw bytes and reports a rejection in its answer. Both convert
// `ttl` and `depth` the same way, so a change to those arguments belongs in both.
PyObject* operator_approve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {};
  if (!bind_arguments(kApprove, args, nargs, kwnames, a)) return nullptr;
  const sdk::JoinRequest* req = join_request_arg(a[0], "request");
  if (req == nullptr) return nullptr;
  auto ttl = named_arg<std::uint64_t>(a[1], "grant_ttl_seconds");
  if (!ttl) return nullptr;
  auto depth = depth_arg(a[2]);
  if (!depth) return nullptr;
  // Unboxed before the lock is released. `req` stays a borrowed pointer into the argument, which
  // the caller keeps alive for the call, so it may be read inside the lambda.
  auto& o = op(self);
  // The clock is read inside the lambda, after the lock has been released, so the time used for
  // the checks is taken right as the approval starts. Nothing in the lambda may touch a Python
  // object.
  auto approved = without_gil([&] { return o.approve_at(*req, sdk::enrollment::unix_now(), *ttl, *depth); });
  if (!approved) {
    enroll_err(approved.error().message());
    return nullptr;
  }
  // Only the chain is handed to Python; the rest of the approval result is dropped here. The chain
  // object is built after the lock has been taken again.
  return idp::chain_into_pyobject(std::move(approved->chain)).release();
}

constexpr const char* kHandleParams[] = {"request_bytes", "grant_ttl_seconds", "max_depth"};
constexpr Signature kHandle{"OperatorEnrollment.handle_join_request", kHandleParams, 2};

PyObject* operator_handle_join_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {};
  if (!bind_arguments(kHandle, args, nargs, kwnames, a)) return nullptr;
  auto bytes = idp::bytes_arg(a[0], "request_bytes");
  if (!bytes) return nullptr;
  auto ttl = named_arg<std::uint64_t>(a[1], "grant_ttl_seconds");
  if (!ttl) return nullptr;
  auto depth = depth_arg(a[2]);
  if (!depth) return nullptr;
  // Copied into an owned buffer while the lock is held, so the handler works on bytes that no
  // Python object owns.
  const Bytes request(bytes->begin(), bytes->end());
  auto& o = op(self);
  // The result is plain bytes and has no error state to test: a malformed or refused request is
  // encoded in the answer itself. A Python caller therefore has to decode the outcome to learn
  // whether the device was admitted.
  const Bytes answer = without_gil([&] { return o.handle_join_request(request, *ttl, *depth); });
  return new_bytes_of(answer).release();
}

// The store is read without the lock and the whole result is held in native memory first; the
// Python list is filled only after the lock is back. An empty inventory gives an empty list, and a
// read failure raises instead of looking like one.
PyObject* operator_devices(PyObject* self, PyObject*) {
  auto& o = op(self);
  auto listed = without_gil([&] { return o.devices(); });
  if (!listed) {
    enroll_err(listed.error().message());
    return nullptr;
  }
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(listed->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    Ref r = record_into_pyobject(std::move((*listed)[i]));
    if (!r) return nullptr;
    // As in operator_pending_invites, the list takes over the reference, and an early return above
    // leaves only null slots for the list's own cleanup.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), r.release());
  }
  return list.release();
}

constexpr const char* kDeviceParam[] = {"device"};
constexpr Signature kRevoke{"OperatorEnrollment.revoke", kDeviceParam, 1};
constexpr Signature kForget{"OperatorEnrollment.forget", kDeviceParam, 1};

// `device` is a converted value, not a view of the argument, so the lambda can use it without the
// lock. Success gives None; it does not tell whether the device was in the inventory.
PyObject* operator_revoke(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kRevoke, args, nargs, kwnames, a)) return nullptr;
  auto device = entity_arg(a[0], "device");
  if (!device) return nullptr;
  auto& o = op(self);
  auto done = without_gil([&] { return o.revoke(*device); });
  if (!done) {
    enroll_err(done.error().message());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Two different negatives: False means the store was handled but held no record for this device,
// while a store failure raises RuntimeError. Revocation is a separate step, done by
// operator_revoke.
PyObject* operator_forget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kForget, args, nargs, kwnames, a)) return nullptr;
  auto device = entity_arg(a[0], "device");
  if (!device) return nullptr;
  auto& o = op(self);
  auto removed = without_gil([&] { return o.forget(*device); });
  if (!removed) {
    enroll_err(removed.error().message());
    return nullptr;
  }
  return PyBool_FromLong(*removed ? 1 : 0);
}

PyObject* operator_root_fingerprint(PyObject* self, PyObject*) { return new_str(op(self).root_fingerprint()).release(); }
PyObject* operator_root_id(PyObject* self, void*) { return new_bytes_of(op(self).root_id().bytes()).release(); }

// The flags must match each function's C parameters, because fastcall_method hides the real
// signature from the compiler and the interpreter picks the calling form by flags alone.
// METH_STATIC entries get a null self, so such a function must not unbox it. The null entry ends
// the table.
PyMethodDef g_operator_methods[] = {
    {"with_default_paths", fastcall_method(operator_with_default_paths), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "with_default_paths(root)\n--\n\nThe operator over the per-user default store paths that the command-line tool "
     "and\nproviders on this machine share: <local data>/vyx-mesh/devices.json and\n"
     "<local data>/vyx-mesh/delegation-revocations.json. Raises RuntimeError \"no default\nstore paths could be "
     "resolved\" without a data or home directory."},
    {"invite", fastcall_method(operator_invite), METH_FASTCALL | METH_KEYWORDS,
     "invite($self, rendezvous, ttl_seconds)\n--\n\nMint a single-use invite valid for `ttl_seconds` from now "
     "(0: already expired) and\nkeep it outstanding, so that a later approve (or the mesh's enrollment service) can\n"
     "match a request to it. `rendezvous` is the locator devices dial, for example\n"
     "VyxMesh.rendezvous_string(). Outstanding invites live in this object's memory only."},
    {"approve", fastcall_method(operator_approve), METH_FASTCALL | METH_KEYWORDS,
     "approve($self, request, grant_ttl_seconds, max_depth=None)\n--\n\nRun the fail-closed checks on a JoinRequest "
     "(an outstanding unexpired invite, the\nroot, the device's signature, single use), record the device in the "
     "inventory, retire\nthe invite and return the root -> device DelegationChain, valid `grant_ttl_seconds`,\nwith "
     "delegation depth `max_depth` (None: 4). Raises RuntimeError on any rejection.\nReleases the interpreter lock."},
    {"handle_join_request", fastcall_method(operator_handle_join_request), METH_FASTCALL | METH_KEYWORDS,
     "handle_join_request($self, request_bytes, grant_ttl_seconds, max_depth=None)\n--\n\nThe server-side handler: "
     "join request bytes in, JoinOutcome bytes out. A malformed\nrequest and every rejection come back as a rejected "
     "outcome with its code; only\nargument errors raise. Releases the interpreter lock."},
    {"devices", operator_devices, METH_NOARGS,
     "devices($self)\n--\n\nThe enrolled devices, as DeviceRecord objects ordered by device id (a missing inventory\n"
     "is empty). Reads without the lock; releases the interpreter lock."},
    {"pending_invites", fastcall_method(operator_pending_invites), METH_FASTCALL | METH_KEYWORDS,
     "pending_invites($self, now)\n--\n\nThe minted, unredeemed invites not expired at `now` (unix seconds), in no set "
     "order.\nExpired ones are dropped for good: they can no longer be approved."},
    {"revoke", fastcall_method(operator_revoke), METH_FASTCALL | METH_KEYWORDS,
     "revoke($self, device)\n--\n\nRevoke a device: raise its revocation floor to 1, then stamp its inventory record\n"
     "revoked now (the system clock).\n\nWhat stops at once: every delegation the device issued (its gateways and "
     "their\nsubagents), since verifiers re-read the floors, and every renewal of its grant. Its\nown root -> device "
     "grant is not one it issued: it stays formally valid until it\nexpires, except at verifiers that refuse a "
     "one-link grant whose device has a floor.\nReleases the interpreter lock."},
    {"forget", fastcall_method(operator_forget), METH_FASTCALL | METH_KEYWORDS,
     "forget($self, device)\n--\n\nRemove the device's inventory record, independent of its revocation floor (which\n"
     "stays); True when a record existed. Releases the interpreter lock."},
    {"root_fingerprint", operator_root_fingerprint, METH_NOARGS,
     "root_fingerprint($self)\n--\n\nThe displayed fingerprint of the mesh root, \"A1B2-C3D4-E5F6-0789\"."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_operator_getset[] = {
    {"root_id", operator_root_id, nullptr, const_cast<char*>("The mesh root entity-id (32 bytes)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// There is no repr slot, so Python prints the default object form. In the doc text, a hex digit
// written directly after a \x escape would be read as part of it, so keep the spaces that follow
// those escapes.
PyType_Slot g_operator_slots[] = {
    {Py_tp_doc, const_cast<char*>("OperatorEnrollment(root, registry_path, revocation_path)\n--\n\n"
                                  "The operator side: mint invites, approve join requests into `root \xE2\x86\x92 device`\n"
                                  "delegations, and manage the device inventory \xE2\x80\x94 composing the enrollment\n"
                                  "authority + device registry + revocation store for one mesh root.")},
    {Py_tp_new, reinterpret_cast<void*>(operator_new)},
    {Py_tp_methods, g_operator_methods},
    {Py_tp_getset, g_operator_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Operator>)},
    {0, nullptr},
};
// Unlike DeviceRecord, this type can be called from Python, and operator_new constructs the
// payload. The base-type flag is absent, so Python classes cannot derive from it. The size is that
// of a boxed shared pointer, not of the operator itself.
PyType_Spec g_operator_spec = {"_vyx.OperatorEnrollment", sizeof(Boxed<Operator>), 0, Py_TPFLAGS_DEFAULT,
                               g_operator_slots};

// ---- DeviceEnrollment ----

const sdk::DeviceEnrollment& enrollment(PyObject* self) { return unbox<sdk::DeviceEnrollment>(self); }

constexpr const char* kEnrollmentParams[] = {"device", "chain", "rendezvous", "enrolled_at"};
constexpr Signature kNewEnrollment{"DeviceEnrollment", kEnrollmentParams, 4};

// Only argument types and ranges are checked. Whether the chain belongs to this device or is still
// in force is not looked at here; enrollment_is_valid answers that.
PyObject* enrollment_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[4] = {};
  if (!bind_arguments(kNewEnrollment, args, kwargs, a)) return nullptr;
  const idp::IdentityData* device = idp::identity_arg(a[0], "device");
  if (device == nullptr) return nullptr;
  const sdk::DelegationChain* chain = idp::chain_arg(a[1], "chain");
  if (chain == nullptr) return nullptr;
  auto rendezvous = named_arg<std::string_view>(a[2], "rendezvous");
  if (!rendezvous) return nullptr;
  auto enrolled_at = named_arg<std::uint64_t>(a[3], "enrolled_at");
  if (!enrolled_at) return nullptr;
  // The chain is copied and the identity and rendezvous are built as values, so the enrollment
  // shares no storage with the Python arguments' strings or chain object.
  return box(type, sdk::DeviceEnrollment{device->to_sdk_identity(), *chain, std::string(*rendezvous), *enrolled_at})
      .release();
}

constexpr const char* kPathParam[] = {"path"};
constexpr Signature kLoad{"DeviceEnrollment.load", kPathParam, 1};
constexpr Signature kSave{"DeviceEnrollment.save", kPathParam, 1};

// Shared by load and save, with the signature passed in so that binding uses the right method's
// name. It returns an owned string because both callers use the path after releasing the lock. An
// empty result means the exception is already pending.
std::optional<std::string> path_arg(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  auto path = named_arg<std::string_view>(a[0], "path");
  if (!path) return std::nullopt;
  return std::string(*path);
}

// Three outcomes: an error raises RuntimeError, an empty optional inside a successful result means
// there is no file and gives None, and a value is moved into a new object. The outer test must
// come first, since `*loaded` is valid only on success.
PyObject* enrollment_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto path = path_arg(kLoad, args, nargs, kwnames);
  if (!path) return nullptr;
  auto loaded = without_gil([&] { return sdk::DeviceEnrollment::load(*path); });
  if (!loaded) {
    enroll_err(loaded.error().message());
    return nullptr;
  }
  if (!*loaded) Py_RETURN_NONE;
  return box(device_enrollment_type(), std::move(**loaded)).release();
}

PyObject* enrollment_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto path = path_arg(kSave, args, nargs, kwnames);
  if (!path) return nullptr;
  // A reference is enough although save runs without the lock: `self` is held by the caller, and
  // the type has no setter through which another Python thread could change the enrollment
  // meanwhile.
  const auto& e = enrollment(self);
  auto saved = without_gil([&] { return e.save(*path); });
  if (!saved) {
    enroll_err(saved.error().message());
    return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr const char* kIsValidParams[] = {"revocation", "skew_seconds"};
constexpr Signature kIsValid{"DeviceEnrollment.is_valid", kIsValidParams, 1};

// Runs with the lock held and turns the result into a plain bool, so the reason for a False is not
// reported. Only argument errors raise.
PyObject* enrollment_is_valid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(kIsValid, args, nargs, kwnames, a)) return nullptr;
  const id::RevocationRegistry* revocations = idp::registry_arg(a[0], "revocation");
  if (revocations == nullptr) return nullptr;
  std::uint64_t skew = 0;
  // A null slot means the argument was omitted, and the tolerance then stays 0.
  if (a[1] != nullptr) {
    auto s = named_arg<std::uint64_t>(a[1], "skew_seconds");
    if (!s) return nullptr;
    skew = *s;
  }
  // The count in std::chrono::seconds is signed, so larger unsigned values are capped before the
  // conversion. A skew of 30 passes unchanged; 18446744073709551615 becomes 9223372036854775807,
  // where a direct 64-bit conversion would have given -1, a negative tolerance.
  const auto skew_secs = std::chrono::seconds(std::min<std::uint64_t>(skew, std::numeric_limits<std::int64_t>::max()));
  return PyBool_FromLong(enrollment(self).is_valid(*revocations, skew_secs) ? 1 : 0);
}

constexpr const char* kRenewalParams[] = {"window_seconds", "now"};
constexpr Signature kNeedsRenewal{"DeviceEnrollment.needs_renewal", kRenewalParams, 2};

// Reads no clock: both numbers are the caller's, which makes the answer repeatable. With a window
// of 3600 and `now` at 1000 the sum is 4600, so a grant that expires at 4600 is due and one that
// expires at 4601 is not.
PyObject* enrollment_needs_renewal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(kNeedsRenewal, args, nargs, kwnames, a)) return nullptr;
  auto window = named_arg<std::uint64_t>(a[0], "window_seconds");
  if (!window) return nullptr;
  auto now = named_arg<std::uint64_t>(a[1], "now");
  if (!now) return nullptr;
  return PyBool_FromLong(enrollment(self).needs_renewal(*window, *now) ? 1 : 0);
}

PyObject* enrollment_root(PyObject* self, void*) { return new_bytes_of(enrollment(self).root().bytes()).release(); }
PyObject* enrollment_chain(PyObject* self, void*) { return idp::chain_into_pyobject(enrollment(self).chain).release(); }
// Each access builds a new Identity object with the same keypair and generation but its own token
// cache. Two reads of `device` are therefore not the same object, and tokens cached through one
// are not found through the other; keep one handle when reuse matters.
PyObject* enrollment_device(PyObject* self, void*) {
  const sdk::Identity& device = enrollment(self).device;
  return idp::into_pyobject(
             idp::IdentityData{device.keypair(), std::make_shared<id::TokenCache>(), device.generation()})
      .release();
}
PyObject* enrollment_rendezvous(PyObject* self, void*) { return new_str(enrollment(self).rendezvous).release(); }
PyObject* enrollment_enrolled_at(PyObject* self, void*) { return new_u64(enrollment(self).enrolled_at).release(); }
// Asked of the enrollment on each access, not kept as a field like enrolled_at; it follows from
// the chain's links.
PyObject* enrollment_expires_at(PyObject* self, void*) { return new_u64(enrollment(self).expires_at()).release(); }

// The enrollment holds the device's key, and a repr easily ends up in logs, so only the entity id
// and the expiry are printed. Keep the key and the chain out of it.
PyObject* enrollment_repr(PyObject* self) {
  const auto& e = enrollment(self);
  return new_str(fmt::format("DeviceEnrollment(device=0x{}, expires_at={})", e.device.keypair()->entity_id().to_hex(),
                             e.expires_at()))
      .release();
}

// load is static because it creates the object and can also return None, which a constructor call
// is not expected to do. The other entries unbox `self` and need an instance.
PyMethodDef g_enrollment_methods[] = {
    {"load", fastcall_method(enrollment_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(path)\n--\n\nThe enrollment saved at `path`, or None when no file exists. The file holds the device's\n"
     "secret seed: it must be a regular file owned by this user with no group or other\npermission bits (a symbolic "
     "link is followed), else RuntimeError \"device enrollment\nI/O at ...\"; a damaged file raises \"device "
     "enrollment at ... is corrupt: ...\".\nReleases the interpreter lock."},
    {"save", fastcall_method(enrollment_save), METH_FASTCALL | METH_KEYWORDS,
     "save($self, path)\n--\n\nWrite the enrollment to `path` atomically with mode 0600, creating missing folders;\n"
     "an existing file is replaced (as after a renewal). The temporary file beside it is\nalways a new one, never "
     "reached through a link. Releases the interpreter lock."},
    {"is_valid", fastcall_method(enrollment_is_valid), METH_FASTCALL | METH_KEYWORDS,
     "is_valid($self, revocation, skew_seconds=0)\n--\n\nTrue when the grant verifies now for this device under its "
     "own root, with the given\nRevocationRegistry and clock tolerance; False for any failure (expired, revoked, bad\n"
     "signature, not this device's)."},
    {"needs_renewal", fastcall_method(enrollment_needs_renewal), METH_FASTCALL | METH_KEYWORDS,
     "needs_renewal($self, window_seconds, now)\n--\n\nTrue when `now` + `window_seconds` (saturating) has reached "
     "expires_at: the trigger\nfor a silent VyxMesh.renew."},
    {nullptr, nullptr, 0, nullptr},
};
// Every setter is null, so the attributes are read-only. enrollment_save relies on this when it
// reads the object without the lock.
PyGetSetDef g_enrollment_getset[] = {
    {"root", enrollment_root, nullptr, const_cast<char*>("The mesh root the grant anchors at (32 bytes)."), nullptr},
    {"chain", enrollment_chain, nullptr, const_cast<char*>("The root -> device DelegationChain (a copy)."), nullptr},
    {"device", enrollment_device, nullptr,
     const_cast<char*>("The device Identity (a new handle with an empty token cache)."), nullptr},
    {"rendezvous", enrollment_rendezvous, nullptr, const_cast<char*>("Where the operator listens for renewals."),
     nullptr},
    {"enrolled_at", enrollment_enrolled_at, nullptr, const_cast<char*>("Unix seconds of the enrollment."), nullptr},
    {"expires_at", enrollment_expires_at, nullptr,
     const_cast<char*>("The earliest expiry over the chain's links (unix seconds)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_enrollment_slots[] = {
    {Py_tp_doc, const_cast<char*>("DeviceEnrollment(device, chain, rendezvous, enrolled_at)\n--\n\n"
                                  "A device's persisted enrollment: its key, the root -> device grant the operator\n"
                                  "issued, where the operator listens and when the device joined. Immutable: a\n"
                                  "renewal makes a new one, saved over the old file.")},
    {Py_tp_new, reinterpret_cast<void*>(enrollment_new)},
    {Py_tp_methods, g_enrollment_methods},
    {Py_tp_getset, g_enrollment_getset},
    {Py_tp_repr, reinterpret_cast<void*>(enrollment_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<sdk::DeviceEnrollment>)},
    {0, nullptr},
};
// The enrollment is stored by value in the Python object, and dealloc_boxed is given the same
// payload type. The size here and that type must change together.
PyType_Spec g_enrollment_spec = {"_vyx.DeviceEnrollment", sizeof(Boxed<sdk::DeviceEnrollment>), 0, Py_TPFLAGS_DEFAULT,
                                 g_enrollment_slots};

}  // namespace
}  // namespace enrollment_operator_local

// Each of these can return nullptr with an exception pending when the type cannot be created;
// payload_arg tests for that before its type check.
PyTypeObject* device_record_type() { return cached_type(g_record_type, g_record_spec); }
PyTypeObject* operator_enrollment_type() { return cached_type(g_operator_type, g_operator_spec); }
PyTypeObject* device_enrollment_type() { return cached_type(g_device_enrollment_type, g_enrollment_spec); }

Ref record_into_pyobject(sdk::DeviceRecord value) { return box(device_record_type(), std::move(value)); }

// Returns a new share of the operator, so a service started with it keeps working on the same
// invites even after the Python object is gone. Null means the exception is set.
std::shared_ptr<sdk::OperatorEnrollment> operator_arg(PyObject* o, std::string_view param) {
  Operator* p = payload_arg<Operator>(o, operator_enrollment_type(), param, "OperatorEnrollment");
  return p == nullptr ? nullptr : *p;
}

// A borrowed pointer into the Python object, not a copy: it is valid only while the caller holds
// `o`.
const sdk::DeviceEnrollment* device_enrollment_arg(PyObject* o, std::string_view param) {
  return payload_arg<sdk::DeviceEnrollment>(o, device_enrollment_type(), param, "DeviceEnrollment");
}

}  // namespace vyx::python::enrollment_py
