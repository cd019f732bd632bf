#include "mesh/node/rpc/client_steps.h"

#include "mesh/node/rpc/client.h"

#include <fmt/format.h>

#include <limits>

#include "core/clock.h"
#include "crypto/xxh3.h"
#include "mesh/channel/channel_name.h"
#include "mesh/rpc/frame.h"

namespace vyx::mesh::node::rpc_client {

std::uint64_t instant_to_unix_nanos(std::chrono::steady_clock::time_point instant) {
  const auto now_mono = std::chrono::steady_clock::now();
  const std::uint64_t wall = core::unix_ns();
  if (instant >= now_mono) {
    const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(instant - now_mono).count();
    const auto ahead_ns = static_cast<std::uint64_t>(ahead);
    return ahead_ns > std::numeric_limits<std::uint64_t>::max() - wall ? std::numeric_limits<std::uint64_t>::max()
                                                                         : wall + ahead_ns;
  }
  const auto behind = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now_mono - instant).count());
  return behind >= wall ? 0 : wall - behind;
}

std::expected<std::shared_ptr<const rpc_tables::RpcRoute>, rpc::RpcError> route_or_no_route(
    rpc_tables::RpcTables& tables, std::uint64_t own_origin, std::uint64_t target, std::string_view service) {
  auto& cache = *tables.routes;
  auto cached = cache.read(service, [](const std::shared_ptr<const rpc_tables::RpcRoute>* r) {
    return r ? *r : std::shared_ptr<const rpc_tables::RpcRoute>{};
  });
  if (cached) return cached;

  auto request = channel::ChannelName::create(rpc::request_channel_name(service));
  if (!request) {
    return std::unexpected(
        rpc::RpcError::no_route(target, fmt::format("invalid service name: {}", channel::message(request.error()))));
  }
  auto reply = channel::ChannelName::create(rpc::reply_channel_name(service, own_origin));
  if (!reply) {
    return std::unexpected(rpc::RpcError::no_route(
        target, fmt::format("invalid reply channel name: {}", channel::message(reply.error()))));
  }
  auto route = std::make_shared<rpc_tables::RpcRoute>();
  route->request_channel = std::make_shared<const std::string>(request->to_string());
  route->reply_channel = std::make_shared<const std::string>(reply->to_string());
  route->request_hash = channel::channel_hash(*route->request_channel);
  route->request_stream = rpc::channel_stream_id(route->request_hash);
  route->reply_hash = channel::channel_hash(*route->reply_channel);
  std::shared_ptr<const rpc_tables::RpcRoute> built = std::move(route);

  // Past the cap a route is rebuilt on every call; the count and the insert are not one step,
  // so racing first calls may take the cache a little past it.
  if (cache.size() >= rpc_tables::kRouteCacheCap) return built;
  return cache.write(service, [&](auto& m) {
    auto it = m.find(service);
    if (it != m.end()) return it->second;
    m.emplace(std::string(service), built);
    return built;
  });
}

std::expected<identity::EntityId, DirectCallerError> resolve_direct_caller(
    const core::ShardedMap<std::uint64_t, identity::EntityId, std::hash<std::uint64_t>>& peer_entities,
    std::uint64_t caller_node, std::uint64_t claimed_origin) {
  if (caller_node == 0) return std::unexpected(DirectCallerError::UnknownCaller);
  auto entity = peer_entities.read(
      caller_node, [](const identity::EntityId* e) { return e ? std::optional(*e) : std::nullopt; });
  if (!entity) return std::unexpected(DirectCallerError::UnknownCaller);
  if (identity::origin_hash_of(*entity) != claimed_origin) return std::unexpected(DirectCallerError::OriginMismatch);
  return *entity;
}

std::uint64_t service_key_hash(std::string_view service) noexcept { return crypto::xxh3_64(as_bytes(service)); }

bool reply_subscription_covers(const rpc_tables::ReplySubscriptionMap& registry, std::uint64_t target,
                               std::uint64_t service_hash, std::string_view service) {
  return registry.read(std::pair{target, service_hash}, [&](const rpc_tables::ReplySubscription* s) {
    return s && s->service && *s->service == service;
  });
}

}  // namespace vyx::mesh::node::rpc_client
