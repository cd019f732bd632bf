/*
 * Checks the sealed capability announcement from three sides: its exact bytes against a Python
 * reimplementation, its opening and signature rules under altered input, and the length and
 * version checks on the frame around it. Fixture::seal() supplies a valid record, which the tests
 * then change in one place at a time. A record is 327 clear bytes, the ciphertext with its 16-byte
 * tag, and a 64-byte signature; a frame puts a version byte and a hop count in front. Opening,
 * signature verification and frame checking are separate steps, and the tests show which changes
 * each one catches.
 */
#include "mesh/org/scoped_ann.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/hex.h"
#include "core/random.h"
#include "mesh/capability/capability_set.h"
#include "support/py_oracle.h"
#include "unit/org/org_keys.h"
#include "unit/org/scoped_support.h"

namespace vyx::mesh::org {
namespace {

using namespace testing;


// A provider (seed 0x33) of the organisation of seed 0x11, sealing for audience key 0x44.
struct Fixture {
  identity::EntityKeypair org_key = key_of(0x11);
  identity::EntityKeypair provider = key_of(0x33);
  // The validity window surrounds kScopedNow. The Python script in the first test rebuilds this
  // certificate from the same seeds and numbers, so a change here must be repeated there.
  OrgMembershipCert cert = signed_cert(org_key, provider.entity_id(), kScopedNow - 100, kScopedNow + 86'400, 3, 9);
  Bytes32 key = filled(0x44);
  Bytes32 audience_id = filled(0x55);
  Bytes32 grant_id = filled(0x66);

  // Everything but the content and version is fixed, yet two calls with equal arguments give
  // different records, because each seal draws a fresh random nonce.
  std::expected<ScopedCapabilityAnnouncement, ScopedSealError> seal(ByteView content, std::uint64_t version = 7) {
    return ScopedCapabilityAnnouncement::build_sealed(provider, org_of(org_key), cert, audience_id, grant_id, key,
                                                      version, kScopedNow + 600, content);
  }
};

// XChaCha20-Poly1305 in Python: HChaCha20 written out here, then python3-cryptography's
// ChaCha20-Poly1305 under the subkey with the nonce's last 8 bytes.
constexpr std::string_view kPyXChaCha =
    "import struct\n"
    "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
    "M = 0xffffffff\n"
    "def rotl(v, c): return ((v << c) & M) | (v >> (32 - c))\n"
    "def qr(s, a, b, c, d):\n"
    "    s[a] = (s[a] + s[b]) & M; s[d] = rotl(s[d] ^ s[a], 16)\n"
    "    s[c] = (s[c] + s[d]) & M; s[b] = rotl(s[b] ^ s[c], 12)\n"
    "    s[a] = (s[a] + s[b]) & M; s[d] = rotl(s[d] ^ s[a], 8)\n"
    "    s[c] = (s[c] + s[d]) & M; s[b] = rotl(s[b] ^ s[c], 7)\n"
    "def hchacha(key, n16):\n"
    "    s = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + list(struct.unpack('<8I', key)) + "
    "list(struct.unpack('<4I', n16))\n"
    "    for _ in range(10):\n"
    "        qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15)\n"
    "        qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14)\n"
    "    return struct.pack('<8I', *(s[0:4] + s[12:16]))\n"
    "def xseal(key, nonce, aad, pt):\n"
    "    return ChaCha20Poly1305(hchacha(key, nonce[:16])).encrypt(b'\\0' * 4 + nonce[16:], pt, aad)\n";

// The nonce is the one random input, so it is taken from the sealed record and handed to Python.
// All else is derived again from the seeds, which makes a byte-for-byte comparison possible.
TEST(ScopedAnnouncement, FrameMatchesAnIndependentSealAndSignature) {
  Fixture f;
  const Bytes payload = capability::CapabilitySet{}.add_tag("vrpc:echo").to_bytes_compact();
  // Eight different bytes in the version make a wrong byte order or a swapped field visible in the
  // comparison.
  auto ann = f.seal(payload, 0x0102030405060708);
  ASSERT_TRUE(ann.has_value());
  const Bytes frame = wrap_scoped_frame(0, ann->to_wire());

  // Python rebuilds the certificate, pads and seals the payload under the record's nonce,
  // lays out the record and signs it.
  const std::string out = test::run_python(
      std::string(kPyXChaCha) +
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "def pub(k): return k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)\n"
      "org = Ed25519PrivateKey.from_private_bytes(b'\\x11' * 32)\n"
      "prov = Ed25519PrivateKey.from_private_bytes(b'\\x33' * 32)\n"
      "body = pub(org) + pub(prov) + struct.pack('<QQIQ', " + std::to_string(kScopedNow - 100) + ", " +
      std::to_string(kScopedNow + 86'400) + ", 3, 9)\n"
      "cert = body + org.sign(b'vyx-org-cert-v1' + body)\n"
      "payload = bytes.fromhex('" + core::to_hex(payload) + "')\n"
      "nonce = bytes.fromhex('" + core::to_hex(ann->nonce) + "')\n"
      "padded = struct.pack('<H', len(payload)) + payload\n"
      "padded += b'\\0' * (-len(padded) % 256)\n"
      "head = pub(prov) + pub(org) + b'\\x55' * 32 + b'\\x66' * 32 + struct.pack('<QQ', 0x0102030405060708, " +
      std::to_string(kScopedNow + 600) + ")\n"
      "ct = xseal(b'\\x44' * 32, nonce, head, padded)\n"
      "unsigned = b'\\x01' + pub(prov) + pub(org) + cert + head[64:] + nonce + struct.pack('<H', len(ct)) + ct\n"
      "sig = prov.sign(b'vyx-org-scoped-ann-v1' + unsigned)\n"
      "print((b'\\x01\\x00' + unsigned + sig).hex())\n");
  // The comparison also fixes what each layer covers: the seal authenticates provider,
  // organisation, audience, grant, version and expiry, while the signature covers the whole record
  // before it, certificate included.
  EXPECT_EQ(core::to_hex(frame), out);
  // An echo tag fits one 256-byte block, so the ciphertext is 256 + 16 = 272 bytes and the record
  // 327 + 272 + 64 = 663. The 2 is the frame header.
  EXPECT_EQ(frame.size(), 2 + 663u);

  // The signing input starts with the 21-byte domain tag and then the encoding version.
  const Bytes input = ann->signing_input();
  ASSERT_EQ(input.size(), 21 + 327 + ann->ciphertext.size());
  EXPECT_EQ(as_text(ByteView(input).first(22)), std::string("vyx-org-scoped-ann-v1\x01"));
  EXPECT_TRUE(test::py_ed25519_verify(f.provider.entity_id().view(), input, ann->signature));

  auto opened = ann->open_with(f.key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, payload);
}

TEST(ScopedAnnouncement, PaddingBlocksAndSizeLimit) {
  // A two-byte length is put before the content and the sum is rounded up to 256. Content of 254
  // fills one block, giving 272 with the tag; 255 needs two, giving 528. 5630 fills 22 blocks
  // exactly, and 5631 needs 23.
  struct Case {
    std::size_t content;
    std::size_t ciphertext;  // 0: TooLarge
  } cases[] = {{0, 272}, {254, 272}, {255, 528}, {5630, 5648}, {5631, 0}};
  Fixture f;
  for (const auto& c : cases) {
    const Bytes content(c.content, 0xab);
    auto ann = f.seal(content);
    if (c.ciphertext == 0) {
      ASSERT_FALSE(ann.has_value()) << c.content;
      // The error carries the padded size and the limit: 5631 + 2 rounds up to 5888, above 5737.
      // The limit is no multiple of 256, so the largest plaintext a sealer can reach is 5632.
      EXPECT_EQ(ann.error(), (ScopedSealError{ScopedSealErrorKind::TooLarge, 5888, 5737})) << c.content;
      continue;
    }
    ASSERT_TRUE(ann.has_value()) << c.content;
    EXPECT_EQ(ann->ciphertext.size(), c.ciphertext) << c.content;
    EXPECT_EQ(ann->to_wire().size(), 327 + c.ciphertext + 64) << c.content;
    EXPECT_EQ(ann->open_with(f.key).value(), content) << c.content;
    // Decoding must give back an equal record whose signature still verifies, so no field is lost
    // or normalised on the wire.
    auto decoded = ScopedCapabilityAnnouncement::decode(ann->to_wire());
    ASSERT_TRUE(decoded.has_value()) << c.content;
    EXPECT_EQ(*decoded, *ann) << c.content;
    EXPECT_TRUE(decoded->verify_signature()) << c.content;
  }
  // The smallest and the largest record a sealer produces.
  EXPECT_EQ(f.seal({}).value().to_wire().size(), 663u);
  EXPECT_EQ(f.seal(Bytes(5630, 1)).value().to_wire().size(), 6039u);
}

TEST(ScopedAnnouncement, OpenRefusesBadPaddingAndWrongKeys) {
  Fixture f;
  auto base = f.seal({}).value();
  // Plaintexts sealed by libsodium directly under the record's nonce and associated data.
  auto with_plaintext = [&](const Bytes& plaintext) {
    ScopedCapabilityAnnouncement ann = base;
    const auto aad = ann.associated_data();
    ann.ciphertext.resize(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(ann.ciphertext.data(), &n, plaintext.data(), plaintext.size(),
                                               aad.data(), aad.size(), nullptr, ann.nonce.data(), f.key.data());
    return ann;
  };
  // Writes the declared length in little-endian order and leaves the rest zero, so both the
  // content and the padding are zero bytes.
  auto padded = [](std::size_t len, std::uint16_t declared) {
    Bytes p(len, 0);
    p[0] = static_cast<std::uint8_t>(declared);
    p[1] = static_cast<std::uint8_t>(declared >> 8);
    return p;
  };
  // A declared length of 3 covers bytes 2 to 4, so byte 200 lies in the padding, which must be all
  // zero.
  Bytes dirty = padded(256, 3);
  dirty[200] = 1;
  Bytes ok = padded(256, 3);

  const ScopedSealError malformed{ScopedSealErrorKind::Malformed};
  const ScopedSealError crypto_failed{ScopedSealErrorKind::Crypto};
  struct Case {
    const char* name;
    ScopedCapabilityAnnouncement ann;
    // Each bad case breaks one rule. A length of 10 needs 12 bytes and so one block, which makes
    // 512 too long; a length of 255 needs 257 bytes and overruns a block of 256.
    std::expected<Bytes, ScopedSealError> want;
  } cases[] = {
      {"minimal padding opens", with_plaintext(ok), Bytes{0, 0, 0}},
      {"empty plaintext with a valid tag", with_plaintext({}), std::unexpected(malformed)},
      {"not a whole block", with_plaintext(padded(300, 3)), std::unexpected(malformed)},
      {"padding not minimal", with_plaintext(padded(512, 10)), std::unexpected(malformed)},
      {"declared length past the end", with_plaintext(padded(256, 255)), std::unexpected(malformed)},
      {"non-zero padding byte", with_plaintext(dirty), std::unexpected(malformed)},
  };
  for (auto& c : cases) EXPECT_EQ(c.ann.open_with(f.key), c.want) << c.name;

  ScopedCapabilityAnnouncement short_ct = base;
  // One byte less than the tag, so this is refused as malformed and not reported as a failed
  // decryption.
  short_ct.ciphertext.resize(15);
  EXPECT_EQ(short_ct.open_with(f.key), std::unexpected(malformed));
  ScopedCapabilityAnnouncement long_ct = base;
  // Without its 16-byte tag this leaves 5738 bytes of plaintext, one over the limit. The size is
  // reported before the tag is tried, since the resized ciphertext could not authenticate either.
  long_ct.ciphertext.resize(5754);
  EXPECT_EQ(long_ct.open_with(f.key),
            std::unexpected(ScopedSealError{ScopedSealErrorKind::TooLarge, 5738, 5737}));
  EXPECT_EQ(base.open_with(filled(0x45)), std::unexpected(crypto_failed));
}

TEST(ScopedAnnouncement, EveryClearHeaderFieldIsBoundToTheSeal) {
  Fixture f;
  const auto base = f.seal(Bytes{1, 2, 3}).value();
  using Ann = ScopedCapabilityAnnouncement;
  struct Case {
    const char* name;
    void (*change)(Ann&);
  } cases[] = {
      {"version", [](Ann& a) { ++a.version; }},
      {"expires_at", [](Ann& a) { --a.expires_at; }},
      {"grant_id", [](Ann& a) { a.grant_id[0] ^= 1; }},
      {"audience_id", [](Ann& a) { a.audience_id[31] ^= 1; }},
      {"org", [](Ann& a) { a.org = OrgId(filled(9)); }},
      {"provider", [](Ann& a) { a.provider = key_of(0x34).entity_id(); }},
      {"nonce", [](Ann& a) { a.nonce[0] ^= 1; }},
      {"ciphertext", [](Ann& a) { a.ciphertext[5] ^= 1; }},
  };
  // Every case starts from a fresh copy, so a failure can be put down to one field. Both checks
  // must fail: the seal as a Crypto error, because the field is associated data or an input to
  // decryption, and the signature because it covers the field too.
  for (const auto& c : cases) {
    Ann changed = base;
    c.change(changed);
    EXPECT_EQ(changed.open_with(f.key), std::unexpected(ScopedSealError{ScopedSealErrorKind::Crypto})) << c.name;
    EXPECT_FALSE(changed.verify_signature()) << c.name;
  }
  // The certificate is outside the seal but inside the signature.
  Ann recert = base;
  recert.provider_cert.serial++;
  EXPECT_TRUE(recert.open_with(f.key).has_value());
  EXPECT_FALSE(recert.verify_signature());
}

TEST(ScopedAnnouncement, SealingNeedsTheSecretHalf) {
  Fixture f;
  // Has the same entity id as the real provider, so the certificate still fits and the missing
  // secret is the one difference from a call that succeeds.
  const auto public_only = identity::EntityKeypair::public_only(f.provider.entity_id());
  auto ann = ScopedCapabilityAnnouncement::build_sealed(public_only, org_of(f.org_key), f.cert, f.audience_id,
                                                        f.grant_id, f.key, 1, kScopedNow + 600, {});
  EXPECT_EQ(ann, std::unexpected(ScopedSealError{ScopedSealErrorKind::MissingSigningKey}));
}

TEST(ScopedAnnouncement, FrameLayoutChecks) {
  Fixture f;
  const Bytes wire = f.seal({}).value().to_wire();
  const Bytes good = wrap_scoped_frame(4, wire);
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // Cuts the frame or extends it with zeros and leaves the declared n alone, so the length and n
  // disagree unless the size is unchanged.
  auto sized = [&](std::size_t len) {
    Bytes b = good;
    b.resize(len, 0);
    return b;
  };
  // A frame whose declared n matches a length outside the accepted range.
  auto declaring = [&](std::size_t len) {
    Bytes b = sized(len);
    // 393 is the frame without ciphertext: 2 + 327 + 64. For 6146 bytes n is 5753, the 5737-byte
    // plaintext limit plus the tag. Below 393 the subtraction would wrap around, so n is set to 0.
    const std::size_t n = len >= 393 ? len - 393 : 0;
    b[327] = static_cast<std::uint8_t>(n);
    b[328] = static_cast<std::uint8_t>(n >> 8);
    return b;
  };
  struct Case {
    const char* name;
    Bytes frame;
    bool accepted;
    // Defaults to the frame's own result. It differs for a bad frame version, because that byte
    // lies outside the announcement and the record behind it is intact.
    bool record_decodes = accepted;  // the announcement inside, on its own
  } cases[] = {
      {"sealed record", good, true},
      {"empty", {}, false},
      {"two bytes", Bytes{1, 0}, false},
      {"392 bytes", declaring(392), false},
      {"6147 bytes", declaring(6147), false},
      {"largest frame", declaring(6146), true},
      {"frame version 2", with(0, 2), false, true},
      {"announcement version 2", with(2, 2), false},
      {"n one more than the length", with(327, static_cast<std::uint8_t>(good[327] + 1)), false},
      {"truncated by one byte", sized(good.size() - 1), false},
      {"n below the tag size", declaring(393 + 15), false},
      {"n of the tag size", declaring(393 + 16), true},
  };
  // Acceptance is about layout alone: the resized frames pass with zeros or cut-off data where the
  // signature belongs. Likewise an n of 16 is accepted here, although its empty plaintext could
  // not be opened.
  for (const auto& c : cases) {
    auto checked = check_scoped_frame(c.frame);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    // The minimum keeps subspan() within bounds for the empty frame, where skipping the two header
    // bytes would run past the end.
    EXPECT_EQ(ScopedCapabilityAnnouncement::decode(ByteView(c.frame).subspan(std::min<std::size_t>(2, c.frame.size())))
                  .has_value(),
              c.record_decodes)
        << c.name;
  }
  auto checked = check_scoped_frame(good);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->hop_count, 4);
  EXPECT_TRUE(std::equal(checked->announcement.begin(), checked->announcement.end(), wire.begin(), wire.end()));
  EXPECT_TRUE(verify_scoped_signature(checked->announcement));
  Bytes forged = wire;
  // Offset 400 lies inside the ciphertext, which runs from 327 to 598, so the layout stays valid
  // and only the signature can reveal the change.
  forged[400] ^= 1;
  EXPECT_FALSE(verify_scoped_signature(forged));
}

// Fails the way the system call does, with -1 and errno set, so the sealing code takes its real
// error path.
ssize_t failing_getrandom(void*, std::size_t, unsigned) {
  errno = EIO;
  return -1;
}

TEST(ScopedAnnouncementDeathTest, NoRandomnessNoNonce) {
  Fixture f;
  // The statement runs in a child process, so the override does not reach other tests. Sealing
  // must abort here and not return an error: if it returned, the child would survive and the test
  // would fail.
  EXPECT_DEATH(
      {
        core::test_hooks::set_getrandom_override(&failing_getrandom);
        (void)f.seal({});
      },
      "^FATAL: scoped-announcement nonce getrandom failure \\(.*\\); aborting to avoid nonce reuse\n");
}

}  // namespace
}  // namespace vyx::mesh::org
