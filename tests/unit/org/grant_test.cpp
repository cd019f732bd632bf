/*
 * Checks signed organisation grants, audience secrets and the audience registry by building a
 * credential, changing something in it and comparing the exact error. The helpers in org_keys.h
 * fill the fields first and sign last, so a test that edits a field afterwards must call resign(),
 * unless a stale signature is what it wants. The first test sets the wire bytes against a Python
 * encoder; later ones cover decoding, time windows and the secret's config form. The registry
 * tests come last and need a grant and a secret that agree on grant id, audience id and key.
 */
#include "mesh/org/grant.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/endian.h"
#include "core/hex.h"
#include "mesh/org/grant_registry.h"
#include "support/py_oracle.h"
#include "unit/org/org_keys.h"

namespace vyx::mesh::org::grant_test {
namespace {

using namespace testing;

// The usual window is one day, [kNb, kNa): kNb is its first valid second and kNa the first expired
// one.
const std::uint64_t kNb = 1'700'000'000;
const std::uint64_t kNa = kNb + 86'400;

// Ed25519 signatures are deterministic, so whole grants can be compared byte for byte, signature
// included. A change of field order, width or byte order shows here even when encoder and decoder
// change together and still agree with each other.
TEST(OrgGrants, WireFormsAndSignaturesMatchAnIndependentEncoder) {
  const auto issuer = key_of(0x11);
  const auto grantee = org_of(key_of(0x12));
  const auto node = key_of(0x13).entity_id();
  const auto cap = CapabilityAuthorityId::for_service("echo");
  OrgCapabilityGrant g = signed_grant(issuer, grantee, cap, kRightsAll, kNb, kNa);
  // signed_grant() has already signed an AnyNodeOwnedBy target, so the switch to a Node target
  // needs the new signature made on the next line.
  g.target = GrantTarget::node(node);
  resign(issuer, g);
  const auto member = key_of(0x22);
  const OrgDispatcherGrant d = signed_dispatcher(key_of(0x12), member.entity_id(), DispatcherScope::only(cap), kNb, kNa);

  // The commitment of key 0xB1.. is b3sum's, not ours; python packs and signs both grants.
  const std::string commit = test::b3sum_derive_key("vyx-org-audience-commit-v1", seed_of(0xB1));
  const std::string out = test::run_python(
      "import struct\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "def key(b): return Ed25519PrivateKey.from_private_bytes(bytes([b]) * 32)\n"
      "def pub(b): return key(b).public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)\n"
      "cap = bytes.fromhex('" + cap.to_hex() + "')\n"
      "body = b'\\x61' * 32 + pub(0x11) + pub(0x12) + cap + struct.pack('<IB', 3, 1) + pub(0x13)\n"
      "body += b'\\x01' + b'\\xa1' * 32 + bytes.fromhex('" + commit + "') + struct.pack('<QQQ', " +
      std::to_string(kNb) + ", " + std::to_string(kNa) + ", 42)\n"
      "print((body + key(0x11).sign(b'vyx-org-capability-grant-v1' + body)).hex())\n"
      "body = pub(0x12) + pub(0x22) + b'\\x01' + cap + struct.pack('<QQQ', " + std::to_string(kNb) + ", " +
      std::to_string(kNa) + ", 9)\n"
      "print((body + key(0x12).sign(b'vyx-org-dispatcher-grant-v1' + body)).hex())\n");
  // The script prints the capability grant first and the dispatcher grant second. Without a
  // newline it did not finish, and the assert then shows its raw output.
  const auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_EQ(core::to_hex(g.to_bytes()), out.substr(0, nl));
  EXPECT_EQ(core::to_hex(d.to_bytes()), out.substr(nl + 1));
  // The body is 4 * 32 bytes of ids, 4 of rights, 1 + 32 of target, 1 + 64 of binding and 3 * 8 of
  // times and serial, 254 in all. The 27-byte domain string makes 281; on the wire a 64-byte
  // signature follows the body instead, giving 318.
  EXPECT_EQ(g.signing_input().size(), 281u);
  // Here the body is 32 + 32 + 1 + 32 + 24 = 121 bytes, so 148 with the 27-byte domain string and
  // 185 on the wire with the signature.
  EXPECT_EQ(d.signing_input().size(), 148u);

  // The decoder is fed Python's bytes, so it is tested apart from our own encoder.
  auto g2 = OrgCapabilityGrant::from_bytes(core::from_hex(out.substr(0, nl)).value());
  ASSERT_TRUE(g2.has_value()) << message(g2.error());
  EXPECT_EQ(*g2, g);
  EXPECT_TRUE(g2->is_valid_at_with_skew(kNb, 0).has_value());
  auto d2 = OrgDispatcherGrant::from_bytes(core::from_hex(out.substr(nl + 1)).value());
  ASSERT_TRUE(d2.has_value());
  EXPECT_EQ(*d2, d);
  EXPECT_TRUE(d2->is_valid_at_with_skew(kNa - 1, 0).has_value());
  EXPECT_TRUE(audience_secret(g.grant_id, bytes_of(0xA1), 0xB1).matches_grant(g));
}

TEST(OrgGrants, CapabilityGrantStructureIsCheckedInOrder) {
  const auto issuer = key_of(0x11);
  const auto base = signed_grant(issuer, org_of(key_of(0x12)), CapabilityAuthorityId::for_tag("t"), kRightsAll, kNb, kNa);
  // Changes a fresh copy of the valid wire bytes and leaves the signature as it was. The last case
  // still decodes after such an edit, so from_bytes() judges structure and leaves the signature to
  // verify().
  auto edit = [&](auto change) {
    auto w = base.to_bytes();
    change(w);
    return Bytes(w.begin(), w.end());
  };
  using O = OrgCapabilityGrant::off;
  auto rights = [](std::uint32_t r) {
    // r is captured by value because the returned lambda runs after rights() has returned.
    return [r](auto& w) { core::store_le<std::uint32_t>(w.data() + O::kRights, r); };
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<OrgError> error;
  };
  // The length must be exactly 318 bytes. Rights 1 needs a discovery binding and rights 2 must not
  // have one. Clearing just the presence byte is a wire fault, although rights 3 without a binding
  // would be a mismatch too, so the layout of the binding is judged before its fit with the
  // rights.
  const Case cases[] = {
      {"valid", edit([](auto&) {}), std::nullopt},
      {"317 bytes", Bytes(317, 1), OrgError::InvalidWireFormat},
      {"319 bytes", Bytes(319, 1), OrgError::InvalidWireFormat},
      {"zero grant id before rights", edit([&](auto& w) {
         std::fill_n(w.begin(), 32, 0);
         // Two faults at once: GrantIdZero has to win over EmptyRights, which pins the order of
         // the checks.
         rights(0)(w);
       }),
       OrgError::GrantIdZero},
      {"rights 0", edit(rights(0)), OrgError::EmptyRights},
      {"rights 4", edit(rights(4)), OrgError::UnknownRights},
      {"rights 2 with a binding", edit(rights(2)), OrgError::DiscoveryBindingMismatch},
      {"rights 1 without a binding", edit([&](auto& w) {
         rights(1)(w);
         w[O::kDiscoveryPresent] = 0;
         // Audience id and commitment, 64 bytes together, must go with the presence byte. Left in
         // place they would give InvalidWireFormat, and the mismatch would not be reached.
         std::fill_n(w.begin() + O::kAudienceId, 64, 0);
       }),
       OrgError::DiscoveryBindingMismatch},
      {"target kind 0", edit([](auto& w) { w[O::kTargetKind] = 0; }), OrgError::InvalidWireFormat},
      {"target kind 3", edit([](auto& w) { w[O::kTargetKind] = 3; }), OrgError::InvalidWireFormat},
      {"absent binding with bytes", edit([](auto& w) { w[O::kDiscoveryPresent] = 0; }), OrgError::InvalidWireFormat},
      {"discovery byte 2", edit([](auto& w) { w[O::kDiscoveryPresent] = 2; }), OrgError::InvalidWireFormat},
      {"foreign AnyNodeOwnedBy", edit([](auto& w) { w[O::kTargetValue] ^= 1; }), OrgError::ForeignTargetOrg},
      {"Node target not compared", edit([](auto& w) {
         w[O::kTargetKind] = 1;
         // The same flipped bit makes an AnyNodeOwnedBy target foreign, because that target must
         // equal the issuer. A Node target has no such counterpart in the grant.
         w[O::kTargetValue] ^= 1;
       }),
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = OrgCapabilityGrant::from_bytes(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << message(r.error());
    } else {
      // Stops the test here on an unexpected success, since error() may not be read from a result
      // that holds a value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << message(r.error());
    }
  }
}

TEST(OrgGrants, WindowsSkewAndSignatures) {
  const auto issuer = key_of(0x11);
  const auto grantee = org_of(key_of(0x12));
  const auto cap = CapabilityAuthorityId::for_tag("t");
  const auto member = key_of(0x22).entity_id();
  // The longest window is inclusive: exactly kMaxOrgGrantTtlSecs passes and one second more is
  // refused.
  EXPECT_TRUE(signed_grant(issuer, grantee, cap, kRightCall, kNb, kNb + kMaxOrgGrantTtlSecs).verify().has_value());
  auto too_long = signed_grant(issuer, grantee, cap, kRightCall, kNb, kNb + kMaxOrgGrantTtlSecs + 1).verify();
  EXPECT_EQ(too_long.error(), OrgError::TtlTooLong);
  EXPECT_EQ(message(too_long.error()), "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS");
  // With an exclusive end, equal bounds leave no valid second at all.
  EXPECT_EQ(signed_grant(issuer, grantee, cap, kRightCall, kNb, kNb).verify().error(), OrgError::WindowEmpty);

  auto g = signed_grant(issuer, grantee, cap, kRightCall, kNb, kNa);
  // kNb lies inside the window, so this refusal comes from the skew alone; 300 is the largest one
  // accepted.
  EXPECT_EQ(g.is_valid_at_with_skew(kNb, 301).error(), OrgError::SkewTooLarge);
  // Skew widens the window at both ends. 300 seconds early just reaches kNb and passes, 301 does
  // not. At the other end kNa + 300 - 300 = kNa, which is already expired.
  EXPECT_TRUE(g.is_valid_at_with_skew(kNb - 300, 300).has_value());
  EXPECT_EQ(g.is_valid_at_with_skew(kNb - 301, 300).error(), OrgError::NotYetValid);
  EXPECT_EQ(g.is_valid_at_with_skew(kNa + 300, 300).error(), OrgError::Expired);
  EXPECT_EQ(g.is_valid_with_skew(0).error(), OrgError::Expired);  // the wall clock is past 2023
  // The serial is part of the signed bytes, so changing it without resign() breaks the signature.
  g.serial++;
  EXPECT_EQ(g.verify().error(), OrgError::InvalidSignature);
  g.issuer_org = OrgId(not_a_point());
  // The old target still names the former issuer, which from_bytes() reports as ForeignTargetOrg.
  // A Node target is not compared with the issuer, so the issuer key is left as the fault to
  // report.
  g.target = GrantTarget::node(member);
  EXPECT_EQ(g.verify().error(), OrgError::InvalidOrgKey);

  auto d = signed_dispatcher(key_of(0x12), member, DispatcherScope::any(), kNb, kNa);
  EXPECT_TRUE(d.is_valid_at_with_skew(kNb, 0).has_value());
  EXPECT_EQ(d.is_valid_at_with_skew(kNb, 301).error(), OrgError::SkewTooLarge);
  // Dispatcher grants share the skew limit and the longest window of capability grants.
  EXPECT_EQ(signed_dispatcher(key_of(0x12), member, DispatcherScope::any(), kNb, kNb + kMaxOrgGrantTtlSecs + 1)
                .verify()
                .error(),
            OrgError::TtlTooLong);
  // 0x23 gives a proper entity id, but the signature covers that of 0x22.
  d.dispatcher = key_of(0x23).entity_id();
  EXPECT_EQ(d.verify().error(), OrgError::InvalidSignature);

  // A vRPC service's id is that of its "vrpc:" tag, not of the bare name.
  EXPECT_NE(CapabilityAuthorityId::for_service("echo"), CapabilityAuthorityId::for_tag("echo"));
}

TEST(OrgGrants, DispatcherScopeDecoding) {
  const auto d = signed_dispatcher(key_of(0x12), key_of(0x22).entity_id(), DispatcherScope::any(), kNb, kNa);
  using O = OrgDispatcherGrant::off;
  auto w = d.to_bytes();
  EXPECT_EQ(OrgDispatcherGrant::from_bytes(w).value(), d);
  auto nonzero = w;
  // An any() scope names no capability, so its 32 value bytes must be zero; setting just the last
  // one is enough for a refusal.
  nonzero[O::kScopeValue + 31] = 1;
  EXPECT_EQ(OrgDispatcherGrant::from_bytes(nonzero).error(), OrgError::InvalidWireFormat);
  auto kind3 = w;
  kind3[O::kScopeKind] = 3;
  EXPECT_EQ(OrgDispatcherGrant::from_bytes(kind3).error(), OrgError::InvalidWireFormat);
  // One byte short of the 185-byte wire form.
  EXPECT_EQ(OrgDispatcherGrant::from_bytes(ByteView(w.data(), 184)).error(), OrgError::InvalidWireFormat);
}

TEST(OrgAudienceSecrets, ConfigFormAndGrantMatch) {
  // The config form is one version byte, then grant id, audience id and key of 32 bytes each: 1 +
  // 3 * 32 = 97.
  Bytes config(97);
  config[0] = 1;
  std::fill(config.begin() + 1, config.begin() + 33, 0x61);
  std::fill(config.begin() + 33, config.begin() + 65, 0xA1);
  std::fill(config.begin() + 65, config.end(), 0xB1);
  auto secret = OrgAudienceSecret::decode_config(config);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->grant_id(), bytes_of(0x61));
  EXPECT_EQ(secret->audience_id(), bytes_of(0xA1));
  EXPECT_EQ(core::to_hex(secret->commitment()), test::b3sum_derive_key("vyx-org-audience-commit-v1", seed_of(0xB1)));

  auto version2 = config;
  version2[0] = 2;
  auto zero_id = config;
  std::fill(zero_id.begin() + 1, zero_id.begin() + 33, 0);
  EXPECT_FALSE(OrgAudienceSecret::decode_config(version2));
  EXPECT_FALSE(OrgAudienceSecret::decode_config(zero_id));
  EXPECT_FALSE(OrgAudienceSecret::decode_config(ByteView(config.data(), 96)));
  // config grows only now, because the two copies and the 96-byte view above need its 97-byte
  // form. At 98 bytes it is refused as well.
  config.push_back(0);
  EXPECT_FALSE(OrgAudienceSecret::decode_config(config));

  const auto issuer = key_of(0x11);
  const auto grantee = org_of(key_of(0x12));
  const auto cap = CapabilityAuthorityId::for_tag("t");
  const auto g = signed_grant(issuer, grantee, cap, kRightsAll, kNb, kNa);
  EXPECT_TRUE(secret->matches_grant(g));
  // These three secrets differ from the matching one in a single value each: grant id, audience
  // id, then key.
  EXPECT_FALSE(audience_secret(bytes_of(0x62), bytes_of(0xA1), 0xB1).matches_grant(g));
  EXPECT_FALSE(audience_secret(bytes_of(0x61), bytes_of(0xA2), 0xB1).matches_grant(g));
  EXPECT_FALSE(audience_secret(bytes_of(0x61), bytes_of(0xA1), 0xB2).matches_grant(g));
  // A grant without DISCOVER carries no binding, so the right grant id alone does not make a
  // match.
  EXPECT_FALSE(secret->matches_grant(signed_grant(issuer, grantee, cap, kRightCall, kNb, kNa)));
}

TEST(GrantAudienceRegistry, ValidateCommonRefusesInOrder) {
  const auto issuer = key_of(0x11);
  const auto grantee = org_of(key_of(0x12));
  const auto cap = CapabilityAuthorityId::for_tag("t");
  const auto good = signed_grant(issuer, grantee, cap, kRightsAll, kNb, kNa);
  auto bad_sig = good;
  // The body stays as signed, so the signature is the single fault of this grant.
  bad_sig.signature[3] ^= 1;
  using E = GrantAudienceInstallError;
  struct Case {
    const char* name;
    OrgCapabilityGrant grant;
    Bytes32 secret_audience;
    std::uint64_t now, skew;
    std::optional<E> error;
  };
  // The row without DISCOVER also has a secret that cannot match, yet it must give
  // MissingDiscoverRight: the right is looked at before the secret.
  const Case cases[] = {
      {"valid", good, bytes_of(0xA1), kNb, 0, std::nullopt},
      {"bad signature", bad_sig, bytes_of(0xA1), kNb, 0, E::GrantInvalid},
      {"skew 301", good, bytes_of(0xA1), kNb, 301, E::GrantNotCurrent},
      {"expired", good, bytes_of(0xA1), kNa, 0, E::GrantNotCurrent},
      {"no DISCOVER", signed_grant(issuer, grantee, cap, kRightCall, kNb, kNa), bytes_of(0xA1), kNb, 0,
       E::MissingDiscoverRight},
      {"other audience", good, bytes_of(0xA2), kNb, 0, E::SecretMismatch},
  };
  for (const Case& c : cases) {
    auto r = validate_common(c.grant, audience_secret(bytes_of(0x61), c.secret_audience, 0xB1), c.now, c.skew);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << message(r.error());
    }
  }
  EXPECT_EQ(message(E::AtCapacity), "grant-audience registry at capacity");
}

TEST(GrantAudienceRegistry, ReserveDeduplicatesAndPrunesOnlyWhenFull) {
  const auto issuer = key_of(0x11);
  const auto grantee = org_of(key_of(0x12));
  const auto cap = CapabilityAuthorityId::for_tag("t");
  const std::uint64_t now = kNb + 10'000;

  auto record = [&](std::uint32_t i, std::uint64_t not_after) {
    auto g = signed_grant(issuer, grantee, cap, kRightsAll, kNb, not_after);
    g.grant_id = bytes_of(0);
    // Ids are i + 1 in the first four bytes, so they are distinct and never zero. The id is signed
    // and also sits in the secret, hence the new signature and a secret built from the changed id.
    core::store_le<std::uint32_t>(g.grant_id.data(), i + 1);
    resign(issuer, g);
    return std::make_shared<const GrantAudienceRecord>(
        GrantAudienceRecord{g, audience_secret(g.grant_id, bytes_of(0xA1), 0xB1)});
  };
  // Builds n records of which the first alone can be expired at `now`; the others run until kNa.
  auto registry = [&](std::size_t n, std::uint64_t first_not_after) {
    GrantAudienceRecords::Map m;
    for (std::uint32_t i = 0; i < n; ++i) {
      auto r = record(i, i == 0 ? first_not_after : kNa);
      m.emplace(r->grant.grant_id, r);
    }
    return GrantAudienceRecords(std::move(m));
  };
  const auto candidate = record(1000, kNa);

  // The full registry holds 256 records. One ended 301 seconds ago, past the 300-second skew, so
  // it is pruned. The copy has 255 entries, which shows that the candidate is not yet in it.
  auto pruned = GrantAudienceRecords::reserve(registry(256, now - 301), *candidate, now);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(std::get<GrantAudienceRecords::Reserved>(*pruned).copy.size(), 255u);
  // Ended 299 seconds ago, the record is still within the skew and is kept, so no place comes
  // free.
  EXPECT_EQ(GrantAudienceRecords::reserve(registry(256, now - 299), *candidate, now).error(),
            GrantAudienceInstallError::AtCapacity);
  // With a place free the expired record stays: 255 go in and 255 come back.
  auto roomy = GrantAudienceRecords::reserve(registry(255, now - 301), *candidate, now);
  EXPECT_EQ(std::get<GrantAudienceRecords::Reserved>(roomy.value()).copy.size(), 255u);

  GrantAudienceRecords::Map one;
  one.emplace(candidate->grant.grant_id, candidate);
  const GrantAudienceRecords installed(one);
  // A separate object with equal content counts as installed; the comparison is by value, not by
  // pointer.
  const GrantAudienceRecord same{candidate->grant, candidate->secret.clone()};
  EXPECT_TRUE(std::holds_alternative<GrantAudienceRecords::AlreadyInstalled>(
      GrantAudienceRecords::reserve(installed, same, now).value()));
  GrantAudienceRecord other_serial{candidate->grant, candidate->secret.clone()};
  other_serial.grant.serial++;
  // Signed again, so the conflict comes from the different serial under one grant id and not from
  // a broken signature.
  resign(issuer, other_serial.grant);
  EXPECT_EQ(GrantAudienceRecords::reserve(installed, other_serial, now).error(),
            GrantAudienceInstallError::ConflictingGrant);
  // The grant is unchanged and just the key differs; that is a conflict too.
  const GrantAudienceRecord other_key{candidate->grant, audience_secret(candidate->grant.grant_id, bytes_of(0xA1), 0xB2)};
  EXPECT_EQ(GrantAudienceRecords::reserve(installed, other_key, now).error(),
            GrantAudienceInstallError::ConflictingGrant);
}

}  // namespace
}  // namespace vyx::mesh::org::grant_test
