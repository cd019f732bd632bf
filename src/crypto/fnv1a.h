#pragma once

#include <cstdint>
#include <string_view>

#include "core/bytes.h"

namespace vyx::crypto {

inline constexpr std::uint64_t kFnv64OffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv64Prime = 0x100000001b3ULL;

// 64-bit FNV-1a, one byte at a time. Used where placement must agree between nodes (hash-ring
// positions, consistent-hash keys), so the constants are part of the wire contract.
constexpr std::uint64_t fnv1a_64(ByteView data) noexcept {
  std::uint64_t h = kFnv64OffsetBasis;
  for (const std::uint8_t b : data) {
    h ^= b;
    h *= kFnv64Prime;
  }
  return h;
}

constexpr std::uint64_t fnv1a_64(std::string_view text) noexcept {
  std::uint64_t h = kFnv64OffsetBasis;
  for (const char c : text) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnv64Prime;
  }
  return h;
}

// One FNV-1a step over a whole 64-bit word rather than its bytes: the fold some records use to
// combine counts (h = (h ^ v) * prime, starting from the offset basis).
constexpr std::uint64_t fnv1a_64_mix_word(std::uint64_t h, std::uint64_t word) noexcept {
  return (h ^ word) * kFnv64Prime;
}

}  // namespace vyx::crypto
