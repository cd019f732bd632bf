// The calling side of vRPC on the mesh node: the options every call path takes, the reply of
// a unary call, and the steps the call paths share: the route of a service (its request and
// reply channels, cached per node), the reply-channel subscription at a target, and the
// check a server makes of who is calling directly.
//
// A call path runs in its caller's task; responses reach it through the node's pending-call
// table, which the reply channel's inbound callback fills on the packet intake path. Nothing
// here holds a lock across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rt/runtime.h"
#include "mesh/identity/entity_id.h"
#include "mesh/node/discovery/queries.h"
#include "mesh/node/rpc/client_types.h"
#include "mesh/node/rpc/rpc_tables.h"
#include "mesh/rpc/admission_proof.h"
#include "mesh/rpc/codec.h"
#include "mesh/rpc/error.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::mesh::node::rpc_client {

// The one options record of every call path. The default has no deadline, no headers, no
// trace, no token, no admission and no windows, round robin with key 0 and the health filter.
struct CallOptions {
  // Absolute local deadline; absent: no local time-out and deadline_ns 0 on the wire. A
  // streaming call holds every pull of its response stream to it as well.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  rpc::Headers headers;  // in order, duplicates allowed
  std::optional<rpc::TraceContext> trace;
  std::optional<std::uint64_t> cancel;  // a token for MeshNode::cancel; 0 counts as none
  std::optional<rpc::OrgCallAdmission> org_proof_intent;  // unary calls only
  std::optional<std::uint32_t> stream_window_initial;
  std::optional<std::uint32_t> request_window_initial;
  discovery::TargetPolicy::Kind selection_policy = discovery::TargetPolicy::Kind::RoundRobin;
  std::uint64_t selection_key = 0;
  bool health_filter = true;

  // deadline = now + ms: what the bindings' "deadline_ms" key sets.
  static std::chrono::steady_clock::time_point deadline_in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
  }
};

struct RpcReply {
  rpc::Headers headers;
  rpc::SharedBytes body;  // shares the received buffer
  std::uint64_t elapsed_ns = 0;  // from just before the request was published to the response
};

// A monotonic instant as Unix nanoseconds, saturating at both ends.
std::uint64_t instant_to_unix_nanos(std::chrono::steady_clock::time_point instant);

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
