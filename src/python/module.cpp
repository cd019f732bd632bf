// The _vyx extension module: multi-phase initialisation, the shared runtime, and the
// registration of every class, function, exception and constant in one fixed order.
#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "core/rt/guarded_runtime.h"
#include "core/version.h"
#include "python/a2a.h"
#include "python/aggregator.h"
#include "python/areas.h"
#include "python/async_bridge.h"
#include "python/blob.h"
#include "python/binding.h"
#include "python/compute.h"
#include "python/groups.h"
#include "python/consent.h"
#include "python/deck.h"
#include "python/derira.h"
#include "python/enrollment.h"
#include "python/exceptions.h"
#include "python/identity.h"
#include "python/mcp.h"
#include "python/rpc_async.h"
#include "python/rpc_methods.h"
#include "python/rpc_types.h"
#include "python/subnet.h"
#include "python/tool_watch.h"
#include "python/zuzove.h"
#include "python/zivevo.h"

namespace vyx::python {

// The import machinery calls PyInit__vyx, which only hands back the definition g_module; the
// interpreter then creates the module object and runs exec_module on it through the slot table.
// That function calls module_body inside a try block: the shared runtime is made ready first, then
// the table from registration() is walked in order through register_entry, and the version string
// goes in last. Failure travels upwards as false and leaves exec_module as -1, while C++
// exceptions are turned into Python ones there. The runtime is kept by the async bridge and not by
// the module, so running the initialisation again finds it already in place.
inline namespace module_local {
namespace {

// A broken internal invariant of initialisation; reported as SystemError, never unwound into
// the interpreter.
struct InvariantBreach : std::logic_error {
  using std::logic_error::logic_error;
};

// One registered name. Steps without a name run an action on the module instead.
struct Entry {
  // The tag tells register_entry which one of the pointers below to follow; the others stay null
  // for that entry, so reading a pointer that does not belong to the kind would dereference null.
  enum class Kind : std::uint8_t { Class, Function, Exception, Constant, Step };
  // This has no default, unlike the fields after it. The helper functions fill the struct by
  // position, so moving or inserting a field here means changing the number of nullptr
  // placeholders in each of them.
  Kind kind;
  // The characters are not copied. They come from string literals, a method definition or an
  // exception spec, and must stay valid for as long as the table is in use.
  const char* name = nullptr;
  // An accessor and not the type itself: building the table touches no Python type, and the call
  // is made when register_entry reaches the entry.
  PyTypeObject* (*type)() = nullptr;
  // Not const, because PyCFunction_NewEx takes a mutable pointer. The interpreter keeps that
  // pointer inside the function object, so the definition has to outlive the function.
  PyMethodDef* function = nullptr;
  ExceptionSpec* exception = nullptr;
  const char* value = nullptr;
  // Returns false on failure, the same convention as register_entry, whose result it becomes
  // directly.
  bool (*step)(PyObject*) = nullptr;
};

// Stores the accessor without calling it, so a type that cannot be built shows up as a failed
// entry at its own place in the order and not while the table is being made.
Entry cls(const char* name, PyTypeObject* (*type)()) { return {Entry::Kind::Class, name, type}; }
// The Python name is read from the definition's own ml_name, so the module attribute and the
// function's built-in name cannot drift apart.
Entry fn(PyMethodDef& def) { return {Entry::Kind::Function, def.ml_name, nullptr, &def}; }
// Keeps the address of the spec, and register_entry later asks exception_type for the Python class
// that belongs to it. The spec must therefore outlive the table.
Entry exc(ExceptionSpec& spec) { return {Entry::Kind::Exception, spec.name, nullptr, nullptr, &spec}; }
// Both arguments stay C strings until registration, when the value becomes a Python str. For
// example, GATEWAY_DELEGATION_CHANNEL ends up as the module attribute holding
// "vyx.mcp.capability-invoke".
Entry constant(const char* name, const char* value) {
  return {Entry::Kind::Constant, name, nullptr, nullptr, nullptr, value};
}
// The text goes into the name field as a label for whoever reads the table; the Step case does not
// add an attribute under it. Whatever the action puts on the module is its own affair.
Entry step(const char* what, bool (*run)(PyObject*)) {
  return {Entry::Kind::Step, what, nullptr, nullptr, nullptr, nullptr, run};
}

// Wraps the exit hook as a built-in function bound to the module and hands it to atexit; the
// function itself is not added to the module. Until the hook runs, a handle dropped on a thread
// that must go on (an event loop's) does not wait there for its runtime's shutdown.
bool register_exit_hook(PyObject* module) {
  // PyModule_GetNameObject returns a new reference, so it is stolen into the Ref and released on
  // each return path. The name becomes the hook's __module__.
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  // The module is passed as the function's self and is held strongly. Once atexit holds the hook,
  // the module object therefore stays alive at least until the hook is dropped, even if it is
  // removed from sys.modules.
  Ref hook = Ref::steal(PyCFunction_NewEx(&drain_blob_adapters_def, module, name.get()));
  if (!hook) return false;
  Ref atexit = import_module("atexit");
  if (!atexit) return false;
  // The call returns a new reference to the registered function, which is taken only to detect
  // failure and to be released. With the format "O" the hook is passed as the single positional
  // argument.
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  // Comes last on purpose: the switch is made only after atexit has accepted the hook. Moving it
  // up would leave the release mode changed even when an earlier step failed and no hook was
  // registered.
  rt::GuardedRuntime::release_elsewhere(true);
  return true;
}

namespace ex = exceptions;
namespace dq = derira_py;
namespace cs = consent_py;
namespace id = identity_py;
namespace sn = subnet_py;
namespace dk = deck;
namespace en = enrollment_py;

// The registration order of the module. The names of a binding area that has not landed yet
// are marked where they go; each lands as one line in its place.
std::vector<Entry> registration() {
  // The braces are evaluated from top to bottom and give a fresh vector on each call, and
  // module_body stops at the first entry that fails, so position matters: an entry can rely on
  // those above it having been registered. The two blob steps run after the blob classes and
  // functions, and the exit hook follows the transfer step. A new name needs one line here, using
  // the helper that matches its kind.
  return {
      // Bus classes, key pairs and de-duplication.
      cls("Vyx", vyx_type),
      cls("IngestResult", ingest_result_type),
      cls("StoredEvent", stored_event_type),
      cls("PollResponse", poll_response_type),
      cls("Stats", stats_type),
      cls("VyxKeypair", vyx_keypair_type),
      cls("RedisStreamDedup", redis_stream_dedup_type),
      fn(generate_vyx_keypair_def),
      cls("VyxMesh", vyx_mesh_type),
      cls("VyxStream", vyx_stream_type),
      cls("VyxStreamStats", vyx_stream_stats_type),
      cls("AsyncVyxMesh", async_vyx_mesh_type),
      cls("AsyncVyxStream", async_vyx_stream_type),
      // Root exceptions.
      exc(ex::BackpressureError),
      exc(ex::NotConnectedError),
      exc(ex::ChannelError),
      exc(ex::ChannelAuthError),
      // Consent.
      cls("CapabilityId", cs::capability_id_type),
      cls("ConsentPolicy", cs::consent_policy_type),
      cls("PinStore", cs::pin_store_type),
      cls("AsyncPinStore", cs::async_pin_store_type),
      cls("AsyncPinWatcher", cs::async_pin_watcher_type),
      cls("PinChange", cs::pin_change_type),
      fn(cs::credential_requires_consent_def),
      fn(cs::default_pin_store_path_def),
      exc(ex::PinsError),
      // MCP helpers.
      fn(mcp_py::classify_mcp_server_def),
      fn(mcp_py::lower_mcp_tool_def),
      // Capability gateway.
      cls("CapabilityGateway", capability_gateway_type),
      cls("AsyncCapabilityGateway", async_capability_gateway_type),
      // Payments: PaymentHttpClient, AsyncPaymentHttpClient, then:
      cls("PaymentHttpClient", payment_http_client_type),
      cls("AsyncPaymentHttpClient", async_payment_http_client_type),
      fn(build_pricing_terms_def),
      // PaymentProvider.
      cls("PaymentProvider", payment_provider_type),
      // Identity.
      cls("Identity", id::identity_type),
      fn(id::parse_token_def),
      fn(id::verify_token_def),
      fn(id::verify_signature_def),
      fn(id::token_is_expired_def),
      fn(id::delegate_token_def),
      fn(id::channel_hash_def),
      fn(normalize_gpu_vendor_def),
      exc(ex::IdentityError),
      exc(ex::TokenError),
      // Delegation.
      cls("DelegationChain", id::delegation_chain_type),
      cls("RevocationRegistry", id::revocation_registry_type),
      fn(id::derive_child_identity_def),
      fn(id::default_revocation_store_path_def),
      constant("GATEWAY_DELEGATION_CHANNEL", "vyx.mcp.capability-invoke"),
      // Enrollment.
      cls("InviteToken", en::invite_token_type),
      cls("JoinRequest", en::join_request_type),
      cls("JoinOutcome", en::join_outcome_type),
      cls("DeviceRecord", en::device_record_type),
      cls("OperatorEnrollment", en::operator_enrollment_type),
      cls("EnrollmentServeHandle", en::serve_handle_type),
      cls("DeviceEnrollment", en::device_enrollment_type),
      fn(en::fingerprint_def),
      // Organisations.
      cls("OrgCredentials", org_credentials_type),
      cls("OrgClient", org_client_type),
      cls("OrgServeHandle", org_serve_handle_type),
      fn(serve_org_def),
      fn(install_org_authority_def),
      fn(install_provider_grant_audience_def),
      exc(ex::OrgError),
      exc(ex::OrgCredentialsError),
      exc(ex::OrgDiscoveryError),
      exc(ex::OrgAdmissionDeniedError),
      exc(ex::OrgTimeoutError),
      exc(ex::OrgUnclassifiedError),
      // Subnets.
      fn(serve_subnet_exported_def),
      fn(sn::install_subnet_gateway_credentials_def),
      fn(sn::declare_subnet_boundaries_def),
      fn(sn::apply_subnet_control_fact_def),
      exc(ex::SubnetProvisionError),
      // Publication handles.
      cls("LocalPublicationHandle", mcp_py::local_publication_handle_type),
      cls("A2aServeHandle", a2a::serve_handle_type),
      // Logs, Zuzove and database.
      cls("Rezaz", rezaz_type),
      cls("RezazFile", rezaz_file_type),
      cls("RezazTailIter", rezaz_tail_iter_type),
      cls("AsyncRezazFile", async_rezaz_file_type),
      cls("AsyncRezazTailIter", async_rezaz_tail_iter_type),
      cls("RezazEvent", rezaz_event_type),
      cls("WriteToken", write_token_type),
      cls("Task", task_type),
      cls("TasksAdapter", tasks_adapter_type),
      cls("TaskWatchIter", task_watch_iter_type),
      cls("AsyncTasksAdapter", async_tasks_adapter_type),
      cls("AsyncTaskWatchIter", async_task_watch_iter_type),
      cls("WorkflowAdapter", workflow_adapter_type),
      cls("WorkflowTaskState", workflow_task_state_type),
      cls("WorkflowStatusCounts", workflow_status_counts_type),
      cls("ShardGroup", shard_group_type),
      cls("JoinResult", join_result_type),
      cls("TriggerEngine", trigger_engine_type),
      cls("TriggerAction", trigger_action_type),
      cls("Memory", memory_type),
      cls("MemoriesAdapter", memories_adapter_type),
      cls("MemoryWatchIter", memory_watch_iter_type),
      cls("AsyncMemoriesAdapter", async_memories_adapter_type),
      cls("AsyncMemoryWatchIter", async_memory_watch_iter_type),
      cls("AsyncToolWatchIter", async_tool_watch_iter_type),
      cls("VyxDb", vyxdb_type),
      exc(ex::ZuzoveError),
      exc(ex::VyxDbError),
      exc(ex::RezazError),
      // Veva RPC.
      cls("MeshRpc", rpc::mesh_rpc_type),
      cls("AsyncMeshRpc", rpc::async_mesh_rpc_type),
      cls("AsyncRpcStream", rpc::async_rpc_stream_type),
      cls("AsyncClientStreamCall", rpc::async_client_stream_call_type),
      cls("AsyncDuplexCall", rpc::async_duplex_call_type),
      cls("AsyncDuplexSink", rpc::async_duplex_sink_type),
      cls("AsyncDuplexStream", rpc::async_duplex_stream_type),
      cls("ServeHandle", rpc::serve_handle_type),
      cls("RpcStream", rpc::rpc_stream_type),
      cls("ClientStreamCall", rpc::client_stream_call_type),
      cls("DuplexCall", rpc::duplex_call_type),
      cls("DuplexSink", rpc::duplex_sink_type),
      cls("DuplexStream", rpc::duplex_stream_type),
      cls("Cancellable", rpc::cancellable_type),
      cls("RpcCallEvent", rpc::rpc_call_event_type),
      cls("ServiceMetrics", rpc::service_metrics_type),
      cls("RpcMetricsSnapshot", rpc::rpc_metrics_snapshot_type),
      exc(ex::RpcError),
      exc(ex::RpcNoRouteError),
      exc(ex::RpcTimeoutError),
      exc(ex::RpcServerError),
      exc(ex::RpcTransportError),
      exc(ex::RpcCodecError),
      exc(ex::RpcAppError),
      exc(ex::RpcCancelledError),
      exc(ex::RpcCapabilityDeniedError),
      // Blobs.
      cls("BlobRef", blob_ref_type),
      cls("BandwidthClass", bandwidth_class_type),
      cls("ChunkingStrategy", chunking_strategy_type),
      cls("Encoding", encoding_type),
      cls("MeshBlobAdapter", mesh_blob_adapter_type),
      cls("AsyncMeshBlobAdapter", async_mesh_blob_adapter_type),
      constant("DOROZIVOD_BLOB_TREE_SUPPORTED", "dorozivod:blob-tree-supported"),
      constant("DOROZIVOD_BLOB_CDC_SUPPORTED", "dorozivod:blob-cdc-supported"),
      constant("DOROZIVOD_BLOB_ERASURE_SUPPORTED", "dorozivod:blob-erasure-supported"),
      constant("DOROZIVOD_BLOB_BANDWIDTH_CLASS_SUPPORTED", "dorozivod:blob-bandwidth-class-supported"),
      fn(register_filesystem_blob_adapter_def),
      fn(register_blob_adapter_def),
      fn(unregister_blob_adapter_def),
      fn(blob_adapter_registered_def),
      fn(blob_adapter_ids_def),
      fn(blob_publish_def),
      fn(blob_resolve_def),
      fn(async_blob_publish_def),
      fn(async_blob_resolve_def),
      exc(ex::BlobError),
      step("blob transfer", register_transfer),
      step("exit hook", register_exit_hook),
      // Compute.
      cls("DaemonRuntime", compute::daemon_runtime_type),
      cls("DaemonHandle", compute::daemon_handle_type),
      cls("CausalEvent", compute::causal_event_type),
      cls("MigrationHandle", compute::migration_handle_type),
      cls("MigrationPhasesIter", compute::migration_phases_iter_type),
      cls("AsyncDaemonRuntime", compute::async_daemon_runtime_type),
      cls("AsyncMigrationHandle", compute::async_migration_handle_type),
      exc(ex::DaemonError),
      exc(ex::MigrationError),
      // Groups.
      cls("ReplicaGroup", groups::replica_group_type),
      cls("ForkGroup", groups::fork_group_type),
      cls("StandbyGroup", groups::standby_group_type),
      exc(ex::GroupError),
      // DeriRA queries.
      cls("MeshQuery", dq::mesh_query_type),
      cls("ResultRow", dq::result_row_type),
      cls("ExecuteOptions", dq::execute_options_type),
      cls("CachePolicy", dq::cache_policy_type),
      cls("InMemoryChainReader", dq::in_memory_chain_reader_type),
      cls("MeshQueryRunner", dq::mesh_query_runner_type),
      cls("AsyncMeshQueryRunner", dq::async_mesh_query_runner_type),
      cls("AggregateResult", dq::aggregate_result_type),
      cls("GroupKey", dq::group_key_type),
      cls("JoinedRow", dq::joined_row_type),
      cls("WindowBoundary", dq::window_boundary_type),
      cls("LineageEntry", dq::lineage_entry_type),
      cls("Predicate", dq::predicate_type),
      cls("QueryBuilder", dq::query_builder_type),
      exc(ex::DeriRaError),
      // ZiveVO.
      cls("ZiveVoDaemonSdk", zivevo_py::zivevo_daemon_sdk_type),
      cls("ZiveVoDaemonHandle", zivevo_py::zivevo_daemon_handle_type),
      cls("AsyncZiveVoDaemonSdk", zivevo_py::async_zivevo_daemon_sdk_type),
      cls("AsyncZiveVoDaemonHandle", zivevo_py::async_zivevo_daemon_handle_type),
      exc(ex::ZiveVoSdkError),
      // Aggregator clients.
      cls("RegistryClient", aggregator::registry_client_type),
      cls("FoldQueryClient", aggregator::fold_query_client_type),
      cls("AsyncRegistryClient", aggregator::async_registry_client_type),
      cls("AsyncFoldQueryClient", aggregator::async_fold_query_client_type),
      exc(ex::RegistryClientError),
      exc(ex::UnknownTemplate),
      exc(ex::DuplicateGroupName),
      exc(ex::SpawnRejected),
      exc(ex::SpawnNotSupported),
      exc(ex::FoldQueryClientError),
      exc(ex::UnknownFoldKind),
      // Deck.
      cls("DeckClient", dk::deck_client_type),
      cls("AdminCommands", dk::admin_commands_type),
      cls("SnapshotStream", dk::snapshot_stream_type),
      cls("StatusSummaryStream", dk::status_summary_stream_type),
      cls("AsyncSnapshotStream", dk::async_snapshot_stream_type),
      cls("AsyncStatusSummaryStream", dk::async_status_summary_stream_type),
      cls("AsyncDeckClient", dk::async_deck_client_type),
      cls("AsyncAdminCommands", dk::async_admin_commands_type),
      cls("AsyncIceCommands", dk::async_ice_commands_type),
      cls("AsyncIceProposal", dk::async_ice_proposal_type),
      cls("AsyncSimulatedIceProposal", dk::async_simulated_ice_proposal_type),
      cls("OperatorIdentity", dk::operator_identity_type),
      cls("LogStream", dk::log_stream_type),
      cls("FailureStream", dk::failure_stream_type),
      cls("AuditQuery", dk::audit_query_type),
      cls("AuditStream", dk::audit_stream_type),
      cls("IceCommands", dk::ice_commands_type),
      cls("IceProposal", dk::ice_proposal_type),
      cls("SimulatedIceProposal", dk::simulated_ice_proposal_type),
      cls("OperatorRegistry", dk::operator_registry_type),
      cls("AdminVerifier", dk::admin_verifier_type),
      exc(ex::DeckSdkError),
      // Hooks for test fixtures (no public name).
      step("test hooks", register_testing_hooks),
  };
}

// Returns true once the entry is in place. A false result ends the whole initialisation, so a
// callee that fails is expected to leave a Python exception set; CPython raises its own
// SystemError if -1 comes back without one.
bool register_entry(PyObject* module, const Entry& e) {
  switch (e.kind) {
    case Entry::Kind::Class: {
      PyTypeObject* type = e.type();
      // The null test comes first, so a failed accessor never reaches add_to_module. No Ref wraps
      // the type, which means the pointer is treated as borrowed and is not released here.
      return type != nullptr && add_to_module(module, e.name, reinterpret_cast<PyObject*>(type));
    }
    case Entry::Kind::Function: {
      // Fetched from the module for each function so that __module__ follows the name the module
      // was actually given, instead of a spelling fixed in this code.
      Ref name = Ref::steal(PyModule_GetNameObject(module));
      if (!name) return false;
      Ref f = Ref::steal(PyCFunction_NewEx(e.function, module, name.get()));
      // Ref f still owns its reference after the call and gives it up at the end of the scope; the
      // module must hold its own for the function to survive.
      return f && add_to_module(module, e.name, f.get());
    }
    case Entry::Kind::Exception: {
      // As with classes, the pointer is used as borrowed: it is checked for null but not released.
      PyObject* type = exception_type(*e.exception);
      return type != nullptr && add_to_module(module, e.name, type);
    }
    case Entry::Kind::Constant: {
      // Makes a new Python string that this scope owns. If that fails, the && short-circuits and
      // the entry fails without touching the module.
      Ref value = new_str(e.value);
      return value && add_to_module(module, e.name, value.get());
    }
    case Entry::Kind::Step: return e.step(module);
  }
  // Reached only if kind holds a value outside the enumerators. Such an entry counts as a failure
  // instead of being skipped in silence.
  return false;
}

// Builds the shared runtime on the first initialisation of the process and hands it to the
// bridge; later initialisations reuse it.
bool ensure_shared_runtime() {
  // With multi-phase initialisation the exec slot can run more than once in a process, for
  // instance when the module is dropped from sys.modules and imported again. This early return
  // keeps a second runtime from being built then.
  if (async_bridge::runtime() != nullptr) return true;
  rt::RuntimeOptions options;
  options.thread_name = async_bridge::kThreadName;
  options.number_threads = false;
  auto built = rt::Runtime::create(std::move(options));
  if (!built) {
    // A runtime that cannot be created is an ordinary failure and becomes a RuntimeError with the
    // detail text. The two throws further down are for states that should be impossible, and
    // exec_module reports those as SystemError.
    raise(PyExc_RuntimeError, "async bridge init: " + built.error().detail);
    return false;
  }
  // Ownership moves to the bridge here and built is left moved-from, so the code below must work
  // through the stored pointer.
  rt::Runtime* stored = async_bridge::store_runtime(std::move(*built));
  if (stored == nullptr) throw InvariantBreach("just set");
  // The handle comes from the stored runtime, so storing has to come first; the handle then refers
  // to the instance the bridge keeps.
  if (!async_bridge::init_with_runtime(stored->handle())) {
    throw InvariantBreach("init_with_runtime guarded by OnceLock");
  }
  return true;
}

// The runtime comes before the entries, so classes, steps and hooks can count on it while they
// register. On failure the names already added are not taken back; the import as a whole fails
// through exec_module.
bool module_body(PyObject* module) {
  if (!ensure_shared_runtime()) return false;
  for (const Entry& e : registration()) {
    if (!register_entry(module, e)) return false;
  }
  const auto version = core::version();
  Ref text = new_str(version);
  // PyModule_AddObjectRef returns 0 on success and does not steal the reference, unlike the older
  // PyModule_AddObject. The Ref therefore still releases its own, and an empty text fails before
  // the call is made.
  return text && PyModule_AddObjectRef(module, "__version__", text.get()) == 0;
}

// Entry point called by the interpreter's C code, which expects 0 for success and -1 with an
// exception set for failure. A C++ exception must not cross into those C frames, hence the two
// handlers around module_body.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyModule'", type_name(module)));
    return -1;
  }
  try {
    return module_body(module) ? 0 : -1;
  } catch (const std::exception& e) {
    // A Python exception that is already pending is more precise than the C++ one, so it is kept.
    // Only when there is none does the what() text become a SystemError; a breach thrown as "just
    // set" would show exactly those words.
    if (!PyErr_Occurred()) raise(PyExc_SystemError, e.what());
    return -1;
  } catch (...) {
    // Catches thrown values that do not derive from std::exception. They carry no readable
    // message, so a fixed text is used under the same rule of keeping a pending error.
    if (!PyErr_Occurred()) raise(PyExc_SystemError, "module initialisation failed");
    return -1;
  }
}

// There is no Py_mod_create slot, so the interpreter makes an ordinary module object itself and
// then runs the exec slot on it. The zero entry ends the array; without it the interpreter would
// read past the end.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Must have static lifetime, since the interpreter keeps a pointer to it. Multi-phase
// initialisation requires the state size to be zero or more, so the -1 seen in single-phase
// modules would be rejected here. The three null pointers at the end are the traverse, clear and
// free hooks, which are not needed without state.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_vyx",
    "Vyx Python module.",
    0,        // no per-module state
    nullptr,  // no method table
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace module_local

}  // namespace vyx::python

// The symbol must be "PyInit_" followed by the module name; as the name itself starts with an
// underscore, there are two in a row. Returning the definition instead of a finished module is
// what selects multi-phase initialisation, so no work that can fail for our own reasons happens
// here.
PyMODINIT_FUNC PyInit__vyx(void) { return PyModuleDef_Init(&vyx::python::g_module); }
