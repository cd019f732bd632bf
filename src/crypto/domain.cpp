/*
 * Binds a record type's tag to its bytes before hashing or signing. The digests stream tag and
 * data through a BLAKE3 hasher without joining them, while signing and verifying build one
 * contiguous copy with the same helper, so both sides work on identical bytes.
 */
#include "crypto/domain.h"

#include <array>
#include <cstdint>

#include "crypto/blake3.h"

namespace vyx::crypto {
namespace {

Bytes tagged(std::string_view tag, ByteView message) {
  Bytes out;
  out.reserve(tag.size() + message.size());
  const ByteView tag_bytes = as_bytes(tag);
  out.insert(out.end(), tag_bytes.begin(), tag_bytes.end());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

}  // namespace

Digest256 domain_digest(std::string_view tag, ByteView bytes) noexcept {
  return Blake3Hasher().update(tag).update(bytes).finalize();
}

Digest256 transcript_digest(std::string_view tag, std::span<const ByteView> parts) noexcept {
  Blake3Hasher hasher;
  hasher.update(tag);
  for (const ByteView part : parts) {
    std::array<std::uint8_t, 8> length{};
    // Least significant byte first, whatever the host's byte order: a 300-byte part gives 0x2c,
    // 0x01, then six zero bytes.
    for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(std::uint64_t{part.size()} >> (8 * i));
    hasher.update(length).update(part);
  }
  return hasher.finalize();
}

Digest256 transcript_digest(std::string_view tag, std::initializer_list<ByteView> parts) noexcept {
  // The list's backing array outlives this call, so the span over it stays valid throughout.
  return transcript_digest(tag, std::span<const ByteView>(parts.begin(), parts.size()));
}

Ed25519Signature sign_with_domain(const Ed25519Keypair& keypair, std::string_view tag, ByteView message) {
  return keypair.sign(tagged(tag, message));
}

std::expected<void, Error> verify_with_domain(const Ed25519PublicKey& public_key, std::string_view tag,
                                              ByteView message, const Ed25519Signature& signature) {
  return ed25519_verify(public_key, tagged(tag, message), signature);
}

}  // namespace vyx::crypto
