// Grants: an organisation's signed permission for another organisation's members to act on one
// of its capabilities (OrgCapabilityGrant), and for one of its own members to dispatch org
// calls (OrgDispatcherGrant); and the audience secret that lets a provider seal, and a grantee
// open, org-private announcements for one grant. Both grants come from organisation tooling;
// here they are decoded, verified and carried.
//
// Capability grant, 318 bytes, integers little-endian:
//   0 grant_id 32 | 32 issuer_org 32 | 64 grantee_org 32 | 96 capability 32 | 128 rights u32 |
//   132 target kind u8 (1 Node, 2 AnyNodeOwnedBy) | 133 target value 32 |
//   165 discovery present u8 | 166 audience_id 32 | 198 audience_commitment 32 |
//   230 not_before u64 | 238 not_after u64 | 246 serial u64 | 254 signature 64
// signed as "vyx-org-capability-grant-v1" followed by bytes 0..253.
//
// Dispatcher grant, 185 bytes:
//   0 org 32 | 32 dispatcher 32 | 64 scope kind u8 (1 Capability, 2 AnyCapability) |
//   65 scope value 32 (zero for AnyCapability) | 97 not_before u64 | 105 not_after u64 |
//   113 serial u64 | 121 signature 64
// signed as "vyx-org-dispatcher-grant-v1" followed by bytes 0..120.
//
// Audience secret, configuration form of 97 bytes: version 1 | grant_id 32 | audience_id 32 |
// audience_key 32. The commitment of a key is BLAKE3 derive-key "vyx-org-audience-commit-v1"
// over its 32 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "crypto/secret.h"
#include "mesh/identity/entity_id.h"
#include "mesh/org/cert.h"
#include "mesh/org/ids.h"

namespace vyx::mesh::org {

inline constexpr std::uint64_t kMaxOrgGrantTtlSecs = 2'592'000;  // 30 days

// Rights bits of a capability grant; no other bit is valid and the empty set is invalid.
inline constexpr std::uint32_t kRightDiscover = 1;
inline constexpr std::uint32_t kRightCall = 2;
inline constexpr std::uint32_t kRightsAll = kRightDiscover | kRightCall;

inline bool is_zero(const Bytes32& b) noexcept {
  for (std::uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

// Where a capability grant may be used: one provider node, or any node the issuer owns.
struct GrantTarget {
  enum class Kind : std::uint8_t { Node = 1, AnyNodeOwnedBy = 2 };
  Kind kind = Kind::Node;
  Bytes32 value{};  // Node: the node's EntityId; AnyNodeOwnedBy: an OrgId (the issuer's)

  static GrantTarget node(const identity::EntityId& id) noexcept { return {Kind::Node, id.bytes()}; }
  static GrantTarget any_node_owned_by(const OrgId& org) noexcept { return {Kind::AnyNodeOwnedBy, org.bytes()}; }
  friend bool operator==(const GrantTarget&, const GrantTarget&) = default;
};

// A grant audience: its id and the commitment to its key.
struct DiscoveryBinding {
  Bytes32 audience_id{};
  Bytes32 audience_commitment{};
  friend bool operator==(const DiscoveryBinding&, const DiscoveryBinding&) = default;
};

struct OrgCapabilityGrant {
  static constexpr std::size_t kWireSize = 318;
  static constexpr std::size_t kSignedSize = 254;
  static constexpr std::string_view kSigningTag = "vyx-org-capability-grant-v1";
  static constexpr std::size_t kSigningInputSize = kSigningTag.size() + kSignedSize;
  using Wire = std::array<std::uint8_t, kWireSize>;
  using SigningInput = std::array<std::uint8_t, kSigningInputSize>;

  struct off {
    static constexpr std::size_t kGrantId = 0;
    static constexpr std::size_t kIssuerOrg = 32;
    static constexpr std::size_t kGranteeOrg = 64;
    static constexpr std::size_t kCapability = 96;
    static constexpr std::size_t kRights = 128;
    static constexpr std::size_t kTargetKind = 132;
    static constexpr std::size_t kTargetValue = 133;
    static constexpr std::size_t kDiscoveryPresent = 165;
    static constexpr std::size_t kAudienceId = 166;
    static constexpr std::size_t kAudienceCommitment = 198;
    static constexpr std::size_t kNotBefore = 230;
    static constexpr std::size_t kNotAfter = 238;
    static constexpr std::size_t kSerial = 246;
    static constexpr std::size_t kSignature = 254;
  };
  static_assert(off::kNotAfter == off::kNotBefore + 8 && off::kSignature == off::kNotBefore + 24);

  Bytes32 grant_id{};  // all zero is the owner audience's, never a grant's
  OrgId issuer_org;
  OrgId grantee_org;
  CapabilityAuthorityId capability;
  std::uint32_t rights = 0;
  GrantTarget target;
  std::optional<DiscoveryBinding> discovery;  // present exactly with DISCOVER
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  std::uint64_t serial = 0;
  identity::Signature signature{};

  bool has_right(std::uint32_t right) const noexcept { return (rights & right) != 0; }

  Wire to_bytes() const noexcept;
  // Decodes and checks the structure (length, grant id, rights, target kind, binding bytes,
  // binding against DISCOVER, AnyNodeOwnedBy org), in that order; not signature or window.
  static std::expected<OrgCapabilityGrant, OrgError> from_bytes(ByteView bytes) noexcept;
  SigningInput signing_input() const noexcept;

  // Window limits, structure, then the issuer's signature; no clock.
  std::expected<void, OrgError> verify(SignatureCheck check = SignatureCheck::Verify) const noexcept;
  // Skew limit, verify(), then the clock at `now_secs`.
  std::expected<void, OrgError> is_valid_at_with_skew(std::uint64_t now_secs, std::uint64_t skew_secs,
                                                      SignatureCheck check = SignatureCheck::Verify) const noexcept;
  // The same at the wall clock, read before any check.
  std::expected<void, OrgError> is_valid_with_skew(std::uint64_t skew_secs) const noexcept;

  friend bool operator==(const OrgCapabilityGrant&, const OrgCapabilityGrant&) = default;
};

// Which capabilities a dispatcher grant covers.
struct DispatcherScope {
  enum class Kind : std::uint8_t { Capability = 1, AnyCapability = 2 };
  Kind kind = Kind::AnyCapability;
  CapabilityAuthorityId capability;  // zero for AnyCapability

  static DispatcherScope any() noexcept { return {}; }
  static DispatcherScope only(const CapabilityAuthorityId& id) noexcept { return {Kind::Capability, id}; }
  bool covers(const CapabilityAuthorityId& id) const noexcept {
    return kind == Kind::AnyCapability || capability == id;
  }
  friend bool operator==(const DispatcherScope&, const DispatcherScope&) = default;
};

struct OrgDispatcherGrant {
  static constexpr std::size_t kWireSize = 185;
  static constexpr std::size_t kSignedSize = 121;
  static constexpr std::string_view kSigningTag = "vyx-org-dispatcher-grant-v1";
  static constexpr std::size_t kSigningInputSize = kSigningTag.size() + kSignedSize;
  using Wire = std::array<std::uint8_t, kWireSize>;
  using SigningInput = std::array<std::uint8_t, kSigningInputSize>;

  struct off {
    static constexpr std::size_t kOrg = 0;
    static constexpr std::size_t kDispatcher = 32;
    static constexpr std::size_t kScopeKind = 64;
    static constexpr std::size_t kScopeValue = 65;
    static constexpr std::size_t kNotBefore = 97;
    static constexpr std::size_t kNotAfter = 105;
    static constexpr std::size_t kSerial = 113;
    static constexpr std::size_t kSignature = 121;
  };
  static_assert(off::kNotAfter == off::kNotBefore + 8 && off::kSignature == off::kNotBefore + 24);

  OrgId org;
  identity::EntityId dispatcher;
  DispatcherScope scope;
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  std::uint64_t serial = 0;
  identity::Signature signature{};

  Wire to_bytes() const noexcept;
  // 185 bytes with a scope byte of 1, or of 2 with 32 zero value bytes; anything else is
  // InvalidWireFormat. Window and signature are left to verify().
  static std::expected<OrgDispatcherGrant, OrgError> from_bytes(ByteView bytes) noexcept;
  SigningInput signing_input() const noexcept;

  // Window limits, then the organisation's signature; no clock.
  std::expected<void, OrgError> verify(SignatureCheck check = SignatureCheck::Verify) const noexcept;
  std::expected<void, OrgError> is_valid_at_with_skew(std::uint64_t now_secs, std::uint64_t skew_secs,
                                                      SignatureCheck check = SignatureCheck::Verify) const noexcept;

  friend bool operator==(const OrgDispatcherGrant&, const OrgDispatcherGrant&) = default;
};

// BLAKE3 derive-key "vyx-org-audience-commit-v1" over an audience key.
Bytes32 audience_commitment(std::span<const std::uint8_t, 32> audience_key) noexcept;

// The audience of one capability grant: the grant's id, the audience id and the secret key.
// Move-only; the key is wiped when the secret goes (copies only through clone()).
class OrgAudienceSecret {
 public:
  static constexpr std::size_t kConfigSize = 97;
  static constexpr std::uint8_t kConfigVersion = 1;

  OrgAudienceSecret(const Bytes32& grant_id, const Bytes32& audience_id, crypto::SecretKey audience_key) noexcept
      : grant_id_(grant_id), audience_id_(audience_id), audience_key_(std::move(audience_key)) {}

  // Exactly 97 bytes, version byte 1, a grant id that is not all zero; nothing otherwise.
  static std::optional<OrgAudienceSecret> decode_config(ByteView bytes) noexcept;

  const Bytes32& grant_id() const noexcept { return grant_id_; }
  const Bytes32& audience_id() const noexcept { return audience_id_; }
  const crypto::SecretKey& audience_key() const noexcept { return audience_key_; }
  Bytes32 commitment() const noexcept { return audience_commitment(audience_key_.view()); }

  // True when the grant has a discovery binding for this audience: same grant id, same
  // audience id, and the binding commits to this key.
  bool matches_grant(const OrgCapabilityGrant& grant) const noexcept;

  OrgAudienceSecret clone() const noexcept { return {grant_id_, audience_id_, audience_key_.clone()}; }
  void wipe() noexcept { audience_key_.wipe(); }

 private:
  Bytes32 grant_id_;
  Bytes32 audience_id_;
  crypto::SecretKey audience_key_;
};

}  // namespace vyx::mesh::org
