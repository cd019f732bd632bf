#pragma once

#include <array>
#include <cstdint>

#include "core/bytes.h"

namespace vyx::crypto {

// SipHash-1-3 with a 64-bit result: one compression round per 8-byte word and three
// finalisation rounds. The key is two 64-bit words; as 16 bytes, k0 is bytes 0..8 and k1 bytes
// 8..16, each little-endian.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView data) noexcept;
std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, ByteView data) noexcept;

}  // namespace vyx::crypto
