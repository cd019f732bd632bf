// The steps the node's vRPC call paths share: the route of a service (its request and reply
// channels, cached per node), the reply-channel subscription at a target, and the check a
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
#include "mesh/node/rpc/client_types.h"
#include "mesh/node/rpc/rpc_tables.h"
#include "mesh/rpc/error.h"

namespace vyx::mesh::node::rpc_client {

// The route of `service` (cached up to 256 services), or a no-route error for `target`:
// "invalid service name: ..." when "<service>.requests" is no channel name, "invalid reply
// channel name: ..." when the reply channel is none (a service name over 230 bytes).
std::expected<std::shared_ptr<const rpc_tables::RpcRoute>, rpc::RpcError> route_or_no_route(
    rpc_tables::RpcTables& tables, std::uint64_t own_origin, std::uint64_t target, std::string_view service);

// Which identity calls directly: the peer's EntityId when its origin hash is the claimed one
// (DirectCallerError is in client_types.h).
std::expected<identity::EntityId, DirectCallerError> resolve_direct_caller(
    const core::ShardedMap<std::uint64_t, identity::EntityId, std::hash<std::uint64_t>>& peer_entities,
    std::uint64_t caller_node, std::uint64_t claimed_origin);

// XXH3-64 of the service name: the second half of a reply-subscription key.
std::uint64_t service_key_hash(std::string_view service) noexcept;

// True when the registry holds a subscription of exactly this service at the target.
bool reply_subscription_covers(const rpc_tables::ReplySubscriptionMap& registry, std::uint64_t target,
                               std::uint64_t service_hash, std::string_view service);

}  // namespace vyx::mesh::node::rpc_client
