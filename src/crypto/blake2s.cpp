/*
 * Computes 32-byte BLAKE2s digests through libb2, in one call or fed piece by piece. The HMAC is
 * built from two plain incremental hashes, the inner digest feeding the outer one. Keyed entry
 * points check the key length and return an error before libb2 sees the key.
 */
#include "crypto/blake2s.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "crypto/secret.h"

namespace vyx::crypto {

Digest256 blake2s(ByteView data) noexcept {
  Digest256 out{};
  ::blake2s(out.data(), data.data(), nullptr, out.size(), data.size(), 0);
  return out;
}

std::expected<Digest256, Error> blake2s_keyed(ByteView key, ByteView data) noexcept {
  if (key.empty() || key.size() > kBlake2sMaxKeySize) return std::unexpected(Error::kInvalidKeyLength);
  Digest256 out{};
  ::blake2s(out.data(), data.data(), key.data(), out.size(), data.size(), key.size());
  return out;
}

Digest256 hmac_blake2s(ByteView key, ByteView data) noexcept {
  constexpr std::size_t kBlock = BLAKE2S_BLOCKBYTES;
  // Zero fill pads short keys to a full block; a 65-byte key becomes 32 digest bytes and 32 zeros.
  std::array<std::uint8_t, kBlock> pad{};
  if (key.size() > kBlock) {
    const Digest256 hashed = blake2s(key);
    std::copy(hashed.begin(), hashed.end(), pad.begin());
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  for (auto& b : pad) b ^= 0x36;
  Digest256 inner = Blake2sHasher().update(pad).update(data).finalize();
  // Undoes the inner pad and applies the outer in one step: a key byte 0x01 went to 0x37 and now
  // becomes 0x5d.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  Digest256 out = Blake2sHasher().update(pad).update(inner).finalize();
  secure_wipe(pad);
  secure_wipe(inner);
  return out;
}

Blake2sHasher::Blake2sHasher() noexcept { blake2s_init(&state_, BLAKE2S_OUTBYTES); }

Blake2sHasher::~Blake2sHasher() { secure_wipe({reinterpret_cast<std::uint8_t*>(&state_), sizeof(state_)}); }

std::expected<Blake2sHasher, Error> Blake2sHasher::keyed(ByteView key) noexcept {
  if (key.empty() || key.size() > kBlake2sMaxKeySize) return std::unexpected(Error::kInvalidKeyLength);
  Blake2sHasher hasher;
  blake2s_init_key(&hasher.state_, BLAKE2S_OUTBYTES, key.data(), key.size());
  return hasher;
}

Blake2sHasher& Blake2sHasher::update(ByteView data) noexcept {
  // An empty view may hold a null pointer and adds nothing to the hash, so libb2 isn't called.
  if (!data.empty()) blake2s_update(&state_, data.data(), data.size());
  return *this;
}

Digest256 Blake2sHasher::finalize() noexcept {
  Digest256 out{};
  blake2s_final(&state_, out.data(), out.size());
  return out;
}

}  // namespace vyx::crypto
