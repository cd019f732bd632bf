// Sealed org-scoped capability announcements: a provider's capability set sealed with
// XChaCha20-Poly1305 for one audience (its own organisation's owner audience, or the audience of
// one capability grant), with the provider, its organisation and its membership certificate in
// the clear, signed with the provider's entity key. Every node can check and relay the record;
// only holders of the audience key can read it.
//
// Wire form of the announcement (integers little-endian, n = ciphertext length):
//
//   offset      size  field
//   0           1     encoding version, 0x01
//   1           32    provider (EntityId; the signing key)
//   33          32    org
//   65          156   provider_cert, in its wire form
//   221         32    audience_id
//   253         32    grant_id (all zero for the owner audience)
//   285         8     version
//   293         8     expires_at (Unix seconds)
//   301         24    nonce
//   325         2     n (u16)
//   327         n     ciphertext: the padded payload and the 16-byte tag
//   327 + n     64    signature over "vyx-org-scoped-ann-v1" || bytes [0, 327 + n)
//
// Associated data of the seal (144 bytes): provider || org || audience_id || grant_id ||
// version || expires_at. Padded payload: u16 content length L, the content, zeros up to the
// smallest multiple of 256 that holds L + 2 bytes.
//
// Frame on subprotocol 0x0C04: 0x01, hop count (0 from the provider, +1 at each relay), the
// signed announcement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "crypto/xchacha20poly1305.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/org/cert.h"
#include "mesh/org/ids.h"

namespace vyx::mesh::org {

inline constexpr std::uint16_t kSubprotocolScopedAnnouncement = 0x0C04;
inline constexpr std::string_view kScopedAnnDomain = "vyx-org-scoped-ann-v1";
inline constexpr std::uint8_t kScopedAnnEncodingVersion = 0x01;
inline constexpr std::uint8_t kScopedFrameVersion = 0x01;

inline constexpr std::size_t kScopedPadBlock = 256;
inline constexpr std::size_t kScopedTagSize = 16;
inline constexpr std::size_t kScopedSignatureSize = 64;
inline constexpr std::size_t kScopedAadSize = 144;
// The longest record a receiver accepts; the ciphertext and padding limits follow from it.
inline constexpr std::size_t kMaxScopedAnnLen = 6144;
// Receivers check announcement expiry with this much clock skew.
inline constexpr std::uint64_t kScopedExpirySkewSecs = kMaxTokenClockSkewSecs;

namespace scoped_ann_off {
inline constexpr std::size_t kVersion = 0;
inline constexpr std::size_t kProvider = 1;
inline constexpr std::size_t kOrg = kProvider + 32;
inline constexpr std::size_t kCert = kOrg + 32;
inline constexpr std::size_t kAudienceId = kCert + OrgMembershipCert::kWireSize;
inline constexpr std::size_t kGrantId = kAudienceId + 32;
inline constexpr std::size_t kAnnVersion = kGrantId + 32;
inline constexpr std::size_t kExpiresAt = kAnnVersion + 8;
inline constexpr std::size_t kNonce = kExpiresAt + 8;
inline constexpr std::size_t kCiphertextLen = kNonce + crypto::kXChaChaPolyNonceSize;
inline constexpr std::size_t kCiphertext = kCiphertextLen + 2;  // the unsigned header ends here
}  // namespace scoped_ann_off

inline constexpr std::size_t kScopedHeaderSize = scoped_ann_off::kCiphertext;
inline constexpr std::size_t kMaxScopedCiphertextLen = kMaxScopedAnnLen - kScopedHeaderSize - kScopedSignatureSize;
inline constexpr std::size_t kMaxScopedPaddedLen = kMaxScopedCiphertextLen - kScopedTagSize;
inline constexpr std::size_t kMinScopedAnnLen = kScopedHeaderSize + kScopedTagSize + kScopedSignatureSize;
// A frame is the frame version, the hop count and the announcement.
inline constexpr std::size_t kScopedFrameHeaderSize = 2;
inline constexpr std::size_t kMinScopedFrameLen = kScopedFrameHeaderSize + kScopedHeaderSize + kScopedSignatureSize;
inline constexpr std::size_t kMaxScopedFrameLen = kScopedFrameHeaderSize + kMaxScopedAnnLen;

static_assert(kScopedHeaderSize == 327);
static_assert(kMaxScopedPaddedLen == 5737);

// The errors of sealing and opening; internal, never shown to users.
enum class ScopedSealErrorKind : std::uint8_t {
  TooLarge,           // padded payload (seal) or ciphertext minus tag (open) over kMaxScopedPaddedLen
  Crypto,             // the AEAD failed; on open: wrong key, or something authenticated was altered
  Malformed,          // ciphertext shorter than the tag, or the padding rule does not hold
  MissingSigningKey,  // the signer holds only its public half
};

struct ScopedSealError {
  ScopedSealErrorKind kind;
  std::size_t length = 0;  // TooLarge only
  std::size_t limit = 0;   // TooLarge only: kMaxScopedPaddedLen

  friend bool operator==(const ScopedSealError&, const ScopedSealError&) noexcept = default;
};

using AudienceKey = std::span<const std::uint8_t, crypto::kXChaChaPolyKeySize>;

// The padded length for a content of `content_len` bytes: the smallest multiple of
// kScopedPadBlock that holds the 2-byte length and the content.
constexpr std::size_t scoped_padded_len(std::size_t content_len) noexcept {
  return (content_len + 2 + kScopedPadBlock - 1) / kScopedPadBlock * kScopedPadBlock;
}

// One provider's sealed, signed announcement for one audience. A plain value.
struct ScopedCapabilityAnnouncement {
  identity::EntityId provider;
  OrgId org;
  OrgMembershipCert provider_cert;
  Bytes32 audience_id{};
  Bytes32 grant_id{};
  std::uint64_t version = 0;
  std::uint64_t expires_at = 0;
  crypto::XChaChaPolyNonce nonce{};
  Bytes ciphertext;
  identity::Signature signature{};

  // Seals `payload` for the audience under a fresh random nonce and signs the record with the
  // signer's key; provider is the signer's id. A random source that fails aborts the process
  // (a nonce is never reused or weakened).
  static std::expected<ScopedCapabilityAnnouncement, ScopedSealError> build_sealed(
      const identity::EntityKeypair& signer, const OrgId& org, const OrgMembershipCert& provider_cert,
      const Bytes32& audience_id, const Bytes32& grant_id, AudienceKey audience_key, std::uint64_t version,
      std::uint64_t expires_at, ByteView payload);

  // The content sealed under `audience_key`, after checking the tag and the padding.
  std::expected<Bytes, ScopedSealError> open_with(AudienceKey audience_key) const;

  // The first kScopedHeaderSize + n bytes of the wire form.
  Bytes encode_unsigned() const;
  // kScopedAnnDomain followed by the unsigned encoding.
  Bytes signing_input() const;
  // The unsigned encoding followed by the signature.
  Bytes to_wire() const;
  std::array<std::uint8_t, kScopedAadSize> associated_data() const noexcept;

  // Strict Ed25519 verification of the signature under provider.
  bool verify_signature() const noexcept;

  // Decodes a wire form field by field: encoding version 0x01, kMinScopedAnnLen to
  // kMaxScopedAnnLen bytes, n of at least the tag size and exactly the remaining length. Checks
  // no signature. Nothing for anything else.
  static std::optional<ScopedCapabilityAnnouncement> decode(ByteView wire);

  friend bool operator==(const ScopedCapabilityAnnouncement&, const ScopedCapabilityAnnouncement&) = default;

 private:
  // Writes the unsigned encoding: kScopedHeaderSize + ciphertext.size() bytes at p.
  void write_unsigned(std::uint8_t* p) const noexcept;
};

// A 0x0C04 frame that passed the layout checks: the hop count and the announcement bytes inside
// the frame (a view into it).
struct ScopedAnnFrame {
  std::uint8_t hop_count = 0;
  ByteView announcement;
};

// The frame layout checks: at least 3 bytes, frame version 0x01, length kMinScopedFrameLen to
// kMaxScopedFrameLen, announcement encoding version 0x01, n at least the tag size and the
// frame exactly n + kMinScopedFrameLen long. Nothing for anything else.
std::optional<ScopedAnnFrame> check_scoped_frame(ByteView frame) noexcept;

// 0x01, the hop count, the announcement.
Bytes wrap_scoped_frame(std::uint8_t hop_count, ByteView announcement);

// Strict verification of the announcement signature straight from the wire bytes of a checked
// frame, without decoding the record.
bool verify_scoped_signature(ByteView announcement) noexcept;

}  // namespace vyx::mesh::org
