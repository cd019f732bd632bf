// The steps the node's vRPC call paths share beside the RPC tables (rpc_tables.h, where the
// routes and the reply subscriptions are): the key of a reply subscription and the check a
// server makes of who is calling directly. Only the node's own sources include this; the
// options and the reply of a call are in client.h.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "core/sharded_map.h"
#include "mesh/identity/entity_id.h"
#include "mesh/node/rpc_client_types.h"
#include "mesh/rpc/error.h"

namespace vyx::mesh::node::rpc_client {

// Which identity calls directly: the peer's EntityId when its origin hash is the claimed one
// (DirectCallerError is in client_types.h).
std::expected<identity::EntityId, DirectCallerError> resolve_direct_caller(
    const core::ShardedMap<std::uint64_t, identity::EntityId, std::hash<std::uint64_t>>& peer_entities,
    std::uint64_t caller_node, std::uint64_t claimed_origin);

// XXH3-64 of the service name: the second half of a reply-subscription key.
std::uint64_t service_key_hash(std::string_view service) noexcept;

}  // namespace vyx::mesh::node::rpc_client
