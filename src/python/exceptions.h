// The exception types of _vyx. Each is created the first time it is needed, from its
// module-qualified name "_vyx.<name>", its docstring and its base (created first when needed),
// and then kept for the life of the process, so every module object of the process exposes
// the same type objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vyx::python {

struct ExceptionSpec {
  const char* name;            // short name, as registered
  const char* doc;             // nullptr: no docstring (yet) from the area that raises it
  ExceptionSpec* base;         // nullptr: Exception
  ExceptionSpec* also = nullptr;  // a second base, for an error two families share
  PyObject* type = nullptr;    // created on first use, never released
};

// The type of `spec` (borrowed), created on first use; nullptr with the error set on failure.
PyObject* exception_type(ExceptionSpec& spec);

namespace exceptions {
// Root exceptions of the module.
extern ExceptionSpec BackpressureError, NotConnectedError, ChannelError, ChannelAuthError;
// Consent, identity, organisations, subnets.
extern ExceptionSpec PinsError, IdentityError, TokenError, OrgError, OrgCredentialsError,
    OrgDiscoveryError, OrgAdmissionDeniedError, OrgTimeoutError, OrgUnclassifiedError, SubnetProvisionError;
// Logs and databases.
extern ExceptionSpec ZuzoveError, VyxDbError, RezazError;
// Mesh RPC.
extern ExceptionSpec RpcError, RpcNoRouteError, RpcTimeoutError, RpcServerError, RpcTransportError,
    RpcCodecError, RpcAppError, RpcCancelledError, RpcCapabilityDeniedError;
// Blobs, compute, groups, queries, supervisor, aggregators, operator console.
extern ExceptionSpec BlobError, DaemonError, MigrationError, GroupError, DeriRaError, ZiveVoSdkError,
    RegistryClientError, UnknownTemplate, DuplicateGroupName, SpawnRejected, SpawnNotSupported,
    FoldQueryClientError, UnknownFoldKind, DeckSdkError;
}  // namespace exceptions

}  // namespace vyx::python
