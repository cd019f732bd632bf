// Organisation membership certificates: an organisation's signed statement that one member
// identity belongs to it for a window of time at a generation. The system reads, verifies,
// stores and forwards certificates; it never issues them.
//
// Wire form, 156 bytes, integers little-endian:
//   0 org 32 | 32 member 32 | 64 not_before u64 | 72 not_after u64 | 80 generation u32 |
//   84 serial u64 | 92 signature 64
// The organisation signs "vyx-org-cert-v1" followed by bytes 0..91 (107 bytes). In JSON a
// certificate is that form as 312 lowercase hexadecimal digits; in the compact binary encoding
// it is a byte string (length 156, then the bytes).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/codec.h"
#include "core/json_record.h"
#include "mesh/identity/entity_id.h"
#include "mesh/org/ids.h"

namespace vyx::mesh::org {

inline constexpr std::uint64_t kMaxOrgCertTtlSecs = 63'072'000;  // 730 days
inline constexpr std::uint64_t kMaxTokenClockSkewSecs = 300;

// The failures of certificates, grants and floor bundles; one fixed message each (message()).
// Wrapping errors add their own context in front of the message, never replace it.
enum class OrgError : std::uint8_t {
  InvalidWireFormat,         // "invalid wire format"
  InvalidOrgKey,             // "invalid org public key"
  InvalidSignature,          // "invalid signature"
  TtlZero,                   // "certificate TTL is zero"
  TtlTooLong,                // "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS"
  WindowEmpty,               // "certificate validity window is zero or reversed (not_after <= not_before)"
  SkewTooLarge,              // "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS"
  NotYetValid,               // "certificate not yet valid"
  Expired,                   // "certificate expired"
  BundleTooLarge,            // "revocation bundle exceeds MAX_REVOCATION_FLOORS_PER_BUNDLE"
  BundleNotCanonical,        // "revocation bundle floors are not in canonical order"
  GrantIdZero,               // "grant_id zero is reserved (owner-audience sentinel)"
  DiscoveryBindingMismatch,  // "grant violates rights ⊇ DISCOVER ⇔ discovery binding present"
  UnknownRights,             // "grant rights carry unknown bits"
  EmptyRights,               // "grant rights are empty"
  ForeignTargetOrg,          // "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)"
};
std::string_view message(OrgError error) noexcept;

// Strict Ed25519 verification under an organisation key: InvalidOrgKey when the 32 bytes do
// not decode to a curve point, InvalidSignature when the signature does not verify strictly (a
// key of small order or with a torsion part, a non-canonical scalar, a small-order commitment,
// or simply wrong).
std::expected<void, OrgError> verify_org_signature(const OrgId& org, ByteView message,
                                                   const identity::Signature& signature) noexcept;

// The time window rules that certificates and grants share; steps in the order they run.
// The window limits: not_before < not_after, and not_after - not_before <= max_ttl_secs.
std::expected<void, OrgError> check_window(std::uint64_t not_before, std::uint64_t not_after,
                                           std::uint64_t max_ttl_secs) noexcept;
// The clock against a checked window: now < not_before - skew (saturating at 0) is
// NotYetValid, now >= not_after + skew (saturating) is Expired.
std::expected<void, OrgError> check_clock(std::uint64_t not_before, std::uint64_t not_after, std::uint64_t now_secs,
                                          std::uint64_t skew_secs) noexcept;

// Time arithmetic of organisation trust saturates instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// Whether a validity check runs the signature step. A caller that has verified these exact
// bytes before (the wire form covers key, signed fields and signature) may skip it; every
// other step still runs in its order.
enum class SignatureCheck : bool { Verify, AlreadyVerified };

// The wall clock in whole Unix seconds; 0 before the epoch. The current time of every
// validity check made against the real clock.
std::uint64_t current_timestamp() noexcept;

struct OrgMembershipCert {
  static constexpr std::size_t kWireSize = 156;
  static constexpr std::size_t kSignedSize = 92;
  static constexpr std::string_view kSigningTag = "vyx-org-cert-v1";
  static constexpr std::size_t kSigningInputSize = kSigningTag.size() + kSignedSize;
  using Wire = std::array<std::uint8_t, kWireSize>;
  using SigningInput = std::array<std::uint8_t, kSigningInputSize>;

  struct off {
    static constexpr std::size_t kOrg = 0;
    static constexpr std::size_t kMember = 32;
    static constexpr std::size_t kNotBefore = 64;
    static constexpr std::size_t kNotAfter = 72;
    static constexpr std::size_t kGeneration = 80;
    static constexpr std::size_t kSerial = 84;
    static constexpr std::size_t kSignature = 92;
  };

  OrgId org;
  identity::EntityId member;
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  std::uint32_t generation = 0;
  std::uint64_t serial = 0;
  identity::Signature signature{};

  Wire to_bytes() const noexcept;
  // Any 156 bytes decode (InvalidWireFormat otherwise); neither signature nor window is checked.
  static std::expected<OrgMembershipCert, OrgError> from_bytes(ByteView bytes) noexcept;

  SigningInput signing_input() const noexcept;

  // The complete check at `now_secs` with a clock-skew tolerance: skew limit, window limits,
  // organisation key, signature, then the clock. Revocation is the caller's business: compare
  // `generation` with the floor of (org, member).
  std::expected<void, OrgError> is_valid_at_with_skew(std::uint64_t now_secs, std::uint64_t skew_secs,
                                                      SignatureCheck check = SignatureCheck::Verify) const noexcept;

  // JSON: the quoted 312-digit hex string. Reading accepts digits of either case; bad hex fails
  // with the hex decoder's message, a decoded length other than 156 with "invalid wire format".
  std::string to_json() const;
  static core::json::Result<OrgMembershipCert> from_json(std::string_view text);

  // Compact binary: a byte string of exactly 156 bytes. A truncated input or another length
  // is InvalidWireFormat.
  void write_compact(core::Writer& w) const;
  static std::expected<OrgMembershipCert, OrgError> read_compact(core::Reader& r);

  friend bool operator==(const OrgMembershipCert&, const OrgMembershipCert&) = default;
};

}  // namespace vyx::mesh::org

namespace vyx::core::json {

template <>
struct FromJson<mesh::org::OrgMembershipCert> {
  static Result<mesh::org::OrgMembershipCert> read(Value v);
};

}  // namespace vyx::core::json
