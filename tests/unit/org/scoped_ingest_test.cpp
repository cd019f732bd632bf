/*
 * Runs two announcement checks over tables of cases: whether the provider's certificate makes it a
 * member of the expected organisation, and whether a payload declares just the one bound
 * capability. Rows start from a good input and bend one or two things, so the expected result
 * shows which check must object. Keys and clock are fixed, which lets the time limits be tested to
 * the second.
 */
#include "mesh/org/scoped_ingest.h"

#include <gtest/gtest.h>

#include "mesh/capability/capability_set.h"
#include "unit/org/org_keys.h"
#include "unit/org/scoped_support.h"

namespace vyx::mesh::org {
namespace {

using namespace testing;

TEST(ScopedIngestChecks, ProviderMembership) {
  const auto org_key = key_of(0x11);
  const OrgId org = org_of(org_key);
  const auto provider = key_of(0x33);
  const std::uint64_t now = kScopedNow;
  auto ann_with = [&](OrgMembershipCert cert) {
    ScopedCapabilityAnnouncement ann;
    ann.provider = provider.entity_id();
    ann.org = org;
    ann.provider_cert = cert;
    return ann;
  };
  // The default generation of 4 meets the floors below: a floor of 4 still admits it, since
  // equality is enough, and a floor of 5 rejects it.
  auto cert = [&](std::uint64_t nb, std::uint64_t na, std::uint32_t generation = 4) {
    return signed_cert(org_key, provider.entity_id(), nb, na, generation);
  };
  OrgMembershipCert forged = cert(now - 10, now + 10);
  forged.signature[0] ^= 1;
  OrgMembershipCert no_point = cert(now - 10, now + 10);
  // The row using this expects the same unusable key as the organisation, so the comparison of
  // organisations passes and the certificate check itself has to fail.
  no_point.org = OrgId(not_a_point());

  const OrgRevocationState no_floors;
  const OrgRevocationState floor4(FloorMap{{{org, provider.entity_id()}, 4}});
  const OrgRevocationState floor5(FloorMap{{{org, provider.entity_id()}, 5}});
  const OrgRevocationState other_floor(FloorMap{{{org, key_of(0x34).entity_id()}, 99}});

  // The end of validity is exclusive once skew is added: an end at now - 299 with skew 300 gives
  // now + 1 and passes, while now - 300 gives exactly now and fails. The row with both skew 301
  // and a foreign organisation expects ProviderNotMember, so membership takes precedence over an
  // unacceptable skew.
  struct Case {
    const char* name;
    ScopedCapabilityAnnouncement ann;
    OrgId expected_org;
    std::uint64_t skew;
    const OrgRevocationState* floors;
    ScopedCheck want;
  } cases[] = {
      {"valid", ann_with(cert(now - 10, now + 10)), org, 0, &no_floors, ScopedCheck::Accepted},
      {"certificate of another member", ann_with(signed_cert(org_key, key_of(0x34).entity_id(), now - 10, now + 10)),
       org, 0, &no_floors, ScopedCheck::ProviderNotMember},
      {"another organisation expected", ann_with(cert(now - 10, now + 10)), OrgId(filled(9)), 0, &no_floors,
       ScopedCheck::ProviderNotMember},
      {"skew 301", ann_with(cert(now - 10, now + 10)), org, 301, &no_floors, ScopedCheck::InvalidCertificate},
      {"skew 301 and another organisation", ann_with(cert(now - 10, now + 10)), OrgId(filled(9)), 301, &no_floors,
       ScopedCheck::ProviderNotMember},
      {"window of 730 days", ann_with(cert(now - 10, now - 10 + 63'072'000)), org, 0, &no_floors,
       ScopedCheck::Accepted},
      {"window one second longer", ann_with(cert(now - 10, now - 10 + 63'072'001)), org, 0, &no_floors,
       ScopedCheck::InvalidCertificate},
      {"window of 0", ann_with(cert(now - 10, now - 10)), org, 0, &no_floors, ScopedCheck::InvalidCertificate},
      {"expired 299 s ago, skew 300", ann_with(cert(now - 1000, now - 299)), org, 300, &no_floors,
       ScopedCheck::Accepted},
      {"expired 300 s ago, skew 300", ann_with(cert(now - 1000, now - 300)), org, 300, &no_floors,
       ScopedCheck::InvalidCertificate},
      {"not yet valid", ann_with(cert(now + 301, now + 1000)), org, 300, &no_floors, ScopedCheck::InvalidCertificate},
      {"bad signature", ann_with(forged), org, 0, &no_floors, ScopedCheck::InvalidCertificate},
      {"organisation key no point", ann_with(no_point), OrgId(not_a_point()), 0, &no_floors,
       ScopedCheck::InvalidCertificate},
      {"generation equals the floor", ann_with(cert(now - 10, now + 10)), org, 0, &floor4, ScopedCheck::Accepted},
      {"generation below the floor", ann_with(cert(now - 10, now + 10)), org, 0, &floor5,
       ScopedCheck::BelowRevocationFloor},
      {"floor of another member only", ann_with(cert(now - 10, now + 10)), org, 0, &other_floor,
       ScopedCheck::Accepted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_provider_membership(c.ann, c.expected_org, {now, c.skew, *c.floors}), c.want) << c.name;
  }
}

TEST(ScopedIngestChecks, GrantPayloadDeclaresExactlyTheBoundCapability) {
  const auto echo = CapabilityAuthorityId::for_service("echo");
  auto compact = [](capability::CapabilitySet set) { return set.to_bytes_compact(); };
  const Bytes one = compact(capability::CapabilitySet{}.add_tag("vrpc:echo"));
  // Pins the layout the variants below are cut from: the second byte is the tag count and 0x09 the
  // length of vrpc:echo. With another encoding the offsets used next would be wrong, so the test
  // stops here.
  ASSERT_EQ(one, (Bytes{0x01, 0x01, 0x09, 'v', 'r', 'p', 'c', ':', 'e', 'c', 'h', 'o', 0x00}));
  Bytes long_count = {0x01, 0x81, 0x00};  // the tag count as a two-byte varint
  // Skips the first byte and the one-byte count, both already written. 0x81 0x00 still decodes to
  // 1, so only the longer spelling can be refused.
  long_count.insert(long_count.end(), one.begin() + 2, one.end());
  Bytes trailing = one;
  trailing.push_back(0);

  // WrongCapability is kept for a well-formed payload whose single tag is not the bound one;
  // faults of form give NotSingleCanonicalTag even when the bound tag is present.
  struct Case {
    const char* name;
    Bytes payload;
    ScopedCheck want;
  } cases[] = {
      {"the bound tag", one, ScopedCheck::Accepted},
      {"another tag", compact(capability::CapabilitySet{}.add_tag("vrpc:other")), ScopedCheck::WrongCapability},
      {"two tags", compact(capability::CapabilitySet{}.add_tag("vrpc:echo").add_tag("vrpc:other")),
       ScopedCheck::NotSingleCanonicalTag},
      {"a tag and metadata", compact(capability::CapabilitySet{}.add_tag("vrpc:echo").with_metadata("k", "v")),
       ScopedCheck::NotSingleCanonicalTag},
      {"no tag", compact(capability::CapabilitySet{}), ScopedCheck::NotSingleCanonicalTag},
      {"JSON form", Bytes(as_bytes(R"({"tags":["vrpc:echo"]})").begin(), as_bytes(R"({"tags":["vrpc:echo"]})").end()),
       ScopedCheck::NotSingleCanonicalTag},
      {"non-minimal count", long_count, ScopedCheck::NotSingleCanonicalTag},
      {"trailing byte", trailing, ScopedCheck::NotSingleCanonicalTag},
      {"empty", {}, ScopedCheck::NotSingleCanonicalTag},
  };
  for (const auto& c : cases) EXPECT_EQ(descriptor_binds_grant_capability(c.payload, echo), c.want) << c.name;
}

}  // namespace
}  // namespace vyx::mesh::org
