// Who on a node states a part of its capability set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyx::mesh::node {

// The host (its own announce_capabilities, from every front end) and the tool publisher (the
// tools a node serves to the mesh, mcp/publish.h) each own one part of the node's set. The node
// announces the union of the parts; an announcement by one owner replaces that owner's part
// alone, so tags announced by the host and tools published on the same node never hide each
// other. On the wire every announcement still carries the whole set and replaces the previous
// one at its receivers.
enum class CapabilityOwner : std::uint8_t {
  kHost = 0,
  kToolPublisher = 1,
};
inline constexpr std::size_t kCapabilityOwners = 2;

// One owner's part as the owner decided it: `generation` orders the decisions of that owner. A
// part is stored only when no later decision of its owner is, so an announcement that reaches
// the node after the owner emptied or replaced its part (it waited for the announce lock)
// never brings the older part back. Owners take it where they decide the part
// (MeshNode::claim_capability_part), under whatever lock orders their own decisions.
struct CapabilityPart {
  CapabilityOwner owner = CapabilityOwner::kHost;
  std::uint64_t generation = 0;
};

}  // namespace vyx::mesh::node
