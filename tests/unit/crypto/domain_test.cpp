/*
 * Rebuilds by hand the exact bytes that each tagged hash or signature must cover, then runs plain
 * BLAKE3 or Ed25519 over them and compares. A change in how tag, lengths and content are laid out
 * therefore breaks an equality here. The signature test also expects refusal under another tag or
 * message.
 */
#include "crypto/domain.h"

#include <gtest/gtest.h>

#include "crypto/blake3.h"
#include "test_util.h"

namespace vyx::crypto {
namespace {

// Joins the parts in order with nothing between them, so tags and length fields have to be spelled
// out by the caller.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DomainDigest, IsBlake3OfTagThenBytes) {
  const ByteView record = as_bytes("record bytes");
  EXPECT_EQ(domain_digest("vyx-mesh root-fingerprint v1", record),
            blake3(concat({as_bytes("vyx-mesh root-fingerprint v1"), record})));
  EXPECT_NE(domain_digest("vyx.a@1", record), domain_digest("vyx.b@1", record));
}

TEST(TranscriptDigest, BindsEveryPartLength) {
  // Domain "d" with one empty part hashes "d" and eight zero bytes.
  const Bytes nine = concat({as_bytes("d"), Bytes(8, 0)});
  EXPECT_EQ(transcript_digest("d", {ByteView{}}), blake3(nine));

  // Each length is an eight-byte little-endian count placed before its part.
  const Bytes expected = concat({as_bytes("d"), Bytes{2, 0, 0, 0, 0, 0, 0, 0}, as_bytes("ab"),
                                 Bytes{1, 0, 0, 0, 0, 0, 0, 0}, as_bytes("c")});
  EXPECT_EQ(transcript_digest("d", {as_bytes("ab"), as_bytes("c")}), blake3(expected));
  // Without lengths both sides would hash the same "dabc"; the counts 2, 1 against 1, 2 keep them
  // apart.
  EXPECT_NE(transcript_digest("d", {as_bytes("ab"), as_bytes("c")}),
            transcript_digest("d", {as_bytes("a"), as_bytes("bc")}));
  // No parts means no length field, unlike the single empty part above.
  EXPECT_EQ(transcript_digest("d", {}), blake3(as_bytes("d")));
}

TEST(DomainSignature, SignsTagThenMessageAndRefusesOtherTags) {
  const auto pair = Ed25519Keypair::generate();
  const ByteView message = as_bytes("{\"amount\":\"5\"}");
  const Ed25519Signature signature = sign_with_domain(pair, "vyx-org-cert-v1", message);
  // Comparing signatures byte for byte works because Ed25519 signing is deterministic.
  EXPECT_EQ(signature, pair.sign(concat({as_bytes("vyx-org-cert-v1"), message})));
  EXPECT_TRUE(verify_with_domain(pair.public_key(), "vyx-org-cert-v1", message, signature));
  EXPECT_EQ(verify_with_domain(pair.public_key(), "vyx-org-cert-v2", message, signature).error(),
            Error::kInvalidSignature);
  EXPECT_EQ(verify_with_domain(pair.public_key(), "vyx-org-cert-v1", as_bytes("{}"), signature).error(),
            Error::kInvalidSignature);
  // A terminator byte belongs to the tag when the record format has one.
  constexpr std::string_view kWithNul("vyx.zivevo.ice.v1\0", 18);
  // The explicit length 18 keeps the NUL after the 17 visible characters; a view of the bare
  // literal would stop before it.
  EXPECT_FALSE(verify_with_domain(pair.public_key(), kWithNul, message, signature));
}

TEST(CryptoError, EveryVariantHasItsMessage) {
  EXPECT_EQ(message(Error::kAuthenticationFailed), "decryption failed");
  EXPECT_EQ(message(Error::kBufferTooSmall), "buffer too small");
  EXPECT_EQ(message(Error::kEncryptionFailed), "encryption failed");
  EXPECT_EQ(message(Error::kWeakSharedSecret), "shared secret is all zeros");
}

}  // namespace
}  // namespace vyx::crypto
