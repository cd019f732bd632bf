/*
 * Computes SipHash-1-3: the key seeds four 64-bit state words, the input is absorbed as
 * little-endian words, and the state is folded into one result. The byte-array overload only
 * splits its key and calls the other.
 */
#include "crypto/siphash.h"

#include <bit>

#include "core/endian.h"

namespace vyx::crypto {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView data) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::uint8_t* p = data.data();
  const std::size_t words = data.size() / 8;
  for (std::size_t i = 0; i < words; ++i, p += 8) s.absorb(core::load_le<std::uint64_t>(p));
  // The last word carries the input length (mod 256) in its top byte above the tail bytes.
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  // Here p is past the whole words. For 11 bytes, one word is absorbed and the tail is 3, so p[0]
  // to p[2] fill bits 0 to 23 below the length 11 in bits 56 to 63. A tail of at most 7 bytes
  // never reaches the length.
  for (std::size_t i = 0, tail = data.size() % 8; i < tail; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, ByteView data) noexcept {
  return siphash13(core::load_le<std::uint64_t>(key.data()), core::load_le<std::uint64_t>(key.data() + 8), data);
}

}  // namespace vyx::crypto
