/*
 * Builds, encodes, parses and opens announcements that carry an encrypted payload behind a
 * readable, signed header. build_sealed sets the header fields, binds six of them to the payload
 * as associated data, pads and encrypts in place, and signs last; decode, verify_signature and
 * open_with lead back to the payload. These are separate steps: decode checks structure but not
 * the signature, and open_with needs the audience key. write_unsigned produces the bytes for both
 * the wire and the signing input, which keeps the two identical. The frame functions at the end
 * work on raw bytes without building a record.
 */
#include "mesh/org/scoped_ann.h"

#include <algorithm>
#include <cstring>

#include "core/endian.h"
#include "core/random.h"
#include "crypto/secret.h"

namespace vyx::mesh::org {

namespace off = scoped_ann_off;

namespace {

void put32(std::uint8_t* p, const Bytes32& v) noexcept { std::memcpy(p, v.data(), v.size()); }
Bytes32 get32(const std::uint8_t* p) noexcept {
  Bytes32 v;
  std::memcpy(v.data(), p, v.size());
  return v;
}

// Four 32-byte fields at 0, 32, 64 and 96, then two little-endian 64-bit values at 128 and 136,
// 144 bytes in all. The array starts uninitialized, so a new field needs both its size and its
// write. Changing the layout makes records sealed earlier impossible to open.
std::array<std::uint8_t, kScopedAadSize> build_aad(const identity::EntityId& provider, const OrgId& org,
                                                   const Bytes32& audience_id, const Bytes32& grant_id,
                                                   std::uint64_t version, std::uint64_t expires_at) noexcept {
  std::array<std::uint8_t, kScopedAadSize> aad;
  std::uint8_t* p = aad.data();
  put32(p, provider.bytes());
  put32(p + 32, org.bytes());
  put32(p + 64, audience_id);
  put32(p + 96, grant_id);
  core::store_le<std::uint64_t>(p + 128, version);
  core::store_le<std::uint64_t>(p + 136, expires_at);
  return aad;
}

// For errors without sizes; TooLarge instead fills the two numbers with the padded length and its
// limit.
ScopedSealError plain(ScopedSealErrorKind kind) noexcept { return {kind, 0, 0}; }

}  // namespace

// Sealing and opening both derive it from the fields, so altering one of these six makes open_with
// fail with Crypto.
std::array<std::uint8_t, kScopedAadSize> ScopedCapabilityAnnouncement::associated_data() const noexcept {
  return build_aad(provider, org, audience_id, grant_id, version, expires_at);
}

std::expected<ScopedCapabilityAnnouncement, ScopedSealError> ScopedCapabilityAnnouncement::build_sealed(
    const identity::EntityKeypair& signer, const OrgId& org, const OrgMembershipCert& provider_cert,
    const Bytes32& audience_id, const Bytes32& grant_id, AudienceKey audience_key, std::uint64_t version,
    std::uint64_t expires_at, ByteView payload) {
  ScopedCapabilityAnnouncement ann;
  ann.provider = signer.entity_id();
  ann.org = org;
  ann.provider_cert = provider_cert;
  ann.audience_id = audience_id;
  ann.grant_id = grant_id;
  ann.version = version;
  ann.expires_at = expires_at;
  // Must follow the assignments above: a field set later would not match what the opener computes.
  const auto aad = ann.associated_data();

  // XChaCha20-Poly1305 loses its protection if a nonce repeats under one key, so each record draws
  // a new one.
  core::fill_random_or_abort(ann.nonce, "scoped-announcement nonce", "aborting to avoid nonce reuse");

  const std::size_t padded_len = scoped_padded_len(payload.size());
  // Rejected before the buffer is allocated and before the payload size is narrowed to 16 bits.
  if (padded_len > kMaxScopedPaddedLen) {
    return std::unexpected(ScopedSealError{ScopedSealErrorKind::TooLarge, padded_len, kMaxScopedPaddedLen});
  }
  // The plaintext is padded and sealed in the record's own buffer, so no copy of it outlives
  // this call.
  ann.ciphertext.assign(padded_len + kScopedTagSize, 0);
  // The buffer holds a two-byte length, the payload, zero padding and room for the tag. A 5-byte
  // payload stores 05 00, fills offsets 2 to 6 and leaves zeros from 7 on; assign has already
  // written the zeros that open_with insists on. The ciphertext size thus reveals only the padded
  // length.
  core::store_le<std::uint16_t>(ann.ciphertext.data(), static_cast<std::uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), ann.ciphertext.begin() + 2);
  auto sealed = crypto::xchacha20poly1305_seal_in_place(audience_key, ann.nonce, aad, ann.ciphertext, padded_len);
  if (!sealed || *sealed != ann.ciphertext.size()) {
    // The buffer may still contain plaintext when sealing fails.
    crypto::secure_wipe(ann.ciphertext);
    return std::unexpected(plain(ScopedSealErrorKind::Crypto));
  }

  // Signed last because the signature covers the nonce and ciphertext too.
  auto signature = signer.try_sign(ann.signing_input());
  if (!signature) return std::unexpected(plain(ScopedSealErrorKind::MissingSigningKey));
  ann.signature = *signature;
  return ann;
}

// Returns the payload without length prefix and padding. It checks neither the signature nor
// expires_at.
std::expected<Bytes, ScopedSealError> ScopedCapabilityAnnouncement::open_with(AudienceKey audience_key) const {
  const auto aad = associated_data();
  // Keeps the size subtractions below from wrapping around.
  if (ciphertext.size() < kScopedTagSize) return std::unexpected(plain(ScopedSealErrorKind::Malformed));
  if (ciphertext.size() > kMaxScopedCiphertextLen) {
    return std::unexpected(
        ScopedSealError{ScopedSealErrorKind::TooLarge, ciphertext.size() - kScopedTagSize, kMaxScopedPaddedLen});
  }
  Bytes plaintext(ciphertext.size() - kScopedTagSize);
  auto opened = crypto::xchacha20poly1305_open(audience_key, nonce, aad, ciphertext, plaintext);
  if (!opened || *opened != plaintext.size()) return std::unexpected(plain(ScopedSealErrorKind::Crypto));

  // Decrypted bytes are wiped before a rejection as well.
  auto malformed = [&] {
    crypto::secure_wipe(plaintext);
    return std::unexpected(plain(ScopedSealErrorKind::Malformed));
  };
  const std::size_t m = plaintext.size();
  // The lower bound is needed because a length of 0 would pass the modulus test, and the prefix
  // read below needs its two bytes.
  if (m < kScopedPadBlock || m % kScopedPadBlock != 0) return malformed();
  const std::size_t content_len = core::load_le<std::uint16_t>(plaintext.data());
  // Only the minimal padding is accepted, and it must be all zero.
  if (content_len + 2 > m || scoped_padded_len(content_len) != m) return malformed();
  if (std::any_of(plaintext.begin() + 2 + content_len, plaintext.end(), [](std::uint8_t b) { return b != 0; })) {
    return malformed();
  }
  Bytes content(plaintext.begin() + 2, plaintext.begin() + 2 + content_len);
  // Only the returned copy survives; wiping that one is up to the caller.
  crypto::secure_wipe(plaintext);
  return content;
}

// The caller must provide kScopedHeaderSize plus ciphertext.size() bytes; nothing is checked here.
// The signature is left out, so signing and verifying see the same bytes.
void ScopedCapabilityAnnouncement::write_unsigned(std::uint8_t* p) const noexcept {
  p[off::kVersion] = kScopedAnnEncodingVersion;
  put32(p + off::kProvider, provider.bytes());
  put32(p + off::kOrg, org.bytes());
  const auto cert = provider_cert.to_bytes();
  std::memcpy(p + off::kCert, cert.data(), cert.size());
  put32(p + off::kAudienceId, audience_id);
  put32(p + off::kGrantId, grant_id);
  core::store_le<std::uint64_t>(p + off::kAnnVersion, version);
  core::store_le<std::uint64_t>(p + off::kExpiresAt, expires_at);
  std::memcpy(p + off::kNonce, nonce.data(), nonce.size());
  // The field has 16 bits, so the ciphertext must not be longer than 65535 bytes.
  core::store_le<std::uint16_t>(p + off::kCiphertextLen, static_cast<std::uint16_t>(ciphertext.size()));
  if (!ciphertext.empty()) std::memcpy(p + off::kCiphertext, ciphertext.data(), ciphertext.size());
}

Bytes ScopedCapabilityAnnouncement::encode_unsigned() const {
  Bytes out(kScopedHeaderSize + ciphertext.size());
  write_unsigned(out.data());
  return out;
}

// The domain prefix ties a signature to this kind of message. It is signed but not sent, so a
// verifier has to prepend it again.
Bytes ScopedCapabilityAnnouncement::signing_input() const {
  Bytes out(kScopedAnnDomain.size() + kScopedHeaderSize + ciphertext.size());
  std::memcpy(out.data(), kScopedAnnDomain.data(), kScopedAnnDomain.size());
  write_unsigned(out.data() + kScopedAnnDomain.size());
  return out;
}

// The signature directly follows the ciphertext, without a length of its own.
Bytes ScopedCapabilityAnnouncement::to_wire() const {
  Bytes out(kScopedHeaderSize + ciphertext.size() + kScopedSignatureSize);
  write_unsigned(out.data());
  std::memcpy(out.data() + kScopedHeaderSize + ciphertext.size(), signature.data(), signature.size());
  return out;
}

// Signs off on a re-encoding of the fields, so changing a covered field after decode invalidates
// the record.
bool ScopedCapabilityAnnouncement::verify_signature() const noexcept {
  return provider.verify(signing_input(), signature) == identity::VerifyOutcome::Valid;
}

std::optional<ScopedCapabilityAnnouncement> ScopedCapabilityAnnouncement::decode(ByteView wire) {
  // Comes first, so that the reads at fixed offsets below stay inside the buffer.
  if (wire.size() < kMinScopedAnnLen || wire.size() > kMaxScopedAnnLen) return std::nullopt;
  const std::uint8_t* p = wire.data();
  if (p[off::kVersion] != kScopedAnnEncodingVersion) return std::nullopt;
  const std::size_t n = core::load_le<std::uint16_t>(p + off::kCiphertextLen);
  // The length must match exactly: with n = 100, the wire is header, 100 bytes and signature, and
  // a single trailing byte is rejected.
  if (n < kScopedTagSize || wire.size() != kScopedHeaderSize + n + kScopedSignatureSize) return std::nullopt;
  auto cert = OrgMembershipCert::from_bytes(wire.subspan(off::kCert, OrgMembershipCert::kWireSize));
  if (!cert) return std::nullopt;

  ScopedCapabilityAnnouncement ann;
  ann.provider = identity::EntityId(get32(p + off::kProvider));
  ann.org = OrgId(get32(p + off::kOrg));
  ann.provider_cert = *cert;
  ann.audience_id = get32(p + off::kAudienceId);
  ann.grant_id = get32(p + off::kGrantId);
  ann.version = core::load_le<std::uint64_t>(p + off::kAnnVersion);
  ann.expires_at = core::load_le<std::uint64_t>(p + off::kExpiresAt);
  std::memcpy(ann.nonce.data(), p + off::kNonce, ann.nonce.size());
  ann.ciphertext.assign(p + off::kCiphertext, p + off::kCiphertext + n);
  // to_wire places the signature by kScopedHeaderSize, this line by off::kCiphertext; the two
  // constants must stay equal.
  std::memcpy(ann.signature.data(), p + off::kCiphertext + n, ann.signature.size());
  return ann;
}

// Tests versions and lengths only, leaving certificate and signature alone. The returned view
// points into `frame`, which must outlive it.
std::optional<ScopedAnnFrame> check_scoped_frame(ByteView frame) noexcept {
  if (frame.size() < 3 || frame[0] != kScopedFrameVersion) return std::nullopt;
  if (frame.size() < kMinScopedFrameLen || frame.size() > kMaxScopedFrameLen) return std::nullopt;
  const ByteView ann = frame.subspan(kScopedFrameHeaderSize);
  if (ann[off::kVersion] != kScopedAnnEncodingVersion) return std::nullopt;
  const std::size_t n = core::load_le<std::uint16_t>(ann.data() + off::kCiphertextLen);
  // kMinScopedFrameLen counts no ciphertext, so adding n gives the one accepted size.
  if (n < kScopedTagSize || frame.size() != n + kMinScopedFrameLen) return std::nullopt;
  return ScopedAnnFrame{frame[1], ann};
}

// The hop count lies outside the announcement and its signature, so it can change without signing
// again.
Bytes wrap_scoped_frame(std::uint8_t hop_count, ByteView announcement) {
  Bytes out;
  out.reserve(kScopedFrameHeaderSize + announcement.size());
  out.push_back(kScopedFrameVersion);
  out.push_back(hop_count);
  out.insert(out.end(), announcement.begin(), announcement.end());
  return out;
}

bool verify_scoped_signature(ByteView announcement) noexcept {
  // The upper bound protects the stack buffer below, the lower one the subtraction.
  if (announcement.size() < kMinScopedAnnLen || announcement.size() > kMaxScopedAnnLen) return false;
  // The signing input is at most kMaxScopedAnnLen - 64 + 21 bytes: built on the stack.
  std::array<std::uint8_t, kScopedAnnDomain.size() + kMaxScopedAnnLen - kScopedSignatureSize> input;
  const std::size_t body = announcement.size() - kScopedSignatureSize;
  std::memcpy(input.data(), kScopedAnnDomain.data(), kScopedAnnDomain.size());
  std::memcpy(input.data() + kScopedAnnDomain.size(), announcement.data(), body);
  // The key comes from the announcement itself, so success shows that the named provider signed
  // it, not that it belongs to the org.
  const identity::EntityId provider(announcement.subspan<off::kProvider, identity::EntityId::kSize>());
  return provider.verify_bytes(ByteView(input.data(), kScopedAnnDomain.size() + body),
                               announcement.subspan(body)) == identity::VerifyOutcome::Valid;
}

}  // namespace vyx::mesh::org
