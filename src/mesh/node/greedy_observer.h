// The interface through which the node's receive path shows channel traffic to a cache that
// keeps copies of it (the greedy cache installs one with MeshNode::set_greedy_observer).
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "mesh/capability/capability_set.h"

namespace vyx::mesh::node::hooks {

// Sees every event the node takes in for the bus, with the publishing node's capabilities.
// Called on the receive path for each event: it must return at once and never wait; the frame
// and the set are valid only during the call.
class GreedyObserver {
 public:
  virtual ~GreedyObserver() = default;
  virtual void observe_event(std::uint16_t channel_hint, std::uint64_t origin_hash,
                             const capability::CapabilitySet& publisher_caps, ByteView frame) = 0;
};

}  // namespace vyx::mesh::node::hooks
