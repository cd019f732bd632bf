// What each binding area hands to module initialisation: its class types (created on first
// use and cached for the process) and its module functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace vyx::python {

// The bus class and its result classes (bus.cpp, results.cpp).
PyTypeObject* vyx_type();
PyTypeObject* ingest_result_type();
PyTypeObject* stored_event_type();
PyTypeObject* poll_response_type();
PyTypeObject* event_iterator_type();  // reachable only through PollResponse, never registered
PyTypeObject* stats_type();

// The mesh node class (mesh.cpp).
PyTypeObject* vyx_mesh_type();
// A VyxMesh built from the class's own arguments with the given inbound queue capacity, which
// the class itself does not take (the test hooks, testing.cpp).
PyObject* new_vyx_mesh_for_tests(PyObject* args, PyObject* kwargs, std::uint64_t inbound_queue_capacity);
PyTypeObject* vyx_stream_type();
PyTypeObject* vyx_stream_stats_type();

// The asyncio mesh classes (mesh_async*.cpp).
PyTypeObject* async_vyx_mesh_type();
PyTypeObject* async_vyx_stream_type();

// Transport key pairs and stream de-duplication (keypair.cpp, dedup.cpp).
PyTypeObject* vyx_keypair_type();
PyTypeObject* redis_stream_dedup_type();
extern PyMethodDef generate_vyx_keypair_def;

// The GPU vendor names of capability dictionaries (capabilities.cpp).
extern PyMethodDef normalize_gpu_vendor_def;

// An organisation credential set (org_credentials.cpp).
PyTypeObject* org_credentials_type();
// The bound organisation client (org_client.cpp).
PyTypeObject* org_client_type();
// Serving organisation-protected services (org_serve.cpp): the handle, serve_org and the
// subnet-exported serving that runs through the same handler runner.
PyTypeObject* org_serve_handle_type();
extern PyMethodDef serve_org_def;
extern PyMethodDef serve_subnet_exported_def;

// Provisioning a node for organisation work (org.cpp).
extern PyMethodDef install_org_authority_def;
extern PyMethodDef install_provider_grant_audience_def;

// The capability gateways (gateway.cpp).
PyTypeObject* capability_gateway_type();
PyTypeObject* async_capability_gateway_type();

// Pricing-terms authoring (payments.cpp).
extern PyMethodDef build_pricing_terms_def;
// Paid HTTP fetches (payment_http.cpp).
PyTypeObject* payment_http_client_type();
PyTypeObject* async_payment_http_client_type();
// The payment provider on a mesh node (payment_provider.cpp).
PyTypeObject* payment_provider_type();

// Hooks for test fixtures (testing.cpp): the module `_vyx._testing`, an attribute of _vyx that
// is in no __all__ and has no stubs.
bool register_testing_hooks(PyObject* module);

// The interpreter-exit hook that drains the process-wide blob-adapter registry
// (exit_hook.cpp). Registered with atexit only; it is no module attribute.
extern PyMethodDef drain_blob_adapters_def;

}  // namespace vyx::python
