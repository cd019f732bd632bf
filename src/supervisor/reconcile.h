// Reconciliation: each tick's plan of actions, from desired against observed state, with
// placement scoring and rebalancing when a scorer is installed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "supervisor/action.h"
#include "supervisor/event.h"

namespace vyx::supervisor {

// Rates nodes as homes for replica chains; higher is better.
class PlacementScorer {
 public:
  virtual ~PlacementScorer() = default;
  virtual std::optional<float> score(std::uint64_t chain, std::uint64_t node) = 0;
  virtual std::optional<std::pair<std::uint64_t, float>> best_candidate(std::uint64_t chain,
                                                                        const std::vector<std::uint64_t>& exclude) = 0;
  // Changes whenever anything the scorer knows about the node changes.
  virtual std::optional<std::uint64_t> node_version(std::uint64_t node) = 0;
  // Two durations that add up, and a weight.
  virtual std::optional<std::tuple<Duration, Duration, float>> move_cost(std::uint64_t chain, std::uint64_t node) = 0;
};

// The last scores of each chain's holders.
struct SnapshotScorer {
  std::map<std::uint64_t, std::map<std::uint64_t, float>> scores;
  std::optional<float> score(std::uint64_t chain, std::uint64_t node) const;
};

struct LocalScheduler {
  SnapshotScorer scores;
  std::map<std::uint64_t, std::uint64_t> fingerprints;
  std::map<std::uint64_t, Instant> last_scored;
};

// Plans this tick's actions and records the plan (avoid entries, backoff and eviction stamps)
// in `state`; empties the forced evictions and cutovers.
std::vector<ZiveVoAction> reconcile(ZiveVoState& state, const DesiredState& desired, const ZiveVoConfig& config,
                                    LocalScheduler& scheduler, PlacementScorer* scorer, Instant now);

}  // namespace vyx::supervisor
