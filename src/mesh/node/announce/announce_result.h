// What an announcement reports (the outcome itself is in emission.h).
#pragma once

#include <cstdint>
#include <expected>

#include "bus/error.h"

namespace vyx::mesh::node::announce {

enum class AnnounceOutcome : std::uint8_t;
using AnnounceResult = std::expected<AnnounceOutcome, bus::AdapterError>;

}  // namespace vyx::mesh::node::announce
