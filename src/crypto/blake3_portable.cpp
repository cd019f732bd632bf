// The portable BLAKE3 compression function and the one-input-at-a-time kernel.

#include <bit>

#include "crypto/blake3_impl.h"

namespace vyx::crypto::blake3_detail {
namespace {

// Builds a 16-word state from a chaining value, a 64-byte block, a counter, a length and flags,
// and mixes it in seven rounds of g. compress_in_place folds the result into the next chaining
// value, while compress_xof writes out all 64 bytes. hash_many_portable chains compress_in_place
// over the blocks of each input, and the SSE4.1 kernels pass it the inputs left over from groups
// of four.
[[gnu::always_inline]] inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x,
                                     std::uint32_t y) noexcept {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// Called with a constant round number, so every message index folds to a constant and the
// state and message stay in registers (or one stack slot each) throughout.
[[gnu::always_inline]] inline void round(std::uint32_t* v, const std::uint32_t* m, std::size_t r) noexcept {
  const auto& s = kMsgSchedule[r];
  // Columns first, then diagonals from the fifth call on. The four calls of a step touch disjoint
  // words, so only the order of the two steps matters.
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

[[gnu::always_inline]] inline void compress_core(const std::uint32_t cv[8], const std::uint8_t* block,
                                                 std::uint8_t block_len, std::uint64_t counter,
                                                 std::uint8_t flags, std::uint32_t v[16]) noexcept {
  std::uint32_t m[16];
  for (std::size_t i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (std::size_t i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  // Low half first: a counter of 0x100000002 gives v[12] = 2 and v[13] = 1.
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  round(v, m, 0);
  round(v, m, 1);
  round(v, m, 2);
  round(v, m, 3);
  round(v, m, 4);
  round(v, m, 5);
  round(v, m, 6);
}

}  // namespace

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags) noexcept {
  std::uint32_t v[16];
  compress_core(cv, block, block_len, counter, flags, v);
  // These are the same eight words that compress_xof writes first.
  for (std::size_t i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) noexcept {
  std::uint32_t v[16];
  compress_core(cv, block, block_len, counter, flags, v);
  for (std::size_t i = 0; i < 8; ++i) {
    store32(out + 4 * i, v[i] ^ v[i + 8]);
    // cv is read after out has been partly written, so the two must not overlap.
    store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                        std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                        std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t cv[8];
    for (std::size_t w = 0; w < 8; ++w) cv[w] = key[w];
    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < blocks; ++b) {
      // With a single block, both the start and the end flags land on it; with zero blocks the
      // loop is skipped and the key words come out unchanged.
      if (b + 1 == blocks) block_flags |= flags_end;
      compress_in_place(cv, inputs[i] + b * kBlockLen, kBlockLen, counter, block_flags);
      block_flags = flags;
    }
    store_cv_words(cv, out + 32 * i);
    // The counter moves per input, not per block: three inputs from 5 use 5, 6 and 7.
    if (increment_counter) ++counter;
  }
}

}  // namespace vyx::crypto::blake3_detail
