// BLAKE3 over sixteen inputs at once with AVX-512: one state word of sixteen independent
// compressions per 512-bit register, rotations by vprord, and a 16x16 transpose of message
// words in and chaining values out.
//
// This file alone is compiled with the AVX-512 flags (src/crypto/CMakeLists.txt), and nothing
// in it may be emitted as an out-of-line inline or template function: the linker could pick
// such a copy for callers elsewhere, which would then fault on CPUs without AVX-512. Every
// helper here is always_inline in an anonymous namespace, and only the header's declarations
// are used from outside.

#include "crypto/blake3_impl.h"

#if defined(__AVX512F__) && defined(__AVX512VL__)

// GCC 12's AVX-512 intrinsics start many results from a deliberately undefined register,
// which -Wmaybe-uninitialized reports at every use.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define VYX_AVX512 [[gnu::always_inline]] inline

namespace vyx::crypto::blake3_detail {
namespace {

constexpr std::size_t kLanes = 16;
// From this many inputs on, a remainder below kLanes runs as one padded full-width pass.
constexpr std::size_t kAvx512PaddedMin = 5;

// The message schedule as a plain array: std::array's accessors are inline functions that an
// unoptimised build would emit here, compiled for AVX-512.
struct Schedule {
  std::uint8_t s[7][16];
};
constexpr Schedule kSchedule = [] {
  Schedule out{};
  for (std::size_t r = 0; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i) out.s[r][i] = kMsgSchedule[r][i];
  }
  return out;
}();

VYX_AVX512 __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
VYX_AVX512 __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
VYX_AVX512 __m512i set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }

// Four G functions of one step side by side: the 32 vector registers hold the whole state and
// most of the message, so unlike the narrower kernels nothing needs to be split into pairs.
VYX_AVX512 void g4(__m512i* v, int a0, int b0, int c0, int d0, int a1, int b1, int c1, int d1, int a2, int b2,
                   int c2, int d2, int a3, int b3, int c3, int d3, const __m512i* m, const std::uint8_t* s) {
  v[a0] = add(add(v[a0], m[s[0]]), v[b0]);
  v[a1] = add(add(v[a1], m[s[2]]), v[b1]);
  v[a2] = add(add(v[a2], m[s[4]]), v[b2]);
  v[a3] = add(add(v[a3], m[s[6]]), v[b3]);
  v[d0] = _mm512_ror_epi32(xor_(v[d0], v[a0]), 16);
  v[d1] = _mm512_ror_epi32(xor_(v[d1], v[a1]), 16);
  v[d2] = _mm512_ror_epi32(xor_(v[d2], v[a2]), 16);
  v[d3] = _mm512_ror_epi32(xor_(v[d3], v[a3]), 16);
  v[c0] = add(v[c0], v[d0]);
  v[c1] = add(v[c1], v[d1]);
  v[c2] = add(v[c2], v[d2]);
  v[c3] = add(v[c3], v[d3]);
  v[b0] = _mm512_ror_epi32(xor_(v[b0], v[c0]), 12);
  v[b1] = _mm512_ror_epi32(xor_(v[b1], v[c1]), 12);
  v[b2] = _mm512_ror_epi32(xor_(v[b2], v[c2]), 12);
  v[b3] = _mm512_ror_epi32(xor_(v[b3], v[c3]), 12);
  v[a0] = add(add(v[a0], m[s[1]]), v[b0]);
  v[a1] = add(add(v[a1], m[s[3]]), v[b1]);
  v[a2] = add(add(v[a2], m[s[5]]), v[b2]);
  v[a3] = add(add(v[a3], m[s[7]]), v[b3]);
  v[d0] = _mm512_ror_epi32(xor_(v[d0], v[a0]), 8);
  v[d1] = _mm512_ror_epi32(xor_(v[d1], v[a1]), 8);
  v[d2] = _mm512_ror_epi32(xor_(v[d2], v[a2]), 8);
  v[d3] = _mm512_ror_epi32(xor_(v[d3], v[a3]), 8);
  v[c0] = add(v[c0], v[d0]);
  v[c1] = add(v[c1], v[d1]);
  v[c2] = add(v[c2], v[d2]);
  v[c3] = add(v[c3], v[d3]);
  v[b0] = _mm512_ror_epi32(xor_(v[b0], v[c0]), 7);
  v[b1] = _mm512_ror_epi32(xor_(v[b1], v[c1]), 7);
  v[b2] = _mm512_ror_epi32(xor_(v[b2], v[c2]), 7);
  v[b3] = _mm512_ror_epi32(xor_(v[b3], v[c3]), 7);
}

// The column step, then the diagonal step, on the transposed state.
VYX_AVX512 void round(__m512i* v, const __m512i* m, std::size_t r) {
  const std::uint8_t* s = kSchedule.s[r];
  g4(v, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, m, s);
  g4(v, 0, 5, 10, 15, 1, 6, 11, 12, 2, 7, 8, 13, 3, 4, 9, 14, m, s + 8);
}

// Rows in, columns out: afterwards x[j] holds element j of every input row, row i in element i.
VYX_AVX512 void transpose16(__m512i* x) {
  __m512i t[16];
  // Pairs of rows interleaved within each 128-bit block...
  for (int p = 0; p < 8; ++p) {
    t[2 * p] = _mm512_unpacklo_epi32(x[2 * p], x[2 * p + 1]);
    t[2 * p + 1] = _mm512_unpackhi_epi32(x[2 * p], x[2 * p + 1]);
  }
  // ...then quads: u[4q + c]'s block k holds element 4k + c of rows 4q..4q+3.
  __m512i u[16];
  for (int q = 0; q < 4; ++q) {
    u[4 * q + 0] = _mm512_unpacklo_epi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 1] = _mm512_unpackhi_epi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 2] = _mm512_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
    u[4 * q + 3] = _mm512_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
  }
  // Last, a 4x4 transpose of 128-bit blocks for each c: block q of x[4k + c] is block k of u[4q + c].
  for (int c = 0; c < 4; ++c) {
    const __m512i y0 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x44);
    const __m512i y1 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xEE);
    const __m512i y2 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x44);
    const __m512i y3 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xEE);
    x[c] = _mm512_shuffle_i32x4(y0, y2, 0x88);
    x[4 + c] = _mm512_shuffle_i32x4(y0, y2, 0xDD);
    x[8 + c] = _mm512_shuffle_i32x4(y1, y3, 0x88);
    x[12 + c] = _mm512_shuffle_i32x4(y1, y3, 0xDD);
  }
}

VYX_AVX512 void hash16(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                       std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                       std::uint8_t flags_end, std::uint8_t* out) {
  __m512i h[8];
  for (std::size_t i = 0; i < 8; ++i) h[i] = set1(key[i]);
  // Lane i's counter is counter + i, its carry into the high word included.
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i step = increment_counter ? lane : _mm512_setzero_si512();
  const __m512i counter_lo = add(set1(static_cast<std::uint32_t>(counter)), step);
  const __mmask16 carry = _mm512_cmplt_epu32_mask(counter_lo, step);
  const __m512i counter_hi =
      _mm512_mask_add_epi32(set1(static_cast<std::uint32_t>(counter >> 32)), carry,
                            set1(static_cast<std::uint32_t>(counter >> 32)), set1(1));
  const bool chunks = blocks == kBlocksPerChunk;
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    // Chunks come 16 at a time from one contiguous run, so the same block of the next group of
    // chunks lies 16 KiB ahead: fetching it now hides the memory latency that the hardware
    // prefetcher, facing 16 interleaved streams, does not. Prefetches never fault, so running
    // past the end of the input is harmless.
    for (std::size_t l = 0; l < kLanes; ++l) {
      if (chunks) __builtin_prefetch(inputs[l] + b * kBlockLen + kLanes * kChunkLen, 0, 3);
      m[l] = _mm512_loadu_si512(inputs[l] + b * kBlockLen);
    }
    transpose16(m);
    __m512i v[16] = {h[0],       h[1],       h[2],         h[3],         h[4],         h[5],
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
  // Eight rows of chaining-value words; the other eight rows of the transpose are don't-care,
  // and lane l's chaining value ends up in the low 256 bits of row l.
  __m512i rows[16];
  for (std::size_t i = 0; i < 8; ++i) {
    rows[i] = h[i];
    rows[i + 8] = h[i];
  }
  transpose16(rows);
  for (std::size_t l = 0; l < kLanes; ++l) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * l), _mm512_castsi512_si256(rows[l]));
  }
}

}  // namespace

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out) noexcept {
  while (count >= kLanes) {
    hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += kLanes;
    inputs += kLanes;
    count -= kLanes;
    out += kLanes * 32;
  }
  if (count >= kAvx512PaddedMin) {
    // A full-width pass with the spare lanes rehashing the first input costs no more than the
    // narrower kernels' passes for the same remainder; only the real lanes' results are kept.
    const std::uint8_t* padded[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) padded[l] = inputs[l < count ? l : 0];
    alignas(64) std::uint8_t cvs[kLanes * 32];
    hash16(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, cvs);
    std::memcpy(out, cvs, count * 32);
    return;
  }
  hash_many_avx2(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace vyx::crypto::blake3_detail

#pragma GCC diagnostic pop

#else

namespace vyx::crypto::blake3_detail {

// Built without AVX-512 (another architecture, or a compiler without the flags): never chosen,
// as backend_supported says no, but defined for the dispatch table.
void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out) noexcept {
  hash_many_avx2(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace vyx::crypto::blake3_detail

#endif
