"""The _vyx module frame: registration order, exception types, the shared runtime, a second
initialisation in one process, and the exit hook."""

import importlib
import os
import subprocess
import sys

import _vyx
import vyx

# Everything registered so far, in registration order; the names of binding areas that have
# not landed yet slot in between.
REGISTERED = [
    "Vyx", "IngestResult", "StoredEvent", "PollResponse", "Stats", "VyxKeypair", "RedisStreamDedup",
    "generate_vyx_keypair",
    "VyxMesh", "VyxStream", "VyxStreamStats", "AsyncVyxMesh", "AsyncVyxStream",
    "BackpressureError", "NotConnectedError", "ChannelError", "ChannelAuthError",
    "CapabilityId", "ConsentPolicy", "PinStore", "AsyncPinStore", "AsyncPinWatcher", "PinChange",
    "credential_requires_consent", "default_pin_store_path", "PinsError",
    "classify_mcp_server", "lower_mcp_tool",
    "CapabilityGateway", "AsyncCapabilityGateway",
    "PaymentHttpClient", "AsyncPaymentHttpClient", "build_pricing_terms", "PaymentProvider",
    "Identity", "parse_token", "verify_token", "verify_signature", "token_is_expired", "delegate_token",
    "channel_hash", "normalize_gpu_vendor",
    "IdentityError", "TokenError",
    "DelegationChain", "RevocationRegistry", "derive_child_identity", "default_revocation_store_path",
    "GATEWAY_DELEGATION_CHANNEL",
    "InviteToken", "JoinRequest", "JoinOutcome", "DeviceRecord", "OperatorEnrollment", "EnrollmentServeHandle",
    "DeviceEnrollment", "fingerprint",
    "OrgCredentials", "OrgClient", "OrgServeHandle", "serve_org", "install_org_authority",
    "install_provider_grant_audience",
    "OrgError", "OrgCredentialsError", "OrgDiscoveryError", "OrgAdmissionDeniedError", "OrgTimeoutError",
    "OrgUnclassifiedError", "serve_subnet_exported", "install_subnet_gateway_credentials", "declare_subnet_boundaries",
    "apply_subnet_control_fact",
    "SubnetProvisionError",
    "LocalPublicationHandle", "A2aServeHandle",
    "Rezaz", "RezazFile", "RezazTailIter", "AsyncRezazFile", "AsyncRezazTailIter", "RezazEvent", "WriteToken",
    "Task", "TasksAdapter", "TaskWatchIter", "AsyncTasksAdapter", "AsyncTaskWatchIter",
    "WorkflowAdapter", "WorkflowTaskState", "WorkflowStatusCounts", "ShardGroup", "JoinResult", "TriggerEngine",
    "TriggerAction",
    "Memory", "MemoriesAdapter", "MemoryWatchIter", "AsyncMemoriesAdapter", "AsyncMemoryWatchIter", "AsyncToolWatchIter",
    "VyxDb",
    "ZuzoveError", "VyxDbError", "RezazError",
    "MeshRpc", "AsyncMeshRpc", "AsyncRpcStream", "AsyncClientStreamCall", "AsyncDuplexCall", "AsyncDuplexSink",
    "AsyncDuplexStream", "ServeHandle", "RpcStream", "ClientStreamCall", "DuplexCall",
    "DuplexSink", "DuplexStream", "Cancellable", "RpcCallEvent", "ServiceMetrics", "RpcMetricsSnapshot",
    "RpcError", "RpcNoRouteError", "RpcTimeoutError", "RpcServerError", "RpcTransportError", "RpcCodecError",
    "RpcAppError", "RpcCancelledError", "RpcCapabilityDeniedError",
    "BlobRef", "BandwidthClass", "ChunkingStrategy", "Encoding", "MeshBlobAdapter", "AsyncMeshBlobAdapter",
    "DOROZIVOD_BLOB_TREE_SUPPORTED", "DOROZIVOD_BLOB_CDC_SUPPORTED", "DOROZIVOD_BLOB_ERASURE_SUPPORTED",
    "DOROZIVOD_BLOB_BANDWIDTH_CLASS_SUPPORTED",
    "register_filesystem_blob_adapter", "register_blob_adapter", "unregister_blob_adapter",
    "blob_adapter_registered", "blob_adapter_ids", "blob_publish", "blob_resolve", "async_blob_publish",
    "async_blob_resolve",
    "BlobError",
    "TransferControl", "TransferHeader", "TransferError", "transfer_stream_id", "is_transfer_stream_id",
    "next_transfer_stream_id", "serve_blob_transfer", "fetch_blob", "fetch_blob_discovered", "store_dir",
    "fetch_dir",
    "DaemonRuntime", "DaemonHandle", "CausalEvent", "MigrationHandle", "MigrationPhasesIter", "AsyncDaemonRuntime",
    "AsyncMigrationHandle",
    "DaemonError", "MigrationError", "ReplicaGroup", "ForkGroup", "StandbyGroup", "GroupError",
    "MeshQuery", "ResultRow", "ExecuteOptions", "CachePolicy", "InMemoryChainReader", "MeshQueryRunner",
    "AsyncMeshQueryRunner", "AggregateResult", "GroupKey", "JoinedRow", "WindowBoundary", "LineageEntry",
    "Predicate", "QueryBuilder",
    "DeriRaError",
    "ZiveVoDaemonSdk", "ZiveVoDaemonHandle", "AsyncZiveVoDaemonSdk", "AsyncZiveVoDaemonHandle", "ZiveVoSdkError",
    "RegistryClient", "FoldQueryClient", "AsyncRegistryClient", "AsyncFoldQueryClient",
    "RegistryClientError", "UnknownTemplate", "DuplicateGroupName", "SpawnRejected", "SpawnNotSupported",
    "FoldQueryClientError", "UnknownFoldKind",
    "DeckClient", "AdminCommands", "SnapshotStream", "StatusSummaryStream", "AsyncSnapshotStream",
    "AsyncStatusSummaryStream", "AsyncDeckClient", "AsyncAdminCommands", "AsyncIceCommands", "AsyncIceProposal",
    "AsyncSimulatedIceProposal", "OperatorIdentity", "LogStream", "FailureStream", "AuditQuery", "AuditStream",
    "IceCommands", "IceProposal", "SimulatedIceProposal", "OperatorRegistry", "AdminVerifier",
    "DeckSdkError",
]

SUBCLASSES = {
    "ChannelAuthError": "ChannelError",
    "OrgCredentialsError": "OrgError", "OrgDiscoveryError": "OrgError", "OrgAdmissionDeniedError": "OrgError",
    "OrgTimeoutError": ("OrgError", "RpcTimeoutError"), "OrgUnclassifiedError": "OrgError",
    "RpcNoRouteError": "RpcError", "RpcTimeoutError": "RpcError", "RpcServerError": "RpcError",
    "RpcTransportError": "RpcError", "RpcCodecError": "RpcError", "RpcAppError": "RpcError",
    "RpcCancelledError": "RpcError", "RpcCapabilityDeniedError": "RpcError",
    "MigrationError": "DaemonError", "GroupError": "DaemonError",
    "UnknownTemplate": "RegistryClientError", "DuplicateGroupName": "RegistryClientError",
    "SpawnRejected": "RegistryClientError", "SpawnNotSupported": "RegistryClientError",
    "UnknownFoldKind": "FoldQueryClientError",
}


# Registered by the blob-transfer area's own step, not counted with the module body's exceptions.
TRANSFER_AREA = {"TransferError"}


def exception_names():
    return [n for n in REGISTERED if isinstance(getattr(_vyx, n), type) and issubclass(getattr(_vyx, n), Exception)
            and n not in TRANSFER_AREA]


def test_module_reports_its_version():
    major, minor, patch = vyx.__version__.split(".")
    assert all(part.isdigit() for part in (major, minor, patch))


def test_all_lists_the_registered_names_in_order():
    assert _vyx.__all__ == REGISTERED
    assert "EventIterator" not in _vyx.__all__ and not hasattr(_vyx, "EventIterator")
    assert not hasattr(_vyx, "_drain_blob_adapters")
    assert _vyx.__doc__ == "Vyx Python module."
    # The package re-exports the module.
    for name in REGISTERED:
        assert getattr(vyx, name) is getattr(_vyx, name)


def test_exception_types_and_their_bases():
    names = exception_names()
    assert len(names) == 40
    for name in names:
        exc = getattr(_vyx, name)
        assert exc.__module__ == "_vyx"
        assert exc.__qualname__ == name
        bases = SUBCLASSES.get(name, ())
        bases = (bases,) if isinstance(bases, str) else bases
        assert exc.__bases__ == (tuple(getattr(_vyx, b) for b in bases) if bases else (Exception,))
    assert issubclass(_vyx.ChannelAuthError, _vyx.ChannelError)
    assert issubclass(_vyx.GroupError, _vyx.DaemonError) and issubclass(_vyx.MigrationError, _vyx.DaemonError)
    assert issubclass(_vyx.UnknownFoldKind, _vyx.FoldQueryClientError)


def test_root_exception_docstrings():
    assert _vyx.BackpressureError.__doc__ == (
        "Raised when a stream's per-stream in-flight window is full. The caller's events were NOT sent "
        "\u2014 decide whether to drop, retry, or buffer at the app layer. See send_with_retry / "
        "send_blocking for two built-in policies.")
    assert _vyx.NotConnectedError.__doc__.startswith("Raised when a stream's peer session is gone")
    assert _vyx.ChannelError.__doc__.endswith("raise the subclass `ChannelAuthError`.")
    assert _vyx.ChannelAuthError.__doc__.endswith("Subclass of `ChannelError`.")


def test_constants():
    assert _vyx.GATEWAY_DELEGATION_CHANNEL == "vyx.mcp.capability-invoke"
    assert _vyx.DOROZIVOD_BLOB_TREE_SUPPORTED == "dorozivod:blob-tree-supported"
    assert _vyx.DOROZIVOD_BLOB_CDC_SUPPORTED == "dorozivod:blob-cdc-supported"
    assert _vyx.DOROZIVOD_BLOB_ERASURE_SUPPORTED == "dorozivod:blob-erasure-supported"
    assert _vyx.DOROZIVOD_BLOB_BANDWIDTH_CLASS_SUPPORTED == "dorozivod:blob-bandwidth-class-supported"


# Classes created without the module's name: the interpreter's default module stands.
WITHOUT_MODULE = {"IngestResult", "StoredEvent", "PollResponse", "Stats", "RezazTailIter"}
# The aggregator clients name the package's module.
IN_PACKAGE = {"RegistryClient", "FoldQueryClient", "AsyncRegistryClient", "AsyncFoldQueryClient"}


def test_classes_carry_the_module_and_bare_names():
    classes = [n for n in REGISTERED if isinstance(getattr(_vyx, n), type) and n not in exception_names()]
    assert WITHOUT_MODULE | IN_PACKAGE <= set(classes)
    for name in classes:
        cls = getattr(_vyx, name)
        assert (cls.__name__, cls.__qualname__) == (name, name)
        expected = "builtins" if name in WITHOUT_MODULE else "vyx._vyx" if name in IN_PACKAGE else "_vyx"
        assert cls.__module__ == expected, name


def shared_runtime_threads():
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                count += f.read().strip() == "vyx-py-async"
        except OSError:
            pass
    return count


def test_a_second_initialisation_reuses_the_runtime_and_the_types():
    workers = shared_runtime_threads()
    assert workers > 0
    first = sys.modules.pop("_vyx")
    try:
        second = importlib.import_module("_vyx")
        assert second is not first
        assert shared_runtime_threads() == workers
        assert second.__all__ == first.__all__
        for name in REGISTERED:
            a, b = getattr(first, name), getattr(second, name)
            if isinstance(a, type):
                assert b is a  # class and exception types are process-wide
            elif callable(a):
                assert (a.__self__, b.__self__) == (first, second)  # functions are bound to their module
            else:
                assert b == a
    finally:
        sys.modules["_vyx"] = first


def run_python(code, env_extra=None, unset=()):
    env = {k: v for k, v in os.environ.items() if k not in unset}
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)


def test_exit_hook_trace():
    line = "vyx.py: atexit blob-adapter drain \u2014 total=0 drained=0 missing=0\n"
    traced = run_python("import vyx", {"VYX_PY_TRACE_ATEXIT": ""})
    assert traced.returncode == 0, traced.stderr
    assert traced.stderr == line
    silent = run_python("import vyx", unset=("VYX_PY_TRACE_ATEXIT",))
    assert silent.returncode == 0 and silent.stderr == ""


def test_a_second_import_registers_the_hook_again():
    code = "import sys, importlib, _vyx\ndel sys.modules['_vyx']\nimportlib.import_module('_vyx')\n"
    traced = run_python(code, {"VYX_PY_TRACE_ATEXIT": "1"})
    assert traced.returncode == 0, traced.stderr
    assert traced.stderr.count("vyx.py: atexit blob-adapter drain") == 2
