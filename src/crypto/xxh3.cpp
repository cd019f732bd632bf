/*
 * Forwards byte views to libxxhash's one-shot 64-bit XXH3 functions, with or without a seed.
 */
#include "crypto/xxh3.h"

#include <xxhash.h>

namespace vyx::crypto {

std::uint64_t xxh3_64(ByteView data) noexcept { return XXH3_64bits(data.data(), data.size()); }

std::uint64_t xxh3_64(ByteView data, std::uint64_t seed) noexcept {
  return XXH3_64bits_withSeed(data.data(), data.size(), seed);
}

}  // namespace vyx::crypto
