/*
 * Seals the seed of one identity to an X25519 receiver key, then checks that the holder of the
 * matching secret recovers the same identity and that a wrong secret, context, signer or altered
 * field is refused with the expected error kind. The fixture holds the keys, and its seal and open
 * helpers let a test state just what it changes. One test rebuilds key, nonce, plaintext and
 * attestation with libsodium and Python, which fixes the byte layout independently. The death test
 * swaps the random source through a hook and must put it back before it ends.
 */
#include <gtest/gtest.h>

#include "core/random.h"
#include "mesh/identity/envelope.h"
#include "unit/identity/oracle.h"

namespace vyx::mesh::identity {
namespace {

using test::hex;
using Key = std::array<std::uint8_t, 32>;

// An X25519 pair with a known secret, so a test can hand the raw secret to libsodium as well as to
// open; pub is computed from secret, which therefore has to be filled first.
struct Receiver {
  Key secret{};
  Key pub{};
  explicit Receiver(std::uint8_t fill) {
    secret = test::seed_of(fill);
    crypto_scalarmult_base(pub.data(), secret.data());
  }
};

class EnvelopeTest : public ::testing::Test {
 protected:
  EntityKeypair source = EntityKeypair::from_bytes(test::seed_of(0x21));
  Receiver receiver{0x50};
  Receiver other{0x60};
  Key context = test::seed_of(0x77);

  IdentityEnvelope seal() {
    auto env = IdentityEnvelope::create(source, receiver.pub, context);
    EXPECT_TRUE(env);
    return *env;
  }
  std::expected<EntityKeypair, EnvelopeError> open(const IdentityEnvelope& env, const Key& secret, const Key& ctx) {
    return env.open(secret, ctx, source.entity_id());
  }
  static EnvelopeError::Kind kind(const std::expected<EntityKeypair, EnvelopeError>& r) { return r.error().kind; }
};

TEST_F(EnvelopeTest, RoundTripRestoresTheSameIdentity) {
  const IdentityEnvelope env = seal();
  auto opened = open(env, receiver.secret, context);
  ASSERT_TRUE(opened) << message(opened.error());
  EXPECT_EQ(opened->entity_id(), source.entity_id());
  EXPECT_EQ(opened->node_id(), source.node_id());
  EXPECT_EQ(opened->origin_hash(), source.origin_hash());
  EXPECT_FALSE(opened->is_read_only());
}

TEST_F(EnvelopeTest, SealIsOpenedByAnIndependentImplementation) {
  const IdentityEnvelope env = seal();
  // X25519 and XChaCha20-Poly1305 from libsodium, the key and nonce derivations from Python.
  Key shared{};
  ASSERT_EQ(crypto_scalarmult(shared.data(), receiver.secret.data(), env.ephemeral_pub.data()), 0);
  const auto key = test::unhex(test::py_blake2s_keyed("qar-wombaxil-fursqued", hex(shared)));
  // BLAKE2s yields 32 bytes, of which XChaCha20 reads the first 24. The order of the two public
  // keys matters.
  const auto nonce = test::unhex(
      test::py_blake2s_keyed("qar-wombaxil-pruvk", hex(env.ephemeral_pub) + hex(env.target_pub)));
  // run_python returns error text instead of failing, so a broken Python run shows up here as a
  // wrong length.
  ASSERT_EQ(key.size(), 32u);
  std::array<std::uint8_t, 32> seed{};
  unsigned long long seed_len = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(seed.data(), &seed_len, nullptr, env.ciphertext.data(),
                                                       env.ciphertext.size(), context.data(), context.size(),
                                                       nonce.data(), key.data()),
            0);
  EXPECT_EQ(seed_len, 32u);
  EXPECT_EQ(hex(seed), hex(test::seed_of(0x21)));

  // The signature covers target_pub in bytes 0 to 31 and context in bytes 32 to 63, not the
  // ciphertext.
  std::array<std::uint8_t, 64> attested;
  std::copy(env.target_pub.begin(), env.target_pub.end(), attested.begin());
  std::copy(context.begin(), context.end(), attested.begin() + 32);
  EXPECT_TRUE(test::sodium_verify(env.signature.data(), attested.data(), 64, source.entity_id().bytes().data()));
  EXPECT_EQ(env.signer_pub, source.entity_id().bytes());

  const auto wire = env.to_bytes();
  // 1 + 32 + 32 + 48 + 32 + 64 = 209 bytes; the 48 are the 32-byte seed plus the 16-byte Poly1305
  // tag.
  EXPECT_EQ(hex(wire),
            "01" + hex(env.target_pub) + hex(env.ephemeral_pub) + hex(env.ciphertext) + hex(env.signer_pub) +
                hex(env.signature));
  EXPECT_EQ(*IdentityEnvelope::from_bytes(wire), env);
}

TEST_F(EnvelopeTest, OpenRefusals) {
  const IdentityEnvelope env = seal();
  using K = EnvelopeError::Kind;
  EXPECT_EQ(kind(open(env, other.secret, context)), K::SealOpenFailed);
  Key other_context = context;
  other_context[0] ^= 1;
  // The context is bound twice, in the attestation and as associated data; this error kind shows
  // that the signature is checked before decryption.
  EXPECT_EQ(kind(open(env, receiver.secret, other_context)), K::AttestationInvalid);
  EXPECT_EQ(env.open(receiver.secret, context, EntityKeypair::from_bytes(test::seed_of(9)).entity_id()).error().kind,
            K::InvalidSignerKey);

  IdentityEnvelope c = env;
  c.ciphertext[3] ^= 1;
  // The signature does not cover the ciphertext, so it still verifies and the Poly1305 tag catches
  // the flipped bit.
  EXPECT_EQ(kind(open(c, receiver.secret, context)), K::SealOpenFailed);
  IdentityEnvelope s = env;
  s.signature[3] ^= 1;
  EXPECT_EQ(kind(open(s, receiver.secret, context)), K::AttestationInvalid);
  IdentityEnvelope t = env;
  t.target_pub[3] ^= 1;
  EXPECT_EQ(kind(open(t, receiver.secret, context)), K::AttestationInvalid);

  // A signer id that is no curve point, even when it is the one expected.
  IdentityEnvelope p = env;
  p.signer_pub = Key{};
  p.signer_pub[0] = 2;
  EXPECT_EQ(p.open(receiver.secret, context, EntityId(p.signer_pub)).error().kind, K::InvalidSignerKey);

  // Another identity re-signs the attestation over someone else's sealed seed.
  const EntityKeypair mallory = EntityKeypair::from_bytes(test::seed_of(0x33));
  IdentityEnvelope swapped = env;
  std::array<std::uint8_t, 64> attested;
  std::copy(env.target_pub.begin(), env.target_pub.end(), attested.begin());
  std::copy(context.begin(), context.end(), attested.begin() + 32);
  swapped.signature = mallory.sign(attested);
  swapped.signer_pub = mallory.entity_id().bytes();
  // Signature, signer and ciphertext each pass on their own; what gives it away is that the sealed
  // seed is source's and not the signer's.
  EXPECT_EQ(swapped.open(receiver.secret, context, mallory.entity_id()).error().kind, K::AttestationInvalid);
}

TEST_F(EnvelopeTest, SealingRefusalsAndFreshness) {
  using K = EnvelopeError::Kind;
  EXPECT_EQ(IdentityEnvelope::create(EntityKeypair::public_only(source.entity_id()), receiver.pub, context).error().kind,
            K::PublicOnlySource);
  EXPECT_EQ(IdentityEnvelope::create(source, Key{}, context).error().kind, K::WeakTargetKey);

  const IdentityEnvelope a = seal();
  const IdentityEnvelope b = seal();
  EXPECT_NE(a.ephemeral_pub, b.ephemeral_pub);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  // The nonce is derived from the ephemeral key and not carried on the wire, so a fresh ephemeral
  // key per seal changes both key and nonce.
  EXPECT_NE(derive_nonce(a.ephemeral_pub, a.target_pub), derive_nonce(b.ephemeral_pub, b.target_pub));
}

TEST(EnvelopeError, Messages) {
  using K = EnvelopeError::Kind;
  EXPECT_EQ(message({K::AttestationInvalid}), "identity envelope: attestation signature invalid");
  EXPECT_EQ(message({K::SealOpenFailed}),
            "identity envelope: seal_open failed (wrong target key or tampered ciphertext)");
  EXPECT_EQ(message({K::OriginHashMismatch}),
            "identity envelope: decrypted seed's origin_hash does not match expected");
  EXPECT_EQ(message({K::InvalidSignerKey}), "identity envelope: signer_pub is not a valid ed25519 point");
  EXPECT_EQ(message({K::PublicOnlySource}), "identity envelope: source keypair is public-only; cannot attest");
  EXPECT_EQ(message({K::WeakTargetKey}), "identity envelope: target_pub is a small-order x25519 key");
  // Full envelope length, so the version byte is what gets refused and not the size.
  std::array<std::uint8_t, 209> wire{};
  wire[0] = 0x02;
  EXPECT_EQ(message(IdentityEnvelope::from_bytes(wire).error()),
            "identity envelope: unknown wire version 0x02 (expected 0x01)");
}

ssize_t failing_getrandom(void*, std::size_t, unsigned) {
  errno = EIO;
  return -1;
}

TEST(EnvelopeDeathTest, RandomFailureIsFatalButPublicOnlyDrawsNothing) {
  const EntityKeypair source = EntityKeypair::from_bytes(test::seed_of(1));
  const Receiver receiver(2);
  const Key context{};
  // The statement runs in a child process, so its override does not reach this one and is set
  // again below.
  EXPECT_DEATH(
      {
        core::test_hooks::set_getrandom_override(&failing_getrandom);
        (void)IdentityEnvelope::create(source, receiver.pub, context);
      },
      "^FATAL: IdentityEnvelope::seal getrandom failure \\(.*\\); aborting to avoid weak X25519 ephemeral\n");
  // With this hook a draw would end the process; returning an error shows that the public-only
  // check comes first.
  core::test_hooks::set_getrandom_override(&failing_getrandom);
  auto r = IdentityEnvelope::create(EntityKeypair::public_only(source.entity_id()), receiver.pub, context);
  core::test_hooks::set_getrandom_override(nullptr);
  EXPECT_EQ(r.error().kind, EnvelopeError::Kind::PublicOnlySource);
}

}  // namespace
}  // namespace vyx::mesh::identity
