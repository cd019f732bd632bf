/*
 * Checks Semver in two halves: which texts parse accepts, with the parts or the error it yields,
 * and how parsed versions are ordered. Two orders are compared throughout the second half.
 * compare_precedence leaves build metadata out, while the comparison operators use it as a last
 * tie-breaker, so two versions can have equal precedence and still be unequal.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/semver.h"

namespace {

using vyx::core::Semver;
using vyx::core::SemverError;

TEST(Semver, ReadsTheStrictGrammar) {
  struct Case {
    std::string_view text;
    std::uint64_t major, minor, patch;
    std::string_view pre, build;
  };
  // Empty pre or build stands for a part that is absent. The last row is 2^64 - 1, the largest
  // number that fits; one more is refused as NumberOverflow in the next test.
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.2.3", 1, 2, 3, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.0.0-alpha", 1, 0, 0, "alpha", ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
      {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x.7.z.92", 1, 0, 0, "x.7.z.92", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0-alpha+001", 1, 0, 0, "alpha", "001"},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, "", "21AF26D3----117B344092BD"},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    auto v = Semver::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << message(v.error());
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    // Printing must give back the input exactly, so zeros in build metadata such as 001 have to
    // survive parsing.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(Semver, RefusesWhatTheGrammarDoesNotAllow) {
  // Each text is paired with the precise error, not just a refusal. "1.2." ends where a digit is
  // due and gives UnexpectedEnd, while "1.2.3-" has its three numbers and gives EmptyIdentifier. A
  // leading zero is refused in a numeric pre-release identifier (01), though build metadata may
  // have one.
  const std::pair<std::string_view, SemverError> cases[] = {
      {"", SemverError::Empty},
      {"1", SemverError::UnexpectedEnd},
      {"1.2", SemverError::UnexpectedEnd},
      {"1.2.", SemverError::UnexpectedEnd},
      {"1.2.3.4", SemverError::UnexpectedCharacter},
      {"v1.2.3", SemverError::UnexpectedCharacter},
      {" 1.2.3", SemverError::UnexpectedCharacter},
      {"1.2.3 ", SemverError::UnexpectedCharacter},
      {"1 .2.3", SemverError::UnexpectedCharacter},
      {"01.2.3", SemverError::LeadingZero},
      {"1.02.3", SemverError::LeadingZero},
      {"1.2.03", SemverError::LeadingZero},
      {"1.2.3-01", SemverError::LeadingZero},
      {"1.2.3-", SemverError::EmptyIdentifier},
      {"1.2.3-a..b", SemverError::EmptyIdentifier},
      {"1.2.3+", SemverError::EmptyIdentifier},
      {"1.2.3+a.", SemverError::EmptyIdentifier},
      {"1.2.3-a_b", SemverError::UnexpectedCharacter},
      {"1.2.3+a+b", SemverError::UnexpectedCharacter},
      {"1.2.3-é", SemverError::UnexpectedCharacter},
      {"18446744073709551616.0.0", SemverError::NumberOverflow},
      {"-1.0.0", SemverError::UnexpectedCharacter},
  };
  for (const auto& [text, error] : cases) {
    auto v = Semver::parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), error) << text << ": " << message(v.error());
  }
  EXPECT_EQ(message(SemverError::LeadingZero), "invalid leading zero in a numeric identifier");
}

// The result of parse is unwrapped without a check, so pass only texts that are valid.
std::vector<Semver> parse_all(std::initializer_list<std::string_view> texts) {
  std::vector<Semver> out;
  for (auto t : texts) out.push_back(Semver::parse(t).value());
  return out;
}

TEST(Semver, PrecedenceFollowsTheStandardsChain) {
  // The ordering example of SemVer 2.0.0 itself, plus the numeric parts.
  const auto chain = parse_all({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                                "1.1.0", "1.10.0", "2.0.0"});
  // Comparing neighbours is enough to pin the chain. It covers a prefix before its longer list
  // (alpha, alpha.1), numbers before words (alpha.1, alpha.beta), numeric rather than textual
  // order (beta.2, beta.11), and a pre-release before its release (rc.1, 1.0.0).
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_TRUE(compare_precedence(chain[i], chain[i + 1]) < 0) << chain[i].to_string();
    EXPECT_LT(chain[i], chain[i + 1]) << chain[i].to_string();
  }
  // Numeric identifiers beyond 64 bits still compare as numbers.
  const auto big = parse_all({"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"});
  // Compared as text the order would flip, since 9 sorts after 1.
  EXPECT_LT(big[0], big[1]);
}

TEST(Semver, BuildMetadataDecidesLastAndOnlyInTheTotalOrder) {
  const auto v = parse_all({"1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.0+a.1",
                            "1.0.0-rc.1+zzz"});
  // Precedence ignores build metadata.
  EXPECT_TRUE(compare_precedence(v[0], v[1]) == 0);
  // +2 and +a differ in kind as well as value, yet neither affects precedence.
  EXPECT_TRUE(compare_precedence(v[2], v[4]) == 0);
  EXPECT_NE(v[0], v[1]);
  // The total order: none first, numeric identifiers numerically and before alphanumeric ones,
  // a longer list after its prefix; a pre-release stays below the release whatever its build.
  EXPECT_LT(v[0], v[1]);
  EXPECT_LT(v[1], v[2]);
  // 2 comes before 10 because both are numbers; as text "10" would come first.
  EXPECT_LT(v[2], v[3]);
  EXPECT_LT(v[3], v[4]);
  EXPECT_LT(v[4], v[5]);
  EXPECT_LT(v[6], v[0]);
  // Equal numbers written with a leading zero are different versions, ordered consistently.
  const auto z = parse_all({"1.0.0+01", "1.0.0+1"});
  EXPECT_NE(z[0], z[1]);
  // The three-way result must agree with ==: versions that are unequal may not compare as
  // equivalent, or sorted containers would merge them.
  EXPECT_TRUE((z[0] <=> z[1]) != 0);
  EXPECT_TRUE((z[0] <=> z[0]) == 0);
}

}  // namespace
