/*
 * Encodes, decodes, signs and checks grants, issuer grants and the credential sets that carry
 * them. Each grant has a fixed-size little-endian layout with the signature last, and signing and
 * checking both rebuild the message from the fields through to_bytes, so writer, reader and
 * signature share one layout. The grants' from_bytes checks only version and length; rights,
 * windows, signatures and the signer's entitlement are left to later calls such as verify and the
 * gateway credential checks.
 */
#include "mesh/subnet/grant.h"

#include <cstring>

#include "core/endian.h"
#include "crypto/blake2s.h"

namespace vyx::mesh::subnet {

namespace {

void put_key(std::uint8_t* p, const Key32& k) noexcept { std::memcpy(p, k.data(), 32); }
Key32 get_key(const std::uint8_t* p) noexcept {
  Key32 k;
  std::memcpy(k.data(), p, 32);
  return k;
}

// The domain goes in front of the body, so a signature made for one kind of grant does not fit the
// other as long as the two domains differ.
Bytes with_domain(std::string_view domain, const std::uint8_t* body, std::size_t n) {
  Bytes m;
  m.reserve(domain.size() + n);
  m.insert(m.end(), domain.begin(), domain.end());
  m.insert(m.end(), body, body + n);
  return m;
}

bool signature_ok(const Key32& key, ByteView message, const identity::Signature& sig) noexcept {
  return identity::EntityId(key).verify(message, sig) == identity::VerifyOutcome::Valid;
}

}  // namespace

// Offsets follow from the field widths: after the version byte at 0, authority takes 1 to 32,
// scope 33 to 36, and so on to the signature at 134 to 197. from_bytes reads the same offsets, so
// a layout change must be made in both, and it changes what is signed.
std::array<std::uint8_t, SubnetGrant::kSize> SubnetGrant::to_bytes() const noexcept {
  std::array<std::uint8_t, kSize> b{};
  b[0] = version;
  put_key(b.data() + 1, authority);
  core::store_le<std::uint32_t>(b.data() + 33, scope.raw());
  core::store_le<std::uint32_t>(b.data() + 37, topology_epoch);
  put_key(b.data() + 41, signer);
  put_key(b.data() + 73, subject);
  b[105] = rights.bits;
  core::store_le<std::uint32_t>(b.data() + 106, serial);
  core::store_le<std::uint64_t>(b.data() + 110, not_before);
  core::store_le<std::uint64_t>(b.data() + 118, not_after);
  core::store_le<std::uint64_t>(b.data() + 126, grant_id);
  std::memcpy(b.data() + 134, signature.data(), 64);
  return b;
}

std::expected<SubnetGrant, SubnetAuthError> SubnetGrant::from_bytes(ByteView bytes) noexcept {
  if (bytes.size() != kSize || bytes[0] != kVersion) return std::unexpected(SubnetAuthError::InvalidFormat);
  const std::uint8_t* p = bytes.data();
  SubnetGrant g;
  g.version = p[0];
  g.authority = get_key(p + 1);
  g.scope = SubnetId(core::load_le<std::uint32_t>(p + 33));
  g.topology_epoch = core::load_le<std::uint32_t>(p + 37);
  g.signer = get_key(p + 41);
  g.subject = get_key(p + 73);
  g.rights = SubnetRights{p[105]};
  g.serial = core::load_le<std::uint32_t>(p + 106);
  g.not_before = core::load_le<std::uint64_t>(p + 110);
  g.not_after = core::load_le<std::uint64_t>(p + 118);
  g.grant_id = core::load_le<std::uint64_t>(p + 126);
  std::memcpy(g.signature.data(), p + 134, 64);
  return g;
}

Bytes SubnetGrant::signing_message() const {
  const auto b = to_bytes();
  return with_domain(kGrantDomain, b.data(), kSignedSize);
}

void SubnetGrant::sign(const identity::EntityKeypair& signer_key) {
  // Set before signing, because signing_message encodes the grant with whatever signer it holds at
  // that moment.
  signer = signer_key.entity_id().bytes();
  signature = signer_key.sign(signing_message());
}

std::expected<void, SubnetAuthError> SubnetGrant::verify() const noexcept {
  // This must precede the subtraction, which would wrap when not_after is the smaller: 5 minus 8
  // gives a huge width.
  if (not_before >= not_after) return std::unexpected(SubnetAuthError::InvalidValidityWindow);
  if (not_after - not_before > kMaxGrantWindowSecs) return std::unexpected(SubnetAuthError::LifetimeTooWide);
  // Proves only that the holder of the signer field's key signed; whether that signer is entitled
  // is decided by the caller.
  if (!signature_ok(signer, signing_message(), signature)) return std::unexpected(SubnetAuthError::InvalidSignature);
  return {};
}

std::array<std::uint8_t, SubnetIssuerGrant::kSize> SubnetIssuerGrant::to_bytes() const noexcept {
  std::array<std::uint8_t, kSize> b{};
  b[0] = version;
  put_key(b.data() + 1, authority);
  core::store_le<std::uint32_t>(b.data() + 33, scope.raw());
  core::store_le<std::uint32_t>(b.data() + 37, topology_epoch);
  // No signer is stored, unlike in SubnetGrant, so rights sit 32 bytes lower, at 73 instead of
  // 105; with no grant_id either, the signature starts at 94 rather than 134.
  put_key(b.data() + 41, subject);
  b[73] = rights.bits;
  core::store_le<std::uint32_t>(b.data() + 74, serial);
  core::store_le<std::uint64_t>(b.data() + 78, not_before);
  core::store_le<std::uint64_t>(b.data() + 86, not_after);
  std::memcpy(b.data() + 94, signature.data(), 64);
  return b;
}

std::expected<SubnetIssuerGrant, SubnetAuthError> SubnetIssuerGrant::from_bytes(ByteView bytes) noexcept {
  if (bytes.size() != kSize || bytes[0] != kVersion) return std::unexpected(SubnetAuthError::InvalidFormat);
  const std::uint8_t* p = bytes.data();
  SubnetIssuerGrant g;
  g.version = p[0];
  g.authority = get_key(p + 1);
  g.scope = SubnetId(core::load_le<std::uint32_t>(p + 33));
  g.topology_epoch = core::load_le<std::uint32_t>(p + 37);
  g.subject = get_key(p + 41);
  g.rights = SubnetRights{p[73]};
  g.serial = core::load_le<std::uint32_t>(p + 74);
  g.not_before = core::load_le<std::uint64_t>(p + 78);
  g.not_after = core::load_le<std::uint64_t>(p + 86);
  std::memcpy(g.signature.data(), p + 94, 64);
  return g;
}

Bytes SubnetIssuerGrant::signing_message() const {
  const auto b = to_bytes();
  return with_domain(kIssuerGrantDomain, b.data(), kSignedSize);
}

void SubnetIssuerGrant::sign(const identity::EntityKeypair& root_key) {
  signature = root_key.sign(signing_message());
}

// The root comes from the caller because the grant does not name it; issuer_grant_ok tries the
// configured roots in turn.
std::expected<void, SubnetAuthError> SubnetIssuerGrant::verify_signature(const Key32& root) const noexcept {
  if (!signature_ok(root, signing_message(), signature)) return std::unexpected(SubnetAuthError::InvalidSignature);
  return {};
}

const SubnetGrant& SubnetCredentialSet::grant() const noexcept {
  if (const auto* d = std::get_if<Direct>(&parts)) return d->grant;
  return std::get<ViaIssuer>(parts).grant;
}

Bytes SubnetCredentialSet::to_bytes() const {
  Bytes out;
  if (const auto* d = std::get_if<Direct>(&parts)) {
    out.reserve(kDirectSize);
    out.push_back(kDirectKind);
    const auto g = d->grant.to_bytes();
    out.insert(out.end(), g.begin(), g.end());
  } else {
    const auto& v = std::get<ViaIssuer>(parts);
    out.reserve(kViaIssuerSize);
    out.push_back(kViaIssuerKind);
    const auto i = v.issuer.to_bytes();
    out.insert(out.end(), i.begin(), i.end());
    const auto g = v.grant.to_bytes();
    out.insert(out.end(), g.begin(), g.end());
  }
  return out;
}

std::expected<SubnetCredentialSet, SubnetAuthError> SubnetCredentialSet::from_bytes(ByteView bytes) noexcept {
  if (bytes.empty()) return std::unexpected(SubnetAuthError::InvalidFormat);
  if (bytes[0] == kDirectKind && bytes.size() == kDirectSize) {
    auto g = SubnetGrant::from_bytes(bytes.subspan(1));
    if (!g) return std::unexpected(g.error());
    return SubnetCredentialSet{Direct{*g}};
  }
  // Kind and length must agree, so trailing bytes are refused. The issuer grant starts at 1 and
  // the grant right after it, the order to_bytes writes.
  if (bytes[0] == kViaIssuerKind && bytes.size() == kViaIssuerSize) {
    auto i = SubnetIssuerGrant::from_bytes(bytes.subspan(1, SubnetIssuerGrant::kSize));
    if (!i) return std::unexpected(i.error());
    auto g = SubnetGrant::from_bytes(bytes.subspan(1 + SubnetIssuerGrant::kSize));
    if (!g) return std::unexpected(g.error());
    return SubnetCredentialSet{ViaIssuer{*i, *g}};
  }
  return std::unexpected(SubnetAuthError::InvalidFormat);
}

crypto::Digest256 SubnetCredentialSet::credential_set_hash() const {
  // The hash covers the whole byte form with kind byte and signatures, so the same grant sent
  // directly and through an issuer is hashed over different bytes.
  return *crypto::blake2s_keyed(as_bytes(kCredentialSetHashKey), to_bytes());
}

}  // namespace vyx::mesh::subnet
