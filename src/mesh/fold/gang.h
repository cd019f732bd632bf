#pragma once

// Gang matching: islands whose host node has the asked-for capabilities (through the
// capability index) and whose own record meets the request's size, load and latency limits,
// ranked by a selection policy. Local folds only; no network traffic.

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mesh/fold/capability_index.h"
#include "mesh/fold/island.h"

namespace vyx::mesh::fold {

enum class IslandSelection : std::uint8_t { LeastLoaded = 0, Pack = 1, LoadBand = 2, LowestId = 3 };

struct MatchCriteria {
  std::vector<std::string> tags_all;
  std::vector<std::string> tags_any;
  std::vector<std::vector<std::string>> tag_groups_all;
  std::optional<std::string> region;
  std::vector<std::string> require_all;  // each among the island's capabilities
  std::vector<std::string> require_any;  // when not empty, one among them
  std::optional<float> max_load;
  std::optional<std::uint32_t> max_p50_latency_us;
  std::uint64_t min_units = 0;
  std::optional<std::string> prefer_capability;
  IslandSelection selection = IslandSelection::LeastLoaded;
  float load_band_target = 0.5F;

  // The host filter over the capability index: no node state, no entry limit.
  CapabilityIndexFilter host_filter() const;
};

// The bindings' selection names: absent or "least_loaded", "pack", "load_band", "lowest_id".
std::optional<IslandSelection> selection_from_name(std::string_view name) noexcept;

using HostSet = boost::unordered_flat_set<std::uint64_t>;

// Unranked records of the islands whose host qualifies and is not excluded.
std::vector<IslandRecord> match_island_records(const CapabilityFoldHandle& capabilities,
                                               const IslandFoldHandle& islands,
                                               const MatchCriteria& criteria,
                                               const HostSet& excluded_hosts);

// Island ids in the policy's order; ties by id ascending.
std::vector<std::uint64_t> select_islands(std::vector<IslandRecord> records,
                                          IslandSelection selection, float load_band_target);

// The node's match: islands offering prefer_capability first, each part ranked on its own.
std::vector<std::uint64_t> match_islands(const CapabilityFoldHandle& capabilities,
                                         const IslandFoldHandle& islands,
                                         const MatchCriteria& criteria, const HostSet& excluded_hosts);

}  // namespace vyx::mesh::fold
