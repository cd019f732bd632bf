// Capability ids: provider canonicalisation, parsing, the display order; the consent policy.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "sdk/consent/capability_id.h"
#include "sdk/consent/policy.h"

namespace vyx::sdk::consent {
namespace {

TEST(CanonicalProvider, ReadsNodeIdsInEitherBaseAndKeepsEverythingElseTrimmed) {
  struct Case {
    const char* input;
    const char* canonical;
  } cases[] = {
      {" github ", "github"},
      {"0x1F", "31"},
      {" 0X00ff", "255"},
      {"0x+ff", "255"},
      {"0xffffffffffffffff", "18446744073709551615"},
      {"0x10000000000000000", "0x10000000000000000"},  // past 64 bits
      {"0x", "0x"},
      {"0x+", "0x+"},
      {"0x-", "0x-"},
      {"0xZZ", "0xZZ"},
      {"0x12", "18"},  // never read as decimal after the prefix
      {"007", "7"},
      {"+42", "42"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"+", "+"},
      {"-", "-"},
      {"-3", "-3"},
      {"12abc", "12abc"},
      {"GitHub", "GitHub"},
      {"\t\n7\r ", "7"},
      {"\xC2\xA0" "9\xE3\x80\x80", "9"},          // U+00A0 and U+3000 are white space
      {"\xE2\x80\x8B" "9", "\xE2\x80\x8B" "9"},  // U+200B is not
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_provider(c.input), c.canonical) << '"' << c.input << '"';
}

TEST(CapabilityIdParse, SplitsAtTheFirstSlashAndRefusesEmptyHalves) {
  struct Case {
    std::string input;
    std::string provider, capability;  // when it parses
    std::optional<CapabilityIdErrc> error;
  } cases[] = {
      {"github/repos/list", "github", "repos/list", {}},
      {" 0x1f /read_file", "31", "read_file", {}},
      {"31/read_file", "31", "read_file", {}},
      {"github/ ", "github", " ", {}},
      {"github/read ", "github", "read ", {}},
      {"github", "", "", CapabilityIdErrc::MissingSlash},
      {"/tool", "", "", CapabilityIdErrc::EmptyPart},
      {"   /tool", "", "", CapabilityIdErrc::EmptyPart},
      {"github/", "", "", CapabilityIdErrc::EmptyPart},
      {"/", "", "", CapabilityIdErrc::EmptyPart},
  };
  for (const auto& c : cases) {
    auto id = CapabilityId::parse(c.input);
    if (c.error) {
      ASSERT_FALSE(id) << c.input;
      EXPECT_EQ(id.error().code, *c.error) << c.input;
      EXPECT_EQ(id.error().input, c.input);
      continue;
    }
    ASSERT_TRUE(id) << c.input;
    EXPECT_EQ(id->provider(), c.provider) << c.input;
    EXPECT_EQ(id->capability(), c.capability) << c.input;
  }
  EXPECT_EQ(CapabilityId::parse("  x").error().message(),
            "capability id `  x` must be `provider/capability` (missing `/`)");
  EXPECT_EQ(CapabilityId::parse(" /x").error().message(), "capability id ` /x` has an empty provider or capability");
}

TEST(CapabilityId, EqualAcrossProviderSpellingsAndDistinctOtherwise) {
  const auto a = *CapabilityId::parse(" 0x1f /read_file");
  const auto b = *CapabilityId::parse("31/read_file");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.stable_hash(), b.stable_hash());
  EXPECT_EQ(a.display(), "31/read_file");
  EXPECT_NE(*CapabilityId::parse("github/read "), *CapabilityId::parse("github/read"));
  // Above 64 bits a number stays text: no node id matches it.
  EXPECT_NE(*CapabilityId::parse("18446744073709551616/x"), *CapabilityId::parse("0/x"));
  // The separators keep the halves apart in the hash.
  EXPECT_NE(CapabilityId("ab", "c").stable_hash(), CapabilityId("a", "bc").stable_hash());

  const CapabilityId built("  7  ", "");
  EXPECT_EQ(built.provider(), "7");
  EXPECT_EQ(built.display(), "7/");
  EXPECT_EQ(CapabilityId("", "").display(), "/");

  // A node's capability is the id its decimal digits give, at both ends of the range.
  for (const std::uint64_t node : {std::uint64_t{0}, std::uint64_t{31}, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(CapabilityId::of_node(node, "x/y"), *CapabilityId::parse(std::to_string(node) + "/x/y")) << node;
  }
}

TEST(CapabilityId, SortsByDisplayFormBytewise) {
  // '-' (0x2D) sorts before '/', so "a-/x" precedes "a/x" although provider "a-" follows "a".
  std::vector<CapabilityId> ids = {CapabilityId("a", "x"), CapabilityId("a-", "x"), CapabilityId("b", "a"),
                                   CapabilityId("a", "x/y"), CapabilityId("a/x", "z"), CapabilityId("a", "x/z")};
  std::sort(ids.begin(), ids.end(), DisplayOrder{});
  std::vector<std::string> shown;
  for (const auto& id : ids) shown.push_back(id.display());
  EXPECT_EQ(shown, (std::vector<std::string>{"a-/x", "a/x", "a/x/y", "a/x/z", "a/x/z", "b/a"}));
  // Two ids with one display form are still two ids.
  EXPECT_TRUE(DisplayOrder{}(CapabilityId("a", "x/z"), CapabilityId("a/x", "z")));
}

TEST(ConsentPolicy, AllowsWhatIsAllowlistedOrPinnedWhateverTheStatus) {
  ConsentPolicy p;
  const auto ab = *CapabilityId::parse("a/b");
  const auto ac = *CapabilityId::parse("a/c");
  for (const char* status : {"none", "credentialed", "external_api", "unknown", "anything"}) {
    EXPECT_EQ(p.decide(ab, status), Decision::RequiresApproval) << status;
    EXPECT_TRUE(credential_requires_consent(status));
  }
  EXPECT_TRUE(credential_requires_consent(std::nullopt));
  EXPECT_TRUE(p.pinned().empty());

  p.allow(ab);
  EXPECT_EQ(p.decide(ab, "none"), Decision::Allowed);
  EXPECT_EQ(p.decide(ab, std::nullopt), Decision::Allowed);
  EXPECT_FALSE(p.is_pinned(ab));
  EXPECT_EQ(p.decide(ac, "credentialed"), Decision::RequiresApproval);
  EXPECT_TRUE(p.requires_approval(ac, "credentialed"));

  p.unpin(ac);  // never pinned: no change
  EXPECT_TRUE(p.pinned().empty());
  p.pin(ac);
  p.pin(ac);
  EXPECT_EQ(p.decide(ac, "none"), Decision::Allowed);
  p.unpin(ac);
  EXPECT_FALSE(p.is_pinned(ac));
  EXPECT_EQ(p.decide(ac, "none"), Decision::RequiresApproval);
  p.unpin(ab);  // allowlisted: still allowed
  EXPECT_EQ(p.decide(ab, "none"), Decision::Allowed);

  p.pin(*CapabilityId::parse("b/x"));
  p.pin(*CapabilityId::parse("0x10/t"));
  EXPECT_TRUE(p.is_pinned(*CapabilityId::parse("16/t")));
  EXPECT_EQ(p.pinned(), (std::vector<std::string>{"16/t", "b/x"}));
  EXPECT_EQ(p.pinned_count(), 2u);
  EXPECT_EQ(to_string(Decision::Allowed), "allowed");
  EXPECT_EQ(to_string(Decision::RequiresApproval), "requires_approval");
}

}  // namespace
}  // namespace vyx::sdk::consent
