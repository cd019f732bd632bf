// BLAKE3 over eight inputs at once with AVX2: the SSE4.1 kernel's layout on 256-bit
// registers, one state word of eight independent compressions per register.

#include "crypto/blake3_impl.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define VYX_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace vyx::crypto::blake3_detail {
namespace {

VYX_AVX2 __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
VYX_AVX2 __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
VYX_AVX2 __m256i set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
// Rotations by 16 and 8 are byte shuffles whose masks are read from memory at each use. Left
// to itself the compiler keeps both masks in registers for the whole kernel, which leaves 14
// for the 16 state rows and their temporaries: it then spills rows and reloads them straight
// after, putting a store-to-load forward on the rounds' critical path (a fifth slower on
// Zen 3). A memory operand costs only a load, which the load ports have to spare; the asm is
// what keeps the compiler from hoisting the mask into a register.
alignas(32) constexpr std::uint8_t kRot16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                                 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) constexpr std::uint8_t kRot8[32] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                                1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
VYX_AVX2 __m256i shuffle_by(__m256i x, const std::uint8_t (&mask)[32]) {
  __m256i r;
  __asm__("vpshufb %[m], %[x], %[r]" : [r] "=x"(r) : [x] "x"(x), [m] "m"(mask));
  return r;
}
VYX_AVX2 __m256i rot16(__m256i x) { return shuffle_by(x, kRot16); }
VYX_AVX2 __m256i rot12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
VYX_AVX2 __m256i rot8(__m256i x) { return shuffle_by(x, kRot8); }
VYX_AVX2 __m256i rot7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

// Two G functions side by side. Interleaving all four of a step needs every state row plus
// temporaries in registers at once, and the spills that forces land on the critical path;
// pairs keep the state in registers and leave the rest of the overlap to the out-of-order core.
VYX_AVX2 void g2(__m256i* v, int a0, int b0, int c0, int d0, int a1, int b1, int c1, int d1,
                  __m256i x0, __m256i y0, __m256i x1, __m256i y1) {
  v[a0] = add(add(v[a0], x0), v[b0]);
  v[a1] = add(add(v[a1], x1), v[b1]);
  v[d0] = rot16(xor_(v[d0], v[a0]));
  v[d1] = rot16(xor_(v[d1], v[a1]));
  v[c0] = add(v[c0], v[d0]);
  v[c1] = add(v[c1], v[d1]);
  v[b0] = rot12(xor_(v[b0], v[c0]));
  v[b1] = rot12(xor_(v[b1], v[c1]));
  v[a0] = add(add(v[a0], y0), v[b0]);
  v[a1] = add(add(v[a1], y1), v[b1]);
  v[d0] = rot8(xor_(v[d0], v[a0]));
  v[d1] = rot8(xor_(v[d1], v[a1]));
  v[c0] = add(v[c0], v[d0]);
  v[c1] = add(v[c1], v[d1]);
  v[b0] = rot7(xor_(v[b0], v[c0]));
  v[b1] = rot7(xor_(v[b1], v[c1]));
}

// The column step, then the diagonal step, on the transposed state.
VYX_AVX2 void round(__m256i* v, const __m256i* m, std::size_t r) {
  const auto& s = kMsgSchedule[r];
  g2(v, 0, 4, 8, 12, 1, 5, 9, 13, m[s[0]], m[s[1]], m[s[2]], m[s[3]]);
  g2(v, 2, 6, 10, 14, 3, 7, 11, 15, m[s[4]], m[s[5]], m[s[6]], m[s[7]]);
  g2(v, 0, 5, 10, 15, 1, 6, 11, 12, m[s[8]], m[s[9]], m[s[10]], m[s[11]]);
  g2(v, 2, 7, 8, 13, 3, 4, 9, 14, m[s[12]], m[s[13]], m[s[14]], m[s[15]]);
}

// Rows in, columns out: afterwards x[j] holds element j of every input row.
VYX_AVX2 void transpose8(__m256i* x) {
  const __m256i t0 = _mm256_unpacklo_epi32(x[0], x[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(x[0], x[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(x[2], x[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(x[2], x[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(x[4], x[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(x[4], x[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(x[6], x[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(x[6], x[7]);
  // Within each 128-bit half: rows 0-3 (u0..u3) and rows 4-7 (u4..u7), one element each.
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // Low halves hold elements 0-3, high halves elements 4-7.
  x[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  x[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  x[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  x[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  x[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  x[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  x[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  x[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Row r of group g holds message words 4g..4g+3 of lane r in its low half and of lane r + 4 in
// its high half, so a 4x4 transpose within each half gives whole message words in lane order.
// Loading the halves separately puts the lane crossing in the loads, and the transpose needs
// no cross-half shuffle: those compete with the rotations for the same two shuffle pipes.
VYX_AVX2 __m256i load_rows(const std::uint8_t* low, const std::uint8_t* high) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

VYX_AVX2 void load_message(const std::uint8_t* const* inputs, std::size_t offset, __m256i m[16]) {
#pragma GCC unroll 4
  for (std::size_t g = 0; g < 4; ++g) {
    const std::size_t at = offset + 16 * g;
    const __m256i r0 = load_rows(inputs[0] + at, inputs[4] + at);
    const __m256i r1 = load_rows(inputs[1] + at, inputs[5] + at);
    const __m256i r2 = load_rows(inputs[2] + at, inputs[6] + at);
    const __m256i r3 = load_rows(inputs[3] + at, inputs[7] + at);
    const __m256i t0 = _mm256_unpacklo_epi32(r0, r1);
    const __m256i t1 = _mm256_unpackhi_epi32(r0, r1);
    const __m256i t2 = _mm256_unpacklo_epi32(r2, r3);
    const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
    m[4 * g + 0] = _mm256_unpacklo_epi64(t0, t2);
    m[4 * g + 1] = _mm256_unpackhi_epi64(t0, t2);
    m[4 * g + 2] = _mm256_unpacklo_epi64(t1, t3);
    m[4 * g + 3] = _mm256_unpackhi_epi64(t1, t3);
  }
}

__attribute__((target("avx2"))) void hash8(const std::uint8_t* const* inputs, std::size_t blocks,
                                           const std::uint32_t key[8], std::uint64_t counter,
                                           bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                                           std::uint8_t flags_end, std::uint8_t* out) {
  __m256i h[8];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 8; ++i) h[i] = set1(key[i]);
  alignas(32) std::uint32_t lo[8];
  alignas(32) std::uint32_t hi[8];
  for (std::uint32_t lane = 0; lane < 8; ++lane) {
    const std::uint64_t c = counter + (increment_counter ? lane : 0);
    lo[lane] = static_cast<std::uint32_t>(c);
    hi[lane] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    // Chunks are hashed 8 at a time from one contiguous run, so the same block of the next
    // group of chunks lies 8 KiB ahead: fetching it now hides the memory latency that the
    // hardware prefetcher, facing 8 interleaved streams, does not. Prefetches never fault, so
    // running past the end of the input is harmless.
#pragma GCC unroll 8
    for (std::size_t lane = 0; lane < 8; ++lane) {
      __builtin_prefetch(inputs[lane] + b * kBlockLen + 8 * kChunkLen, 0, 3);
    }
    load_message(inputs, b * kBlockLen, m);
    __m256i v[16] = {h[0],       h[1],       h[2],         h[3],         h[4],         h[5],
                     h[6],       h[7],       set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]),
                     counter_lo, counter_hi, set1(kBlockLen), set1(block_flags)};
    round(v, m, 0);
    round(v, m, 1);
    round(v, m, 2);
    round(v, m, 3);
    round(v, m, 4);
    round(v, m, 5);
    round(v, m, 6);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  transpose8(h);
  for (std::size_t lane = 0; lane < 8; ++lane) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * lane), h[lane]);
  }
}

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) noexcept {
  while (count >= 8) {
    hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 8;
    inputs += 8;
    count -= 8;
    out += 8 * 32;
  }
  hash_many_sse41_avx(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace vyx::crypto::blake3_detail

#else

namespace vyx::crypto::blake3_detail {

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) noexcept {
  hash_many_portable(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace vyx::crypto::blake3_detail

#endif
