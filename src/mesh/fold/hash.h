#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyx::mesh::fold {

// A per-process random seed, drawn once on first use, for maps whose keys peers choose (tags,
// regions, bucket texts, node ids): a peer cannot aim announcements at one hash chain.
std::uint64_t process_hash_seed() noexcept;

// XXH3 under the process seed for texts, a seeded mix for 64-bit numbers. Transparent, so
// lookups by string_view need no temporary string.
struct SeededHash {
  using is_transparent = void;
  using is_avalanching = void;
  std::size_t operator()(std::string_view text) const noexcept;
  std::size_t operator()(const std::string& text) const noexcept {
    return (*this)(std::string_view(text));
  }
  std::size_t operator()(const char* text) const noexcept { return (*this)(std::string_view(text)); }
  std::size_t operator()(std::uint64_t value) const noexcept;
};

// The unkeyed hash of two 64-bit words used for fold keys, which the node forms itself: from
// 0, for each word w the state becomes (rotl(state, 5) ^ w) * 0x517cc1b727220a95.
constexpr std::uint64_t fx_hash_words(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t kSeed = 0x517cc1b727220a95ULL;
  std::uint64_t h = 0;
  h = (((h << 5) | (h >> 59)) ^ a) * kSeed;
  h = (((h << 5) | (h >> 59)) ^ b) * kSeed;
  return h;
}

}  // namespace vyx::mesh::fold
