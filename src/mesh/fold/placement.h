#pragma once

// Placement vocabulary: named workload intents (each a list of capability requirements that a
// node's tags must meet), the metadata keys through which stored items ask for placement, and
// the process-wide registry of placement filters.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sharded_map.h"
#include "crypto/xxh3.h"
#include "mesh/capability/filter.h"

namespace vyx::mesh::fold {

class IntentRegistry {
 public:
  using Intents = std::map<std::string, std::vector<capability::RequiredCapability>, std::less<>>;

  // "cpu-bound", "inference", "ml-training", "sensor-telemetry".
  static IntentRegistry defaults();

  const Intents& intents() const noexcept { return intents_; }
  const std::vector<capability::RequiredCapability>* find(std::string_view name) const;
  // Every requirement, in list order, holds on the tags; an empty list is satisfied.
  static bool satisfied(const std::vector<capability::RequiredCapability>& intent,
                        std::span<const capability::Tag> tags);

 private:
  Intents intents_;
};

struct PlacementMetadataKeys {
  std::string intent = "intent";
  std::string colocate_with = "colocate-with";
  std::string colocate_with_strict = "colocate-with-strict";
};

// Accepts (with a score) or vetoes (nothing) a candidate node. Shared; called from any thread.
class PlacementFilter {
 public:
  virtual ~PlacementFilter() = default;
  virtual std::optional<float> placement_score(std::uint64_t node_id) const = 0;
};

struct RegisteredEntry {
  std::string owner;
  std::shared_ptr<PlacementFilter> filter;
};

class PlacementFilterRegistry {
 public:
  // False, and nothing changes, when the id is taken: an entry is never replaced.
  bool register_filter(std::string id, std::string owner, std::shared_ptr<PlacementFilter> filter);
  bool unregister(std::string_view id);
  bool contains(std::string_view id) const;
  // The filter registered under `id`, or null; the caller's reference outlives a removal.
  std::shared_ptr<PlacementFilter> find(std::string_view id) const;

 private:
  core::ShardedMap<std::string, RegisteredEntry, crypto::FastHash, std::equal_to<>> filters_;
};

// The one registry of the process, created on first use.
PlacementFilterRegistry& global_registry();

}  // namespace vyx::mesh::fold
