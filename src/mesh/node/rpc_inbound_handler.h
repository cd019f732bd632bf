// The callback that takes a channel's vRPC frames.
#pragma once

#include <functional>

namespace vyx::mesh::rpc {
struct RpcInboundEvent;
}

namespace vyx::mesh::node::rpc_tables {

using InboundHandler = std::function<void(const rpc::RpcInboundEvent&)>;

}  // namespace vyx::mesh::node::rpc_tables
