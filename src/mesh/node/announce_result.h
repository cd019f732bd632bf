// What an announcement reports (the outcome itself is in emission.h).
#pragma once

#include <cstdint>
#include <expected>

#include "mesh/node/node_error.h"

namespace vyx::mesh::node::announce {

enum class AnnounceOutcome : std::uint8_t;
// An attempt fails with kTimeout when the announce lock stayed held past its deadline, with
// kInvalidArgument when the announcement does not fit one packet.
using AnnounceResult = std::expected<AnnounceOutcome, NodeError>;

}  // namespace vyx::mesh::node::announce
