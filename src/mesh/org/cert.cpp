/*
 * Converts membership certificates between their fields and the wire, JSON and compact binary
 * forms, and decides whether one holds at a given time. The wire form is the hub: encoders start
 * from to_bytes and decoders end in from_bytes. Decoding proves nothing about authenticity;
 * is_valid_at_with_skew does that by combining the window, signature and clock steps, free
 * functions without shared state that grants use too.
 */
#include "mesh/org/cert.h"

#include <cstring>

#include "core/clock.h"
#include "core/endian.h"
#include "core/hex.h"
#include "crypto/ed25519.h"
#include "mesh/identity/entity_id.h"

namespace vyx::mesh::org {

// The switch has no default, so a compiler can warn about an enumerator added without a text. The
// return after it serves only values outside the enumeration.
std::string_view message(OrgError error) noexcept {
  switch (error) {
    case OrgError::InvalidWireFormat: return "invalid wire format";
    case OrgError::InvalidOrgKey: return "invalid org public key";
    case OrgError::InvalidSignature: return "invalid signature";
    case OrgError::TtlZero: return "certificate TTL is zero";
    case OrgError::TtlTooLong: return "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS";
    case OrgError::WindowEmpty: return "certificate validity window is zero or reversed (not_after <= not_before)";
    case OrgError::SkewTooLarge: return "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS";
    case OrgError::NotYetValid: return "certificate not yet valid";
    case OrgError::Expired: return "certificate expired";
    case OrgError::BundleTooLarge: return "revocation bundle exceeds MAX_REVOCATION_FLOORS_PER_BUNDLE";
    case OrgError::BundleNotCanonical: return "revocation bundle floors are not in canonical order";
    case OrgError::GrantIdZero: return "grant_id zero is reserved (owner-audience sentinel)";
    case OrgError::DiscoveryBindingMismatch: return "grant violates rights ⊇ DISCOVER ⇔ discovery binding present";
    case OrgError::UnknownRights: return "grant rights carry unknown bits";
    case OrgError::EmptyRights: return "grant rights are empty";
    case OrgError::ForeignTargetOrg:
      return "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)";
  }
  return "invalid wire format";
}

// The organisation id is itself the public key, so it is wrapped as an entity id to use that
// verifier. Success shows only that this key signed the message; whether it is the expected
// organisation is for the caller to decide.
std::expected<void, OrgError> verify_org_signature(const OrgId& org, ByteView message,
                                                   const identity::Signature& signature) noexcept {
  // The entity-id check is as strict and remembers keys whose point it has validated.
  switch (identity::EntityId(org.bytes()).verify(message, signature)) {
    case identity::VerifyOutcome::Valid: return {};
    case identity::VerifyOutcome::InvalidKey:
      // A key that is a point but of small order (or with a torsion part) decodes; what fails
      // then is the strict verification, not the key's decoding.
      if (!crypto::ed25519_decodes_to_point(org.bytes())) return std::unexpected(OrgError::InvalidOrgKey);
      break;
    case identity::VerifyOutcome::InvalidSignature: break;
  }
  return std::unexpected(OrgError::InvalidSignature);
}

std::expected<void, OrgError> check_window(std::uint64_t not_before, std::uint64_t not_after,
                                           std::uint64_t max_ttl_secs) noexcept {
  // Must come first: with not_before 200 and not_after 100 the unsigned subtraction below would
  // wrap and be reported as TtlTooLong. A window of exactly max_ttl_secs passes.
  if (not_before >= not_after) return std::unexpected(OrgError::WindowEmpty);
  if (not_after - not_before > max_ttl_secs) return std::unexpected(OrgError::TtlTooLong);
  return {};
}

// For a window of 1000 to 2000 with skew 60, times 940 to 2059 pass, 939 is NotYetValid and 2060
// is Expired. With not_before 10 the lower bound saturates to 0, where a wrapped one would refuse
// every real time.
std::expected<void, OrgError> check_clock(std::uint64_t not_before, std::uint64_t not_after, std::uint64_t now_secs,
                                          std::uint64_t skew_secs) noexcept {
  if (now_secs < saturating_sub(not_before, skew_secs)) return std::unexpected(OrgError::NotYetValid);
  if (now_secs >= saturating_add(not_after, skew_secs)) return std::unexpected(OrgError::Expired);
  return {};
}

std::uint64_t current_timestamp() noexcept { return core::unix_secs(); }

// The fields fill all 156 bytes without gaps, so equal certificates give equal bytes. The
// signature has to stay last, because signing_input takes a prefix of this form.
OrgMembershipCert::Wire OrgMembershipCert::to_bytes() const noexcept {
  Wire w{};
  std::memcpy(w.data() + off::kOrg, org.bytes().data(), 32);
  std::memcpy(w.data() + off::kMember, member.bytes().data(), 32);
  core::store_le<std::uint64_t>(w.data() + off::kNotBefore, not_before);
  core::store_le<std::uint64_t>(w.data() + off::kNotAfter, not_after);
  core::store_le<std::uint32_t>(w.data() + off::kGeneration, generation);
  core::store_le<std::uint64_t>(w.data() + off::kSerial, serial);
  std::memcpy(w.data() + off::kSignature, signature.data(), signature.size());
  return w;
}

std::expected<OrgMembershipCert, OrgError> OrgMembershipCert::from_bytes(ByteView bytes) noexcept {
  // This test keeps the fixed-offset reads below in bounds. No field value is refused here, so a
  // reversed window decodes and is found only by is_valid_at_with_skew.
  if (bytes.size() != kWireSize) return std::unexpected(OrgError::InvalidWireFormat);
  const std::uint8_t* p = bytes.data();
  OrgMembershipCert c;
  Bytes32 org_bytes;
  std::memcpy(org_bytes.data(), p + off::kOrg, 32);
  c.org = OrgId(org_bytes);
  c.member = identity::EntityId(std::span<const std::uint8_t, 32>(p + off::kMember, 32));
  c.not_before = core::load_le<std::uint64_t>(p + off::kNotBefore);
  c.not_after = core::load_le<std::uint64_t>(p + off::kNotAfter);
  c.generation = core::load_le<std::uint32_t>(p + off::kGeneration);
  c.serial = core::load_le<std::uint64_t>(p + off::kSerial);
  std::memcpy(c.signature.data(), p + off::kSignature, c.signature.size());
  return c;
}

OrgMembershipCert::SigningInput OrgMembershipCert::signing_input() const noexcept {
  SigningInput in{};
  std::memcpy(in.data(), kSigningTag.data(), kSigningTag.size());
  const Wire w = to_bytes();
  // Copies only the first 92 bytes, which end just before the signature, since a signature cannot
  // cover itself.
  std::memcpy(in.data() + kSigningTag.size(), w.data(), kSignedSize);
  return in;
}

std::expected<void, OrgError> OrgMembershipCert::is_valid_at_with_skew(std::uint64_t now_secs, std::uint64_t skew_secs,
                                                                       SignatureCheck check) const noexcept {
  // Structure first, so a malformed certificate costs no cryptography; the signature before the
  // clock.
  if (skew_secs > kMaxTokenClockSkewSecs) return std::unexpected(OrgError::SkewTooLarge);
  if (auto w = check_window(not_before, not_after, kMaxOrgCertTtlSecs); !w) return w;
  // AlreadyVerified skips this block alone. The clock must be checked on each call, because a
  // signature that held once still holds after the window has passed.
  if (check == SignatureCheck::Verify) {
    const SigningInput input = signing_input();
    if (auto s = verify_org_signature(org, input, signature); !s) return s;
  }
  return check_clock(not_before, not_after, now_secs, skew_secs);
}

std::string OrgMembershipCert::to_json() const {
  const Wire w = to_bytes();
  return "\"" + core::to_hex(w) + "\"";
}

core::json::Result<OrgMembershipCert> OrgMembershipCert::from_json(std::string_view text) {
  return core::json::read_document(text, core::json::FromJson<OrgMembershipCert>::read);
}

void OrgMembershipCert::write_compact(core::Writer& w) const {
  const Wire bytes = to_bytes();
  w.write_bytes(bytes);
}

std::expected<OrgMembershipCert, OrgError> OrgMembershipCert::read_compact(core::Reader& r) {
  auto bytes = r.read_bytes();
  if (!bytes) return std::unexpected(OrgError::InvalidWireFormat);
  return from_bytes(*bytes);
}

}  // namespace vyx::mesh::org

namespace vyx::core::json {

Result<mesh::org::OrgMembershipCert> FromJson<mesh::org::OrgMembershipCert>::read(Value v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  // Bad digits and a bad length fail at different stages: 310 good digits decode to 155 bytes here
  // and are refused by from_bytes below.
  auto bytes = core::from_hex(v.as_string());
  if (!bytes) return std::unexpected(custom_error(std::string(core::message(bytes.error())), v));
  auto cert = mesh::org::OrgMembershipCert::from_bytes(*bytes);
  if (!cert) return std::unexpected(custom_error(std::string(mesh::org::message(cert.error())), v));
  return *cert;
}

}  // namespace vyx::core::json
