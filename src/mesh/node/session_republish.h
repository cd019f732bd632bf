// What rebuilding the session projection reports, apart from the projection itself.
#pragma once

#include <cstdint>
#include <optional>

namespace vyx::mesh::node::discovery {

struct SessionRoutingPublished {
  std::uint64_t generation;
};
// Published with the new generation, or nothing once the generation is exhausted.
using SessionRepublish = std::optional<SessionRoutingPublished>;

}  // namespace vyx::mesh::node::discovery
