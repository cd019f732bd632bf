// The rpc part's servers, one per call shape, each over the part's record shared through the
// node (every task of a served service holds it). What each registers, starts and refuses is
// described with the node's serving operations (rpc_server.h).
#pragma once

#include <memory>
#include <string_view>

#include "mesh/node/rpc_server.h"
#include "mesh/rpc/handler.h"

namespace vyx::mesh::node::rpc_tables {
struct RpcUses;
}

namespace vyx::mesh::node::rpc_server {

ServeResult serve_unary(const std::shared_ptr<const rpc_tables::RpcUses>& uses, std::string_view service,
                        std::shared_ptr<rpc::RpcHandler> handler, ServeAccess access, ServeLimits limits);
ServeResult serve_streaming(const std::shared_ptr<const rpc_tables::RpcUses>& uses, std::string_view service,
                            std::shared_ptr<rpc::RpcStreamingHandler> handler, ServeLimits limits);
ServeResult serve_client_stream(const std::shared_ptr<const rpc_tables::RpcUses>& uses, std::string_view service,
                                std::shared_ptr<rpc::RpcClientStreamingHandler> handler, ServeLimits limits);
ServeResult serve_duplex(const std::shared_ptr<const rpc_tables::RpcUses>& uses, std::string_view service,
                         std::shared_ptr<rpc::RpcDuplexHandler> handler, ServeLimits limits);

}  // namespace vyx::mesh::node::rpc_server
