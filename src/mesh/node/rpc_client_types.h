// Small types of the vRPC client that the node's interface names.
#pragma once

#include <cstdint>

namespace vyx::mesh::node::rpc_client {

// Which identity calls directly: the peer's EntityId when its origin hash is the claimed one.
enum class DirectCallerError : std::uint8_t { UnknownCaller, OriginMismatch };

}  // namespace vyx::mesh::node::rpc_client
