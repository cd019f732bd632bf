#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "core/bytes.h"
#include "crypto/error.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"

namespace vyx::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// An Ed25519 signing key: the 32-byte seed (the persisted secret) and the public key expanded
// from it. The secret is wiped on destruction; copies are explicit (clone).
class Ed25519Keypair {
 public:
  static Ed25519Keypair from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed) noexcept;
  // Draws the seed from the kernel's random source; a failing source aborts (detail::os_random).
  static Ed25519Keypair generate() noexcept;

  Ed25519Keypair clone() const noexcept;

  const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
  std::span<const std::uint8_t, kEd25519SeedSize> seed() const noexcept {
    return secret_.view().first<kEd25519SeedSize>();
  }

  // Deterministic RFC 8032 signature.
  Ed25519Signature sign(ByteView message) const noexcept;

  // The X25519 secret of the same key (the first half of SHA-512 of the seed, which X25519
  // clamps), for peers that publish one key for both signing and key agreement.
  SecretKey to_x25519_secret() const noexcept;

 private:
  Ed25519Keypair() = default;

  SecretBytes<64> secret_;  // seed || public key, the layout libsodium signs with
  Ed25519PublicKey public_key_{};
};

// True when the bytes are the canonical encoding of a point of the prime-order subgroup: not
// small order, no torsion component, y below the field prime. Honest key generation only ever
// produces such keys.
bool ed25519_is_valid_public_key(const Ed25519PublicKey& public_key) noexcept;
// True when the bytes are the canonical encoding of any point of the curve, small-order and
// torsion points included: the weaker test that tells a key that is no point at all from one
// that is a point but unfit for signing.
bool ed25519_decodes_to_point(const Ed25519PublicKey& public_key) noexcept;

// Strict verification: an invalid or small-order public key gives kInvalidPublicKey (whatever
// the signature); a non-canonical S (S >= L), a small-order or non-canonical R, or a signature
// that simply does not match gives kInvalidSignature.
// Each thread remembers the last few keys it found valid and skips their (costly) subgroup
// check; the verdict is the same.
std::expected<void, Error> ed25519_verify(const Ed25519PublicKey& public_key, ByteView message,
                                          const Ed25519Signature& signature) noexcept;
// The same with the signature as raw bytes; anything but 64 bytes is kInvalidSignature.
std::expected<void, Error> ed25519_verify(const Ed25519PublicKey& public_key, ByteView message,
                                          ByteView signature) noexcept;

// The Montgomery form of a valid Ed25519 public key (kInvalidPublicKey otherwise).
std::expected<X25519PublicKey, Error> ed25519_public_to_x25519(const Ed25519PublicKey& public_key) noexcept;

}  // namespace vyx::crypto
