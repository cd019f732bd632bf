/*
 * Encodes, decodes and validates the two kinds of signed grant, and matches an audience secret to
 * the capability grant it belongs to. Both grants follow one path: from_bytes accepts only
 * well-formed bytes, verify checks window and signature, and is_valid_at_with_skew adds the skew
 * limit and the clock. Signatures are checked over bytes rebuilt from the fields, so the decoders
 * refuse input that to_bytes would not reproduce. Shared templates keep the two kinds in step, and
 * no state is held between calls.
 */
#include "mesh/org/grant.h"

#include <cstring>

#include "core/endian.h"
#include "crypto/blake3.h"

namespace vyx::mesh::org {

namespace {

Bytes32 read32(const std::uint8_t* p) noexcept {
  Bytes32 b;
  std::memcpy(b.data(), p, 32);
  return b;
}

void write32(std::uint8_t* p, const Bytes32& b) noexcept { std::memcpy(p, b.data(), 32); }

// Joins the bytes with OR, so one nonzero byte anywhere leaves the result nonzero. An empty range
// counts as all zero.
bool all_zero(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// The caller names Input, which must hold exactly the tag plus signed_size bytes: a smaller array
// would be overrun, and a larger one would add zero bytes to the signed message.
template <class Input>
Input signing_input_of(std::string_view tag, const std::uint8_t* wire, std::size_t signed_size) noexcept {
  Input in{};
  std::memcpy(in.data(), tag.data(), tag.size());
  std::memcpy(in.data() + tag.size(), wire, signed_size);
  return in;
}

// Both grants end in not_before u64 | not_after u64 | serial u64 | signature 64, starting at
// `p`.
template <class Grant>
void write_tail(std::uint8_t* p, const Grant& g) noexcept {
  core::store_le<std::uint64_t>(p, g.not_before);
  core::store_le<std::uint64_t>(p + 8, g.not_after);
  core::store_le<std::uint64_t>(p + 16, g.serial);
  // The three integers take 24 bytes, so the signature starts there and the tail is 88 bytes long.
  // read_tail must use the same offsets.
  std::memcpy(p + 24, g.signature.data(), g.signature.size());
}

template <class Grant>
void read_tail(const std::uint8_t* p, Grant& g) noexcept {
  g.not_before = core::load_le<std::uint64_t>(p);
  g.not_after = core::load_le<std::uint64_t>(p + 8);
  g.serial = core::load_le<std::uint64_t>(p + 16);
  std::memcpy(g.signature.data(), p + 24, g.signature.size());
}

// Skew limit, the grant's verify(), then the clock: the same for both grants.
template <class Grant>
std::expected<void, OrgError> grant_valid_at(const Grant& g, std::uint64_t now_secs, std::uint64_t skew_secs,
                                             SignatureCheck check) noexcept {
  // The skew limit comes before any cryptography, and the clock comes last, so an expired grant
  // with a bad signature is reported as InvalidSignature, not Expired.
  if (skew_secs > kMaxTokenClockSkewSecs) return std::unexpected(OrgError::SkewTooLarge);
  if (auto v = g.verify(check); !v) return v;
  return check_clock(g.not_before, g.not_after, now_secs, skew_secs);
}

// The structure rules of a capability grant that hold for a decoded value as well.
std::expected<void, OrgError> check_grant_fields(const OrgCapabilityGrant& g) noexcept {
  if (is_zero(g.grant_id)) return std::unexpected(OrgError::GrantIdZero);
  if (g.rights == 0) return std::unexpected(OrgError::EmptyRights);
  // A plain comparison finds unknown bits as long as kRightsAll is an unbroken run of low bits.
  // With a mask of 7 the value 8 is refused, but with a gap, as in 5, the value 2 would pass.
  if (g.rights > kRightsAll) return std::unexpected(OrgError::UnknownRights);
  // The inequality works in both directions: a discovery binding without the right fails, and so
  // does the right without a binding.
  if (g.discovery.has_value() != g.has_right(kRightDiscover)) {
    return std::unexpected(OrgError::DiscoveryBindingMismatch);
  }
  if (g.target.kind == GrantTarget::Kind::AnyNodeOwnedBy && g.target.value != g.issuer_org.bytes()) {
    return std::unexpected(OrgError::ForeignTargetOrg);
  }
  return {};
}

}  // namespace

// ---- capability grant ----

OrgCapabilityGrant::Wire OrgCapabilityGrant::to_bytes() const noexcept {
  // The array starts as zeros, so without a discovery binding the presence byte and both audience
  // fields stay zero, which is the one form from_bytes accepts for that case.
  Wire w{};
  std::uint8_t* p = w.data();
  write32(p + off::kGrantId, grant_id);
  write32(p + off::kIssuerOrg, issuer_org.bytes());
  write32(p + off::kGranteeOrg, grantee_org.bytes());
  write32(p + off::kCapability, capability.bytes());
  core::store_le<std::uint32_t>(p + off::kRights, rights);
  p[off::kTargetKind] = static_cast<std::uint8_t>(target.kind);
  write32(p + off::kTargetValue, target.value);
  p[off::kDiscoveryPresent] = discovery ? 1 : 0;
  if (discovery) {
    write32(p + off::kAudienceId, discovery->audience_id);
    write32(p + off::kAudienceCommitment, discovery->audience_commitment);
  }
  write_tail(p + off::kNotBefore, *this);
  return w;
}

std::expected<OrgCapabilityGrant, OrgError> OrgCapabilityGrant::from_bytes(ByteView bytes) noexcept {
  if (bytes.size() != kWireSize) return std::unexpected(OrgError::InvalidWireFormat);
  const std::uint8_t* p = bytes.data();
  OrgCapabilityGrant g;
  g.grant_id = read32(p + off::kGrantId);
  // The checks follow the order of the fields, and the first failure decides the error. A grant
  // with a zero id and zero rights is thus reported as GrantIdZero.
  if (is_zero(g.grant_id)) return std::unexpected(OrgError::GrantIdZero);
  g.issuer_org = OrgId(read32(p + off::kIssuerOrg));
  g.grantee_org = OrgId(read32(p + off::kGranteeOrg));
  g.capability = CapabilityAuthorityId(read32(p + off::kCapability));
  g.rights = core::load_le<std::uint32_t>(p + off::kRights);
  if (g.rights == 0) return std::unexpected(OrgError::EmptyRights);
  if (g.rights > kRightsAll) return std::unexpected(OrgError::UnknownRights);
  const std::uint8_t kind = p[off::kTargetKind];
  // The byte is tested before the cast, so a decoded target has kind 1 or 2 and no other value
  // reaches the enumeration.
  if (kind != 1 && kind != 2) return std::unexpected(OrgError::InvalidWireFormat);
  g.target = {static_cast<GrantTarget::Kind>(kind), read32(p + off::kTargetValue)};
  const std::uint8_t present = p[off::kDiscoveryPresent];
  if (present == 0) {
    // Covers the audience id and its commitment, 32 bytes each. Leftover bytes there would be
    // dropped by to_bytes, and the rebuilt signing input would differ from the received bytes.
    if (!all_zero(p + off::kAudienceId, 64)) return std::unexpected(OrgError::InvalidWireFormat);
  } else if (present == 1) {
    g.discovery = DiscoveryBinding{read32(p + off::kAudienceId), read32(p + off::kAudienceCommitment)};
  } else {
    return std::unexpected(OrgError::InvalidWireFormat);
  }
  read_tail(p + off::kNotBefore, g);
  // Adds the rules that span several fields, such as a foreign target organisation, which can be
  // judged only when all of them are read. The time window is left to verify.
  if (auto f = check_grant_fields(g); !f) return std::unexpected(f.error());
  return g;
}

OrgCapabilityGrant::SigningInput OrgCapabilityGrant::signing_input() const noexcept {
  const Wire w = to_bytes();
  return signing_input_of<SigningInput>(kSigningTag, w.data(), kSignedSize);
}

std::expected<void, OrgError> OrgCapabilityGrant::verify(SignatureCheck check) const noexcept {
  // The cheap checks run first, and they run for AlreadyVerified too; that value saves only the
  // signature step.
  if (auto w = check_window(not_before, not_after, kMaxOrgGrantTtlSecs); !w) return w;
  if (auto f = check_grant_fields(*this); !f) return f;
  if (check == SignatureCheck::AlreadyVerified) return {};
  const SigningInput input = signing_input();
  return verify_org_signature(issuer_org, input, signature);
}

std::expected<void, OrgError> OrgCapabilityGrant::is_valid_at_with_skew(std::uint64_t now_secs, std::uint64_t skew_secs,
                                                                        SignatureCheck check) const noexcept {
  return grant_valid_at(*this, now_secs, skew_secs, check);
}

std::expected<void, OrgError> OrgCapabilityGrant::is_valid_with_skew(std::uint64_t skew_secs) const noexcept {
  // The clock is read once and passed on, so both ends of the window are compared with the same
  // time.
  const std::uint64_t now = current_timestamp();
  return is_valid_at_with_skew(now, skew_secs);
}

// ---- dispatcher grant ----

OrgDispatcherGrant::Wire OrgDispatcherGrant::to_bytes() const noexcept {
  Wire w{};
  std::uint8_t* p = w.data();
  write32(p + off::kOrg, org.bytes());
  write32(p + off::kDispatcher, dispatcher.bytes());
  p[off::kScopeKind] = static_cast<std::uint8_t>(scope.kind);
  // The scope value is written only for a single capability. For the other kind it stays zero,
  // whatever scope.capability holds, as the decoder demands.
  if (scope.kind == DispatcherScope::Kind::Capability) write32(p + off::kScopeValue, scope.capability.bytes());
  write_tail(p + off::kNotBefore, *this);
  return w;
}

std::expected<OrgDispatcherGrant, OrgError> OrgDispatcherGrant::from_bytes(ByteView bytes) noexcept {
  if (bytes.size() != kWireSize) return std::unexpected(OrgError::InvalidWireFormat);
  const std::uint8_t* p = bytes.data();
  OrgDispatcherGrant g;
  g.org = OrgId(read32(p + off::kOrg));
  g.dispatcher = identity::EntityId(read32(p + off::kDispatcher));
  const std::uint8_t kind = p[off::kScopeKind];
  if (kind == 1) {
    g.scope = DispatcherScope::only(CapabilityAuthorityId(read32(p + off::kScopeValue)));
  } else if (kind == 2 && all_zero(p + off::kScopeValue, 32)) {
    g.scope = DispatcherScope::any();
  } else {
    return std::unexpected(OrgError::InvalidWireFormat);
  }
  read_tail(p + off::kNotBefore, g);
  return g;
}

OrgDispatcherGrant::SigningInput OrgDispatcherGrant::signing_input() const noexcept {
  const Wire w = to_bytes();
  return signing_input_of<SigningInput>(kSigningTag, w.data(), kSignedSize);
}

std::expected<void, OrgError> OrgDispatcherGrant::verify(SignatureCheck check) const noexcept {
  // Has no field rules of its own beyond the window, because the scope is the only constrained
  // field and from_bytes checks it.
  if (auto w = check_window(not_before, not_after, kMaxOrgGrantTtlSecs); !w) return w;
  if (check == SignatureCheck::AlreadyVerified) return {};
  const SigningInput input = signing_input();
  return verify_org_signature(org, input, signature);
}

std::expected<void, OrgError> OrgDispatcherGrant::is_valid_at_with_skew(std::uint64_t now_secs, std::uint64_t skew_secs,
                                                                        SignatureCheck check) const noexcept {
  return grant_valid_at(*this, now_secs, skew_secs, check);
}

// ---- audience secret ----

Bytes32 audience_commitment(std::span<const std::uint8_t, 32> audience_key) noexcept {
  return crypto::blake3_derive_key("vyx-org-audience-commit-v1", ByteView(audience_key.data(), audience_key.size()));
}

std::optional<OrgAudienceSecret> OrgAudienceSecret::decode_config(ByteView bytes) noexcept {
  // The size is compared first, so an empty input never reaches bytes[0]. After the version byte
  // come the grant id at 1, the audience id at 33 and the key at 65, ending at byte 96.
  if (bytes.size() != kConfigSize || bytes[0] != kConfigVersion) return std::nullopt;
  const Bytes32 grant_id = read32(bytes.data() + 1);
  if (is_zero(grant_id)) return std::nullopt;
  return OrgAudienceSecret(grant_id, read32(bytes.data() + 33),
                           crypto::SecretKey(std::span<const std::uint8_t, 32>(bytes.data() + 65, 32)));
}

bool OrgAudienceSecret::matches_grant(const OrgCapabilityGrant& grant) const noexcept {
  // The presence test guards the reads of grant.discovery below. Both ids must agree before the
  // commitment is computed, and equal ids alone are not enough: the secret must also yield the
  // commitment in the grant.
  if (grant_id_ != grant.grant_id || !grant.discovery) return false;
  if (audience_id_ != grant.discovery->audience_id) return false;
  const Bytes32 c = commitment();
  return core::ct_equal(c, grant.discovery->audience_commitment);
}

}  // namespace vyx::mesh::org
