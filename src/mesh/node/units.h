// The node's duration and key aliases, shared by its configuration and its interface.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace vyx::mesh::node {

using Duration = std::chrono::nanoseconds;
using Key32 = std::array<std::uint8_t, 32>;

}  // namespace vyx::mesh::node
