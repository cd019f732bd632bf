#include "mesh/subnet/grant.h"

#include <cstring>

#include "crypto/blake2s.h"

namespace vyx::mesh::subnet {

namespace {

void put_le(std::uint8_t* p, std::uint64_t v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}
void put_key(std::uint8_t* p, const Key32& k) noexcept { std::memcpy(p, k.data(), 32); }
Key32 get_key(const std::uint8_t* p) noexcept {
  Key32 k;
  std::memcpy(k.data(), p, 32);
  return k;
}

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

std::array<std::uint8_t, SubnetGrant::kSize> SubnetGrant::to_bytes() const noexcept {
  std::array<std::uint8_t, kSize> b{};
  b[0] = version;
  put_key(b.data() + 1, authority);
  put_le(b.data() + 33, scope.raw(), 4);
  put_le(b.data() + 37, topology_epoch, 4);
  put_key(b.data() + 41, signer);
  put_key(b.data() + 73, subject);
  b[105] = rights.bits;
  put_le(b.data() + 106, serial, 4);
  put_le(b.data() + 110, not_before, 8);
  put_le(b.data() + 118, not_after, 8);
  put_le(b.data() + 126, grant_id, 8);
  std::memcpy(b.data() + 134, signature.data(), 64);
  return b;
}

std::expected<SubnetGrant, SubnetAuthError> SubnetGrant::from_bytes(ByteView bytes) noexcept {
  if (bytes.size() != kSize || bytes[0] != kVersion) return std::unexpected(SubnetAuthError::InvalidFormat);
  const std::uint8_t* p = bytes.data();
  SubnetGrant g;
  g.version = p[0];
  g.authority = get_key(p + 1);
  g.scope = SubnetId(static_cast<std::uint32_t>(get_le(p + 33, 4)));
  g.topology_epoch = static_cast<std::uint32_t>(get_le(p + 37, 4));
  g.signer = get_key(p + 41);
  g.subject = get_key(p + 73);
  g.rights = SubnetRights{p[105]};
  g.serial = static_cast<std::uint32_t>(get_le(p + 106, 4));
  g.not_before = get_le(p + 110, 8);
  g.not_after = get_le(p + 118, 8);
  g.grant_id = get_le(p + 126, 8);
  std::memcpy(g.signature.data(), p + 134, 64);
  return g;
}

Bytes SubnetGrant::signing_message() const {
  const auto b = to_bytes();
  return with_domain(kGrantDomain, b.data(), kSignedSize);
}

void SubnetGrant::sign(const identity::EntityKeypair& signer_key) {
  signer = signer_key.entity_id().bytes();
  signature = signer_key.sign(signing_message());
}

std::expected<void, SubnetAuthError> SubnetGrant::verify() const noexcept {
  if (not_before >= not_after) return std::unexpected(SubnetAuthError::InvalidValidityWindow);
  if (not_after - not_before > kMaxGrantWindowSecs) return std::unexpected(SubnetAuthError::LifetimeTooWide);
  if (!signature_ok(signer, signing_message(), signature)) return std::unexpected(SubnetAuthError::InvalidSignature);
  return {};
}

std::array<std::uint8_t, SubnetIssuerGrant::kSize> SubnetIssuerGrant::to_bytes() const noexcept {
  std::array<std::uint8_t, kSize> b{};
  b[0] = version;
  put_key(b.data() + 1, authority);
  put_le(b.data() + 33, scope.raw(), 4);
  put_le(b.data() + 37, topology_epoch, 4);
  put_key(b.data() + 41, subject);
  b[73] = rights.bits;
  put_le(b.data() + 74, serial, 4);
  put_le(b.data() + 78, not_before, 8);
  put_le(b.data() + 86, not_after, 8);
  std::memcpy(b.data() + 94, signature.data(), 64);
  return b;
}

std::expected<SubnetIssuerGrant, SubnetAuthError> SubnetIssuerGrant::from_bytes(ByteView bytes) noexcept {
  if (bytes.size() != kSize || bytes[0] != kVersion) return std::unexpected(SubnetAuthError::InvalidFormat);
  const std::uint8_t* p = bytes.data();
  SubnetIssuerGrant g;
  g.version = p[0];
  g.authority = get_key(p + 1);
  g.scope = SubnetId(static_cast<std::uint32_t>(get_le(p + 33, 4)));
  g.topology_epoch = static_cast<std::uint32_t>(get_le(p + 37, 4));
  g.subject = get_key(p + 41);
  g.rights = SubnetRights{p[73]};
  g.serial = static_cast<std::uint32_t>(get_le(p + 74, 4));
  g.not_before = get_le(p + 78, 8);
  g.not_after = get_le(p + 86, 8);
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
  return *crypto::blake2s_keyed(as_bytes(kCredentialSetHashKey), to_bytes());
}

}  // namespace vyx::mesh::subnet
