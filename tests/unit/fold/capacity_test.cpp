/*
 * Checks how capability entries are matched, sorted into buckets, aggregated and ranked by free
 * capacity. The first tests pin down the building blocks on hand-written tags: compiled matchers,
 * bucket keys and the reading of numeric values. The next ones fill a small fold and compare whole
 * rows worked out by hand. The last test changes random folds and compares capacity_ranking with
 * scanned_ranking, a simple second implementation that reads the tags of every entry, so a change
 * to the ranking's rules has to be made in both.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "mesh/fold/capacity.h"
#include "support.h"

namespace {

using namespace vyx;
using namespace vyx::mesh::fold;
using test::at;

// One fixed instant serves for applying and sweeping, so which entries have expired doesn't depend
// on how fast the test runs.
const MonoTime origin = std::chrono::steady_clock::now();

// The result is dereferenced unchecked, so the text has to parse.
TagMatcher matcher(std::string_view json) { return *parse_tag_matcher(json); }

// False means either that no tag matched or that the matcher didn't compile, so an expected false
// alone can't tell the two apart.
bool passes(std::string_view json, std::vector<std::string> tags) {
  auto c = CompiledMatcher::compile(matcher(json));
  return c.has_value() && c->matches_any(tags);
}

TEST(CapacityMatchers, Forms) {
  // An empty prefix fits any tag, but there has to be one: an entry without tags matches nothing.
  EXPECT_FALSE(passes(R"({"kind":"prefix","value":""})", {}));
  EXPECT_TRUE(passes(R"({"kind":"prefix","value":""})", {"x"}));
  EXPECT_TRUE(passes(R"({"kind":"exact","value":"software.os=linux"})", {"software.os=linux"}));
  // Exact compares the whole text, separator included, so `=` and `:` make different tags.
  EXPECT_FALSE(passes(R"({"kind":"exact","value":"software.os=linux"})", {"software.os:linux"}));
  EXPECT_TRUE(passes(R"({"kind":"axis","axis":"devices"})", {"x", "devices.camera"}));
  // The axis must lead the tag; its name further along, after `scope:`, doesn't count.
  EXPECT_FALSE(passes(R"({"kind":"axis","axis":"devices"})", {"scope:devices"}));
  EXPECT_TRUE(passes(R"({"kind":"axis_key","axis":"hardware","key":"gpu"})", {"hardware.gpu=1"}));

  // Both ends belong to the range. A pre-release sorts before its release, so 2.0.0-rc.1 is still
  // inside while 1.0.0-rc.1 falls below the minimum. The build suffix takes 2.0.0+build.5 out of
  // the range, and the leading `v` keeps v1.5.0 from matching.
  const char* range = R"({"kind":"version_range","axis_key":"software.v","min":"1.0.0","max":"2.0.0"})";
  for (auto [value, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"1.0.0", true}, {"2.0.0", true}, {"2.0.0-rc.1", true}, {"1.0.0-rc.1", false},
           {"2.0.0+build.5", false}, {"v1.5.0", false}}) {
    EXPECT_EQ(passes(range, {std::string("software.v=") + value}), ok) << value;
  }
  // A bound that isn't a version acts as no bound: with `abc` as minimum, 0.1.0 passes.
  EXPECT_TRUE(passes(R"({"kind":"version_range","axis_key":"software.v","min":"abc","max":"2.0.0"})",
                     {"software.v=0.1.0"}));
  // Swapped bounds are not put in order; they leave an empty range.
  EXPECT_FALSE(passes(R"({"kind":"version_range","axis_key":"software.v","min":"3.0.0","max":"2.0.0"})",
                      {"software.v=2.5.0"}));
  // There are no bounds and 1.0.0 is a good version, so the refusal comes from the key: `gpu` is
  // not an axis.
  EXPECT_FALSE(passes(R"({"kind":"version_range","axis_key":"gpu.version"})", {"gpu.version=1.0.0"}));

  // The regex form parses and is refused only at compile time. The pattern holds a quote so that
  // the message has to escape it again.
  auto regex = CompiledMatcher::compile(matcher(R"({"kind":"regex","pattern":"a\"b"})"));
  ASSERT_FALSE(regex.has_value());
  EXPECT_EQ(regex.error().message(),
            "TagMatcher::Regex { pattern: \"a\\\"b\" }: regular-expression matching is not available; "
            "use one of the other matchers (Exact / Prefix / Axis / AxisKey / VersionRange)");
}

TEST(CapacityBuckets, Keys) {
  // The near misses matter here: a longer word after the stem, an empty part between two dots, and
  // one value given twice.
  CapabilityMembership m;
  m.tags = {"hardware.gpu", "hardware.gpu.vendor=x", "hardware.gpu:model", "hardware.gpus",
            "hardware.gpu..x", "software.lang=py", "software.lang=c", "software.lang=py"};
  using V = std::vector<std::string>;
  // Class and publisher keys are lowercase hex without padding, so 255 becomes `0xff`.
  EXPECT_EQ(bucket_keys(GroupBy{GroupBy::Class{}}, m, 0), V{"0x0"});
  EXPECT_EQ(bucket_keys(GroupBy{GroupBy::Publisher{}}, m, 255), V{"0xff"});
  // An absent region and an empty one are different buckets, `(none)` and the empty text.
  EXPECT_EQ(bucket_keys(GroupBy{GroupBy::Region{}}, m, 0), V{"(none)"});
  m.region = "";
  EXPECT_EQ(bucket_keys(GroupBy{GroupBy::Region{}}, m, 0), V{""});
  EXPECT_EQ(bucket_keys(GroupBy{GroupBy::State{}}, m, 0), V{"idle"});
  // The bare stem gives `(present)`, and `hardware.gpu.vendor=x` gives `vendor`, cut at the `=`.
  // Neither `hardware.gpus` nor `hardware.gpu..x` adds a key.
  EXPECT_EQ(bucket_keys(GroupBy{GroupBy::TagStem{"hardware.gpu"}}, m, 0), (V{"(present)", "vendor"}));
  // Keys come sorted and without repeats. `py` is tagged twice but listed once, so an entry can't
  // count twice in one bucket.
  EXPECT_EQ(bucket_keys(GroupBy{GroupBy::TagValue{TaxonomyAxis::Software, "lang"}}, m, 0),
            (V{"c", "py"}));
  // One plus sign and leading zeros are accepted, blanks and fractions are not. The last two
  // values are the largest 64-bit number and the one after it, which yields nothing instead of
  // wrapping to 0.
  for (auto [text, value] : std::initializer_list<std::pair<const char*, std::optional<std::uint64_t>>>{
           {"+5", 5}, {"007", 7}, {"-1", {}}, {"5.0", {}}, {" 5", {}}, {"+", {}}, {"", {}},
           {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", {}}}) {
    EXPECT_EQ(parse_unsigned_tag_value(text), value) << text;
  }
}

struct CapacityFold {
  std::shared_ptr<CapabilityFoldHandle> fold = CapabilityFoldHandle::create();
  // Each entry goes in with generation 1 and must be new to the fold, so a test has to give every
  // add its own node id.
  void add(std::uint64_t node, std::vector<std::string> tags, NodeState state = NodeState::Idle,
           std::optional<std::string> region = {}) {
    auto a = test::membership(node, 1, std::move(tags));
    a.payload.node_state = state;
    a.payload.region = std::move(region);
    // A failed ASSERT returns from this helper only; the calling test goes on with the entry
    // missing.
    ASSERT_EQ(fold->apply(a, at(origin)), ApplyOutcome::Inserted);
  }
};

TEST(CapacityAggregate, BucketsAndValues) {
  CapacityFold f;
  // With two languages this node is counted in both `c` and `py`, each time with its full 4 slots.
  f.add(1, {"software.lang=py", "software.lang=c", "hardware.slots=4"});
  f.add(2, {"software.lang=py", "hardware.slots=+6"}, NodeState::Faulty);
  f.add(3, {"software.lang=go", "hardware.slots=x"});
  const GroupBy by_lang{GroupBy::TagValue{TaxonomyAxis::Software, "lang"}};
  using Rows = std::vector<AggregateRow>;
  EXPECT_EQ(aggregate(*f.fold, {}, by_lang, Aggregation{Aggregation::Count{}}),
            (Rows{{"c", 1}, {"go", 1}, {"py", 2}}));
  // `py` gets 4 + 6 = 10, as `+6` reads as 6. The value `x` is no number and adds nothing, yet the
  // `go` row stays with 0.
  EXPECT_EQ(aggregate(*f.fold, {}, by_lang, Aggregation{Aggregation::SumNumericTag{"hardware.slots"}}),
            (Rows{{"c", 4}, {"go", 0}, {"py", 10}}));
  // With no number to compare, the minimum is 0 too, so a 0 here can also mean that no value was
  // readable.
  EXPECT_EQ(aggregate(*f.fold, {}, by_lang, Aggregation{Aggregation::MinNumericTag{"hardware.slots"}}),
            (Rows{{"c", 4}, {"go", 0}, {"py", 4}}));
  EXPECT_EQ(aggregate(*f.fold, {}, by_lang, Aggregation{Aggregation::MaxNumericTag{"hardware.slots"}}),
            (Rows{{"c", 4}, {"go", 0}, {"py", 6}}));
  // The faulty node has a row of its own, since aggregation keeps such nodes while the ranking
  // drops them. The idle nodes 1 and 3 carry py, c and go between them, hence 3.
  EXPECT_EQ(aggregate(*f.fold, {}, GroupBy{GroupBy::State{}},
                      Aggregation{Aggregation::DistinctValues{TaxonomyAxis::Software, "lang"}}),
            (Rows{{"faulty", 1}, {"idle", 3}}));
  EXPECT_EQ(aggregate(*f.fold, {}, GroupBy{GroupBy::Class{}}, Aggregation{Aggregation::DistinctPublishers{}}),
            (Rows{{"0x0", 3}}));
  // A key without an axis reads no values, but the buckets are still listed.
  EXPECT_EQ(aggregate(*f.fold, {}, by_lang, Aggregation{Aggregation::SumNumericTag{"slots"}}),
            (Rows{{"c", 0}, {"go", 0}, {"py", 0}}));
  // A matcher that doesn't compile makes the whole call fail, which differs from an empty list of
  // rows.
  EXPECT_FALSE(aggregate(*f.fold, matcher(R"({"kind":"regex","pattern":"x"})"), by_lang,
                         Aggregation{Aggregation::Count{}}));
}

TEST(CapacityRanking, RowsLimitsAndRtt) {
  CapacityFold f;
  f.add(1, {"gpu", "hardware.slots=2"}, NodeState::Idle, "eu");
  f.add(2, {"gpu", "hardware.slots=3"}, NodeState::Busy, "eu");
  f.add(3, {"gpu"}, NodeState::Reserved, "us");
  f.add(4, {"gpu"}, NodeState::Faulty, "us");
  f.add(5, {"cpu"}, NodeState::Idle, "ap");
  CapacityQuery q;
  q.group_by = GroupBy{GroupBy::Region{}};
  q.sum_axis_key = "hardware.slots";
  auto rows = capacity_ranking(*f.fold, q, {});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  // The numbers are idle, busy, reserved, available and the sum: 1 + 1 nodes give 2 available, and
  // 2 + 3 slots give 5. In `us` the faulty node is left out, so only the reserved one counts.
  EXPECT_EQ((*rows)[0], (CapacityRow{"eu", 1, 1, 0, 2, 5}));
  EXPECT_EQ((*rows)[1], (CapacityRow{"ap", 1, 0, 0, 1, 0}));  // ties by bucket; sum 0, present
  EXPECT_EQ((*rows)[2], (CapacityRow{"us", 0, 0, 1, 1, 0}));

  q.limit = 1;
  EXPECT_EQ(capacity_ranking(*f.fold, q, {})->size(), 1u);
  q.limit = 10;
  q.sum_axis_key = "slots";
  // A sum key without an axis leaves the sum absent, whereas a good key that finds no numbers
  // gives 0.
  EXPECT_FALSE((*capacity_ranking(*f.fold, q, {}))[0].summed_capacity.has_value());
  q.max_rtt_ms = 20;
  // Once a limit on the round trip is set, a publisher with no measured time is dropped, so an
  // empty lookup drops everyone.
  EXPECT_TRUE(capacity_ranking(*f.fold, q, {})->empty());
  // The limit is inclusive: 20 passes and 21 does not, which leaves the idle node 1.
  RttLookup rtt{{1, 20}, {2, 21}};
  auto near = capacity_ranking(*f.fold, q, rtt);
  ASSERT_EQ(near->size(), 1u);
  EXPECT_EQ((*near)[0].idle, 1u);
  q.max_rtt_ms.reset();
  q.matcher = matcher(R"({"kind":"exact","value":"cpu"})");
  EXPECT_EQ(capacity_ranking(*f.fold, q, {})->size(), 1u);
  q.group_by = GroupBy{GroupBy::State{}};
  q.matcher.reset();
  const auto by_state = capacity_ranking(*f.fold, q, {});
  for (const auto& r : *by_state) EXPECT_NE(r.bucket, "faulty");
}

// The ranking as a plain walk of the entries, reading every tag each time: what the ranking
// over the index's kept facts must answer exactly.
std::vector<CapacityRow> scanned_ranking(const CapabilityFoldHandle& fold, const CapacityQuery& q,
                                         const RttLookup& rtt) {
  // The test runs before the addition, as `MAX - b` can't wrap. For a = MAX and b = 3 it returns
  // MAX where a plain sum would give 2.
  auto sat = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  std::optional<CompiledMatcher> m;
  if (q.matcher) m = *CompiledMatcher::compile(*q.matcher);
  // Stays empty both when no sum is asked for and when the key has no axis; the rows then carry no
  // sum at all.
  const auto sum = q.sum_axis_key ? split_axis_key(*q.sum_axis_key) : std::nullopt;
  std::map<std::string, CapacityRow> buckets;
  fold.read([&](const auto& state) {
    for (const auto& [key, e] : state.entries) {
      const CapabilityMembership& p = e.payload;
      if (p.node_state == NodeState::Faulty || (m && !m->matches_any(p.tags))) continue;
      // The contains check has to come first, because at() throws for a publisher without an
      // entry.
      if (q.max_rtt_ms && (!rtt.contains(e.publisher) || rtt.at(e.publisher) > *q.max_rtt_ms)) continue;
      std::uint64_t n = 0;
      // Readable values from all tags with this key add up within one entry; tags without a number
      // are passed over.
      for (const auto& t : p.tags) {
        auto v = sum ? axis_value_for(t, sum->first, sum->second) : std::nullopt;
        if (auto u = v ? parse_unsigned_tag_value(*v) : std::nullopt) n = sat(n, *u);
      }
      // The entry counts with its whole sum in each of its buckets, so totals across rows can
      // exceed those of the fold.
      for (const auto& b : bucket_keys(q.group_by, p, e.publisher)) {
        CapacityRow& r = buckets[b];
        r.bucket = b;
        // Faulty entries were skipped above, so what is neither idle nor busy here is reserved.
        auto& slot = p.node_state == NodeState::Idle ? r.idle : p.node_state == NodeState::Busy ? r.busy : r.reserved;
        slot = sat(slot, 1);
        // Adding even an n of 0 makes the sum present, which separates "nothing found" from "not
        // asked".
        if (sum) r.summed_capacity = sat(r.summed_capacity.value_or(0), n);
      }
    }
  });
  std::vector<CapacityRow> rows;
  for (auto& [b, r] : buckets) {
    r.available = sat(sat(r.idle, r.busy), r.reserved);
    rows.push_back(r);
  }
  // Bucket names are unique here, so breaking ties by name leaves exactly one possible order to
  // compare with.
  std::stable_sort(rows.begin(), rows.end(), [](const CapacityRow& a, const CapacityRow& b) {
    return a.available != b.available ? a.available > b.available : a.bucket < b.bucket;
  });
  // The cut comes after sorting, so the largest rows remain; 0 means no limit.
  if (q.limit != 0 && rows.size() > q.limit) rows.resize(q.limit);
  return rows;
}

// Random folds, changed by replacements, removed publishers and expiries between queries, ranked
// every way the queries can ask: the same rows as the plain walk.
TEST(CapacityRanking, AnswersAsAPlainWalkOfTheEntriesOnRandomFolds) {
  // The values are chosen to meet the edge cases: the 64-bit maximum makes sums saturate, `x` and
  // the bare key carry no number, 007 equals 7, and `software.slots` shares its key with another
  // axis.
  const std::vector<std::string> pool = {
      "hardware.slots=3", "hardware.slots:+12", "hardware.slots=x", "hardware.slots=18446744073709551615",
      "hardware.slots", "hardware.gpu", "hardware.gpu.vendor=nv", "software.lang=py", "software.lang=c",
      "devices.n=7", "devices.n=007", "scope:region:eu", "software.slots=5"};
  // The text `(none)` is the same bucket key that an absent region gets, so those entries must
  // merge into one row.
  const std::vector<std::optional<std::string>> regions = {std::nullopt, "eu", "us", "(none)", ""};
  const std::vector<GroupBy> groupings = {GroupBy{GroupBy::Region{}},
                                          GroupBy{GroupBy::State{}},
                                          GroupBy{GroupBy::Publisher{}},
                                          GroupBy{GroupBy::Class{}},
                                          GroupBy{GroupBy::TagValue{TaxonomyAxis::Software, "lang"}},
                                          GroupBy{GroupBy::TagStem{"hardware.gpu"}}};
  const std::vector<std::optional<std::string>> sums = {std::nullopt, "hardware.slots", "devices.n", "slots",
                                                        "software.lang"};
  const std::vector<std::optional<std::string>> matchers = {
      std::nullopt, R"({"kind":"prefix","value":"hardware"})", R"({"kind":"exact","value":"software.lang=py"})"};
  // The fixed seed repeats the same folds on every run, so a reported round and change can be
  // reproduced.
  std::mt19937_64 rng(46);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 20; ++round) {
    auto fold = CapabilityFoldHandle::create();
    std::map<std::uint64_t, std::uint64_t> generation;
    RttLookup rtt;
    // Each announcement raises the node's generation, so a repeated node replaces its earlier
    // entry instead of being refused as old.
    auto announce = [&](std::uint64_t node) {
      std::vector<std::string> tags;
      for (std::size_t i = pick(5); i > 0; --i) tags.push_back(pool[pick(pool.size())]);
      // About one entry in four gets 0 instead of 60, which gives the sweep below something to
      // expire.
      auto a = test::membership(node, ++generation[node], std::move(tags), pick(4) == 0 ? 0 : 60);
      // The cast relies on the node states being numbered 0 to 3.
      a.payload.node_state = static_cast<NodeState>(pick(4));
      a.payload.region = regions[pick(regions.size())];
      (void)fold->apply(a, at(origin));
    };
    for (std::uint64_t node = 1; node <= 40; ++node) {
      announce(node);
      if (pick(2) == 0) rtt[node] = static_cast<std::uint32_t>(pick(40));
    }
    for (int change = 0; change < 3; ++change) {
      // Nodes 41 to 50 can first appear here, and they never have a measured round trip.
      for (int i = 0; i < 10; ++i) announce(1 + pick(50));
      fold->remove_publisher(1 + pick(40));
      (void)fold->sweep_expired(origin + std::chrono::milliseconds(change));
      CapacityQuery q;
      q.group_by = groupings[pick(groupings.size())];
      q.sum_axis_key = sums[pick(sums.size())];
      if (const auto& m = matchers[pick(matchers.size())]) q.matcher = matcher(*m);
      if (pick(3) == 0) q.max_rtt_ms = 20;
      q.limit = pick(3) == 0 ? 2 : 0;
      const auto ranked = capacity_ranking(*fold, q, rtt);
      ASSERT_TRUE(ranked.has_value());
      EXPECT_EQ(*ranked, scanned_ranking(*fold, q, rtt)) << "round " << round << ", change " << change;
    }
  }
}

}  // namespace
