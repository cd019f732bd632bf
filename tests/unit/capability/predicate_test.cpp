/*
 * Checks how predicates over tags and metadata evaluate, cost, trace, print and copy. Leaf and
 * combinator cases mostly go through holds, which compares the planned, unplanned and traced
 * results, so one expectation covers three evaluation paths. The later tests follow a chain:
 * static_cost sets the order in which clauses run, that order and short-circuiting decide what a
 * trace records, and accumulate_trace counts the recorded clauses under their labels. A changed
 * cost or label can therefore show up in several tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mesh/capability/predicate.h"
#include "mesh/capability/trace_stats.h"

namespace {

using namespace vyx::mesh::capability;
using namespace std::string_view_literals;
using P = Predicate;

constexpr auto H = TaxonomyAxis::Hardware;
constexpr auto S = TaxonomyAxis::Software;

// The result of Tag::parse is dereferenced without a check, so pass texts that parse. Order and
// duplicates are kept, which the cases with two tags for one key rely on.
std::vector<Tag> tags_of(std::initializer_list<std::string_view> texts) {
  std::vector<Tag> out;
  for (auto t : texts) out.push_back(*Tag::parse(t));
  return out;
}

// A disagreement is a non-fatal failure that prints the predicate; the planned answer is still
// returned for the caller's own expectation.
bool holds(const Predicate& p, std::initializer_list<std::string_view> tags, const Metadata& md = {}) {
  const auto t = tags_of(tags);
  const bool planned = p.evaluate(t, md);
  // Planned, unplanned and traced evaluation always agree.
  EXPECT_EQ(p.evaluate_unplanned(t, md), planned) << p.debug_string();
  EXPECT_EQ(p.evaluate_with_trace(t, md).first, planned) << p.debug_string();
  return planned;
}

TEST(PredicateLeaves, TagLeavesMatchTheirKeyWhateverTheSeparator) {
  const P gpu = P::Exists{{H, "gpu"}};
  EXPECT_TRUE(holds(gpu, {"hardware.gpu"}));
  EXPECT_TRUE(holds(gpu, {"hardware.gpu=yes"}));
  EXPECT_TRUE(holds(gpu, {"hardware.gpu:yes"}));
  EXPECT_FALSE(holds(gpu, {"software.gpu=yes"}));
  // Axis and key must match as a whole: gpu.vendor is not gpu, and a text without the axis in
  // front is no hardware tag.
  EXPECT_FALSE(holds(gpu, {"hardware.gpu.vendor=x", "gpu", "dorozivod:hardware.gpu"}));

  const P nvidia = P::Equals{{H, "gpu.vendor"}, "nvidia"};
  EXPECT_TRUE(holds(nvidia, {"hardware.gpu.vendor:nvidia"}));
  EXPECT_FALSE(holds(nvidia, {"hardware.gpu.vendor=NVIDIA"}));
  EXPECT_FALSE(holds(nvidia, {"hardware.gpu.vendor"}));  // a Flag has no value to equal
  // One matching tag is enough: amd fails, the search goes on and nvidia matches.
  EXPECT_TRUE(holds(nvidia, {"hardware.gpu.vendor=amd", "hardware.gpu.vendor=nvidia"}));

  EXPECT_TRUE(holds(P::StringPrefix{{S, "os"}, "lin"}, {"software.os=linux"}));
  // An empty prefix fits even an empty value. A flag has no value at all, so there even an empty
  // pattern fails.
  EXPECT_TRUE(holds(P::StringPrefix{{S, "os"}, ""}, {"software.os="}));
  EXPECT_FALSE(holds(P::StringPrefix{{S, "os"}, "linux-x"}, {"software.os=linux"}));
  EXPECT_TRUE(holds(P::StringMatches{{S, "os"}, "nu"}, {"software.os=linux"}));
  EXPECT_FALSE(holds(P::StringMatches{{S, "os"}, "NU"}, {"software.os=linux"}));
  EXPECT_FALSE(holds(P::StringMatches{{S, "os"}, ""}, {"software.os"}));
}

TEST(PredicateLeaves, NumbersParseStrictlyAndCompareAsIeee) {
  const P at_least = P::NumericAtLeast{{H, "memory_gb"}, 16};
  // abc is not a number, which rules out that tag but does not end the search: 32 >= 16 then
  // holds.
  EXPECT_TRUE(holds(at_least, {"hardware.memory_gb=abc", "hardware.memory_gb=32"}));
  EXPECT_FALSE(holds(at_least, {"hardware.memory_gb=32GB"}));
  EXPECT_TRUE(holds(P::NumericAtMost{{H, "memory_gb"}, 16}, {"hardware.memory_gb=-1e3"}));
  // Both ends of the range are included, so 1 to 1 matches the number 1, however it is spelled.
  const P one = P::NumericInRange{{H, "x"}, 1, 1};
  EXPECT_TRUE(holds(one, {"hardware.x=1"}));
  EXPECT_TRUE(holds(one, {"hardware.x=1.0"}));
  // nan does parse, but ordered IEEE comparisons with NaN are false, so neither a NaN value nor a
  // NaN threshold can match.
  EXPECT_FALSE(holds(one, {"hardware.x=nan"}));
  EXPECT_FALSE(holds(P::NumericAtLeast{{H, "x"}, std::nan("")}, {"hardware.x=1"}));

  // An empty second member means the text must be refused. A digit is needed on at least one side
  // of the point, so "5." and ".5" parse and "." does not. Magnitudes out of range are no error:
  // 1e400 becomes infinity and 1e-400 becomes 0.
  const std::pair<std::string_view, std::optional<double>> numbers[] = {
      {"5", 5},       {"+5", 5},          {"-5", -5},        {".5", 0.5},   {"5.", 5},
      {"1e3", 1000},  {"1E-2", 0.01},     {"-0", -0.0},      {"1e400", INFINITY},
      {"1e-400", 0},  {"INF", INFINITY},  {"-Infinity", -INFINITY},
      {"", {}},       {".", {}},          {"e5", {}},        {"1e", {}},    {" 5", {}},
      {"5 ", {}},     {"1_000", {}},      {"0x10", {}},      {"+-5", {}},   {"nan(1)", {}},
      {"infinite", {}}, {"--5", {}},      {"1,5", {}},
  };
  for (const auto& [text, want] : numbers) {
    const auto got = parse_number(text);
    // ASSERT rather than EXPECT, because the loop must not go on to dereference an empty result.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(*got, *want) << text;
    }
  }
  EXPECT_TRUE(std::isnan(*parse_number("NaN")));
}

TEST(PredicateLeaves, LaxVersionsAreTheLanguagesOwnRule) {
  using V = std::array<std::uint64_t, 3>;
  // Missing parts count as 0, so "1" is 1.0.0, and a suffix after the third part is dropped. An
  // empty, signed or overflowing part fails the whole text: 18446744073709551616 is 2^64, one more
  // than a uint64_t can hold, and is refused rather than wrapped to 0.
  const std::pair<std::string_view, std::optional<V>> versions[] = {
      {"1", V{1, 0, 0}},          {"1.2", V{1, 2, 0}},       {" 1 . 2 . 3 ", V{1, 2, 3}},
      {"1.2.3-beta+7", V{1, 2, 3}}, {"2.0.0-rc1", V{2, 0, 0}}, {"01.2", V{1, 2, 0}},
      {"1.", {}},                  {"1.2.3.4", {}},            {"V1.2", {}},
      {"", {}},                    {"-1", {}},                 {"1..2", {}},
      {"18446744073709551616", {}},
  };
  for (const auto& [text, want] : versions) EXPECT_EQ(parse_semver(text), want) << text;

  // The bound "1.2" reads as 1.2.0, so 1.2.0 just meets it. Parts compare as numbers: 1.10.0
  // passes because 10 > 2, though as text "1.10" sorts before "1.2".
  const P at_least = P::SemverAtLeast{{S, "v"}, "1.2"};
  for (auto ok : {"software.v=1.2.0", "software.v=1.10.0", "software.v=2.0.0-rc1"}) {
    EXPECT_TRUE(holds(at_least, {ok})) << ok;
  }
  EXPECT_FALSE(holds(at_least, {"software.v=1.1.9"}));
  EXPECT_TRUE(holds(P::SemverAtMost{{S, "v"}, "1.2"}, {"software.v=1.1.9"}));

  const auto compatible = [](std::string_view want, std::string_view have) {
    const std::string tag = "software.v=" + std::string(have);
    return holds(P::SemverCompatible{{S, "v"}, std::string(want)}, {tag});
  };
  // A compatible version is no lower than the wanted one and keeps its leftmost non-zero part,
  // along with the zeros before it. For 0.2.3 that part is the 2, so 0.2.9 passes while 0.3.0 and
  // 1.2.3 fail.
  EXPECT_TRUE(compatible("0.2.3", "0.2.3"));
  EXPECT_TRUE(compatible("0.2.3", "0.2.9"));
  EXPECT_FALSE(compatible("0.2.3", "0.3.0"));
  EXPECT_FALSE(compatible("0.2.3", "1.2.3"));
  EXPECT_TRUE(compatible("0.0.3", "0.0.3"));
  EXPECT_FALSE(compatible("0.0.3", "0.0.4"));
  EXPECT_TRUE(compatible("1.0.3", "1.0.3"));
  EXPECT_TRUE(compatible("1.0.3", "1.9.0"));
  EXPECT_FALSE(compatible("1.0.3", "1.0.2"));
  EXPECT_FALSE(compatible("1.0.3", "2.0.0"));
  EXPECT_FALSE(compatible("x", "1.0.0"));
}

TEST(PredicateLeaves, MetadataLeavesLookUpExactKeys) {
  const Metadata md{{"owner", ""}, {"region", "eu-west"}, {"cpu", "12.5"}, {"bad", "12x"}};
  EXPECT_TRUE(holds(P::MetadataExists{"owner"}, {}, md));
  EXPECT_FALSE(holds(P::MetadataExists{"Owner"}, {}, md));
  EXPECT_TRUE(holds(P::MetadataEquals{"region", "eu-west"}, {}, md));
  EXPECT_FALSE(holds(P::MetadataEquals{"region", "eu"}, {}, md));
  EXPECT_TRUE(holds(P::MetadataMatches{"region", "-we"}, {}, md));
  EXPECT_FALSE(holds(P::MetadataMatches{"missing", ""}, {}, md));
  EXPECT_TRUE(holds(P::MetadataNumericAtLeast{"cpu", 12.5}, {}, md));
  EXPECT_FALSE(holds(P::MetadataNumericAtLeast{"bad", 1}, {}, md));
  // Any number other than NaN is >= -infinity, so the absent key alone makes this false.
  EXPECT_FALSE(holds(P::MetadataNumericAtLeast{"missing", -INFINITY}, {}, md));
}

TEST(PredicateLeaves, SubstringsAreFoundExactlyWhereAPlainSearchFindsThem) {
  // The rows cover empty inputs, a pattern longer than its value, matches at either end and
  // patterns that repeat their own beginning. The sv suffix keeps the full length of the texts
  // with a NUL, where a const char* would end at it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"abc", ""},        {"", "a"},           {"ab", "abc"},
      {"abc", "abc"},   {"abc", "abd"},     {"xxabc", "abc"},    {"abcxx", "abc"},
      {"aaaaab", "aab"}, {"aaaaaa", "aab"}, {"abababac", "ababac"}, {"abababab", "ababac"},
      {"cabcabcab", "bcabca"}, {"a\0b"sv, "\0b"sv}, {"\xff\x01", "\x01"},
  };
  for (const auto& [value, pattern] : cases) {
    EXPECT_EQ(contains_text(value, pattern), value.find(pattern) != std::string_view::npos)
        << value << " / " << pattern;
  }
  // Small alphabets give the repeats and near misses that move the search from candidate
  // comparisons to two-way matching part way through a value; both must keep the answer.
  std::mt19937 random(7);
  for (int i = 0; i < 200'000; ++i) {
    const int letters = 1 + static_cast<int>(random() % 3);
    std::string value(random() % 40, 'a');
    std::string pattern(random() % 12, 'a');
    for (char& c : value) c = static_cast<char>('a' + random() % letters);
    for (char& c : pattern) c = static_cast<char>('a' + random() % letters);
    // About a third of the rounds try to plant the pattern, so real matches are common. The size
    // test must come before the subtraction, which would wrap for a pattern longer than the value.
    if (random() % 3 == 0 && pattern.size() <= value.size()) {
      value.replace(random() % (value.size() - pattern.size() + 1), pattern.size(), pattern);
    }
    ASSERT_EQ(contains_text(value, pattern), value.find(pattern) != std::string::npos)
        << value << " / " << pattern;
  }
}

TEST(PredicateLeaves, HostileSubstringPatternsCostTimeLinearInTheValue) {
  // 1 MiB of "A" against 256 KiB of "A...AB": comparing the whole pattern at every position
  // takes seconds per value (39 s for these four); the bound leaves room for slow machines.
#if defined(VYX_SANITIZED)
  constexpr auto kBound = std::chrono::seconds(5);
#else
  constexpr auto kBound = std::chrono::seconds(1);
#endif
  // The pattern is 262,144 characters and differs from a run of A only in its last one. Compared
  // from the left at each of the 786,433 positions where it fits in plain, it would take about 2 *
  // 10^11 comparisons.
  const std::string pattern = std::string((256 << 10) - 1, 'A') + "B";
  const std::string plain(1 << 20, 'A');
  // The one match starts at offset 1,048,576, the last position where the pattern fits, so the
  // search cannot end early.
  const std::string ending = plain + pattern;
  const std::string plain_tag = "software.blob=" + plain;
  const std::string ending_tag = "software.blob=" + ending;
  const P tag_leaf = P::StringMatches{{S, "blob"}, pattern};
  const P metadata_leaf = P::MetadataMatches{"blob", pattern};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(holds(tag_leaf, {plain_tag, plain_tag}));
  EXPECT_TRUE(holds(tag_leaf, {plain_tag, ending_tag}));
  EXPECT_FALSE(holds(metadata_leaf, {}, {{"blob", plain}}));
  EXPECT_TRUE(holds(metadata_leaf, {}, {{"blob", ending}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
}

TEST(PredicateCombinators, EmptyAndNestedCombinatorsFollowTheirIdentities) {
  EXPECT_TRUE(holds(P::all_of({}), {}));
  EXPECT_FALSE(holds(P::any_of({}), {}));
  EXPECT_FALSE(holds(P::negate(P::all_of({})), {}));
  EXPECT_TRUE(holds(P::negate(P::negate(P::all_of({}))), {}));
  const auto [and_result, and_trace] = P::all_of({}).evaluate_with_trace({}, {});
  EXPECT_EQ(and_trace, ClauseTrace("And(0 clauses)", true));
  const auto [or_result, or_trace] = P::any_of({}).evaluate_with_trace({}, {});
  EXPECT_EQ(or_trace, ClauseTrace("Or(0 clauses)", false));

  const P gpu = P::Exists{{H, "gpu"}};
  const P linux_os = P::Equals{{S, "os"}, "linux"};
  const P mixed = P::any_of({P::all_of({gpu, P::negate(linux_os)}), P::all_of({linux_os, P::negate(gpu)})});
  EXPECT_TRUE(holds(mixed, {"hardware.gpu"}));
  EXPECT_TRUE(holds(mixed, {"software.os=linux"}));
  EXPECT_FALSE(holds(mixed, {"hardware.gpu", "software.os=linux"}));
  EXPECT_FALSE(holds(mixed, {}));
}

// Costs order the clauses of a combinator, cheapest first, so a changed number here can change
// which clauses run and what the traces below contain.
TEST(PredicateCost, CostsFollowTheTableAndSaturate) {
  const std::pair<P, std::uint32_t> costs[] = {
      {P::Exists{{H, "a"}}, 20},           {P::Equals{{H, "a"}, "x"}, 21},
      {P::NumericAtLeast{{H, "a"}, 1}, 30}, {P::NumericAtMost{{H, "a"}, 1}, 30},
      {P::NumericInRange{{H, "a"}, 1, 2}, 30}, {P::SemverAtLeast{{H, "a"}, "1"}, 60},
      {P::SemverAtMost{{H, "a"}, "1"}, 60}, {P::SemverCompatible{{H, "a"}, "1"}, 60},
      {P::StringPrefix{{H, "a"}, "x"}, 40}, {P::StringMatches{{H, "a"}, "x"}, 50},
      {P::MetadataExists{"a"}, 10},        {P::MetadataEquals{"a", "b"}, 11},
      {P::MetadataMatches{"a", "b"}, 45},  {P::MetadataNumericAtLeast{"a", 1}, 25},
  };
  for (const auto& [p, c] : costs) EXPECT_EQ(p.static_cost(), c) << p.debug_string();
  // Not adds nothing to its child's cost, and the combinators below add nothing to the sum of
  // theirs: 300 clauses of 60 make 18,000, and three such trees make 54,000.
  EXPECT_EQ(P::negate(P::MetadataExists{"a"}).static_cost(), 10u);
  std::vector<P> many(300, P(P::SemverAtLeast{{S, "v"}, "1"}));
  const P big = P::all_of(many);
  EXPECT_EQ(big.static_cost(), 18'000u);
  EXPECT_EQ(P::any_of({big, big, P::negate(big)}).static_cost(), 54'000u);
}

TEST(PredicateTrace, RecordsOnlyWhatRanInCostOrder) {
  // As written the costs are 60, 10 and 20, so MetadataExists runs first. It fails, the And stops,
  // and the other two leave no entry.
  const P p = P::all_of({P::SemverAtLeast{{S, "v"}, "1"}, P::MetadataExists{"owner"},
                         P::Exists{{H, "gpu"}}});
  const auto [result, trace] = p.evaluate_with_trace(tags_of({"hardware.gpu"}), {});
  EXPECT_FALSE(result);
  ClauseTrace want("And(3 clauses)", false);
  want.children.emplace_back("MetadataExists(owner)", false);
  EXPECT_EQ(trace, want);

  // Equal costs run in written order; Not shows as its own clause.
  const P q = P::any_of({P::Exists{{H, "b"}}, P::negate(P::Exists{{H, "a"}}), P::MetadataEquals{"k", "v"}});
  // The costs are 20, 20 and 11: MetadataEquals runs first and fails, then Exists on b holds and
  // ends the Or before the Not is reached.
  const auto [qr, qt] = q.evaluate_with_trace(tags_of({"hardware.b"}), {});
  EXPECT_TRUE(qr);
  ClauseTrace qwant("Or(3 clauses)", true);
  qwant.children.emplace_back("MetadataEquals(k=v)", false);
  qwant.children.emplace_back("Exists(hardware.b)", true);
  EXPECT_EQ(qt, qwant);

  // The child entry keeps its own verdict, false; the negation shows only in the parent.
  const auto [nr, nt] = P::negate(P::Exists{{H, "a"}}).evaluate_with_trace(tags_of({}), {});
  ClauseTrace nwant("Not", true);
  nwant.children.emplace_back("Exists(hardware.a)", false);
  EXPECT_TRUE(nr);
  EXPECT_EQ(nt, nwant);
}

TEST(PredicateText, LabelsAndDebugRenderingsAreExact) {
  // Labels are also the keys of the stats table, so a changed character changes how counts are
  // grouped. Thresholds are written without an exponent, so 1e21 appears with all its zeros. Texts
  // after "starts with" and "contains" are quoted and escaped; values after = are not.
  const std::pair<P, std::string_view> labels[] = {
      {P::Exists{{H, "gpu"}}, "Exists(hardware.gpu)"},
      {P::Equals{{H, "gpu.vendor"}, "nvidia"}, "Equals(hardware.gpu.vendor=nvidia)"},
      {P::NumericAtLeast{{H, "m"}, 8}, "NumericAtLeast(hardware.m >= 8)"},
      {P::NumericAtMost{{H, "m"}, 0.5}, "NumericAtMost(hardware.m <= 0.5)"},
      {P::NumericInRange{{TaxonomyAxis::Devices, "x"}, -1e-7, 1e21},
       "NumericInRange(devices.x in [-0.0000001, 1000000000000000000000])"},
      {P::NumericAtLeast{{H, "m"}, std::nan("")}, "NumericAtLeast(hardware.m >= NaN)"},
      {P::NumericAtLeast{{H, "m"}, -INFINITY}, "NumericAtLeast(hardware.m >= -inf)"},
      {P::SemverAtLeast{{S, "v"}, "1.2"}, "SemverAtLeast(software.v >= 1.2)"},
      {P::SemverAtMost{{S, "v"}, "1.2"}, "SemverAtMost(software.v <= 1.2)"},
      {P::SemverCompatible{{S, "v"}, "1.2"}, "SemverCompatible(software.v ~= 1.2)"},
      {P::StringPrefix{{TaxonomyAxis::Dorozivod, "x"}, "a\"b"},
       "StringPrefix(dorozivod.x starts with \"a\\\"b\")"},
      {P::StringMatches{{S, "os"}, "nu\n"}, "StringMatches(software.os contains \"nu\\n\")"},
      {P::MetadataExists{"owner"}, "MetadataExists(owner)"},
      {P::MetadataEquals{"region", "eu"}, "MetadataEquals(region=eu)"},
      {P::MetadataMatches{"region", "e"}, "MetadataMatches(region contains \"e\")"},
      {P::MetadataNumericAtLeast{"cpu", 1.25}, "MetadataNumericAtLeast(cpu >= 1.25)"},
      {P::all_of({P::MetadataExists{"a"}, P::MetadataExists{"b"}}), "And(2 clauses)"},
      {P::any_of({P::MetadataExists{"a"}}), "Or(1 clauses)"},
      {P::negate(P::MetadataExists{"a"}), "Not"},
  };
  for (const auto& [p, want] : labels) EXPECT_EQ(p.label(), want);

  // Children print in written order: the Not costs 11 against 20 for the Exists, yet comes second.
  // The range with min above max is kept as given.
  const P tree = P::all_of({P::Exists{{H, "gpu"}}, P::negate(P::MetadataEquals{"region", "eu"}),
                            P::any_of({}), P::NumericInRange{{S, "n"}, 8, 0.5}});
  EXPECT_EQ(tree.debug_string(),
            "And([Exists { key: TagKey { axis: Hardware, key: \"gpu\" } }, "
            "Not(MetadataEquals { key: \"region\", value: \"eu\" }), Or([]), "
            "NumericInRange { key: TagKey { axis: Software, key: \"n\" }, min: 8.0, max: 0.5 }])");
  // Whole numbers get .0, and an exponent is used from 1e16 upwards and for non-zero magnitudes
  // below 1e-4. 9999999999999998 is the largest double under 1e16, so it marks that edge.
  const std::pair<double, std::string_view> debug_numbers[] = {
      {8, "8.0"},     {0.5, "0.5"},       {1e16, "1e16"},   {1e-5, "1e-5"}, {1e-4, "0.0001"},
      {0, "0.0"},     {-0.0, "-0.0"},     {1.5e-7, "1.5e-7"}, {123456.75, "123456.75"},
      {9999999999999998.0, "9999999999999998.0"}, {1e300, "1e300"}, {-2.5e20, "-2.5e20"},
      {INFINITY, "inf"}, {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : debug_numbers) EXPECT_EQ(format_debug(v), want) << v;
  EXPECT_EQ(format_plain(1e300), "1" + std::string(300, '0'));
  // "0." is 2 characters, then come 323 zeros and a single 5.
  EXPECT_EQ(format_plain(5e-324).size(), 2 + 323 + 1u);
}

TEST(PredicateTrees, CopyCompareAndDropDeepTreesWithoutRecursion) {
  // Deep enough that any recursive walk would exhaust an 8 MiB stack many times over (the
  // sanitizers' frames are several times larger, and each level costs them far more time).
#if defined(VYX_SANITIZED)
  constexpr int kDepth = 60'000;
#else
  constexpr int kDepth = 200'000;
#endif
  // Each step moves the tree so far into a new Not; copying it there would make the build
  // quadratic in kDepth.
  P deep = P::Exists{{H, "gpu"}};
  for (int i = 0; i < kDepth; ++i) deep = P::negate(std::move(deep));
  const std::vector<Tag> tags = tags_of({"hardware.gpu"});
  EXPECT_TRUE(deep.evaluate(tags, {}));  // an even number of Not layers
  EXPECT_TRUE(deep.evaluate_unplanned(tags, {}));
  P chain = P::Exists{{H, "gpu"}};
  for (int i = 0; i < kDepth; ++i) {
    // Filled by push_back because a braced list would copy chain instead of moving it.
    std::vector<P> kids;
    kids.push_back(P::MetadataExists{"m"});
    kids.push_back(std::move(chain));
    chain = P::all_of(std::move(kids));
  }
  EXPECT_FALSE(chain.evaluate(tags, {}));
  EXPECT_TRUE(chain.evaluate(tags, {{"m", ""}}));
  const P copy = chain;
  EXPECT_EQ(copy, chain);
  EXPECT_NE(copy, deep);
  auto [result, trace] = chain.evaluate_with_trace(tags, {{"m", ""}});
  EXPECT_TRUE(result);
  ClauseStatsTable stats;
  accumulate_trace(trace, stats);
  EXPECT_EQ(stats.at("And(2 clauses)").evaluated, static_cast<std::uint64_t>(kDepth));
  // The trace is as deep as the tree, so copying, comparing and destroying it must not recurse
  // either.
  const ClauseTrace trace_copy = trace;
  EXPECT_EQ(trace_copy, trace);
  // Each layer adds the five characters of Not(), so 200,000 layers add 1,000,000 to the leaf's
  // own text.
  EXPECT_EQ(deep.debug_string().size(), std::string_view("Not()").size() * kDepth +
                                            P(P::Exists{{H, "gpu"}}).debug_string().size());
}

TEST(TraceStats, CountsEvaluatedClausesByLabel) {
  const P leaf = P::MetadataExists{"a"};
  ClauseStatsTable table;
  accumulate_trace(leaf.evaluate_with_trace({}, {{"a", "1"}}).second, table);
  EXPECT_EQ(table, (ClauseStatsTable{{"MetadataExists(a)", {"MetadataExists(a)", 1, 1}}}));
  accumulate_trace(leaf.evaluate_with_trace({}, {{"a", "1"}}).second, table);
  EXPECT_EQ(table, (ClauseStatsTable{{"MetadataExists(a)", {"MetadataExists(a)", 2, 2}}}));

  // The short-circuited child gets no entry.
  table.clear();
  const P short_circuit = P::all_of({P::MetadataExists{"x"}, P::MetadataExists{"y"}});
  accumulate_trace(short_circuit.evaluate_with_trace({}, {}).second, table);
  EXPECT_EQ(table, (ClauseStatsTable{{"And(2 clauses)", {"And(2 clauses)", 1, 0}},
                                     {"MetadataExists(x)", {"MetadataExists(x)", 1, 0}}}));

  // The same leaf twice counts twice; equal-sized Or nodes and every Not share an entry; the
  // table iterates in byte order of labels.
  table.clear();
  const P dup = P::all_of({P::MetadataExists{"z"}, P::MetadataExists{"z"},
                           P::any_of({P::negate(P::MetadataExists{"q"}), P::MetadataExists{"b"}, P::MetadataExists{"c"}}),
                           P::any_of({P::MetadataExists{"d"}, P::negate(P::MetadataExists{"z"}), P::MetadataExists{"e"}})});
  // Both z leaves hold, and the Or nodes, at 30 each, run after them. In the first, q is missing,
  // so the Not holds and b and c are skipped. The second runs all three: d fails, z holds so its
  // Not fails, and e fails.
  accumulate_trace(dup.evaluate_with_trace({}, {{"z", ""}}).second, table);
  // Two direct leaves and the one under the Not, which counts as matched because its own verdict
  // is true.
  EXPECT_EQ(table.at("MetadataExists(z)").evaluated, 3u);
  EXPECT_EQ(table.at("MetadataExists(z)").matched, 3u);
  EXPECT_EQ(table.at("Or(3 clauses)").evaluated, 2u);
  EXPECT_EQ(table.at("Not").evaluated, 2u);
  std::vector<std::string> order;
  for (const auto& [label, stats] : table) order.push_back(label);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.front(), "And(4 clauses)");
}

}  // namespace
