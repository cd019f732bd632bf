#include "python/exceptions.h"

#include <string>

namespace vyx::python {

PyObject* exception_type(ExceptionSpec& spec) {
  if (spec.type != nullptr) return spec.type;
  PyObject* base = PyExc_Exception;
  if (spec.base != nullptr) {
    base = exception_type(*spec.base);
    if (base == nullptr) return nullptr;
  }
  const std::string qualified = std::string("_vyx.") + spec.name;
  spec.type = PyErr_NewExceptionWithDoc(qualified.c_str(), spec.doc, base, nullptr);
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
ExceptionSpec ChannelAuthError{
    "ChannelAuthError",
    "Raised when a Subscribe / Unsubscribe is rejected because the publisher's ACL denied the "
    "subscriber. Subclass of `ChannelError`.",
    &ChannelError};

ExceptionSpec PinsError{"PinsError", nullptr, nullptr};
ExceptionSpec IdentityError{"IdentityError", nullptr, nullptr};
ExceptionSpec TokenError{"TokenError", nullptr, nullptr};
ExceptionSpec OrgError{"OrgError", nullptr, nullptr};
ExceptionSpec OrgCredentialsError{"OrgCredentialsError", nullptr, &OrgError};
ExceptionSpec OrgDiscoveryError{"OrgDiscoveryError", nullptr, &OrgError};
ExceptionSpec OrgAdmissionDeniedError{"OrgAdmissionDeniedError", nullptr, &OrgError};
ExceptionSpec OrgUnclassifiedError{"OrgUnclassifiedError", nullptr, &OrgError};
ExceptionSpec SubnetProvisionError{"SubnetProvisionError", nullptr, nullptr};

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

ExceptionSpec RpcError{"RpcError", nullptr, nullptr};
ExceptionSpec RpcNoRouteError{"RpcNoRouteError", nullptr, &RpcError};
ExceptionSpec RpcTimeoutError{"RpcTimeoutError", nullptr, &RpcError};
ExceptionSpec RpcServerError{"RpcServerError", nullptr, &RpcError};
ExceptionSpec RpcTransportError{"RpcTransportError", nullptr, &RpcError};
ExceptionSpec RpcCodecError{"RpcCodecError", nullptr, &RpcError};
ExceptionSpec RpcAppError{"RpcAppError", nullptr, &RpcError};
ExceptionSpec RpcCancelledError{"RpcCancelledError", nullptr, &RpcError};
ExceptionSpec RpcCapabilityDeniedError{"RpcCapabilityDeniedError", nullptr, &RpcError};

ExceptionSpec BlobError{"BlobError", nullptr, nullptr};
ExceptionSpec DaemonError{"DaemonError", nullptr, nullptr};
ExceptionSpec MigrationError{"MigrationError", nullptr, &DaemonError};
ExceptionSpec GroupError{"GroupError", nullptr, &DaemonError};
ExceptionSpec DeriRaError{"DeriRaError", nullptr, nullptr};
ExceptionSpec ZiveVoSdkError{"ZiveVoSdkError", nullptr, nullptr};
ExceptionSpec RegistryClientError{"RegistryClientError", nullptr, nullptr};
ExceptionSpec UnknownTemplate{"UnknownTemplate", nullptr, &RegistryClientError};
ExceptionSpec DuplicateGroupName{"DuplicateGroupName", nullptr, &RegistryClientError};
ExceptionSpec SpawnRejected{"SpawnRejected", nullptr, &RegistryClientError};
ExceptionSpec SpawnNotSupported{"SpawnNotSupported", nullptr, &RegistryClientError};
ExceptionSpec FoldQueryClientError{"FoldQueryClientError", nullptr, nullptr};
ExceptionSpec UnknownFoldKind{"UnknownFoldKind", nullptr, &FoldQueryClientError};
ExceptionSpec DeckSdkError{"DeckSdkError", nullptr, nullptr};

}  // namespace exceptions

}  // namespace vyx::python
