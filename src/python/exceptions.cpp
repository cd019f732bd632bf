/*
 * Describes the binding's Python exception classes as static specs and turns a spec into a real
 * class the first time it is asked for. A spec holds a name, a docstring and links to up to two
 * parent specs; exception_type follows those links, creates the parents first and stores the class
 * in the spec. The specs are thus both the description and the cache, shared by whatever raises or
 * exports the exceptions. The links decide which except clauses catch an error, so changing one
 * changes behaviour for Python callers.
 */
#include "python/exceptions.h"

#include <string>

namespace vyx::python {

// Returns a borrowed reference: the spec keeps the owned one, so callers must not decrement it.
// Null means a Python exception is set, and the spec stays empty, so a later call tries again.
// There is no lock of its own, so the interpreter lock must be held, as the Python calls need
// anyway. Parent links must not form a cycle, or the recursion would not end.
PyObject* exception_type(ExceptionSpec& spec) {
  // Makes repeated calls return the same class object. A second class of the same name would not
  // be caught by an except clause that names the first.
  if (spec.type != nullptr) return spec.type;
  PyObject* base = PyExc_Exception;
  if (spec.base != nullptr) {
    // Parents are created on demand, so callers may ask for specs in any order. For
    // RpcTimeoutError on a fresh start, RpcError is created here first and the child is then built
    // on it.
    base = exception_type(*spec.base);
    if (base == nullptr) return nullptr;
  }
  // CPython needs the dotted form: the part before the last dot becomes __module__ and the rest
  // the class name. For PinsError the string is "_vyx.PinsError".
  const std::string qualified = std::string("_vyx.") + spec.name;
  // With one parent the class is passed directly; a tuple is needed only when there are two.
  if (spec.also == nullptr) {
    // The final null means no extra class dictionary, so attributes named in the docstrings, such
    // as kind or domain, are not defined on the class. They exist only on instances where the
    // raising code sets them.
    spec.type = PyErr_NewExceptionWithDoc(qualified.c_str(), spec.doc, base, nullptr);
    return spec.type;
  }
  // The second parent goes through the same cache, so its own ancestors are created too.
  PyObject* also = exception_type(*spec.also);
  if (also == nullptr) return nullptr;
  // The order matters: base comes before also in the method resolution order, so base wins where
  // both define an attribute. The tuple takes its own references, leaving those held by the specs
  // untouched.
  PyObject* bases = PyTuple_Pack(2, base, also);
  if (bases == nullptr) return nullptr;
  spec.type = PyErr_NewExceptionWithDoc(qualified.c_str(), spec.doc, bases, nullptr);
  // The tuple is released whether or not the class was created, since a successful class holds its
  // own reference to its bases. If creation failed, spec.type is null and that is what gets
  // returned.
  Py_DECREF(bases);
  return spec.type;
}

namespace exceptions {

// The docstrings of the root exceptions are the module's own; the areas that raise the other
// types give theirs when they land.
ExceptionSpec BackpressureError{
    "BackpressureError",
    "Raised when a stream's per-stream in-flight window is full. The caller's events were NOT "
    "sent \xe2\x80\x94 decide whether to drop, retry, or buffer at the app layer. See "
    "send_with_retry / send_blocking for two built-in policies.",
    nullptr};
// A sibling of BackpressureError, not a child: a retry loop that catches only BackpressureError
// lets a lost session through.
ExceptionSpec NotConnectedError{
    "NotConnectedError",
    "Raised when a stream's peer session is gone (never connected, disconnected, or the stream "
    "was closed).",
    nullptr};
ExceptionSpec ChannelError{
    "ChannelError",
    "Raised when a channel operation fails for a reason other than auth: invalid name / "
    "visibility, unknown channel, rate limit, transport failure. Authorization-specific "
    "rejections raise the subclass `ChannelAuthError`.",
    nullptr};
// Python takes the first except clause that matches, so a handler for this class must stand before
// one for ChannelError or it is not reached.
ExceptionSpec ChannelAuthError{
    "ChannelAuthError",
    "Raised when a Subscribe / Unsubscribe is rejected because the publisher's ACL denied the "
    "subscriber. Subclass of `ChannelError`.",
    &ChannelError};

// Derives straight from Exception, so an except OSError clause does not catch it, even when the
// cause was an I/O error.
ExceptionSpec PinsError{
    "PinsError",
    "Raised when the pin store fails: an I/O error reading/writing the store file, or a store file that "
    "exists but does not parse (corrupt stores error rather than silently dropping consent decisions).",
    nullptr};
ExceptionSpec IdentityError{
    "IdentityError",
    "Raised for malformed inputs at the identity layer (wrong seed length, invalid entity id, unknown scope, "
    "etc.). Token-validity failures raise `TokenError` instead.",
    nullptr};
// Not a child of IdentityError, although the two are closely related. Code that checks a token and
// parses ids has to catch both.
ExceptionSpec TokenError{
    "TokenError",
    "Raised when a token fails validation. The message has the form `token: <kind>` where `<kind>` is one of "
    "`invalid_signature` | `not_yet_valid` | `expired` | `delegation_exhausted` | `delegation_not_allowed` | "
    "`not_authorized` | `invalid_format` | `read_only`.",
    nullptr};
// The parent link of the organisation errors below. Catching it also covers remote refusals and
// time-outs, so it does not by itself mean that nothing was sent.
ExceptionSpec OrgError{
    "OrgError",
    "Base for organization capability errors. The `domain` attribute says WHERE the refusal happened; "
    "`is_local` is True iff nothing was sent. Subclasses: OrgCredentialsError, OrgDiscoveryError, "
    "OrgAdmissionDeniedError.",
    nullptr};
ExceptionSpec OrgCredentialsError{"OrgCredentialsError",
                                  "Local: the credential set could not authorize this call. Nothing was sent.",
                                  &OrgError};
ExceptionSpec OrgDiscoveryError{"OrgDiscoveryError",
                                "Local: no provider this credential set may call was found. Nothing was sent.",
                                &OrgError};
// Unlike the two classes above, this one tells of a call that did reach a provider.
ExceptionSpec OrgAdmissionDeniedError{
    "OrgAdmissionDeniedError",
    "Remote: the provider's admission engine refused the call. The reason is one of three coarse buckets by "
    "design \xe2\x80\x94 a precise remote reason would be a credential oracle.",
    &OrgError};
// The one spec here with two parents. Its resolution order is OrgTimeoutError, OrgError,
// RpcTimeoutError, RpcError, Exception, so handlers for either family catch it. If a try block has
// clauses for both OrgError and RpcTimeoutError, the one written first takes it. RpcTimeoutError
// is defined further down, but only its address is needed here; the spec is read when
// exception_type runs.
ExceptionSpec OrgTimeoutError{
    "OrgTimeoutError",
    "Remote: the call's `deadline_ms` passed before the provider answered (\"org:rpc:timeout: ...\"). Also an "
    "RpcTimeoutError, as a time-out of a MeshRpc call is.",
    &OrgError, &RpcTimeoutError};
// Still a child of OrgError, so a general organisation handler receives it too. Code that branches
// on the domain should catch this class first.
ExceptionSpec OrgUnclassifiedError{
    "OrgUnclassifiedError",
    "The `org:` vocabulary could not be parsed \xe2\x80\x94 this build and the SDK disagree about the contract. "
    "An internal compatibility failure, NOT an admission result: it deliberately does not impersonate one of the "
    "four domains. A live in-version call never raises this; it is produced by `vyx.org.classify_org_error(..)` "
    "when classifying a foreign or version-skewed `org:` string.",
    &OrgError};
// Stands outside the OrgError family, so setup code must catch it separately.
ExceptionSpec SubnetProvisionError{
    "SubnetProvisionError",
    "The stable `subnet:<kind>` envelope for subnet provisioning and configuration failures. Always local and "
    "startup-shaped: configuration, decode or install refused before or without any change of node state; never a "
    "call-path failure (a remote refusal of an exported call surfaces through the organisation error family). The "
    "`kind` attribute is a core reason code or a local configuration kind.",
    nullptr};

// This class, VyxDbError and RezazError share no parent but Exception. An except ZuzoveError
// clause covers storage errors only when they are raised as ZuzoveError, not a RezazError raised
// directly.
ExceptionSpec ZuzoveError{
    "ZuzoveError",
    "Raised when a ZuzoVE adapter operation fails. Covers `adapter closed`, `fold stopped at seq N`, and "
    "underlying RezAZ storage errors. Catch with `except ZuzoveError:`.",
    nullptr};
ExceptionSpec VyxDbError{
    "VyxDbError",
    "Raised when the VyxDb bundle handle itself fails: encoding or decoding a bundle snapshot.", nullptr};
ExceptionSpec RezazError{
    "RezazError",
    "Raised when a raw RezAZ log file operation fails (append, tail, read, sync, close), for invalid "
    "channel names, for mutually exclusive configuration options, and for `persistent=True` without a "
    "`persistent_dir` on the owning `Rezaz`.",
    nullptr};

// The direct parent of the Rpc classes below and, through RpcTimeoutError, an ancestor of
// OrgTimeoutError. A handler for RpcError therefore also sees time-outs of organisation calls.
ExceptionSpec RpcError{
    "RpcError",
    "Base class for all vRPC failures. Catch with `except RpcError:` to handle any vRPC failure; drill "
    "down to the concrete subclass for specific handling.",
    nullptr};
ExceptionSpec RpcNoRouteError{
    "RpcNoRouteError",
    "Caller can't reach the target \xe2\x80\x94 either the target node id is unknown to the local mesh, the "
    "reply-channel registry is at its cap, or a dispatcher hash collision precluded a fresh registration. "
    "NOT retried by the default retry policy.",
    &RpcError};
// Unrelated to Python's built-in TimeoutError, so except TimeoutError does not catch it. It also
// serves as the second parent of OrgTimeoutError, and moving it to another base would move that
// class as well.
ExceptionSpec RpcTimeoutError{
    "RpcTimeoutError",
    "Caller's deadline elapsed before the server responded. The caller-side has already published a CANCEL "
    "to the server.",
    &RpcError};
ExceptionSpec RpcServerError{
    "RpcServerError",
    "Server returned a non-Ok status. The exception args carry the status code (u16) and diagnostic "
    "message.",
    &RpcError};
ExceptionSpec RpcTransportError{
    "RpcTransportError",
    "Underlying transport / publish failure (encryption, congestion, etc.). Distinct from RpcNoRouteError; "
    "the default retry policy retries Transport errors because they're typically transient.",
    &RpcError};
ExceptionSpec RpcCodecError{
    "RpcCodecError",
    "Local serialization failure \xe2\x80\x94 the typed wrapper couldn't encode the request OR couldn't decode "
    "the response. Caller-fixable local bug; NOT retried by the default retry policy.",
    &RpcError};
// Raised by handler code, yet a child of RpcError. A serve handler that wraps its own outgoing
// calls in except RpcError will also swallow an RpcAppError raised inside that block, so raise it
// outside or re-raise it.
ExceptionSpec RpcAppError{
    "RpcAppError",
    "Raise inside a serve handler to signal an application-defined status code (for example "
    "VRPC_TYPED_BAD_REQUEST = 0x8000). The binding translates a raised `RpcAppError(code, body)` into the "
    "application status `code` with `body` as the response body. Typed wrappers use it to report a typed "
    "bad request without going through the generic internal-error mapping.",
    &RpcError};
// An ordinary Exception by descent, not asyncio.CancelledError, so a broad except Exception clause
// catches it and asyncio does not treat it as task cancellation.
ExceptionSpec RpcCancelledError{
    "RpcCancelledError",
    "Raised when a unary call was cancelled mid-flight via ``Cancellable.cancel()``. CANCEL has been "
    "published to the server; the server-side handler observes its ``ctx.cancellation`` token. "
    "Caller-fixable / terminal \xe2\x80\x94 NOT retried by the default retry policy.",
    &RpcError};
// A sibling of RpcServerError, so a handler that looks only for server status errors does not see
// a denied call.
ExceptionSpec RpcCapabilityDeniedError{
    "RpcCapabilityDeniedError",
    "v0.4 capability-auth gate denied the call. The target's signed `CapabilityAnnouncement` either does "
    "not list the requested `vrpc:<service>` tag, or it lists the tag with allow-lists the caller does not "
    "match. NOT retried by the default retry policy \xe2\x80\x94 only a fresh (more permissive) announcement "
    "from the target can change the verdict.",
    &RpcError};

ExceptionSpec BlobError{
    "BlobError",
    "Raised on dorozivod blob operations: hash mismatch, missing content, unsupported URI scheme, adapter / "
    "network failures, and BlobRef decode errors. Catch with `except BlobError:`.",
    nullptr};
// Parent of MigrationError and GroupError. Since DaemonError is also raised by itself, a handler
// that wants the free-form failures must name it and place it after clauses for the two children.
ExceptionSpec DaemonError{
    "DaemonError",
    "Base class for compute-runtime errors. Message is prefixed with `daemon: `. Non-migration failures "
    "surface with a free-form detail (`daemon: <detail>`); migration failures use the `MigrationError` "
    "subclass with a `migration: <kind>` body \xe2\x80\x94 see `MigrationError` for the kind vocabulary.",
    nullptr};
ExceptionSpec MigrationError{
    "MigrationError",
    "Migration-layer failure. Message has the form `daemon: migration: <kind>[: <detail>]`, where `<kind>` is "
    "one of `not-ready` | `factory-not-found` | `compute-not-supported` | `state-failed` | "
    "`already-migrating` | `identity-transport-failed` | `not-ready-timeout` | `daemon-not-found` | "
    "`target-unavailable` | `wrong-phase` | `snapshot-too-large`. Use the `vyx.migration_error_kind` helper "
    "to extract the kind from a caught exception programmatically.",
    &DaemonError};
// A sibling of MigrationError. Catching GroupError alone misses the argument checks that raise the
// parent; DaemonError covers both.
ExceptionSpec GroupError{
    "GroupError",
    "Replica, fork or standby group failure. Message has the form `daemon: group: <kind>[: <detail>]`, where "
    "`<kind>` is one of `not-ready` | `factory-not-found` | `no-healthy-member` | `placement-failed` | "
    "`registry-failed` | `invalid-config` | `daemon`. A subclass of `DaemonError`; the two argument checks made "
    "before any group error (an unknown lb strategy, a group_seed that is not 32 bytes) raise `DaemonError` "
    "itself in the same form.",
    &DaemonError};
// Because kind may be absent, read it with getattr(e, "kind", None); plain e.kind on an instance
// that never received it raises AttributeError.
ExceptionSpec DeriRaError{
    "DeriRaError",
    "Raised when a DeriRA query fails (planner, executor or cache errors); its string form is the engine "
    "error's text and its `kind` attribute names the error (\"planner_error\", \"join_memory_exceeded\", "
    "...). A query value refused at construction raises it without a `kind`.",
    nullptr};
// Not related by class to DeckSdkError, although both wrap a kind in the message. The envelope
// words differ, so a parser for one does not fit the other.
ExceptionSpec ZiveVoSdkError{
    "ZiveVoSdkError",
    "ZiveVO daemon-author SDK error. The message carries the substrate `<<zivevo-sdk-kind:KIND>>MSG` envelope "
    "verbatim; programmatic callers should read the `.kind` attribute rather than parsing the message string.",
    nullptr};
// Four of the kinds have their own subclass below; transport and codec do not, so those two are
// told apart by .kind on this class.
ExceptionSpec RegistryClientError{
    "RegistryClientError",
    "Aggregator registry RPC failure. `.kind` is one of `transport` | `codec` | `unknown-template` | "
    "`duplicate-group-name` | `spawn-rejected` | `spawn-not-supported`. `.server_detail` carries the long-form "
    "text.",
    nullptr};
// Has no Error suffix, but is an exception like the rest. Catching the parent first would hide it.
ExceptionSpec UnknownTemplate{
    "UnknownTemplate", "Daemon refused spawn \xe2\x80\x94 no template registered under the given name.",
    &RegistryClientError};
ExceptionSpec DuplicateGroupName{
    "DuplicateGroupName",
    "Daemon refused spawn \xe2\x80\x94 a group with the requested name is already registered.",
    &RegistryClientError};
ExceptionSpec SpawnRejected{"SpawnRejected",
                            "Daemon's spawn callback rejected the request (placement / quota / policy).",
                            &RegistryClientError};
ExceptionSpec SpawnNotSupported{"SpawnNotSupported",
                                "Target daemon is read-only \xe2\x80\x94 it did not install a spawn callback.",
                                &RegistryClientError};
// Separate from RegistryClientError despite the shared transport and codec kinds, so code using
// both clients needs both handlers. Of its three kinds, only unknown-kind has a subclass.
ExceptionSpec FoldQueryClientError{
    "FoldQueryClientError",
    "Fold-query RPC failure. `.kind` is one of `transport` | `codec` | `unknown-kind`. `.server_detail` carries "
    "the long-form text.",
    nullptr};
ExceptionSpec UnknownFoldKind{"UnknownFoldKind",
                              "Daemon does not register a summarizer for the requested fold kind.",
                              &FoldQueryClientError};
// Has no subclasses here, so handlers tell one console failure from another by the kind attribute,
// not by the class.
ExceptionSpec DeckSdkError{
    "DeckSdkError",
    "Raised by the Deck operator console. The message carries the envelope "
    "`<<deck-sdk-kind:KIND>>MSG` verbatim; read the `kind` attribute (a stable lower-snake-case "
    "word such as `loop_closed` or `insufficient_signatures`) and `message` instead of parsing it.",
    nullptr};

}  // namespace exceptions

}  // namespace vyx::python
