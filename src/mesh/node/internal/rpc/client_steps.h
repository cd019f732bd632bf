// The steps the node's vRPC call paths share beside the RPC tables (rpc_tables.h, where the
// routes and the reply subscriptions are): the key of a reply subscription and the check a
// server makes of who is calling directly, and the reply-channel subscription a call holds
// before its request leaves. Only the node's own sources include this; the options and the
// reply of a call are in client.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rt/runtime.h"
#include "core/sharded_map.h"
#include "mesh/identity/entity_id.h"
#include "mesh/node/rpc_client_types.h"
#include "mesh/rpc/error.h"

namespace vyx::mesh::node::rpc_tables {
struct RpcUses;
}

namespace vyx::mesh::node::rpc_client {

// Which identity calls directly: the peer's EntityId when its origin hash is the claimed one
// (DirectCallerError is in client_types.h).
std::expected<identity::EntityId, DirectCallerError> resolve_direct_caller(
    const core::ShardedMap<std::uint64_t, identity::EntityId, std::hash<std::uint64_t>>& peer_entities,
    std::uint64_t caller_node, std::uint64_t claimed_origin);

// XXH3-64 of the service name: the second half of a reply-subscription key.
std::uint64_t service_key_hash(std::string_view service) noexcept;

// Holds the subscription of the call's reply channel at `target` and the inbound callback that
// feeds the channel's frames into the pending-call table, once per (target, service) until the
// target fails: concurrent first calls of a pair share one subscribe, and a refusal for want of
// authorization is retried after a corrective announcement. A call to this node itself only
// registers the callback. `deadline` bounds the subscribe as it bounds the call (a timeout).
rt::awaitable<std::expected<void, rpc::RpcError>> ensure_reply_subscription(
    std::shared_ptr<const rpc_tables::RpcUses> uses, std::uint64_t target, std::string service,
    std::shared_ptr<const std::string> reply_channel, std::uint64_t reply_hash,
    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace vyx::mesh::node::rpc_client
