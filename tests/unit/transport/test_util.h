#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/hex.h"
#include "transport/shared_bytes.h"

namespace vyx::transport::testing {

inline Bytes unhex(std::string_view text) { return *core::from_hex(text); }

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  return *core::from_hex_array<N>(text);
}

inline std::string hex(ByteView bytes) { return core::to_hex(bytes); }

inline std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// A datagram in a buffer of its own, as the socket layer hands it over.
inline SharedBytes datagram(ByteView bytes) { return SharedBytes::copy_of(bytes); }

}  // namespace vyx::transport::testing
