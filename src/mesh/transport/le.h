#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Fixed-width little-endian fields at byte offsets: every integer of the transport's wire
// layouts is written and read through these, never by casting a struct over the bytes.
namespace vyx::mesh::transport::le {

template <class T>
inline void put(std::uint8_t* p, T v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}
template <class T>
inline T get(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline void put_u16(std::uint8_t* p, std::uint16_t v) noexcept { put(p, v); }
inline void put_u32(std::uint8_t* p, std::uint32_t v) noexcept { put(p, v); }
inline void put_u64(std::uint8_t* p, std::uint64_t v) noexcept { put(p, v); }
inline std::uint16_t get_u16(const std::uint8_t* p) noexcept { return get<std::uint16_t>(p); }
inline std::uint32_t get_u32(const std::uint8_t* p) noexcept { return get<std::uint32_t>(p); }
inline std::uint64_t get_u64(const std::uint8_t* p) noexcept { return get<std::uint64_t>(p); }

}  // namespace vyx::mesh::transport::le
