/*
 * Checks subnet ids as four-level paths packed into 32 bits, and the policy that derives such an
 * id from tags. In the policy tests each rule pairs a tag prefix and a level index with a map from
 * the rest of the tag to a level value; matches fill in levels, and a level without a match stays
 * zero. Refusals are tested in two forms, as returned errors and as aborts.
 */
#include <gtest/gtest.h>

#include "mesh/subnet/subnet_policy.h"

namespace vyx::mesh::subnet {
namespace {

// Levels left out are zero, which means unset, so L(3) is the one-level path 3.
constexpr SubnetId L(std::uint8_t a, std::uint8_t b = 0, std::uint8_t c = 0, std::uint8_t d = 0) {
  return SubnetId::from_levels(a, b, c, d);
}

TEST(SubnetId, StructureTable) {
  struct Case {
    SubnetId id;
    unsigned depth;
    SubnetId parent;
    const char* text;
  };
  // Depth is the position of the deepest non-zero level, and parent clears that level. For 3.0.1
  // the depth is 3, and clearing the 1 leaves 3.0.0, which is the same id as 3.
  const Case cases[] = {
      {SubnetId::global(), 0, SubnetId::global(), "global"},
      {L(1), 1, SubnetId::global(), "1"},
      {L(3, 7), 2, L(3), "3.7"},
      {L(3, 7, 1), 3, L(3, 7), "3.7.1"},
      {L(3, 0, 1), 3, L(3), "3.0.1"},  // a zero level above the deepest does not shorten it
      {L(0, 0, 5), 3, SubnetId::global(), "0.0.5"},
      {L(10, 20, 30, 40), 4, L(10, 20, 30), "10.20.30.40"},
      {L(255, 255, 255, 255), 4, L(255, 255, 255), "255.255.255.255"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.id.depth(), c.depth) << c.text;
    EXPECT_EQ(c.id.parent(), c.parent) << c.text;
    EXPECT_EQ(c.id.to_string(), c.text);
    // Parsing the expected text must give the id back, which holds to_string and parse_subnet_id
    // to the same format.
    auto parsed = parse_subnet_id(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.id);
  }
  // The first level occupies the top byte: 3, 0, 1, 0 gives 0x03000100, which is 50331904 in
  // decimal.
  EXPECT_EQ(L(3, 0, 1).raw(), 0x03000100u);
  EXPECT_EQ(L(3, 0, 1).debug_string(), "SubnetId(50331904)");
  // Every walk of parents reaches global within four steps.
  SubnetId s = L(9, 8, 7, 6);
  for (int i = 0; i < 4; ++i) s = s.parent();
  EXPECT_TRUE(s.is_global());
}

TEST(SubnetId, AncestryTable) {
  EXPECT_EQ(SubnetId::common_ancestor(L(1, 2), L(1, 3)), L(1));
  EXPECT_EQ(SubnetId::common_ancestor(L(1, 2, 3), L(1, 2)), L(1, 2));
  EXPECT_EQ(SubnetId::common_ancestor(L(1), L(2)), SubnetId::global());
  // The leading levels 3 and 0 agree, and 1 and 2 differ. What is left is 3.0, which is just 3.
  EXPECT_EQ(SubnetId::common_ancestor(L(3, 0, 1), L(3, 0, 2)), L(3));
  EXPECT_TRUE(SubnetId::global().covers(L(4, 4)));
  EXPECT_TRUE(L(1).covers(L(1, 2, 3)));
  // Covering runs downward and includes the id itself, but a child does not cover its parent.
  EXPECT_TRUE(L(1, 2).covers(L(1, 2)));
  EXPECT_FALSE(L(1, 2).covers(L(1)));
  EXPECT_FALSE(L(1, 2).covers(L(1, 3)));
}

TEST(SubnetId, CheckedBuildersAndErrors) {
  const std::uint8_t five[] = {1, 2, 3, 4, 5};
  auto deep = subnet_from_levels(five);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().debug_string(), "TooManyLevels { got: 5, max: 4 }");
  EXPECT_EQ(parse_subnet_id("1.256").error().debug_string(),
            "ParseFailed { input: \"1.256\", reason: \"level above 255\" }");
  EXPECT_FALSE(parse_subnet_id("1..2"));
  EXPECT_FALSE(parse_subnet_id(""));
  // The got value is a zero-based level index, so 4 is the first one out of range.
  EXPECT_EQ(SubnetError{SubnetError::LevelOutOfRange{4}}.debug_string(), "LevelOutOfRange { got: 4 }");
  EXPECT_EQ(SubnetError{SubnetError::LevelValueReserved{}}.debug_string(), "LevelValueReserved");
}

SubnetPolicy policy(std::vector<SubnetRule> rules) {
  SubnetPolicy p;
  // try_add_rule returns a result holding the extended policy, which is put back into p. It is
  // dereferenced unchecked, so pass only rules with a level index below 4.
  for (SubnetRule& r : rules) p = *std::move(p).try_add_rule(std::move(r));
  return p;
}

SubnetId assign(const SubnetPolicy& p, std::vector<std::string> tags) {
  // The span views the by-value parameter, which lives until the call returns.
  return p.assign_from_rendered_tags(std::span<const std::string>(tags));
}

TEST(SubnetPolicy, Assignment) {
  const SubnetPolicy region = policy({SubnetRule("zone=", 0).map("a", 1).map("b", 2)});
  EXPECT_EQ(assign(region, {"zone=b", "zone=a"}), L(1));  // the smallest matching tag wins
  EXPECT_EQ(assign(region, {"zone=a", "zone=b"}), L(1));
  // The prefix matches, but c is not in the map, so no level is set.
  EXPECT_EQ(assign(region, {"zone=c"}), SubnetId::global());
  EXPECT_EQ(assign(region, {}), SubnetId::global());
  EXPECT_EQ(assign(SubnetPolicy(), {"zone=a"}), SubnetId::global());

  // An empty prefix looks the whole tag up; a tag equal to the prefix looks up "".
  const SubnetPolicy whole = policy({*SubnetRule("", 1).try_map("hardware.gpu", 9)});
  // Level index 1 is the second level, hence 0.9 with the first level left at zero.
  EXPECT_EQ(assign(whole, {"hardware.gpu", "x"}), L(0, 9));
  const SubnetPolicy exact = policy({SubnetRule("rack=", 2).map("", 4)});
  EXPECT_EQ(assign(exact, {"rack="}), L(0, 0, 4));
  EXPECT_EQ(assign(exact, {"rack=1"}), SubnetId::global());
  EXPECT_EQ(assign(exact, {"rack="}).to_string(), "0.0.4");

  // Two rules for one level: a later match overwrites, a later miss leaves the earlier byte.
  const SubnetPolicy two = policy({SubnetRule("a=", 1).map("x", 3), SubnetRule("b=", 1).map("y", 5)});
  EXPECT_EQ(assign(two, {"a=x", "b=y"}), L(0, 5));
  EXPECT_EQ(assign(two, {"a=x", "b=z"}), L(0, 3));

  channel::EmptyCapabilitySet none;
  EXPECT_EQ(region.assign(none), SubnetId::global());
}

TEST(SubnetPolicy, RuleRefusalsAndCanAssign) {
  // Zero marks an unset level, so a mapping to it could not be told from no match.
  auto zero = SubnetRule("p", 0).try_map("v", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().debug_string(), "LevelValueReserved");
  auto deep = SubnetPolicy().try_add_rule(SubnetRule("p", 4));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().debug_string(), "LevelOutOfRange { got: 4 }");

  EXPECT_FALSE(SubnetPolicy().can_assign_non_global());
  EXPECT_FALSE(SubnetPolicy().add_rule(SubnetRule("p", 0)).can_assign_non_global());
  // With an empty prefix and an empty value only an empty tag could match, and that does not count
  // as being able to assign.
  EXPECT_FALSE(SubnetPolicy().add_rule(SubnetRule("", 0).map("", 1)).can_assign_non_global());
  EXPECT_TRUE(SubnetPolicy().add_rule(SubnetRule("", 0).map("x", 1)).can_assign_non_global());
}

// EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run. The
// expected text is a regular expression, which is why its parentheses are escaped.
TEST(SubnetPolicyDeathTest, InfallibleBuildersAbortOnMisuse) {
  EXPECT_DEATH((void)SubnetRule("p", 0).map("v", 0),
               "SubnetRule::map: level_value 0 is reserved \\(use try_map for fallible\\)");
  EXPECT_DEATH((void)SubnetPolicy().add_rule(SubnetRule("p", 7)),
               "SubnetPolicy::add_rule: invalid rule \\(use try_add_rule for fallible\\)");
}

}  // namespace
}  // namespace vyx::mesh::subnet
