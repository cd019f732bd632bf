/*
 * Checks organisation membership certificates from three sides: their byte layout and Ed25519
 * signature, the outcome of the validity check, and the text and compact encodings. Certificates
 * come from signed_cert with keys built from fixed seed bytes, so each run sees the same input.
 * The layout test compares against a Python encoder, which keeps a mistake shared by our own
 * encoder and decoder from going unnoticed. The validity test runs a table of cases through
 * is_valid_at_with_skew. The tests share no mutable state and can run in any order.
 */
#include "mesh/org/cert.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/hex.h"
#include "support/py_oracle.h"
#include "unit/org/org_keys.h"

namespace vyx::mesh::org::cert_test {
namespace {

using namespace testing;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(OrgMembershipCert, WireFormAndSignatureMatchAnIndependentEncoder) {
  const auto org_key = key_of(0x11);
  const auto member = key_of(0x22);
  // The last two integers have distinct bytes, so a wrong byte order or swapped bytes would show
  // up in the hex.
  const OrgMembershipCert cert =
      signed_cert(org_key, member.entity_id(), 1'700'000'000, 1'700'086'400, 0x01020304, 0x1122334455667788);

  // python3-cryptography builds and signs the same certificate from its field values.
  const std::string out = test::run_python(
      "import struct\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "def pub(k): return k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)\n"
      "org = Ed25519PrivateKey.from_private_bytes(b'\\x11' * 32)\n"
      "member = pub(Ed25519PrivateKey.from_private_bytes(b'\\x22' * 32))\n"
      "body = pub(org) + member + struct.pack('<QQIQ', 1700000000, 1700086400, 0x01020304, 0x1122334455667788)\n"
      "print((body + org.sign(b'vyx-org-cert-v1' + body)).hex())\n");
  const auto wire = cert.to_bytes();
  // Two 32-byte keys, 8 + 8 + 4 + 8 = 28 bytes of integers without padding, and a 64-byte
  // signature: 64 + 28 + 64 = 156.
  ASSERT_EQ(wire.size(), 156u);
  // Comparing the signature bytes too works because Ed25519 signing is deterministic: the same key
  // and message give the same signature.
  EXPECT_EQ(core::to_hex(wire), out);
  EXPECT_EQ(cert.to_json(), "\"" + out + "\"");
  // The time equals the window's start and the skew is 0, so the start itself counts as valid.
  EXPECT_TRUE(cert.is_valid_at_with_skew(1'700'000'000, 0).has_value());

  // Our decoder and checker accept python's bytes; python accepts our signature.
  auto decoded = OrgMembershipCert::from_bytes(core::from_hex(out).value());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, cert);
  const auto input = cert.signing_input();
  // The 15-byte prefix "vyx-org-cert-v1" plus the 92 bytes that precede the signature.
  EXPECT_EQ(input.size(), 107u);
  EXPECT_TRUE(test::py_ed25519_verify(cert.org.view(), input, cert.signature));
}

TEST(OrgMembershipCert, ValidityStepsDecideInOrder) {
  const auto org_key = key_of(0x11);
  const auto member = key_of(0x22).entity_id();
  const std::uint64_t nb = 1'000'000, na = 2'000'000;
  const auto good = signed_cert(org_key, member, nb, na);
  // Edits a copy and keeps the old signature, so changing a signed field must make verification
  // fail while good stays intact for the other cases.
  auto tampered = [&](auto change) {
    OrgMembershipCert c = good;
    change(c);
    return c;
  };
  // Carries two defects at once, so the error returned reveals which check runs first.
  auto long_window_bad_sig = signed_cert(org_key, member, nb, nb + kMaxOrgCertTtlSecs + 1);
  long_window_bad_sig.signature[0] ^= 1;
  auto bad_key = good;
  bad_key.org = OrgId(not_a_point());
  // The identity point (y = 1): a curve point, of order 1.
  Bytes32 identity{};
  // Point encodings are little-endian, so y = 1 is a first byte of 1 followed by zeros. It decodes
  // as a point, hence the table expects InvalidSignature here and not InvalidOrgKey.
  identity[0] = 1;
  auto small_order_key = good;
  small_order_key.org = OrgId(identity);

  // An empty error means the certificate must be accepted.
  struct Case {
    const char* name;
    OrgMembershipCert cert;
    std::uint64_t now, skew;
    std::optional<OrgError> error;
  };
  // With skew 300 the accepted times run from nb - 300 = 999700 up to, but excluding, na + 300 =
  // 2000300. In the saturating cases plain unsigned arithmetic would wrap: 100 - 300 becomes a
  // huge start, and kMax - 10 + 300 becomes 289, so both certificates would be refused.
  const Case cases[] = {
      {"skew 300 accepted", good, nb, 300, std::nullopt},
      {"skew 301 refused", good, nb, 301, OrgError::SkewTooLarge},
      {"empty window", signed_cert(org_key, member, nb, nb), nb, 0, OrgError::WindowEmpty},
      {"reversed window", signed_cert(org_key, member, na, nb), nb, 0, OrgError::WindowEmpty},
      {"longest window", signed_cert(org_key, member, nb, nb + kMaxOrgCertTtlSecs), nb, 0, std::nullopt},
      {"window one second too long", signed_cert(org_key, member, nb, nb + kMaxOrgCertTtlSecs + 1), nb, 0,
       OrgError::TtlTooLong},
      {"window error before signature error", long_window_bad_sig, nb, 0, OrgError::TtlTooLong},
      {"org not a point", bad_key, nb, 0, OrgError::InvalidOrgKey},
      {"org of small order", small_order_key, nb, 0, OrgError::InvalidSignature},
      {"serial changed", tampered([](auto& c) { c.serial++; }), nb, 0, OrgError::InvalidSignature},
      {"generation changed", tampered([](auto& c) { c.generation++; }), nb, 0, OrgError::InvalidSignature},
      {"member changed", tampered([](auto& c) { c.member = key_of(0x33).entity_id(); }), nb, 0,
       OrgError::InvalidSignature},
      {"signature checked before clock", tampered([](auto& c) { c.signature[5] ^= 4; }), 0, 0,
       OrgError::InvalidSignature},
      {"earliest with skew", good, nb - 300, 300, std::nullopt},
      {"one second earlier", good, nb - 301, 300, OrgError::NotYetValid},
      {"last second with skew", good, na + 299, 300, std::nullopt},
      {"end with skew", good, na + 300, 300, OrgError::Expired},
      {"end without skew", good, na, 0, OrgError::Expired},
      {"lower bound saturates", signed_cert(org_key, member, 100, 1000), 0, 300, std::nullopt},
      {"upper bound saturates", signed_cert(org_key, member, kMax - 1000, kMax - 10), kMax - 1, 300, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = c.cert.is_valid_at_with_skew(c.now, c.skew);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so r.error() is not read
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << message(r.error());
    } else {
      // Must be an ASSERT: it leaves the test before the next line reads an error that does not
      // exist.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << message(r.error());
    }
  }
}

TEST(OrgMembershipCert, MessagesAreFixed) {
  EXPECT_EQ(message(OrgError::SkewTooLarge), "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS");
  EXPECT_EQ(message(OrgError::WindowEmpty),
            "certificate validity window is zero or reversed (not_after <= not_before)");
  EXPECT_EQ(message(OrgError::TtlTooLong), "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS");
  EXPECT_EQ(message(OrgError::InvalidOrgKey), "invalid org public key");
  EXPECT_EQ(message(OrgError::ForeignTargetOrg),
            "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)");
  EXPECT_EQ(message(OrgError::DiscoveryBindingMismatch),
            "grant violates rights \u2287 DISCOVER \u21d4 discovery binding present");
}

TEST(OrgMembershipCert, JsonAndCompactForms) {
  const auto cert = signed_cert(key_of(0x11), key_of(0x22).entity_id(), 10, 20);
  const std::string hex = core::to_hex(cert.to_bytes());

  auto upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(OrgMembershipCert::from_json("\"" + upper + "\"").value(), cert);
  // 310 digits are 155 bytes, one short; the next line appends two bytes instead. Both are valid
  // hex, so the length alone causes the error.
  EXPECT_EQ(OrgMembershipCert::from_json("\"" + hex.substr(0, 310) + "\"").error().message(), "invalid wire format");
  EXPECT_EQ(OrgMembershipCert::from_json("\"" + hex + "abcd\"").error().message(), "invalid wire format");
  // An odd digit count cannot form whole bytes.
  EXPECT_FALSE(OrgMembershipCert::from_json("\"" + hex.substr(0, 311) + "\"").has_value());
  auto absent = core::json::read_document("null", core::json::FromJson<std::optional<OrgMembershipCert>>::read);
  // The outer result says that parsing succeeded, the inner optional that no certificate was
  // present.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  Bytes buf;
  core::Writer w(buf);
  cert.write_compact(w);
  // A two-byte length precedes the 156 bytes. It is stored seven bits at a time, low bits first:
  // 156 = 0x1C + 128, giving 0x1C | 0x80 = 0x9C, then 0x01.
  ASSERT_EQ(buf.size(), 158u);
  EXPECT_EQ(buf[0], 0x9C);
  EXPECT_EQ(buf[1], 0x01);
  core::Reader r(buf);
  EXPECT_EQ(OrgMembershipCert::read_compact(r).value(), cert);
  // Reading must consume the prefix and the whole payload, or a following field would be read from
  // the wrong offset.
  EXPECT_TRUE(r.at_end());

  Bytes short_buf;
  core::Writer ws(short_buf);
  // The temporary returned by to_bytes() lives until the end of this statement, so the view must
  // not be kept in a variable.
  ws.write_bytes(ByteView(cert.to_bytes().data(), 155));
  core::Reader rs(short_buf);
  EXPECT_EQ(OrgMembershipCert::read_compact(rs).error(), OrgError::InvalidWireFormat);
}

}  // namespace
}  // namespace vyx::mesh::org::cert_test
