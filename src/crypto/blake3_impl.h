#pragma once

// Internal to the crypto component: the BLAKE3 compression function and the many-input
// kernels behind Blake3Hasher, shared by the portable and the SIMD translation units.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vyx::crypto::blake3_detail {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;

enum Flag : std::uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Round r reads message word kMsgSchedule[r][i] where round 0 reads word i: the fixed message
// permutation applied r times, precomputed so no round moves message words around.
inline constexpr std::array<std::array<std::uint8_t, 16>, 7> kMsgSchedule = [] {
  constexpr std::uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  }
  return s;
}();

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline void store32(std::uint8_t* p, std::uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, 4);
}

inline void load_key_words(const std::uint8_t bytes[32], std::uint32_t words[8]) noexcept {
  for (std::size_t i = 0; i < 8; ++i) words[i] = load32(bytes + 4 * i);
}

inline void store_cv_words(const std::uint32_t words[8], std::uint8_t bytes[32]) noexcept {
  for (std::size_t i = 0; i < 8; ++i) store32(bytes + 4 * i, words[i]);
}

// One compression: cv becomes the first half of the output (the new chaining value).
void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags) noexcept;
// One compression keeping all 64 output bytes: a block of the root's extendable output.
void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) noexcept;

// Hashes `count` inputs of `blocks` whole 64-byte blocks each, every one starting from `key`,
// and writes input i's 32-byte chaining value at out + 32 * i. Input i uses the block counter
// counter + i when increment_counter is set, else counter. The first block of each input gets
// flags | flags_start, the last flags | flags_end. Chunks are (16 blocks, kChunkStart,
// kChunkEnd, incrementing counter); parent nodes are (1 block, no extra flags, counter 0).
// `out` must not overlap any input still to be read by a later lane group.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                            const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                            std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                            std::uint8_t* out);

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                        std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                        std::uint8_t* out) noexcept;
// Four inputs at a time; the remainder goes to the portable kernel. Needs SSE4.1.
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) noexcept;
// The SSE4.1 kernel in the AVX encoding, for the remainders of the wider kernels. Needs AVX.
void hash_many_sse41_avx(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                         const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                         std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                         std::uint8_t* out) noexcept;
// Eight inputs at a time; the remainder goes to the four-input kernel. Needs AVX2 (and SSE4.1).
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) noexcept;

// Sixteen inputs at a time; a remainder of five or more runs as one padded 16-lane pass, a
// smaller one goes to the AVX2 kernel. Needs AVX-512F and AVX-512VL with the OS saving their
// registers (and AVX2).
void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out) noexcept;

// Which many-input kernel the hasher uses. The best one the CPU supports is chosen on first
// use; tests and benchmarks may pin another to compare them.
enum class Backend { kPortable, kSse41, kAvx2, kAvx512 };
bool backend_supported(Backend backend) noexcept;
Backend active_backend() noexcept;
// Returns false (and changes nothing) when the CPU lacks the instructions.
bool force_backend(Backend backend) noexcept;
HashManyFn active_hash_many() noexcept;

}  // namespace vyx::crypto::blake3_detail
