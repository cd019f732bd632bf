#include "crypto/ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "crypto/x25519.h"
#include "test_util.h"

namespace vyx::crypto {
namespace {

using test::array_from_hex;
using test::from_hex;
using test::to_hex;

struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 and 2.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
};

TEST(Ed25519, MatchesRfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    const auto pair = Ed25519Keypair::from_seed(array_from_hex<32>(c.seed));
    EXPECT_EQ(to_hex(pair.public_key()), c.public_key);
    const Bytes message = from_hex(c.message);
    const Ed25519Signature signature = pair.sign(message);
    EXPECT_EQ(to_hex(signature), c.signature);
    EXPECT_TRUE(ed25519_verify(pair.public_key(), message, signature));
  }
}

TEST(Ed25519, SeedDeterminesKeyAndGenerateDrawsFreshOnes) {
  const auto seed = array_from_hex<32>(kRfc8032[0].seed);
  const auto a = Ed25519Keypair::from_seed(seed);
  const auto b = Ed25519Keypair::from_seed(seed);
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(to_hex(a.seed()), kRfc8032[0].seed);
  const auto copy = a.clone();
  EXPECT_EQ(copy.public_key(), a.public_key());
  EXPECT_EQ(to_hex(copy.seed()), to_hex(a.seed()));

  const auto g1 = Ed25519Keypair::generate();
  const auto g2 = Ed25519Keypair::generate();
  EXPECT_NE(g1.public_key(), g2.public_key());
  EXPECT_TRUE(ed25519_is_valid_public_key(g1.public_key()));
}

TEST(Ed25519, RejectsAlteredMessageSignatureOrKey) {
  const auto pair = Ed25519Keypair::from_seed(array_from_hex<32>(kRfc8032[1].seed));
  const Bytes message = {0x72};
  const Ed25519Signature good = pair.sign(message);

  EXPECT_EQ(ed25519_verify(pair.public_key(), Bytes{0x73}, good).error(), Error::kInvalidSignature);
  for (std::size_t bit = 0; bit < 512; bit += 37) {
    Ed25519Signature bad = good;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ed25519_verify(pair.public_key(), message, bad)) << "bit " << bit;
  }
  const auto other = Ed25519Keypair::from_seed(array_from_hex<32>(kRfc8032[0].seed));
  EXPECT_EQ(ed25519_verify(other.public_key(), message, good).error(), Error::kInvalidSignature);

  // Raw-byte signatures of any other length never verify.
  EXPECT_TRUE(ed25519_verify(pair.public_key(), message, ByteView(good)));
  EXPECT_EQ(ed25519_verify(pair.public_key(), message, ByteView(good).first(63)).error(), Error::kInvalidSignature);
}

// The eight points of small order, in canonical encoding, plus the non-canonical encoding
// of the identity with y = p + 1.
const char* const kSmallOrderKeys[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST(Ed25519, StrictVerificationRefusesSmallOrderKeys) {
  // With A and R the identity and S = 0, the verification equation [S]B = R + [k]A holds for
  // every message; only a strict verifier refuses it.
  Ed25519Signature trivial{};
  trivial[0] = 0x01;
  for (const char* hex : kSmallOrderKeys) {
    const auto key = array_from_hex<32>(hex);
    EXPECT_FALSE(ed25519_is_valid_public_key(key)) << hex;
    EXPECT_EQ(ed25519_verify(key, as_bytes("any message"), trivial).error(), Error::kInvalidPublicKey) << hex;
    EXPECT_FALSE(ed25519_public_to_x25519(key)) << hex;
  }
}

TEST(Ed25519, StrictVerificationRefusesNonCanonicalScalar) {
  const auto pair = Ed25519Keypair::from_seed(array_from_hex<32>(kRfc8032[0].seed));
  const ByteView message = as_bytes("malleable?");
  const Ed25519Signature good = pair.sign(message);
  ASSERT_TRUE(ed25519_verify(pair.public_key(), message, good));

  // S + L is the same scalar mod L, so a lax verifier accepts it as a second signature.
  const auto order = array_from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Ed25519Signature shifted = good;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = shifted[32 + i] + order[i] + carry;
    shifted[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(ed25519_verify(pair.public_key(), message, shifted).error(), Error::kInvalidSignature);

  // A small-order R with a matching S is refused as well.
  Ed25519Signature small_r{};
  small_r[0] = 0x01;
  EXPECT_EQ(ed25519_verify(pair.public_key(), message, small_r).error(), Error::kInvalidSignature);
}

TEST(Ed25519, KeysRememberedAsValidNeverVouchForAnotherKey) {
  // A valid key plus a point of order 8: on the curve, not small order, so only the subgroup
  // check refuses it. Verification remembers valid keys per thread; a remembered key that
  // shares its slot with this one (same low nibble of the first byte) must not let it pass.
  const auto torsion = array_from_hex<32>(kSmallOrderKeys[4]);
  for (int round = 0; round < 64; ++round) {
    const auto pair = Ed25519Keypair::generate();
    Ed25519PublicKey mixed{};
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pair.public_key().data(), torsion.data()), 0);
    ASSERT_TRUE(ed25519_decodes_to_point(mixed));
    // A valid key in the same slot, verified just before.
    auto neighbour = Ed25519Keypair::generate();
    while ((neighbour.public_key()[0] & 15) != (mixed[0] & 15)) neighbour = Ed25519Keypair::generate();
    const Ed25519Signature by_neighbour = neighbour.sign(as_bytes("m"));
    ASSERT_TRUE(ed25519_verify(neighbour.public_key(), as_bytes("m"), by_neighbour));
    ASSERT_TRUE(ed25519_verify(neighbour.public_key(), as_bytes("m"), by_neighbour));
    EXPECT_EQ(ed25519_verify(mixed, as_bytes("m"), pair.sign(as_bytes("m"))).error(), Error::kInvalidPublicKey);
    EXPECT_EQ(ed25519_verify(mixed, as_bytes("m"), ByteView(by_neighbour).first(10)).error(), Error::kInvalidPublicKey);
    // Refused keys are not remembered either way.
    EXPECT_EQ(ed25519_verify(mixed, as_bytes("m"), pair.sign(as_bytes("m"))).error(), Error::kInvalidPublicKey);
    EXPECT_TRUE(ed25519_verify(pair.public_key(), as_bytes("m"), pair.sign(as_bytes("m"))));
  }
}

TEST(Ed25519, KeyThatIsNotACurvePointIsAnInvalidKeyWhateverTheSignature) {
  // Find a y whose x^2 has no square root: such bytes decode to no point at all.
  Ed25519PublicKey key{};
  for (std::uint8_t y = 2;; ++y) {
    key[0] = y;
    if (!ed25519_is_valid_public_key(key)) break;
  }
  const auto pair = Ed25519Keypair::generate();
  const Ed25519Signature signature = pair.sign(as_bytes("m"));
  EXPECT_EQ(ed25519_verify(key, as_bytes("m"), signature).error(), Error::kInvalidPublicKey);
  EXPECT_EQ(ed25519_verify(key, as_bytes("m"), ByteView(signature).first(10)).error(), Error::kInvalidPublicKey);
}

TEST(Ed25519, ConvertsToTheSameX25519KeyPairFromBothHalves) {
  const auto pair = Ed25519Keypair::generate();
  const SecretKey x_secret = pair.to_x25519_secret();
  const auto x_public = ed25519_public_to_x25519(pair.public_key());
  ASSERT_TRUE(x_public);
  EXPECT_EQ(*x_public, x25519_public_from_secret(x_secret.view()));
}

TEST(X25519, MatchesRfc7748AndAgreesBothWays) {
  const auto alice = X25519Keypair::from_secret(
      array_from_hex<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = X25519Keypair::from_secret(
      array_from_hex<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(to_hex(alice.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto ab = x25519(alice.secret.view(), bob.public_key);
  const auto ba = x25519(bob.secret.view(), alice.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(ab->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_TRUE(*ab == *ba);

  const auto g1 = X25519Keypair::generate();
  const auto g2 = X25519Keypair::generate();
  EXPECT_NE(g1.public_key, g2.public_key);
  EXPECT_EQ(g1.public_key, x25519_public_from_secret(g1.secret.view()));
}

TEST(X25519, RefusesSmallOrderPeerKeys) {
  // u = 0, u = 1 and a point of order 8: every secret maps them to the all-zero output.
  const char* const small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  const auto me = X25519Keypair::generate();
  for (const char* hex : small_order) {
    const auto shared = x25519(me.secret.view(), array_from_hex<32>(hex));
    ASSERT_FALSE(shared) << hex;
    EXPECT_EQ(shared.error(), Error::kWeakSharedSecret);
  }
}

}  // namespace
}  // namespace vyx::crypto
