#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/bytes.h"
#include "mesh/identity/entity_keypair.h"

namespace vyx::mesh::identity {

// The persisted form of an identity handle, 37 bytes:
//   0  1  version, 0x01
//   1  32 Ed25519 secret seed
//   33 4  issuer generation, u32 little-endian
inline constexpr std::size_t kIdentityStateSize = 37;
inline constexpr std::uint8_t kIdentityStateVersion = 1;
inline constexpr std::size_t kIdentityStateSeedOffset = 1;
inline constexpr std::size_t kIdentityStateGenerationOffset = 33;

struct IdentityStateError {
  enum class Kind : std::uint8_t { WrongLength, UnsupportedVersion, GenerationBackwards, GenerationExhausted };
  Kind kind;
  std::uint64_t a = 0;  // WrongLength: length given; UnsupportedVersion: version; Backwards: current
  std::uint64_t b = 0;  // GenerationBackwards: requested

  static IdentityStateError wrong_length(std::size_t got) { return {Kind::WrongLength, got, 0}; }
  static IdentityStateError unsupported_version(std::uint8_t v) { return {Kind::UnsupportedVersion, v, 0}; }
  static IdentityStateError backwards(std::uint32_t current, std::uint32_t requested) {
    return {Kind::GenerationBackwards, current, requested};
  }
  static IdentityStateError exhausted() { return {Kind::GenerationExhausted, 0, 0}; }

  friend bool operator==(const IdentityStateError&, const IdentityStateError&) = default;
};
std::string message(const IdentityStateError& e);

// An identity as its handles persist it: a full key pair (shared, since several handles may
// hold one) and the issuer generation stamped into the tokens it issues. Moving to another
// generation gives a new value and leaves this one unchanged.
class IdentityState {
 public:
  // A public-only key pair cannot be persisted: EntityError::PublicOnly.
  static std::expected<IdentityState, EntityError> create(std::shared_ptr<const EntityKeypair> keypair,
                                                         std::uint32_t generation);

  static std::expected<IdentityState, IdentityStateError> from_bytes(ByteView bytes);
  // Holds the seed, so it is wiped when dropped.
  crypto::SecretBytes<kIdentityStateSize> to_bytes() const;

  // Generation `generation`: equal is accepted and changes nothing, lower is
  // GenerationBackwards.
  std::expected<IdentityState, IdentityStateError> at_generation(std::uint32_t generation) const;
  // Generation + 1; at u32::MAX it is GenerationExhausted and the key must be replaced.
  std::expected<IdentityState, IdentityStateError> next_generation() const;

  const std::shared_ptr<const EntityKeypair>& keypair() const noexcept { return keypair_; }
  std::uint32_t generation() const noexcept { return generation_; }

 private:
  IdentityState(std::shared_ptr<const EntityKeypair> keypair, std::uint32_t generation)
      : keypair_(std::move(keypair)), generation_(generation) {}

  std::shared_ptr<const EntityKeypair> keypair_;
  std::uint32_t generation_;
};

}  // namespace vyx::mesh::identity
