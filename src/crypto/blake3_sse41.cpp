// BLAKE3 over four inputs at once with SSE4.1: each 128-bit register holds one state word of
// four independent compressions, so the rounds are the portable rounds on vectors and the
// only shuffling is the transpose of message words in and chaining values out.

#include "crypto/blake3_impl.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define VYX_SSE41 __attribute__((target("sse4.1"), always_inline)) inline

namespace vyx::crypto::blake3_detail {
namespace {

VYX_SSE41 __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
VYX_SSE41 __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
VYX_SSE41 __m128i set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
VYX_SSE41 __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
VYX_SSE41 __m128i rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
VYX_SSE41 __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
VYX_SSE41 __m128i rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// Two G functions side by side. Interleaving all four of a step needs every state row plus
// temporaries in registers at once, and the spills that forces land on the critical path;
// pairs keep the state in registers and leave the rest of the overlap to the out-of-order core.
VYX_SSE41 void g2(__m128i* v, int a0, int b0, int c0, int d0, int a1, int b1, int c1, int d1,
                  __m128i x0, __m128i y0, __m128i x1, __m128i y1) {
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
VYX_SSE41 void round(__m128i* v, const __m128i* m, std::size_t r) {
  const auto& s = kMsgSchedule[r];
  g2(v, 0, 4, 8, 12, 1, 5, 9, 13, m[s[0]], m[s[1]], m[s[2]], m[s[3]]);
  g2(v, 2, 6, 10, 14, 3, 7, 11, 15, m[s[4]], m[s[5]], m[s[6]], m[s[7]]);
  g2(v, 0, 5, 10, 15, 1, 6, 11, 12, m[s[8]], m[s[9]], m[s[10]], m[s[11]]);
  g2(v, 2, 7, 8, 13, 3, 4, 9, 14, m[s[12]], m[s[13]], m[s[14]], m[s[15]]);
}

// Rows in, columns out: afterwards x[j] holds element j of every input row.
VYX_SSE41 void transpose4(__m128i* x) {
  const __m128i t0 = _mm_unpacklo_epi32(x[0], x[1]);
  const __m128i t1 = _mm_unpackhi_epi32(x[0], x[1]);
  const __m128i t2 = _mm_unpacklo_epi32(x[2], x[3]);
  const __m128i t3 = _mm_unpackhi_epi32(x[2], x[3]);
  x[0] = _mm_unpacklo_epi64(t0, t2);
  x[1] = _mm_unpackhi_epi64(t0, t2);
  x[2] = _mm_unpacklo_epi64(t1, t3);
  x[3] = _mm_unpackhi_epi64(t1, t3);
}

VYX_SSE41 void load_message(const std::uint8_t* const* inputs, std::size_t offset, __m128i m[16]) {
  for (std::size_t quarter = 0; quarter < 4; ++quarter) {
    __m128i* q = m + 4 * quarter;
    for (std::size_t lane = 0; lane < 4; ++lane) {
      q[lane] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[lane] + offset + 16 * quarter));
    }
    transpose4(q);
  }
}

VYX_SSE41 void hash4_body(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                         std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                         std::uint8_t flags_end, std::uint8_t* out) {
  __m128i h[8];
  for (std::size_t i = 0; i < 8; ++i) h[i] = set1(key[i]);
  alignas(16) std::uint32_t lo[4];
  alignas(16) std::uint32_t hi[4];
  for (std::uint32_t lane = 0; lane < 4; ++lane) {
    const std::uint64_t c = counter + (increment_counter ? lane : 0);
    lo[lane] = static_cast<std::uint32_t>(c);
    hi[lane] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m128i counter_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i counter_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m128i m[16];
    // Chunks are hashed 4 at a time from one contiguous run, so the same block of the next
    // group of chunks lies 4 KiB ahead: fetching it now hides the memory latency that the
    // hardware prefetcher, facing 4 interleaved streams, does not. Prefetches never fault, so
    // running past the end of the input is harmless.
    for (std::size_t lane = 0; lane < 4; ++lane) {
      __builtin_prefetch(inputs[lane] + b * kBlockLen + 4 * kChunkLen, 0, 3);
    }
    load_message(inputs, b * kBlockLen, m);
    __m128i v[16] = {h[0],       h[1],       h[2],         h[3],         h[4],         h[5],
                     h[6],       h[7],       set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]),
                     counter_lo, counter_hi, set1(kBlockLen), set1(block_flags)};
    round(v, m, 0);
    round(v, m, 1);
    round(v, m, 2);
    round(v, m, 3);
    round(v, m, 4);
    round(v, m, 5);
    round(v, m, 6);
    for (std::size_t i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  transpose4(h);
  transpose4(h + 4);
  for (std::size_t lane = 0; lane < 4; ++lane) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * lane), h[lane]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * lane + 16), h[4 + lane]);
  }
}

using Hash4Fn = void (*)(const std::uint8_t* const*, std::size_t, const std::uint32_t*, std::uint64_t, bool,
                         std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t*);

__attribute__((target("sse4.1"))) void hash4(const std::uint8_t* const* inputs, std::size_t blocks,
                                             const std::uint32_t* key, std::uint64_t counter, bool increment_counter,
                                             std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                                             std::uint8_t* out) {
  hash4_body(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

// The same instructions in the AVX encoding: three operands, so no register copies before the
// many operations whose source is still needed.
__attribute__((target("avx"))) void hash4_avx(const std::uint8_t* const* inputs, std::size_t blocks,
                                              const std::uint32_t* key, std::uint64_t counter, bool increment_counter,
                                              std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                                              std::uint8_t* out) {
  hash4_body(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

template <Hash4Fn kHash4>
void hash_many4(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks, const std::uint32_t key[8],
                std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                std::uint8_t flags_end, std::uint8_t* out) noexcept {
  while (count >= 4) {
    kHash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 4;
    inputs += 4;
    count -= 4;
    out += 4 * 32;
  }
  hash_many_portable(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) noexcept {
  hash_many4<hash4>(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

void hash_many_sse41_avx(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                         const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                         std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                         std::uint8_t* out) noexcept {
  hash_many4<hash4_avx>(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace vyx::crypto::blake3_detail

#else

namespace vyx::crypto::blake3_detail {

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) noexcept {
  hash_many_portable(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

void hash_many_sse41_avx(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                         const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                         std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                         std::uint8_t* out) noexcept {
  hash_many_portable(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace vyx::crypto::blake3_detail

#endif
