#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"

namespace vyx::crypto {

// XXH3-64 (libxxhash): the bus's event hash and the channel hash. Unseeded equals seed 0.
std::uint64_t xxh3_64(ByteView data) noexcept;
std::uint64_t xxh3_64(ByteView data, std::uint64_t seed) noexcept;
inline std::uint64_t xxh3_64(std::string_view text) noexcept { return xxh3_64(as_bytes(text)); }
inline std::uint64_t xxh3_64(std::string_view text, std::uint64_t seed) noexcept {
  return xxh3_64(as_bytes(text), seed);
}

// Hash functor for in-memory maps keyed by text or bytes: transparent, so lookups by
// string_view or ByteView need no temporary key, and marked avalanching, so Boost's flat
// maps use it without a second mixing step. Not for anything that leaves the process: the
// values are only stable as long as libxxhash's XXH3 is.
struct FastHash {
  using is_transparent = void;
  using is_avalanching = void;

  std::size_t operator()(std::string_view text) const noexcept { return xxh3_64(as_bytes(text)); }
  std::size_t operator()(ByteView bytes) const noexcept { return xxh3_64(bytes); }
  std::size_t operator()(const Bytes& bytes) const noexcept { return xxh3_64(ByteView(bytes)); }
};

}  // namespace vyx::crypto
