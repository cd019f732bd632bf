#pragma once

// The per-channel replication policy a log file is opened with, its defaults and its check.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vyx::rezaz {

using NodeId = std::uint64_t;

// The share of the node's network rate a channel's budget is taken from: 125,000,000 bytes/s.
inline constexpr double kReferenceNetworkRate = 125'000'000.0;

// Which nodes may hold a channel's replicas. Only a pinned placement names peers; the other two
// leave a channel with no one to replicate with.
struct PlacementStrategy {
  enum class Kind : std::uint8_t { Standard, Pinned, ColocationStrict };
  Kind kind = Kind::Standard;
  std::vector<NodeId> pinned;  // Pinned only, in the caller's order

  static PlacementStrategy standard() { return {}; }
  static PlacementStrategy pinned_to(std::vector<NodeId> nodes) { return {Kind::Pinned, std::move(nodes)}; }
  static PlacementStrategy colocation_strict() { return {Kind::ColocationStrict, {}}; }
  bool operator==(const PlacementStrategy&) const = default;
};

enum class UnderCapacityPolicy : std::uint8_t { Withdraw, EvictOldest };

// The class a follower's catch-up requests travel in; the codes are the wire's.
enum class BandwidthClass : std::uint8_t { Foreground = 0, Background = 1, Realtime = 2 };

struct ReplicationConfig {
  std::uint8_t factor = 3;
  std::uint64_t heartbeat_ms = 500;
  PlacementStrategy placement;
  std::optional<NodeId> leader_pinned;
  UnderCapacityPolicy on_under_capacity = UnderCapacityPolicy::Withdraw;
  float replication_budget_fraction = 0.5f;
  float background_fraction = 0.3f;
  BandwidthClass catchup_class = BandwidthClass::Foreground;

  // The nodes the channel replicates with: the pinned list, empty for the other placements.
  const std::vector<NodeId>& peers() const noexcept { return placement.pinned; }
  bool operator==(const ReplicationConfig&) const = default;
};

struct ReplicationConfigError {
  enum class Kind : std::uint8_t {
    FactorBelowMinimum,         // "replication factor {got} below minimum {min}"
    FactorAboveMaximum,         // "replication factor {got} above maximum {max}"
    HeartbeatBelowMinimum,      // "heartbeat_ms {got} below minimum {min} ms"
    HeartbeatAboveMaximum,      // "heartbeat_ms {got} above maximum {max} ms"
    BudgetFractionInvalid,      // "replication_budget_fraction {value} outside (0.0, 1.0] or non-finite"
    BackgroundFractionInvalid,  // "background_fraction {value} outside [0.0, 1.0) or non-finite"
    PinnedEmpty,                // "PlacementStrategy::Pinned must list at least one NodeId"
    PinnedTooMany,              // "PlacementStrategy::Pinned has {got} nodes; ceiling is {ceiling}"
    PinnedDuplicate,            // "PlacementStrategy::Pinned contains duplicate NodeId {id:#x}"
    LeaderNotPinned,            // "leader_pinned {id:#x} is not in the PlacementStrategy::Pinned set"
  };
  Kind kind;
  std::uint64_t got = 0;    // factor, heartbeat, node count, node id
  std::uint64_t bound = 0;  // min, max, ceiling
  float value = 0.0f;       // the fraction

  std::string message() const;
  bool operator==(const ReplicationConfigError&) const = default;
};

inline constexpr std::uint8_t kMinReplicationFactor = 1;
inline constexpr std::uint8_t kMaxReplicationFactor = 16;
inline constexpr std::uint64_t kMinHeartbeatMs = 100;
inline constexpr std::uint64_t kMaxHeartbeatMs = 300'000;
inline constexpr std::size_t kMaxPinnedNodes = 16;

// The first failure in the order factor, heartbeat, budget fraction, background fraction, then
// (pinned placement only) the node list and the leader pin.
std::expected<void, ReplicationConfigError> validate(const ReplicationConfig& config);

// A float in plain decimal with the fewest digits that read back to it, never in exponent form
// ("0.5", "0.00000011920929", "inf", "NaN").
std::string plain_float(float v);

}  // namespace vyx::rezaz
