/*
 * Checks the two authenticated ciphers against independent results: a published vector, libsodium
 * for ChaCha20-Poly1305, and a derived subkey and nonce for XChaCha20-Poly1305. Sealing writes the
 * ciphertext followed by a tag of kAeadTagSize bytes, and opening verifies that tag before
 * yielding the plaintext length. Both work between two buffers or in place. The remaining tests
 * cover altered input, buffers that are too small and moved cipher objects, including which error
 * each refusal gives.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/chacha20poly1305.h"
#include "crypto/xchacha20poly1305.h"
#include "test_util.h"

namespace vyx::crypto {
namespace {

using test::array_from_hex;
using test::from_hex;
using test::pattern;
using test::to_hex;

// Bytes 0x80 to 0x9f in order, the key of RFC 8439's AEAD example; the vector test depends on it.
std::array<std::uint8_t, 32> test_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  return key;
}

// Lays out 12 bytes: the prefix in the first 4 and the counter in the last 8, both with the low
// byte first. packet_nonce(7, 42) is 07 00 00 00 2a followed by seven zeros.
ChaChaPolyNonce packet_nonce(std::uint32_t prefix, std::uint64_t counter) {
  ChaChaPolyNonce nonce{};
  for (std::size_t i = 0; i < 4; ++i) nonce[i] = static_cast<std::uint8_t>(prefix >> (8 * i));
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

// Gives the reference output, ciphertext then tag. The buffer has exactly that size, so the length
// libsodium reports is not needed.
Bytes sodium_seal(ByteView key, const ChaChaPolyNonce& nonce, ByteView aad, ByteView plaintext) {
  Bytes out(plaintext.size() + kAeadTagSize);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), aad.data(),
                                            aad.size(), nullptr, nonce.data(), key.data());
  return out;
}

TEST(ChaChaPoly, MatchesRfc8439Vector) {
  const auto key = test_key();
  ChaChaPolyCipher cipher(key);
  const auto nonce = array_from_hex<12>("070000004041424344454647");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const ByteView plaintext = as_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  Bytes sealed(plaintext.size() + kAeadTagSize);
  // The value returned is the number of bytes written, here 114 of text plus 16 of tag.
  ASSERT_EQ(cipher.seal(nonce, aad, plaintext, sealed).value(), sealed.size());
  EXPECT_EQ(to_hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
            "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
            "d26586cec64b61161ae10b594f09e26a7e902ecbd0600691");
}

TEST(ChaChaPoly, OneKeyedCipherMatchesLibsodiumAcrossSizesAndNonces) {
  // One cipher object seals every case: only the nonce changes between packets, so any state
  // left over from a previous packet would show up as a mismatch.
  const auto key = test_key();
  ChaChaPolyCipher cipher(key);
  // Up to 4,096 bytes the stream and the authenticator run apart, around the edges of their
  // blocks (64 and 128 bytes) and of that bound; past it, with AVX-512 IFMA, 8004 and 8191 go to
  // the combined cipher in two calls (a full reply packet is 8,004; one on a 1,500-byte path
  // 1,388). Associated data past 128 bytes takes its whole blocks straight from where it lies.
  const std::size_t sizes[] = {0,    1,    15,   16,   17,   63,   64,   65,   127,  128,  129,  255,  1388,
                               1400, 1408, 2111, 2112, 4095, 4096, 4097, 4160, 8004, 8108, 8191};
  const std::size_t aad_sizes[] = {0, 1, 56, 100, 128, 129, 300};
  // Advances for each pair of sizes, so no nonce is used for two different messages under the one
  // key.
  std::uint64_t counter = 0;
  for (const std::size_t size : sizes) {
    for (const std::size_t aad_size : aad_sizes) {
      const Bytes plaintext = pattern(size);
      const Bytes aad(aad_size, 0xa5);
      const auto nonce = packet_nonce(0xdeadbeef, counter++);
      const Bytes expected = sodium_seal(key, nonce, aad, plaintext);

      Bytes sealed(size + kAeadTagSize + 7);  // larger than needed: the size returned counts
      const auto written = cipher.seal(nonce, aad, plaintext, sealed);
      ASSERT_TRUE(written);
      // Cuts off the 7 spare bytes, so the comparison covers just what seal claims to have
      // written.
      sealed.resize(*written);
      EXPECT_EQ(sealed, expected) << size << "/" << aad_size;

      Bytes in_place = plaintext;
      // In place, the buffer must already have room for the tag behind the plaintext; the size
      // argument tells the cipher where the text ends.
      in_place.resize(size + kAeadTagSize);
      ASSERT_EQ(cipher.seal_in_place(nonce, aad, in_place, size).value(), in_place.size());
      EXPECT_EQ(in_place, expected);

      Bytes opened(size);
      // Opens libsodium's output rather than the cipher's own, so sealing and opening cannot agree
      // on a shared mistake.
      ASSERT_EQ(cipher.open(nonce, aad, expected, opened).value(), size);
      EXPECT_EQ(opened, plaintext);
      ASSERT_EQ(cipher.open_in_place(nonce, aad, in_place).value(), size);
      // Opening in place does not shrink the buffer. It still has 16 bytes after the text, so only
      // the first size bytes are compared.
      EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), in_place.begin()));
    }
  }
}

TEST(ChaChaPoly, AnyChangeFailsToOpenAndLeavesNoPlaintext) {
  const auto key = test_key();
  ChaChaPolyCipher cipher(key);
  const Bytes plaintext = pattern(100);
  const Bytes aad = pattern(56);
  const auto nonce = packet_nonce(7, 42);
  Bytes sealed(plaintext.size() + kAeadTagSize);
  ASSERT_TRUE(cipher.seal(nonce, aad, plaintext, sealed));

  // The sealed bytes are taken by value because opening in place overwrites them, and the caller
  // uses the same message again. An ASSERT that fails in here leaves only the lambda, so later
  // cases still run.
  auto expect_refused = [&](const ChaChaPolyNonce& n, ByteView a, Bytes s, const std::string& what) {
    // Starts as 0xee so that the zeros found afterwards must have been written by open; a buffer
    // left untouched would fail the check. Only the first 100 bytes, where plaintext could appear,
    // are examined.
    Bytes out(s.size(), 0xee);
    const auto opened = cipher.open(n, a, s, out);
    ASSERT_FALSE(opened) << what;
    EXPECT_EQ(opened.error(), Error::kAuthenticationFailed) << what;
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 100, [](std::uint8_t b) { return b == 0; })) << what;
    const auto in_place = cipher.open_in_place(n, a, s);
    ASSERT_FALSE(in_place) << what;
    EXPECT_TRUE(std::all_of(s.begin(), s.begin() + 100, [](std::uint8_t b) { return b == 0; })) << what;
  };
  // The first and last byte of the ciphertext (0 and 99) and of the tag (100 and 115), in a
  // message of 116 bytes.
  for (const std::size_t pos : {std::size_t{0}, std::size_t{99}, std::size_t{100}, std::size_t{115}}) {
    Bytes bad = sealed;
    bad[pos] ^= 0x01;
    expect_refused(nonce, aad, bad, "sealed byte " + std::to_string(pos));
  }
  Bytes bad_aad = aad;
  bad_aad[55] ^= 0x80;
  expect_refused(nonce, bad_aad, sealed, "aad");
  // The nonce is not part of the message, so a receiver with the wrong counter or prefix sees the
  // same failure as for altered bytes.
  expect_refused(packet_nonce(7, 43), aad, sealed, "counter");
  expect_refused(packet_nonce(8, 42), aad, sealed, "prefix");
  expect_refused(nonce, ByteView(aad).first(55), sealed, "short aad");

  // A failed open does not disturb the next one.
  Bytes out(plaintext.size());
  ASSERT_TRUE(cipher.open(nonce, aad, sealed, out));
  EXPECT_EQ(out, plaintext);
}

TEST(ChaChaPoly, BufferLimits) {
  const auto key = test_key();
  ChaChaPolyCipher cipher(key);
  const auto nonce = packet_nonce(1, 1);
  const Bytes plaintext = pattern(20);
  // One byte short: 20 of plaintext and 16 of tag need 36.
  Bytes small(35);
  EXPECT_EQ(cipher.seal(nonce, {}, plaintext, small).error(), Error::kBufferTooSmall);
  EXPECT_EQ(cipher.seal_in_place(nonce, {}, small, 20).error(), Error::kBufferTooSmall);
  Bytes tiny(3);
  // Even an empty plaintext needs 16 bytes for its tag.
  EXPECT_EQ(cipher.seal(nonce, {}, {}, tiny).error(), Error::kBufferTooSmall);

  // Fewer than 16 bytes cannot hold a tag; a tag alone opens to the empty plaintext.
  Bytes fifteen(15);
  Bytes out(64);
  // The same 15 bytes give different errors: open reports a failed authentication, while the
  // in-place form reports a buffer that is too small. Callers that tell errors apart must allow
  // for both.
  EXPECT_EQ(cipher.open(nonce, {}, fifteen, out).error(), Error::kAuthenticationFailed);
  EXPECT_EQ(cipher.open_in_place(nonce, {}, fifteen).error(), Error::kBufferTooSmall);
  Bytes tag_only(kAeadTagSize);
  ASSERT_TRUE(cipher.seal(nonce, as_bytes("hdr"), {}, tag_only));
  EXPECT_EQ(cipher.open(nonce, as_bytes("hdr"), tag_only, {}).value(), 0u);
  EXPECT_EQ(cipher.open_in_place(nonce, as_bytes("hdr"), tag_only).value(), 0u);

  Bytes sealed(plaintext.size() + kAeadTagSize);
  ASSERT_TRUE(cipher.seal(nonce, {}, plaintext, sealed));
  // One byte less than the 20 of the plaintext. The message itself is genuine, so the output size
  // alone causes the refusal.
  Bytes short_out(19);
  EXPECT_EQ(cipher.open(nonce, {}, sealed, short_out).error(), Error::kBufferTooSmall);
}

TEST(ChaChaPoly, MovedCipherKeepsItsKey) {
  const auto key = test_key();
  ChaChaPolyCipher first(key);
  ChaChaPolyCipher moved(std::move(first));
  std::array<std::uint8_t, 32> other_key{};
  // Starts with a different key, so the match below shows that the move assignment replaced it.
  // The key passes through a move construction first, which covers both kinds of move.
  ChaChaPolyCipher assigned(other_key);
  assigned = std::move(moved);
  const auto nonce = packet_nonce(3, 9);
  Bytes sealed(5 + kAeadTagSize);
  ASSERT_TRUE(assigned.seal(nonce, {}, as_bytes("hello"), sealed));
  EXPECT_EQ(sealed, sodium_seal(key, nonce, {}, as_bytes("hello")));
}

TEST(XChaChaPoly, EqualsChaChaPolyUnderTheHChaChaSubkey) {
  // XChaCha20-Poly1305 is ChaCha20-Poly1305 under HChaCha20(key, nonce[0..16]) with the nonce
  // 0000 || nonce[16..24]: an independent check of libsodium's XChaCha against OpenSSL.
  const auto key = test_key();
  XChaChaPolyNonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  std::array<std::uint8_t, 32> subkey{};
  // Reads only the first 16 bytes of the nonce; the null argument selects the standard constant.
  crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
  ChaChaPolyNonce inner{};
  // The first 4 bytes of the inner nonce stay zero, and the last 8 of the long nonce follow them.
  std::copy(nonce.begin() + 16, nonce.end(), inner.begin() + 4);
  ChaChaPolyCipher reference(subkey);

  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{114}, std::size_t{4096}}) {
    const Bytes plaintext = pattern(size);
    const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    Bytes expected(size + kAeadTagSize);
    ASSERT_TRUE(reference.seal(inner, aad, plaintext, expected));

    // This form allocates and returns the sealed bytes; the next ones write to a buffer of the
    // caller and in place, and must give the same result.
    EXPECT_EQ(xchacha20poly1305_seal(key, nonce, aad, plaintext), expected);
    Bytes into(size + kAeadTagSize);
    ASSERT_EQ(xchacha20poly1305_seal(key, nonce, aad, plaintext, into).value(), into.size());
    EXPECT_EQ(into, expected);
    Bytes in_place = plaintext;
    in_place.resize(size + kAeadTagSize);
    ASSERT_TRUE(xchacha20poly1305_seal_in_place(key, nonce, aad, in_place, size));
    EXPECT_EQ(in_place, expected);

    EXPECT_EQ(xchacha20poly1305_open(key, nonce, aad, expected).value(), plaintext);
    Bytes out(size);
    ASSERT_EQ(xchacha20poly1305_open(key, nonce, aad, expected, out).value(), size);
    EXPECT_EQ(out, plaintext);
    ASSERT_EQ(xchacha20poly1305_open_in_place(key, nonce, aad, in_place).value(), size);
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), in_place.begin()));
  }
}

TEST(XChaChaPoly, RefusesTamperingAndShortInput) {
  const auto key = test_key();
  const XChaChaPolyNonce nonce = xchacha20poly1305_random_nonce();
  EXPECT_NE(nonce, xchacha20poly1305_random_nonce());
  const Bytes sealed = xchacha20poly1305_seal(key, nonce, as_bytes("ad"), as_bytes("secret record"));
  // The message is 13 bytes of text plus 16 of tag, 29 in all. Steps of 5 hit 0, 5 and 10 in the
  // ciphertext and 15, 20 and 25 in the tag.
  for (std::size_t pos = 0; pos < sealed.size(); pos += 5) {
    Bytes bad = sealed;
    bad[pos] ^= 0x20;
    EXPECT_EQ(xchacha20poly1305_open(key, nonce, as_bytes("ad"), bad).error(), Error::kAuthenticationFailed);
  }
  EXPECT_EQ(xchacha20poly1305_open(key, nonce, as_bytes("AD"), sealed).error(), Error::kAuthenticationFailed);
  XChaChaPolyNonce other = nonce;
  // Byte 23 goes into the inner nonce and not into the subkey, so this change is caught with the
  // subkey unchanged.
  other[23] ^= 1;
  EXPECT_EQ(xchacha20poly1305_open(key, other, as_bytes("ad"), sealed).error(), Error::kAuthenticationFailed);
  EXPECT_EQ(xchacha20poly1305_open(key, nonce, {}, ByteView(sealed).first(15)).error(), Error::kAuthenticationFailed);
  Bytes fifteen(15);
  // As with ChaChaPolyCipher, a buffer too short for a tag is a size error in place, but an
  // authentication failure between buffers.
  EXPECT_EQ(xchacha20poly1305_open_in_place(key, nonce, {}, fifteen).error(), Error::kBufferTooSmall);
  // 28 bytes, one less than the sealed record needs.
  Bytes small(sealed.size() - 1);
  EXPECT_EQ(xchacha20poly1305_seal(key, nonce, {}, as_bytes("secret record"), small).error(), Error::kBufferTooSmall);
}

}  // namespace
}  // namespace vyx::crypto
