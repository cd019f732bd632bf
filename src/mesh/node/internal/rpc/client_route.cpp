/*
 * Converts a local deadline to wall-clock time, checks who a direct caller is against a map of
 * known peers, and hashes service names, keeping no state between calls.
 */
#include "mesh/node/internal/rpc/client_steps.h"

#include "mesh/node/rpc_client.h"

#include <limits>

#include "core/clock.h"
#include "crypto/xxh3.h"

namespace vyx::mesh::node::rpc_client {

// Reads both clocks once and applies the steady-clock distance to the wall time. An instant 5 ms
// ahead gives wall + 5000000. The result saturates instead of wrapping: at the maximum going
// forward, at 0 going back.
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

std::expected<identity::EntityId, DirectCallerError> resolve_direct_caller(
    const core::ShardedMap<std::uint64_t, identity::EntityId, std::hash<std::uint64_t>>& peer_entities,
    std::uint64_t caller_node, std::uint64_t claimed_origin) {
  if (caller_node == 0) return std::unexpected(DirectCallerError::UnknownCaller);
  // The entity is copied out inside the read, so the comparison below works on its own value. Node
  // id 0 never reaches the lookup.
  auto entity = peer_entities.read(
      caller_node, [](const identity::EntityId* e) { return e ? std::optional(*e) : std::nullopt; });
  if (!entity) return std::unexpected(DirectCallerError::UnknownCaller);
  if (identity::origin_hash_of(*entity) != claimed_origin) return std::unexpected(DirectCallerError::OriginMismatch);
  return *entity;
}

std::uint64_t service_key_hash(std::string_view service) noexcept { return crypto::xxh3_64(as_bytes(service)); }

}  // namespace vyx::mesh::node::rpc_client
