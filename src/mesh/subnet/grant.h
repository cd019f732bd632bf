#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "crypto/digest.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/subnet/auth_error.h"
#include "mesh/subnet/subnet_id.h"

namespace vyx::mesh::subnet {

using Key32 = std::array<std::uint8_t, 32>;

// Rights granted by subnet authorities; a grant carries at least one bit and none above
// BOUNDARY.
struct SubnetRights {
  std::uint8_t bits = 0;
  static const SubnetRights MEMBER;    // membership in the scope
  static const SubnetRights TRANSIT;   // relay between members inside the scope
  static const SubnetRights BOUNDARY;  // cross, or export at, a declared boundary subnet
  constexpr bool contains(SubnetRights r) const noexcept { return (bits & r.bits) == r.bits; }
  constexpr bool is_valid() const noexcept { return bits >= 1 && bits <= 7; }
  constexpr SubnetRights operator|(SubnetRights o) const noexcept { return {static_cast<std::uint8_t>(bits | o.bits)}; }
  friend constexpr bool operator==(SubnetRights, SubnetRights) noexcept = default;
};
inline constexpr SubnetRights SubnetRights::MEMBER{0x01};
inline constexpr SubnetRights SubnetRights::TRANSIT{0x02};
inline constexpr SubnetRights SubnetRights::BOUNDARY{0x04};

// The longest window a grant may have, whatever the authority allows.
inline constexpr std::uint64_t kMaxGrantWindowSecs = 2'592'000;  // 30 days

inline constexpr std::string_view kGrantDomain = "vyx.subnet.grant.v1";
inline constexpr std::string_view kIssuerGrantDomain = "vyx.subnet.issuer-grant.v1";
inline constexpr std::string_view kCredentialSetHashKey = "zum.plorax.gwimpol.h4";

// Grant wire form, 198 bytes, integers little-endian:
//   0 version (1) | 1 authority 32 | 33 scope u32 | 37 topology_epoch u32 | 41 signer 32 |
//   73 subject 32 | 105 rights u8 | 106 serial u32 | 110 not_before u64 | 118 not_after u64 |
//   126 grant_id u64 | 134 signature 64
// The signature covers kGrantDomain followed by wire bytes 0..133.
struct SubnetGrant {
  static constexpr std::size_t kSize = 198;
  static constexpr std::size_t kSignedSize = 134;
  static constexpr std::uint8_t kVersion = 1;

  std::uint8_t version = kVersion;
  Key32 authority{};
  SubnetId scope;
  std::uint32_t topology_epoch = 0;
  Key32 signer{};
  Key32 subject{};
  SubnetRights rights;
  std::uint32_t serial = 0;
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  std::uint64_t grant_id = 0;
  identity::Signature signature{};

  std::array<std::uint8_t, kSize> to_bytes() const noexcept;
  // Exactly 198 bytes of version 1, else InvalidFormat. Nothing else is checked.
  static std::expected<SubnetGrant, SubnetAuthError> from_bytes(ByteView bytes) noexcept;
  // The 153 bytes the signature covers.
  Bytes signing_message() const;
  // Sets `signer` to the key pair's id and signs; the key pair must hold its secret.
  void sign(const identity::EntityKeypair& signer_key);

  // The window (not inverted, at most 30 days) and the signature by `signer`; neither the
  // clock, the authority's roots nor the floors are consulted.
  std::expected<void, SubnetAuthError> verify() const noexcept;

  friend bool operator==(const SubnetGrant&, const SubnetGrant&) = default;
};

// Issuer-grant wire form, 158 bytes:
//   0 version (1) | 1 authority 32 | 33 scope u32 | 37 topology_epoch u32 | 41 subject 32 |
//   73 rights u8 | 74 serial u32 | 78 not_before u64 | 86 not_after u64 | 94 signature 64
// The signature (by an authority root) covers kIssuerGrantDomain followed by bytes 0..93.
struct SubnetIssuerGrant {
  static constexpr std::size_t kSize = 158;
  static constexpr std::size_t kSignedSize = 94;
  static constexpr std::uint8_t kVersion = 1;

  std::uint8_t version = kVersion;
  Key32 authority{};
  SubnetId scope;
  std::uint32_t topology_epoch = 0;
  Key32 subject{};
  SubnetRights rights;
  std::uint32_t serial = 0;
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  identity::Signature signature{};

  std::array<std::uint8_t, kSize> to_bytes() const noexcept;
  static std::expected<SubnetIssuerGrant, SubnetAuthError> from_bytes(ByteView bytes) noexcept;
  Bytes signing_message() const;
  void sign(const identity::EntityKeypair& root_key);
  // The signature by `root` (InvalidSignature for a bad key or signature).
  std::expected<void, SubnetAuthError> verify_signature(const Key32& root) const noexcept;

  friend bool operator==(const SubnetIssuerGrant&, const SubnetIssuerGrant&) = default;
};

// A gateway credential: a grant alone (kind 1, 199 bytes) or an issuer grant plus a grant
// (kind 2, 357 bytes).
struct SubnetCredentialSet {
  struct Direct {
    SubnetGrant grant;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  struct ViaIssuer {
    SubnetIssuerGrant issuer;
    SubnetGrant grant;
    friend bool operator==(const ViaIssuer&, const ViaIssuer&) = default;
  };
  static constexpr std::uint8_t kDirectKind = 1;
  static constexpr std::uint8_t kViaIssuerKind = 2;
  static constexpr std::size_t kDirectSize = 1 + SubnetGrant::kSize;
  static constexpr std::size_t kViaIssuerSize = 1 + SubnetIssuerGrant::kSize + SubnetGrant::kSize;

  std::variant<Direct, ViaIssuer> parts;

  const SubnetGrant& grant() const noexcept;
  Bytes to_bytes() const;
  // A wrong kind byte, length or part version is InvalidFormat.
  static std::expected<SubnetCredentialSet, SubnetAuthError> from_bytes(ByteView bytes) noexcept;
  // Keyed BLAKE2s-256 (key kCredentialSetHashKey) of the byte form: names the set inside a
  // verified gateway context.
  crypto::Digest256 credential_set_hash() const;

  friend bool operator==(const SubnetCredentialSet&, const SubnetCredentialSet&) = default;
};

}  // namespace vyx::mesh::subnet
