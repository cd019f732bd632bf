#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>

#include "core/bytes.h"

namespace vyx::core {

// Fixed-width little-endian fields: the byte order of every binary layout and hash input the
// system defines. `p` needs room for sizeof(U) bytes and may be unaligned. A value wider than
// U is cut to its low bytes.
template <std::unsigned_integral U>
inline U load_le(const std::uint8_t* p) noexcept {
  U v;
  std::memcpy(&v, p, sizeof(U));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <std::unsigned_integral U>
inline void store_le(std::uint8_t* p, U v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof(U));
}

template <std::unsigned_integral U>
inline void append_le(Bytes& out, U v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(U));
  store_le<U>(out.data() + at, v);
}

}  // namespace vyx::core
