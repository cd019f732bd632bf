#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/error.h"
#include "crypto/secret.h"

namespace vyx::crypto {

inline constexpr std::size_t kX25519KeySize = 32;

using X25519PublicKey = std::array<std::uint8_t, kX25519KeySize>;

// An X25519 key pair. The secret is kept as drawn (clamping happens inside every scalar
// multiplication), so secrets read from Noise test vectors or key files round-trip unchanged.
struct X25519Keypair {
  SecretKey secret;
  X25519PublicKey public_key{};

  static X25519Keypair generate() noexcept;
  static X25519Keypair from_secret(std::span<const std::uint8_t, kX25519KeySize> secret) noexcept;
};

X25519PublicKey x25519_public_from_secret(std::span<const std::uint8_t, kX25519KeySize> secret) noexcept;

// Diffie-Hellman. A peer key of small order yields the all-zero output, which carries no
// secret at all; it is refused with kWeakSharedSecret rather than handed on as a key.
std::expected<SecretKey, Error> x25519(std::span<const std::uint8_t, kX25519KeySize> secret,
                                       const X25519PublicKey& peer_public) noexcept;

}  // namespace vyx::crypto
