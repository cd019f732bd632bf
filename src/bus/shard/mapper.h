#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "bus/config.h"

namespace vyx::bus {

struct MappedShard {
  std::uint16_t shard_id = 0;
  bool active = true;
  double load_score = 0.0;
};

// The shard ids that receive new events.
struct SelectionTable {
  std::vector<std::uint16_t> shard_ids;
};

// The scaling mapper of a manager built with a policy: the policy (with max_shards raised to
// cover the shard count), one record per shard and the selection table. The table is built
// once, at construction; nothing replaces it later.
class ShardMapper {
 public:
  ShardMapper(ScalingPolicy policy, std::vector<MappedShard> shards);

  const ScalingPolicy& policy() const noexcept { return policy_; }
  const SelectionTable& selection() const noexcept { return selection_; }
  bool has_shard(std::uint16_t id) const;

 private:
  ScalingPolicy policy_;
  mutable std::shared_mutex mutex_;
  std::vector<MappedShard> shards_;
  SelectionTable selection_;
};

// Among the active shards, those whose load score lies within 0.1 of the lowest (NaN scores
// are ignored), in list order.
SelectionTable build_selection_table(const std::vector<MappedShard>& shards);

}  // namespace vyx::bus
