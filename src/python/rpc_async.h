// The asyncio face of vRPC: AsyncMeshRpc (rpc_async.cpp), its call objects
// (rpc_async_calls.cpp) and the coroutine adapters of the streaming shapes
// (rpc_async_handlers.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/handler.h"
#include "python/rpc.h"
#include "python/rpc_handlers.h"

namespace vyx::python::rpc {

PyTypeObject* async_mesh_rpc_type();
PyTypeObject* async_rpc_stream_type();
PyTypeObject* async_client_stream_call_type();
PyTypeObject* async_duplex_call_type();
PyTypeObject* async_duplex_sink_type();
PyTypeObject* async_duplex_stream_type();

// The call objects over an open call of `node` under `token`; with the lock held.
Ref new_async_rpc_stream(std::shared_ptr<MeshNode> node, std::uint64_t token,
                         std::unique_ptr<mesh::rpc::RpcStream> stream);
Ref new_async_client_stream_call(std::shared_ptr<MeshNode> node, std::uint64_t token, bool flow_controlled,
                                 std::unique_ptr<mesh::rpc::ClientStreamCallRaw> call);
Ref new_async_duplex_call(std::shared_ptr<MeshNode> node, std::uint64_t token, bool flow_controlled,
                          mesh::rpc::DuplexCallRaw call);

std::shared_ptr<mesh::rpc::RpcStreamingHandler> make_async_streaming(SharedRef fn, HandlerTimeout timeout);
std::shared_ptr<mesh::rpc::RpcClientStreamingHandler> make_async_client_stream(
    SharedRef fn, HandlerTimeout timeout, std::shared_ptr<rt::GuardedRuntime> runtime);
std::shared_ptr<mesh::rpc::RpcDuplexHandler> make_async_duplex(SharedRef fn, HandlerTimeout timeout,
                                                              std::shared_ptr<rt::GuardedRuntime> runtime);

}  // namespace vyx::python::rpc
