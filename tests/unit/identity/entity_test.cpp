/*
 * Checks key pairs, entity ids and the saved identity state against results computed independently
 * by libsodium and Python, so an error shared by the library's own write and read paths still
 * shows up. Keys come mostly from fixed seeds, which makes the derived numbers repeatable. The
 * later tests cover text and JSON forms, the 37-byte state layout, the forward-only generation
 * counter and the two cases that end the process.
 */
#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/json_record.h"
#include "core/random.h"
#include "mesh/identity/entity_id_json.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/identity/identity_state.h"
#include "unit/identity/oracle.h"

namespace vyx::mesh::identity {
namespace {

using test::hex;

// Reads the first eight digest bytes as a little-endian number, so the digest needs at least
// eight. The loop runs from byte 7 down to 0, leaving byte 0 lowest: "0102000000000000" gives
// 0x0201, or 513.
std::uint64_t le64_of_hex(const std::string& digest_hex) {
  const auto b = test::unhex(digest_hex);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

TEST(EntityKeypair, DerivedNumbersMatchKeyedBlake2sComputedByPython) {
  for (std::uint8_t fill : {0, 1, 0x80, 0xfe}) {
    const auto seed = test::seed_of(fill);
    const EntityKeypair pair = EntityKeypair::from_bytes(seed);
    const auto pk = test::sodium_public_key(seed);
    // Stops the test on a mismatch, since each later check hashes this public key and would only
    // repeat the same failure.
    ASSERT_EQ(hex(pair.entity_id().bytes()), hex(pk));
    // The node id and the origin hash come from the same public key and differ only in the string
    // passed to the hash. Changing either string changes the identity numbers of existing keys.
    EXPECT_EQ(pair.node_id(), le64_of_hex(test::py_blake2s_keyed("qip-lurk-ob-z8", hex(pk))));
    EXPECT_EQ(pair.origin_hash(), le64_of_hex(test::py_blake2s_keyed("wak-plumbo-z3", hex(pk))));
    EXPECT_EQ(hex(pair.entity_id().blake2s_hash(as_bytes("k"))), test::py_blake2s_keyed("k", hex(pk)));
  }
}

TEST(EntityKeypair, SameSeedSameIdentityAndGenerateDiffers) {
  const auto seed = test::seed_of(9);
  const EntityKeypair a = EntityKeypair::from_bytes(seed);
  const EntityKeypair b = EntityKeypair::from_bytes(seed);
  EXPECT_EQ(a.entity_id(), b.entity_id());
  EXPECT_EQ(a.node_id(), b.node_id());
  EXPECT_EQ(a.origin_hash(), b.origin_hash());
  const EntityKeypair copy = a;  // cloning recomputes the derived numbers
  EXPECT_EQ(copy.node_id(), a.node_id());
  EXPECT_FALSE(copy.is_read_only());
  EXPECT_NE(EntityKeypair::generate().entity_id(), EntityKeypair::generate().entity_id());
}

TEST(EntityKeypair, PublicOnlyCannotSignButNamesTheSameNode) {
  const EntityKeypair full = EntityKeypair::from_bytes(test::seed_of(3));
  const EntityKeypair pub = EntityKeypair::public_only(full.entity_id());
  EXPECT_TRUE(pub.is_read_only());
  auto sig = pub.try_sign(as_bytes("m"));
  ASSERT_FALSE(sig);
  EXPECT_EQ(message(sig.error()), "keypair is public-only; signing is not available");
  EXPECT_FALSE(pub.try_secret_bytes());
  // Both numbers depend on the public key alone, so dropping the secret half leaves them
  // unchanged.
  EXPECT_EQ(pub.node_id(), full.node_id());
  EXPECT_EQ(pub.origin_hash(), full.origin_hash());
  ASSERT_TRUE(full.try_secret_bytes());
  // The secret handed out is the original seed, so it can be passed to from_bytes again to rebuild
  // the pair.
  EXPECT_EQ(hex(full.try_secret_bytes()->view()), hex(test::seed_of(3)));
}

TEST(EntityId, VerifyOutcomes) {
  const EntityKeypair pair = EntityKeypair::from_bytes(test::seed_of(4));
  const auto msg = as_bytes("hello");
  Signature sig = pair.sign(msg);
  ASSERT_TRUE(test::sodium_verify(sig.data(), msg.data(), msg.size(), pair.entity_id().bytes().data()));
  EXPECT_EQ(pair.entity_id().verify(msg, sig), VerifyOutcome::Valid);
  EXPECT_EQ(pair.entity_id().verify_bytes(msg, sig), VerifyOutcome::Valid);
  // An Ed25519 signature has 64 bytes. The byte-view form accepts any length, so a short one has
  // to be reported as an invalid signature.
  EXPECT_EQ(pair.entity_id().verify_bytes(msg, ByteView(sig.data(), 63)), VerifyOutcome::InvalidSignature);

  Signature flipped = sig;
  // Byte 10 lies in the first half of the signature, the encoded point R; the next case alters the
  // second half, S.
  flipped[10] ^= 0x01;
  EXPECT_EQ(pair.entity_id().verify(msg, flipped), VerifyOutcome::InvalidSignature);

  // S + L verifies under lax rules; strict verification refuses the non-canonical form.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  Signature malleated = sig;
  // Adds the group order to S byte by byte, lowest first. The sum is held in an unsigned int so
  // the carry survives: 0x20 + 0xed is 0x10d, which stores 0x0d and carries 1. S is below the
  // order, so the total still fits in 32 bytes.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned s = malleated[32 + static_cast<std::size_t>(i)] + kL[i] + carry;
    malleated[32 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  EXPECT_EQ(pair.entity_id().verify(msg, malleated), VerifyOutcome::InvalidSignature);

  // y = 2 is not on the curve; the identity point (y = 1) is of small order.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  // A bad key is reported as InvalidKey and not as a bad signature, so callers can tell the two
  // apart.
  EXPECT_EQ(EntityId(not_a_point).verify(msg, sig), VerifyOutcome::InvalidKey);
  std::array<std::uint8_t, 32> small_order{};
  small_order[0] = 1;
  EXPECT_EQ(EntityId(small_order).verify(msg, Signature{}), VerifyOutcome::InvalidKey);
}

TEST(EntityId, TextForms) {
  std::array<std::uint8_t, 32> b{};
  const std::uint8_t head[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::copy(std::begin(head), std::end(head), b.begin());
  const EntityId id(b);
  EXPECT_EQ(id.hex_short(), "0123456789abcdef...");
  EXPECT_EQ(id.to_string(), "0123456789abcdef...");
  EXPECT_EQ(id.debug_string(), "EntityId(0123456789abcdef...)");
  EXPECT_EQ(id.to_hex(), "0123456789abcdef" + std::string(48, '0'));
  // The number is padded to 16 digits with the highest digit first, unlike the little-endian order
  // in which it is read from the digest.
  EXPECT_EQ(origin_hash_hex(0xab), "00000000000000ab");
}

TEST(EntityId, JsonReading) {
  auto read = [](const std::string& text) {
    return core::json::read_document(text, [](core::json::Value v) { return core::json::read<EntityId>(v); });
  };
  // 16 digits plus 48 make the 64 needed for 32 bytes. Upper case is accepted on input, but
  // writing gives lower case.
  const std::string upper = "\"0123456789ABCDEF" + std::string(48, 'A') + "\"";
  auto ok = read(upper);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(to_json(*ok), "\"0123456789abcdef" + std::string(48, 'a') + "\"");

  // 62 digits are valid hex for 31 bytes, so decoding succeeds and the length check has to refuse
  // them.
  auto short_id = read("\"" + std::string(62, '0') + "\"");
  ASSERT_FALSE(short_id);
  EXPECT_EQ(short_id.error().message(), "entity_id must be 32 bytes");

  // 63 digits fail earlier, in the hex decoder, so its own message comes through instead of the
  // length message.
  auto odd = read("\"" + std::string(63, '0') + "\"");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), core::message(core::HexError::kOddLength));

  auto number = read("5");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "invalid type: integer `5`, expected a string");
}

TEST(IdentityState, LayoutMatchesPythonStruct) {
  const auto seed = test::seed_of(0x40);
  // Four different bytes in the generation make a wrong byte order visible: little-endian storage
  // gives 04 03 02 01.
  auto state = IdentityState::create(std::make_shared<const EntityKeypair>(EntityKeypair::from_bytes(seed)), 0x01020304);
  ASSERT_TRUE(state);
  const auto bytes = state->to_bytes();
  // The layout is one version byte, the 32-byte seed and a four-byte generation, 37 bytes in
  // total.
  EXPECT_EQ(hex(bytes.view()),
            test::run_python("import struct\nprint((b'\\x01' + bytes.fromhex('" + hex(seed) +
                             "') + struct.pack('<I', 0x01020304)).hex())\n"));
  auto back = IdentityState::from_bytes(bytes.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->generation(), 0x01020304u);
  EXPECT_EQ(back->keypair()->entity_id(), state->keypair()->entity_id());

  // The saved form has to contain the seed, so a pair without its secret can't become an identity
  // state.
  EXPECT_FALSE(IdentityState::create(
      std::make_shared<const EntityKeypair>(EntityKeypair::public_only(state->keypair()->entity_id())), 0));
}

TEST(IdentityState, RefusalsAndGenerationMoves) {
  std::array<std::uint8_t, 37> blob{};
  // A valid version byte leaves the length as the only thing wrong with the 36-byte view.
  blob[0] = 1;
  EXPECT_EQ(message(IdentityState::from_bytes(ByteView(blob.data(), 36)).error()),
            "identity state must be 37 bytes, got 36");
  blob[0] = 2;
  EXPECT_EQ(message(IdentityState::from_bytes(blob).error()),
            "identity state version 2 is newer than this library understands (expected 1)");

  auto s5 = IdentityState::create(std::make_shared<const EntityKeypair>(EntityKeypair::from_bytes(test::seed_of(1))), 5);
  ASSERT_TRUE(s5);
  // Asking for the current generation is allowed, and the new state shares the same key pair
  // object.
  auto same = s5->at_generation(5);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->generation(), 5u);
  EXPECT_EQ(same->keypair(), s5->keypair());
  auto back = s5->at_generation(4);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), IdentityStateError::backwards(5, 4));
  EXPECT_EQ(message(back.error()), "issuer generation may only move forward: at 5, asked for 4");
  // Moving on returns a new state; the next line confirms that the original stays at 5.
  EXPECT_EQ(s5->next_generation()->generation(), 6u);
  EXPECT_EQ(s5->generation(), 5u);

  // Generations may be skipped, here from 5 straight to the maximum. One more step would wrap to 0
  // and move backwards, so it has to fail.
  auto top = s5->at_generation(0xFFFFFFFFu);
  ASSERT_TRUE(top);
  EXPECT_EQ(message(top->next_generation().error()),
            "issuer generation is exhausted at u32::MAX; rotate the identity key instead");
}

// Has the signature of getrandom and fails the way the system call does, returning -1 with errno
// set.
ssize_t failing_getrandom(void*, std::size_t, unsigned) {
  errno = EIO;
  return -1;
}

TEST(EntityKeypairDeathTest, RandomFailureIsFatal) {
  // The statement runs in a child process, so the override never reaches the other tests. The
  // pattern leaves the error text in parentheses open because its wording depends on the platform.
  EXPECT_DEATH(
      {
        core::test_hooks::set_getrandom_override(&failing_getrandom);
        (void)EntityKeypair::generate();
      },
      "^FATAL: EntityKeypair::generate getrandom failure \\(.*\\); aborting to avoid weak ed25519 secret\n");
}

TEST(EntityKeypairDeathTest, SigningWithThePublicHalfOnlyIsAProgrammingError) {
  const EntityKeypair pub = EntityKeypair::public_only(EntityKeypair::from_bytes(test::seed_of(3)).entity_id());
  // Unlike try_sign, which returns an error, sign ends the process when the secret is absent. The
  // expected text is a regular expression, so the parentheses are escaped, and the three hex bytes
  // are a dash in UTF-8.
  EXPECT_DEATH((void)pub.sign(as_bytes(std::string_view("m"))),
               "EntityKeypair::sign called on public-only keypair \xE2\x80\x94 use try_sign or check "
               "is_read_only\\(\\) before signing\n");
}

}  // namespace
}  // namespace vyx::mesh::identity
