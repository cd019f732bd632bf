#pragma once

#include <array>
#include <cstdint>

namespace vyx::crypto {

// A 32-byte digest: BLAKE3-256, BLAKE2s-256 and SHA-256 all produce one.
using Digest256 = std::array<std::uint8_t, 32>;

}  // namespace vyx::crypto
