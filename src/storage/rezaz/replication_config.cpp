/*
 * Checks a channel's replication settings and words the reason for a refusal. validate stops at
 * the first broken rule and returns an error that carries only the raw numbers. The text is made
 * later, when the error is asked for its message, which prints fractions through plain_float.
 */
#include "storage/rezaz/replication_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vyx::rezaz {

std::string plain_float(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The widest results fit: the largest floats need 39 digits and a sign, the smallest subnormal
  // 47 characters. to_chars writes no terminator, so the string ends at r.ptr.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string ReplicationConfigError::message() const {
  switch (kind) {
    case Kind::FactorBelowMinimum:
      return fmt::format("replication factor {} below minimum {}", got, bound);
    case Kind::FactorAboveMaximum:
      return fmt::format("replication factor {} above maximum {}", got, bound);
    case Kind::HeartbeatBelowMinimum:
      return fmt::format("heartbeat_ms {} below minimum {} ms", got, bound);
    case Kind::HeartbeatAboveMaximum:
      return fmt::format("heartbeat_ms {} above maximum {} ms", got, bound);
    case Kind::BudgetFractionInvalid:
      return fmt::format("replication_budget_fraction {} outside (0.0, 1.0] or non-finite", plain_float(value));
    case Kind::BackgroundFractionInvalid:
      return fmt::format("background_fraction {} outside [0.0, 1.0) or non-finite", plain_float(value));
    case Kind::PinnedEmpty:
      return "PlacementStrategy::Pinned must list at least one NodeId";
    case Kind::PinnedTooMany:
      return fmt::format("PlacementStrategy::Pinned has {} nodes; ceiling is {}", got, bound);
    case Kind::PinnedDuplicate:
      return fmt::format("PlacementStrategy::Pinned contains duplicate NodeId {:#x}", got);
    case Kind::LeaderNotPinned:
      return fmt::format("leader_pinned {:#x} is not in the PlacementStrategy::Pinned set", got);
  }
  // Each listed kind returns above, so only a value outside the enum gets an empty text.
  return {};
}

std::expected<void, ReplicationConfigError> validate(const ReplicationConfig& c) {
  using K = ReplicationConfigError::Kind;
  // Fraction failures pass 0 for got and bound because their messages read only value.
  auto fail = [](K k, std::uint64_t got = 0, std::uint64_t bound = 0, float value = 0.0f) {
    return std::unexpected(ReplicationConfigError{k, got, bound, value});
  };
  if (c.factor < kMinReplicationFactor) return fail(K::FactorBelowMinimum, c.factor, kMinReplicationFactor);
  if (c.factor > kMaxReplicationFactor) return fail(K::FactorAboveMaximum, c.factor, kMaxReplicationFactor);
  if (c.heartbeat_ms < kMinHeartbeatMs) return fail(K::HeartbeatBelowMinimum, c.heartbeat_ms, kMinHeartbeatMs);
  if (c.heartbeat_ms > kMaxHeartbeatMs) return fail(K::HeartbeatAboveMaximum, c.heartbeat_ms, kMaxHeartbeatMs);
  const float budget = c.replication_budget_fraction;
  // This range takes in 1 but not 0, the reverse of the background range below.
  if (!std::isfinite(budget) || !(budget > 0.0f) || budget > 1.0f) return fail(K::BudgetFractionInvalid, 0, 0, budget);
  const float bg = c.background_fraction;
  // Negative zero compares equal to zero and passes.
  if (!std::isfinite(bg) || bg < 0.0f || bg >= 1.0f) return fail(K::BackgroundFractionInvalid, 0, 0, bg);
  // Other placements pass here, without a look at their node list or leader_pinned.
  if (c.placement.kind != PlacementStrategy::Kind::Pinned) return {};
  const auto& nodes = c.placement.pinned;
  if (nodes.empty()) return fail(K::PinnedEmpty);
  if (nodes.size() > kMaxPinnedNodes) return fail(K::PinnedTooMany, nodes.size(), kMaxPinnedNodes);
  // Sorting a copy puts equal ids side by side and leaves the caller's order intact. The smallest
  // repeated id is the one reported: 9, 4, 9, 4 sorts to 4, 4, 9, 9 and names 4.
  std::vector<NodeId> sorted(nodes);
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] == sorted[i - 1]) return fail(K::PinnedDuplicate, sorted[i]);
  }
  if (c.leader_pinned && std::find(nodes.begin(), nodes.end(), *c.leader_pinned) == nodes.end()) {
    return fail(K::LeaderNotPinned, *c.leader_pinned);
  }
  return {};
}

}  // namespace vyx::rezaz
