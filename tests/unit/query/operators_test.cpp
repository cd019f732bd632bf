/*
 * Checks the row operators (reads, filters, joins, aggregates, windows, lineage) by the exact
 * rows, row order and error texts they give. A test either calls an execute_* function on a
 * hand-made row list, or builds an OperatorNode tree and lets run evaluate it against an
 * InMemoryStore. Results are cut down to seqs or short texts before they are compared, so a
 * failure prints readable values. Each test builds its own rows and store, so the tests share no
 * state and may run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures.h"
#include "query/aggregate.h"
#include "query/filter.h"
#include "query/row.h"

namespace {

using namespace derira_test;
using K = JoinKeyMode::Kind;

std::vector<std::uint64_t> seqs(const Rows& rows) {
  std::vector<std::uint64_t> out;
  for (const ResultRow& r : rows) out.push_back(r.seq.value);
  return out;
}

// Folds success and failure into one string, so one comparison checks both that a call failed and
// the full wording; an unexpected success shows up as "ok".
std::string error_text(const RowsOrError& r) { return r ? "ok" : message(r.error()); }

TEST(Reads, ReadPointsRangesAndTips) {
  InMemoryStore store;
  for (std::uint64_t s : {1, 2, 3}) store.append(1, SeqNum{s}, bytes("p" + std::to_string(s)));
  store.append(2, SeqNum{9}, bytes("nine"));
  // Seq 4 is appended after seq 9 on purpose: latest(2) below must give 9, the highest seq, not
  // the newest append.
  store.append(2, SeqNum{4}, bytes("four"));

  // Ranges include the start and leave out the end: 2 to 3 gives only seq 2, and 2 to 2 gives
  // nothing.
  EXPECT_EQ(seqs(*run(between(1, 2, 3), store)), std::vector<std::uint64_t>{2});
  EXPECT_TRUE(run(between(1, 2, 2), store)->empty());
  EXPECT_EQ(seqs(*run(between(1, 0, 100), store)), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(*run(latest(2), store), Rows{row(2, 9, "nine")});
  EXPECT_EQ(*run(at(1, 3), store), Rows{row(1, 3, "p3")});
  // A missing seq or an unknown origin is no error: each of these reads succeeds with zero rows.
  for (const OperatorNode& absent : {at(1, 7), at(5, 1), latest(5), between(5, 0, 9)}) {
    auto r = run(absent, store);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
}

// The rows have distinct seqs (3, 10, 11, 12), so a list of kept seqs says exactly which rows
// survived and in what order.
TEST(Filter, KeepsMatchingRowsInOrderUnchanged) {
  const Rows rows = {row(255, 3, R"({"tier":"gold","n":12})"), row(1, 10, "raw bytes"),
                     row(2, 11, R"({"tier":"silver","n":5})"), row(3, 12, R"({"tier":"gold","n":1})")};
  struct Case {
    const char* name;
    P predicate;
    std::vector<std::uint64_t> kept;
  };
  // A predicate on a field that a row lacks is false, so its negation is true. Row 10 holds no
  // JSON and therefore passes "not gold" along with the silver row.
  const P gold = P::Equals{field("tier"), "gold"};
  // The numeric bounds are inclusive: seq 10 passes at-least 10 and n = 1 passes at-most 1. An
  // origin compares as 16 lower-case hex digits, so 255 must be written 00000000000000ff. Read as
  // a regular expression, "l.e" would match the "lve" in "silver"; the empty result proves a plain
  // substring search.
  const Case cases[] = {
      {"equals on a payload path", gold, {3, 12}},
      {"not of a leaf", P::negate(gold), {10, 11}},
      {"not not", P::negate(P::negate(gold)), {3, 12}},
      {"seq numeric", P::NumericAtLeast{field("seq"), 10}, {10, 11, 12}},
      {"exists skips non-JSON", P::Exists{field("tier")}, {3, 11, 12}},
      {"origin still seen on non-JSON", P::Equals{field("origin"), "0000000000000001"}, {10}},
      {"origin hex padded", P::Equals{field("origin"), "00000000000000ff"}, {3}},
      {"and", P::all_of({gold, P::NumericAtLeast{field("n"), 10}}), {3}},
      {"or", P::any_of({P::Equals{field("tier"), "silver"}, P::NumericAtMost{field("n"), 1}}), {11, 12}},
      {"empty and keeps all", P::all_of({}), {3, 10, 11, 12}},
      {"empty or keeps none", P::any_of({}), {}},
      {"metadata leaf", P::MetadataEquals{"tier", "silver"}, {11}},
      {"substring is plain", P::StringMatches{field("tier"), "l.e"}, {}},
  };
  for (const Case& c : cases) {
    // execute_filter takes the wire form, so each case also passes through to_wire and the rebuild
    // from it.
    auto out = execute_filter(rows, c.predicate.to_wire());
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(seqs(*out), c.kept) << c.name;
    for (const ResultRow& r : *out) {
      // Finds the input row by its unique seq and compares whole rows, so a filter that altered
      // the origin or the payload would fail too.
      EXPECT_EQ(r, *std::find_if(rows.begin(), rows.end(), [&](auto& x) { return x.seq == r.seq; }))
          << c.name;
    }
  }
}

// The predicate is rebuilt before the rows are looked at: the first call has no rows and still
// fails.
TEST(Filter, AnInvalidWireFormIsAPlannerErrorEvenOnNoRows) {
  PredicateWire empty;
  EXPECT_EQ(error_text(execute_filter({}, empty)), "planner error: Filter predicate rebuild failed: Empty");
  PredicateWire bad_root = P(P::Exists{field("a")}).to_wire();
  // After the push there are two nodes, so index 3 lies past the end, and both numbers must appear
  // in the message.
  bad_root.root_idx = 3;
  bad_root.nodes.push_back(bad_root.nodes[0]);
  EXPECT_EQ(error_text(execute_filter({row(1, 1)}, bad_root)),
            "planner error: Filter predicate rebuild failed: RootOutOfBounds { root_idx: 3, len: 2 }");
}

// A read under Filters, and an aggregate over them, run as one scan that looks only at the
// fields the predicates name: it must keep what the predicate keeps over the whole row view.
TEST(Scan, AgreesWithThePredicateOverTheWholeRowView) {
  // Payloads picked to pull the two paths apart: a literal "a.b" beside a nested one, members that
  // share the names origin and seq, a number too large for a double, text that is not JSON, and
  // empty or dotted member names.
  const char* payloads[] = {R"({"tier":"gold","n":12})",     "raw bytes",
                            R"({"a.b":1,"a":{"b":2}})",      R"({"origin":"x","seq":"9","n":3})",
                            R"({"a":{"b":{"c":5}},"n":"7"})", R"({"n":1e400,"tier":"gold"})",
                            R"({"n":-0.5,"tier":"silver"})", R"({"":{"n":4},"n.":8})"};
  InMemoryStore store;
  Rows stored;
  // The seq is the payload's index, 0 to 7, and the store and the plain list get the same rows in
  // the same order, so results can be compared as whole lists.
  for (std::uint64_t seq = 0; seq < std::size(payloads); ++seq) {
    store.append(2, SeqNum{seq}, bytes(payloads[seq]));
    stored.push_back(row(2, seq, payloads[seq]));
  }
  const P gold = P::Equals{field("tier"), "gold"};
  // Both "a.b" cases aim at the third payload. Its tags hold both values, 2 and 1, while its
  // metadata keeps one, so a scan that mixes up tags and metadata would pick other rows.
  const P predicates[] = {
      gold,
      P::MetadataEquals{"a.b", "1"},
      P::Equals{field("a.b"), "2"},
      P::MetadataEquals{"origin", "x"},
      P::Equals{field("origin"), "0000000000000002"},
      P::all_of({P::MetadataExists{"seq"}, P::NumericAtMost{field("seq"), 3}}),
      P::NumericAtLeast{field("n"), 3},
      P::MetadataNumericAtLeast{"n", 3},
      P::Exists{TagKey{TaxonomyAxis::Hardware, "n"}},
      P::negate(P::Exists{field("a.b.c")}),
      P::any_of({P::Exists{field("a.b.c")}, P::StringPrefix{field("tier"), "s"}}),
      P::Exists{field("n.")},
      P::all_of({}),
  };
  // The reference result: builds the full tags and metadata of each stored row and evaluates the
  // predicate on them, without going through run.
  const auto over_view = [&](const P& p) {
    Rows kept;
    std::copy_if(stored.begin(), stored.end(), std::back_inserter(kept), [&](const ResultRow& r) {
      const RowView view = row_view(r);
      return p.evaluate(view.tags, view.metadata);
    });
    return kept;
  };
  for (const P& p : predicates) {
    const Rows kept = over_view(p);
    EXPECT_EQ(*run(filter(between(2, 0, 100), p), store), kept) << p.debug_string();
    // Two stacked filters must keep what a single all_of of both predicates keeps.
    EXPECT_EQ(*run(filter(filter(between(2, 0, 100), p), gold), store), over_view(P::all_of({p, gold})))
        << p.debug_string();
    // The count over the filtered read must equal a direct count over the reference rows, so the
    // aggregate has to see the same rows that the filter alone returns.
    const OperatorNode count(AggregateCount{child(filter(between(2, 0, 100), p)), key(K::Origin)});
    EXPECT_EQ(aggregate_texts(*run(count, store)), aggregate_texts(*execute_aggregate_count(kept, key(K::Origin))))
        << p.debug_string();
  }
}

// Records a failed join with its error text, then hands back no rows, so the caller's comparison
// goes on instead of reading a value that is not there.
Rows join_rows(JoinStrategy strategy, JoinKind kind, const Rows& l, const Rows& r, JoinKeyMode mode) {
  auto out = execute_join(l, r, mode, kind, strategy);
  EXPECT_TRUE(out) << error_text(out);
  return out ? *out : Rows{};
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Joined rows print as left|right, each side as origin.seq, with "-" for a side that has no
// partner. The two strategies may order rows differently, so both sides of the comparison are
// sorted.
TEST(Join, AllKindsAndStrategiesAgreeAsMultisets) {
  // Payload key k: 1 is shared (2 left x 3 right), 2 only left, 3 only right; one keyless row each.
  const Rows left = {row(1, 1, R"({"k":1})"), row(1, 2, R"({"k":1})"), row(1, 3, R"({"k":2})"),
                     row(1, 4, "no key")};
  const Rows right = {row(2, 1, R"({"k":1})"), row(2, 2, R"({"k":1})"), row(2, 3, R"({"k":1})"),
                      row(2, 4, R"({"k":3})"), row(2, 5, R"({"x":0})")};
  const std::vector<std::string> pairs = {"1.1|2.1", "1.1|2.2", "1.1|2.3", "1.2|2.1", "1.2|2.2", "1.2|2.3"};
  // Adds the six pairs of the shared key, 2 left times 3 right, to the unmatched rows a join kind
  // adds. Left and right outer give 8 rows and full outer 10. The keyless rows 1.4 and 2.5 do not
  // match each other; they appear only as unmatched rows.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), pairs.begin(), pairs.end());
    return sorted(extra);
  };
  const std::pair<JoinKind, std::vector<std::string>> expected[] = {
      {JoinKind::Inner, with({})},
      {JoinKind::LeftOuter, with({"1.3|-", "1.4|-"})},
      {JoinKind::RightOuter, with({"-|2.4", "-|2.5"})},
      {JoinKind::FullOuter, with({"1.3|-", "1.4|-", "-|2.4", "-|2.5"})},
  };
  for (const auto& [kind, rows] : expected) {
    for (JoinStrategy s : {JoinStrategy::HashBroadcast, JoinStrategy::SortMerge}) {
      EXPECT_EQ(sorted(joined_texts(join_rows(s, kind, left, right, field_key("k")))), rows)
          << static_cast<int>(kind) << "/" << static_cast<int>(s);
    }
  }
}

// Here the exact order is pinned, so nothing is sorted.
TEST(Join, OrdersFollowTheStrategy) {
  const Rows l = {row(1, 1, R"({"k":0})"), row(1, 2, R"({"k":0})")};
  const Rows r = {row(2, 1, R"({"k":0})"), row(2, 2, R"({"k":0})"), row(2, 3, R"({"k":0})")};
  // The inner hash join follows the right rows and lists the left partners of each: 2.1 meets 1.1
  // and 1.2 before 2.2 has its turn. Sort-merge, next, follows the left rows instead. The hash
  // outer joins further down follow the left input too.
  EXPECT_EQ(joined_texts(join_rows(JoinStrategy::HashBroadcast, JoinKind::Inner, l, r, field_key("k"))),
            (std::vector<std::string>{"1.1|2.1", "1.2|2.1", "1.1|2.2", "1.2|2.2", "1.1|2.3", "1.2|2.3"}));
  EXPECT_EQ(joined_texts(join_rows(JoinStrategy::SortMerge, JoinKind::Inner, l, r, field_key("k"))),
            (std::vector<std::string>{"1.1|2.1", "1.1|2.2", "1.1|2.3", "1.2|2.1", "1.2|2.2", "1.2|2.3"}));

  // Keys are little-endian bytes: seq 256 sorts before seq 1.
  const Rows a = {row(1, 1), row(1, 256), row(1, 7)};
  const Rows b = {row(2, 256), row(2, 1)};
  // In memory order 256 begins with bytes 00 01, 1 with 01 00 and 7 with 07 00, which gives the
  // order 256, 1, 7. Row 7 has no partner and still comes out, as this is a left outer join.
  EXPECT_EQ(joined_texts(join_rows(JoinStrategy::SortMerge, JoinKind::LeftOuter, a, b, key(K::Seq))),
            (std::vector<std::string>{"1.256|2.256", "1.1|2.1", "1.7|-"}));
  // Hash full outer: per left row in input order, then the right leftovers.
  EXPECT_EQ(joined_texts(join_rows(JoinStrategy::HashBroadcast, JoinKind::FullOuter, a, {row(2, 7), row(2, 9)},
                                   key(K::Seq))),
            (std::vector<std::string>{"1.1|-", "1.256|-", "1.7|2.7", "-|2.9"}));
  // Hash right outer: per left row its right partners, then unmatched right rows.
  EXPECT_EQ(joined_texts(join_rows(JoinStrategy::HashBroadcast, JoinKind::RightOuter, {row(1, 7)},
                                   {row(2, 7), row(2, 8)}, key(K::Seq))),
            (std::vector<std::string>{"1.7|2.7", "-|2.8"}));
}

TEST(Join, KeysCompareAsBytes) {
  const Rows l = {row(1, 1, R"({"v":"7"})"), row(1, 2, R"({"v":null})"), row(1, 3, R"({"v":[1]})")};
  const Rows r = {row(2, 1, R"({"v":7})"), row(2, 2, R"({"v":null})"), row(2, 3, R"({"v":[1]})")};
  // The string "7" and the number 7 differ because the quotes are part of the key text. A null is
  // a key like any other and matches another null, unlike in SQL; equal arrays match as well.
  EXPECT_EQ(sorted(joined_texts(join_rows(JoinStrategy::HashBroadcast, JoinKind::Inner, l, r, field_key("v")))),
            (std::vector<std::string>{"1.2|2.2", "1.3|2.3"}));
  // "origin,seq" is the pair; "Origin" is a payload member.
  const Rows x = {row(1, 1, R"({"Origin":5})")};
  // Each reading of the key picks a different partner for x: by origin and seq it is row 1.1, by
  // the payload member Origin it is row 9.9, which also holds 5.
  const Rows y = {row(1, 1, R"({"Origin":6})"), row(9, 9, R"({"Origin":5})")};
  EXPECT_EQ(joined_texts(join_rows(JoinStrategy::SortMerge, JoinKind::Inner, x, y, field_key("origin,seq"))),
            joined_texts(join_rows(JoinStrategy::SortMerge, JoinKind::Inner, x, y, key(K::OriginSeq))));
  // Member names are case-sensitive: were "Origin" taken for the row's own origin, the result
  // would be 1.1|1.1.
  EXPECT_EQ(joined_texts(join_rows(JoinStrategy::SortMerge, JoinKind::Inner, x, y, field_key("Origin"))),
            std::vector<std::string>{"1.1|9.9"});
  // Empty sides.
  EXPECT_TRUE(join_rows(JoinStrategy::HashBroadcast, JoinKind::Inner, {}, r, key(K::Seq)).empty());
  // Unmatched keyed rows of a hash outer join come in the table's own order.
  EXPECT_EQ(sorted(joined_texts(join_rows(JoinStrategy::HashBroadcast, JoinKind::LeftOuter, l, {}, key(K::Seq)))),
            (std::vector<std::string>{"1.1|-", "1.2|-", "1.3|-"}));
}

TEST(Join, TheHashBuildSideIsBoundedAtExactly256MiB) {
  // One keyed build row charges its 8-byte key, its payload and 64 bytes.
  const std::size_t exact = kJoinMemoryThreshold - 8 - kJoinRowOverheadBytes;
  // The bound is inclusive: with extra 0 the charge equals the threshold and the join runs; one
  // more byte fails it.
  for (const std::size_t extra : {0, 1}) {
    Rows build;
    build.push_back(ResultRow{1, SeqNum{1}, Bytes(exact + extra)});
    // The build rows are moved in because the payload is about 256 MiB and a copy would double
    // that. The probe row has the same seq 1, so the passing case gives one joined row.
    auto out = hash_join_one_sided(std::move(build), {row(2, 1)}, key(K::Seq), false, false);
    if (extra == 0) {
      ASSERT_TRUE(out) << error_text(out);
      EXPECT_EQ(out->size(), 1u);
    } else {
      EXPECT_EQ(error_text(out), "join memory exceeded threshold=268435456 bytes for broadcast-hash");
      EXPECT_EQ(out.error().kind(), MeshError::Kind::JoinMemoryExceeded);
    }
  }
}

TEST(Aggregate, GroupedAndUngroupedResults) {
  // Field x holds a number, a numeric string, a boolean and no value at all in turn, so each
  // aggregate shows which rows it takes into account.
  const Rows rows = {row(1, 1, R"({"x":1})"), row(256, 2, R"({"x":"2"})"), row(2, 3, R"({"x":true})"),
                     row(1, 4, R"({"x":10})"), row(256, 5, "raw")};
  const auto origin = key(K::Origin);
  using R = NumericReductionKind::Kind;
  EXPECT_EQ(aggregate_texts(*execute_aggregate_count(rows, std::nullopt)), std::vector<std::string>{"count=5"});
  // Groups come in the order of their little-endian key bytes, so origin 256 stands before 1 and
  // 2.
  EXPECT_EQ(aggregate_texts(*execute_aggregate_count(rows, origin)),
            (std::vector<std::string>{"origin=256 count=2", "origin=1 count=2", "origin=2 count=1"}));
  // The string "2" and the raw row are left out and true counts as 1: (1 + 1 + 10) / 3 = 4.
  EXPECT_EQ(aggregate_texts(*execute_aggregate_numeric(rows, std::nullopt, "x", NumericAggregateKind::Avg)),
            std::vector<std::string>{"avg=4"});
  // Origin 256 has rows but no numeric x, so it gets no group; a sum of 0 would be wrong here. The
  // count above needs no field and does list it.
  EXPECT_EQ(aggregate_texts(*execute_aggregate_numeric(rows, origin, "x", NumericAggregateKind::Sum)),
            (std::vector<std::string>{"origin=1 sum=11", "origin=2 sum=1"}));
  EXPECT_EQ(aggregate_texts(*execute_aggregate_reduction(rows, key(K::OriginSeq), "x", {R::Max})),
            (std::vector<std::string>{"origin_seq=1/1 max=1", "origin_seq=1/4 max=10", "origin_seq=2/3 max=1"}));
  EXPECT_EQ(aggregate_texts(*execute_aggregate_reduction(rows, std::nullopt, "x", {R::Min})),
            std::vector<std::string>{"min=1"});

  // Nothing to aggregate: ungrouped gives its one row, grouped none.
  const Rows none = {row(1, 1, "raw")};
  // Compares the payload bytes rather than the decoded text, so the encoding of a zero count is
  // fixed too.
  EXPECT_EQ(hex(execute_aggregate_count({}, std::nullopt)->at(0).payload), "000000");
  EXPECT_EQ(aggregate_texts(*execute_aggregate_numeric(none, std::nullopt, "x", NumericAggregateKind::Avg)),
            std::vector<std::string>{"avg=none"});
  EXPECT_EQ(aggregate_texts(*execute_aggregate_numeric(none, std::nullopt, "x", NumericAggregateKind::Sum)),
            std::vector<std::string>{"sum=0"});
  EXPECT_EQ(aggregate_texts(*execute_aggregate_reduction({}, std::nullopt, "x", {R::Percentile, 0.5})),
            std::vector<std::string>{"percentile=none"});
  // Groups arise from rows: no rows give no groups, and in the sum below a row without a number
  // does not open one.
  EXPECT_TRUE(execute_aggregate_count({}, origin)->empty());
  EXPECT_TRUE(execute_aggregate_numeric(none, origin, "x", NumericAggregateKind::Sum)->empty());

  // Every aggregate row is a sentinel.
  const Rows grouped = *execute_aggregate_count(rows, origin);
  // Origin and seq are both 0 in such a row, so the group it stands for has to be read from the
  // payload.
  for (const ResultRow& r : grouped) EXPECT_EQ(r.origin + r.seq.value, 0u);
  // Only the row's own identity can be a group key; a payload field is refused with a planner
  // error before any result is given.
  EXPECT_EQ(error_text(execute_aggregate_count(rows, field_key("x"))),
            "planner error: aggregate group_by must be origin, seq or origin and seq");
}

// The result is always one of the input values, never a mean of two. The cases fit the sorted
// index floor(p * (n - 1)): ten values at 0.5 give floor(4.5) = 4, the fifth value, 5.
TEST(Aggregate, PercentileIsTheLowerNeighbour) {
  auto percentile = [](std::vector<double> values, double p) {
    Rows rows;
    // std::to_string writes a double with six decimals, such as 7.000000, which is a valid JSON
    // number and exact for these whole values.
    for (double v : values) rows.push_back(row(1, rows.size(), "{\"v\":" + std::to_string(v) + "}"));
    auto out = execute_aggregate_reduction(rows, std::nullopt, "v", {NumericReductionKind::Kind::Percentile, p});
    return decode_aggregate(out->at(0).payload)->value.number;
  };
  const std::vector<double> ten = {7, 3, 10, 1, 5, 2, 9, 4, 8, 6};
  // A p outside 0 to 1 is pulled back in: 2.0 gives the largest value, and NaN gives the smallest,
  // as 0.0 does.
  const std::pair<double, double> cases[] = {{0.5, 5}, {0.95, 9}, {1.0, 10}, {0.0, 1}, {NAN, 1}, {2.0, 10}};
  for (auto [p, v] : cases) EXPECT_EQ(percentile(ten, p), v) << p;
  EXPECT_EQ(percentile({10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0.95), 90.0);
  EXPECT_EQ(percentile({4, 1, 3, 2}, 0.5), 2.0);
  EXPECT_EQ(percentile({42}, 0.7), 42.0);
}

TEST(Aggregate, DistinctCountsProjectedTexts) {
  const Rows rows = {row(1, 1, R"({"f":"a"})"), row(1, 256, R"({"f":"a"})"), row(1, 1, R"({"f":"b"})"),
                     row(1, 2, R"({"f":7})"), row(1, 3, R"({"f":"7"})"), row(1, 4, R"({"g":1})")};
  // The four are "a", "b", 7 and "7": the repeated "a" counts once, the quotes keep the string
  // apart from the number, and the row without f adds nothing.
  EXPECT_EQ(aggregate_texts(*execute_aggregate_distinct(rows, std::nullopt, "f")),
            std::vector<std::string>{"distinct=4"});
  // Seq 4 is missing because its only row lacks f, and seq 256 comes first by its key bytes.
  EXPECT_EQ(aggregate_texts(*execute_aggregate_distinct(rows, key(K::Seq), "f")),
            (std::vector<std::string>{"seq=256 distinct=1", "seq=1 distinct=2", "seq=2 distinct=1",
                                      "seq=3 distinct=1"}));
  EXPECT_EQ(aggregate_texts(*execute_aggregate_distinct({}, std::nullopt, "f")),
            std::vector<std::string>{"distinct=0"});
  EXPECT_TRUE(execute_aggregate_distinct({row(1, 1)}, key(K::Seq), "f")->empty());
}

TEST(Evaluate, WindowsLineageAndFailures) {
  InMemoryStore store;
  // Appended out of order, yet the windows must come out by start: 3 falls in 0 to 10, 12 and 15
  // in 10 to 20, and 25 in 20 to 30.
  for (std::uint64_t s : {25, 3, 15, 12}) store.append(1, SeqNum{s}, bytes("{}"));
  auto windows = run(OperatorNode(Window{child(between(1, 0, 100)), {10}}), store);
  ASSERT_TRUE(windows);
  // A window row carries its start as its seq.
  ASSERT_EQ(seqs(*windows), (std::vector<std::uint64_t>{0, 10, 20}));
  const std::size_t sizes[] = {1, 2, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    auto w = decode_window(windows->at(i).payload);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->start, 10 * i);
    EXPECT_EQ(w->end, 10 * i + 10);
    EXPECT_EQ(w->rows.size(), sizes[i]);
  }
  // Fixes the encoded bytes themselves, which the decoding checks above would miss if the encoder
  // and decoder changed together.
  EXPECT_EQ(hex(execute_window({row(1, 12, "{}")}, {10})->at(0).payload), "0a1401010c027b7d");
  // Equal seqs order by origin, then input order; the last window's end saturates.
  auto same = execute_window({row(9, 5, "a"), row(2, 5, "b"), row(2, 5, "c")}, {10});
  EXPECT_EQ(decode_window(same->at(0).payload)->rows,
            (Rows{row(2, 5, "b"), row(2, 5, "c"), row(9, 5, "a")}));
  const auto top = std::numeric_limits<std::uint64_t>::max();
  // The top value ends in 5, so its window starts 5 below it, and start + 10 would pass the 64-bit
  // limit. The end stops at the top value instead of wrapping round to 4.
  EXPECT_EQ(decode_window(execute_window({row(1, top)}, {10})->at(0).payload)->end, top);
  // Origin 5 has no rows, so the size is refused without a row to place; a zero size would
  // otherwise divide by zero.
  EXPECT_EQ(error_text(run(OperatorNode(Window{child(at(5, 5)), {0}}), store)),
            "planner error: Window size must be >= 1");

  // The rows come from the entries alone: the store holds neither origin 7 nor 9. An entry without
  // a tip gets seq 0.
  auto lineage = run(OperatorNode(LineageEmit{7, LineageDirection::Back,
                                              {{7, 0, std::nullopt}, {9, 1, SeqNum{4}}}}),
                     store);
  EXPECT_EQ(*lineage, (Rows{row(7, 0), row(9, 4)}));

  // A failing left input ends the join before its right input is evaluated.
  const OperatorNode failing = OperatorNode(
      HashJoin{child(OperatorNode(NotYetImplemented{"abc", child(latest(1))})),
               child(OperatorNode(Window{child(latest(1)), {0}})), key(K::Seq), JoinKind::Inner,
               JoinStrategy::HashBroadcast, {}});
  // Both inputs are broken with different errors, so the text tells which one was reached first.
  EXPECT_EQ(error_text(run(failing, store)), "planner error: operator not yet implemented: abc");
}

TEST(Evaluate, EveryOperatorComposes) {
  InMemoryStore store;
  for (std::uint64_t s = 0; s < 30; ++s) {
    // Origin is seq modulo 3 and v equals seq, so origin 0 holds 0, 3, up to 27.
    store.append(s % 3, SeqNum{s}, bytes("{\"v\":" + std::to_string(s) + "}"));
  }
  // avg(v) per origin over the rows with v >= 10, joined with the latest rows by origin.
  const OperatorNode query = OperatorNode(AggregateNumeric{
      child(filter(OperatorNode(HashJoin{child(between(0, 0, 100)), child(between(1, 0, 100)),
                                         key(K::Seq), JoinKind::FullOuter, JoinStrategy::SortMerge, {}}),
                   P(P::Exists{field("nothing")}))),
      key(K::Origin), "v", NumericAggregateKind::Avg});
  // Origins 0 and 1 share no seq, so the full outer join finds no pairs. The filter then asks for
  // a field that no payload has, so the grouped average has no rows and gives none, without an
  // error.
  auto empty = run(query, store);
  ASSERT_TRUE(empty) << error_text(empty);
  EXPECT_TRUE(empty->empty());

  const OperatorNode avg = OperatorNode(AggregateNumeric{
      child(filter(between(0, 0, 100), P(P::NumericAtLeast{field("v"), 10}))), key(K::Origin), "v",
      NumericAggregateKind::Avg});
  // The origin 0 rows with v of at least 10 are 12, 15, 18, 21, 24 and 27: 117 / 6 = 19.5.
  EXPECT_EQ(aggregate_texts(*run(avg, store)), std::vector<std::string>{"origin=0 avg=19.5"});
}

}  // namespace
