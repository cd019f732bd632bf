#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "crypto/digest.h"
#include "crypto/secret.h"
#include "mesh/identity/entity_keypair.h"

namespace vyx::mesh::identity {

struct EnvelopeError {
  enum class Kind : std::uint8_t {
    AttestationInvalid,
    SealOpenFailed,
    OriginHashMismatch,
    InvalidSignerKey,
    PublicOnlySource,
    UnknownVersion,
    // Sealing to a small-order X25519 key would give an all-zero shared secret, and anyone
    // could open the envelope; it is refused.
    WeakTargetKey,
  };
  Kind kind;
  std::uint8_t found = 0;     // UnknownVersion: the version byte read
  std::uint8_t expected = 0;  // UnknownVersion: the version understood

  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};
std::string message(const EnvelopeError& e);

// Keys of the two keyed BLAKE2s derivations of the envelope.
inline constexpr std::string_view kEnvelopeKeyKey = "qar-wombaxil-fursqued";
inline constexpr std::string_view kEnvelopeNonceKey = "qar-wombaxil-pruvk";

// Wire form, 209 bytes (the snapshot codec that carries it adds its own presence byte).
namespace envelope_layout {
inline constexpr std::uint8_t kVersion = 0x01;
inline constexpr std::size_t kTargetPub = 1;
inline constexpr std::size_t kEphemeralPub = 33;
inline constexpr std::size_t kCiphertext = 65;
inline constexpr std::size_t kSignerPub = 113;
inline constexpr std::size_t kSignature = 145;
inline constexpr std::size_t kSize = 209;
}  // namespace envelope_layout

// Carries the seed of an identity to one receiving node: the seed is sealed to the receiver's
// X25519 key under a fresh ephemeral key, and the identity signs an attestation binding the
// envelope to that receiver and to a 32-byte context both ends agree on.
struct IdentityEnvelope {
  std::array<std::uint8_t, 32> target_pub{};
  std::array<std::uint8_t, 32> ephemeral_pub{};
  std::array<std::uint8_t, 48> ciphertext{};
  std::array<std::uint8_t, 32> signer_pub{};
  Signature signature{};

  // Seals `source`'s seed to `target_pub`. A public-only source is PublicOnlySource, before any
  // randomness is drawn; a failing random source aborts with a FATAL line.
  static std::expected<IdentityEnvelope, EnvelopeError> create(const EntityKeypair& source,
                                                               const std::array<std::uint8_t, 32>& target_pub,
                                                               const std::array<std::uint8_t, 32>& context);

  // Opens the envelope with the receiver's X25519 static secret, checking in order: the
  // signer is the expected one and a valid point, the attestation, the target key, the seal,
  // and that the opened seed names the signer. No secret survives a failure.
  std::expected<EntityKeypair, EnvelopeError> open(std::span<const std::uint8_t, 32> static_secret,
                                                   const std::array<std::uint8_t, 32>& context,
                                                   const EntityId& expected_signer) const;

  std::array<std::uint8_t, envelope_layout::kSize> to_bytes() const noexcept;
  // Reads a complete record; a version byte other than 0x01 is UnknownVersion.
  static std::expected<IdentityEnvelope, EnvelopeError> from_bytes(
      std::span<const std::uint8_t, envelope_layout::kSize> bytes) noexcept;

  friend bool operator==(const IdentityEnvelope&, const IdentityEnvelope&) = default;
};

// Keyed BLAKE2s-256 of the X25519 shared secret: the cipher key.
crypto::SecretKey derive_key(std::span<const std::uint8_t, 32> shared_secret) noexcept;
// Keyed BLAKE2s-256 of ephemeral_pub || target_pub; its first 24 bytes are the nonce.
crypto::Digest256 derive_nonce(const std::array<std::uint8_t, 32>& ephemeral_pub,
                               const std::array<std::uint8_t, 32>& target_pub) noexcept;

}  // namespace vyx::mesh::identity
