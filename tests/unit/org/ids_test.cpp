/*
 * Pins the hex and debug text of organisation ids, the derivation of capability ids from tags, and
 * the sort order of audience scopes.
 */
#include "mesh/org/ids.h"

#include <gtest/gtest.h>

namespace vyx::mesh::org {
namespace {

TEST(OrgIds, TextForms) {
  Bytes32 raw{};
  // Runs from 0xa0 to 0xbf, so a dropped or swapped byte shows in the text.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xa0 + i);
  OrgId id(raw);
  EXPECT_EQ(id.to_hex(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_EQ(id.debug_string(), "OrgId(a0a1a2a3a4a5a6a7...)");
  EXPECT_EQ(OrgId::from_hex(id.to_hex()).value(), id);
  EXPECT_EQ(OrgId::from_hex("abcd").error(), "org_id must be 32 bytes");
  EXPECT_FALSE(OrgId::from_hex("zz").has_value());
}

TEST(OrgIds, CapabilityIdMatchesIndependentDerivation) {
  // b3sum --derive-key "vyx-org-capability-v1" over "vrpc:echo"
  EXPECT_EQ(CapabilityAuthorityId::for_service("echo").to_hex(),
            "9cd8ac9538579d78e4958c5c53223831d8e918ea99419fb6b049b6e3c9d55e36");
  EXPECT_EQ(CapabilityAuthorityId::for_tag("vrpc:echo"), CapabilityAuthorityId::for_service("echo"));
}

TEST(OrgIds, ScopeOrder) {
  Bytes32 a{}, b{};
  b[0] = 1;
  // Kind 0 ignores both ids: swapped values still compare equal.
  auto none1 = CapabilityAudienceScope{0, a, b};
  auto none2 = CapabilityAudienceScope{0, b, a};
  EXPECT_EQ(none1, none2);
  EXPECT_LT(none1, CapabilityAudienceScope::owner(OrgId(a), a));
  // The kind outweighs the ids, as owner sorts before grant even with the larger id. Among grants
  // the first id outweighs the second.
  EXPECT_LT(CapabilityAudienceScope::owner(OrgId(a), b), CapabilityAudienceScope::grant(a, a));
  EXPECT_LT(CapabilityAudienceScope::grant(a, a), CapabilityAudienceScope::grant(a, b));
  EXPECT_LT(CapabilityAudienceScope::grant(a, b), CapabilityAudienceScope::grant(b, a));
}

}  // namespace
}  // namespace vyx::mesh::org
