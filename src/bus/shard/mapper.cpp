/*
 * Selects the least loaded active shards when a mapper is constructed, and looks up shard ids by
 * linear scan.
 */
#include "bus/shard/mapper.h"

#include <cmath>
#include <limits>

namespace vyx::bus {

SelectionTable build_selection_table(const std::vector<MappedShard>& shards) {
  double lowest = std::numeric_limits<double>::infinity();
  for (const auto& s : shards) {
    if (s.active && !std::isnan(s.load_score) && s.load_score < lowest) lowest = s.load_score;
  }
  SelectionTable table;
  for (const auto& s : shards) {
    // Scores 0.50, 0.55 and 0.70 keep the first two; with no usable score the table stays empty.
    if (s.active && !std::isnan(s.load_score) && std::abs(s.load_score - lowest) < 0.1) {
      table.shard_ids.push_back(s.shard_id);
    }
  }
  return table;
}

// selection_ reads shards_, not the moved-from parameter, so shards_ must stay declared before it.
ShardMapper::ShardMapper(ScalingPolicy policy, std::vector<MappedShard> shards)
    : policy_(policy), shards_(std::move(shards)), selection_(build_selection_table(shards_)) {}

bool ShardMapper::has_shard(std::uint16_t id) const {
  std::shared_lock lock(mutex_);
  for (const auto& s : shards_) {
    // Inactive shards match too.
    if (s.shard_id == id) return true;
  }
  return false;
}

}  // namespace vyx::bus
