#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mesh/capability/capability_set.h"

// What a blob-storing node says about greedy caching, through dorozivod-axis tags:
//   dorozivod.greedy.enabled          (Flag only) takes part in greedy caching
//   dorozivod.greedy.scope=<scope>    how far greedy pulls reach
//   dorozivod.greedy.proximity=<n>    a proximity value, 0 to 255
namespace vyx::mesh::capability {

// Narrow to wide; readers compare the numeric values.
enum class TopologyScope : std::uint8_t { Node = 0, Zone = 1, Region = 2, Veva = 3 };

// "node", "zone", "region", "mesh".
std::string_view to_text(TopologyScope scope) noexcept;
// The scope whose text equals `text` ignoring ASCII case ("Region", "MESH"); nothing for any
// other text, the empty one included.
std::optional<TopologyScope> parse_topology_scope(std::string_view text) noexcept;

struct GreedyCapability {
  bool enabled = false;
  TopologyScope scope = TopologyScope::Veva;
  std::uint8_t proximity = 0;  // 0: none

  // Reads the tags in the set's iteration order; a set is expected to carry at most one tag
  // per field. Never fails: unreadable values leave the scope unchanged and read proximity 0.
  static GreedyCapability from_capability_set(const TagSet& tags);

  friend bool operator==(const GreedyCapability&, const GreedyCapability&) = default;
};

}  // namespace vyx::mesh::capability
