/*
 * Feeds small JSON texts to the readers for groupings, tag matchers, aggregations and capacity
 * queries, and compares what comes back. Accepted texts are checked against values built in code,
 * once in object form and once in array form. Refused texts run through one table, where a short
 * label selects the parser and error_of turns its result into plain text for an exact comparison.
 * The position of an error is checked apart from the table, because the table compares messages
 * without it.
 */
#include <gtest/gtest.h>

#include <string>

#include "mesh/fold/capacity_query.h"

namespace {

using namespace vyx::mesh::fold;

// Success becomes a marker text, so an input that is accepted by mistake fails as a readable
// mismatch instead of calling error() on a result that holds a value.
template <class R>
std::string error_of(const R& r) {
  return r.has_value() ? std::string("<ok>") : r.error().message();
}

TEST(CapacityQueryReader, TaggedUnionForms) {
  // Members the variant doesn't know are skipped together with their nested values, so `extra`
  // doesn't spoil the parse.
  EXPECT_EQ(parse_group_by(R"({"kind":"class","extra":[1,{"x":2}]})"), (GroupBy{GroupBy::Class{}}));
  // The tag need not come first: `prefix` is read before `kind` has said which variant it belongs
  // to.
  EXPECT_EQ(parse_group_by(R"({"prefix":"hardware.gpu","kind":"tag_stem"})"),
            GroupBy{GroupBy::TagStem{"hardware.gpu"}});
  // Absent bounds stay empty. The next case shows that an explicit null means the same as leaving
  // the bound out.
  EXPECT_EQ(parse_tag_matcher(R"({"kind":"version_range","axis_key":"software.v"})"),
            (TagMatcher{TagMatcher::VersionRange{"software.v", {}, {}}}));
  EXPECT_EQ(parse_tag_matcher(R"({"kind":"version_range","axis_key":"a","min":null,"max":"2.0.0"})"),
            (TagMatcher{TagMatcher::VersionRange{"a", {}, "2.0.0"}}));
  EXPECT_EQ(parse_tag_matcher(R"({"kind":"regex","pattern":"a.*"})"),
            TagMatcher{TagMatcher::Regex{"a.*"}});
  // An axis may be given by number, here 1 for Software, as well as by name like `devices` below.
  EXPECT_EQ(parse_tag_matcher(R"({"kind":"axis_key","axis":1,"key":"os"})"),
            (TagMatcher{TagMatcher::AxisKey{TaxonomyAxis::Software, "os"}}));
  // In array form the first element is the tag and the variant's fields follow in order.
  EXPECT_EQ(parse_group_by(R"(["class"])"), (GroupBy{GroupBy::Class{}}));
  EXPECT_EQ(parse_aggregation(R"(["distinct_values","devices","camera"])"),
            (Aggregation{Aggregation::DistinctValues{TaxonomyAxis::Devices, "camera"}}));
  EXPECT_EQ(parse_aggregation(" {\"kind\":\"max_numeric_tag\",\"axis_key\":\"x\"}\n"),
            Aggregation{Aggregation::MaxNumericTag{"x"}});
}

TEST(CapacityQueryReader, CapacityQueryMembers) {
  // 4294967295 is the largest value the 32-bit field takes; one more is an error in the table
  // below. A limit of 0 is kept as 0 and not treated as missing.
  auto q = parse_capacity_query(
      R"({"limit":0,"group_by":{"kind":"region"},"matcher":null,"max_rtt_ms":4294967295,"x":[[[[]]]]})");
  ASSERT_TRUE(q.has_value()) << q.error().to_string();
  EXPECT_EQ(q->limit, 0u);
  EXPECT_FALSE(q->matcher.has_value());
  EXPECT_EQ(q->max_rtt_ms, std::optional<std::uint32_t>(4294967295u));
  // Positional order is matcher, group_by, max_rtt_ms, sum_axis_key, limit. The null fills the
  // third place, so the later elements still land in their own fields.
  auto positional = parse_capacity_query(R"([{"kind":"prefix","value":"a"},["state"],null,"hardware.n",3])");
  ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
  EXPECT_EQ(positional->sum_axis_key, std::optional<std::string>("hardware.n"));
  EXPECT_EQ(positional->limit, 3u);
}

TEST(CapacityQueryReader, ErrorTexts) {
  struct Case {
    const char* which;
    std::string text;
    std::string message;
  };
  // The brackets sit under a member that would otherwise be skipped, which shows that the depth
  // limit also covers values nobody reads.
  const std::string nested(130, '[');
  // Object and array forms report a missing field differently: an object names the field, an array
  // gives the length it had. For a variant that length leaves out the tag, so
  // `["tag_value","hardware"]` has length 1 of 2. Surplus elements give an invalid length for a
  // variant but trailing characters for a query.
  const Case cases[] = {
      {"group", R"({"prefix":"a"})", "missing field `kind`"},
      {"group", R"({"kind":"class","kind":"state"})", "duplicate field `kind`"},
      {"group", R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {"group", R"([1])", "invalid type: integer `1`, expected variant identifier"},
      {"group", R"({"kind":"Class"})",
       "unknown variant `Class`, expected one of `class`, `state`, `region`, `publisher`, "
       "`tag_stem`, `tag_value`"},
      {"matcher", R"({"kind":"glob"})",
       "unknown variant `glob`, expected one of `exact`, `prefix`, `axis`, `axis_key`, `regex`, "
       "`version_range`"},
      {"aggregation", R"({"kind":"avg"})",
       "unknown variant `avg`, expected one of `count`, `distinct_publishers`, `distinct_values`, "
       "`sum_numeric_tag`, `min_numeric_tag`, `max_numeric_tag`"},
      {"matcher", R"("exact")", "invalid type: string \"exact\", expected internally tagged enum TagMatcher"},
      {"group", R"(7)", "invalid type: integer `7`, expected internally tagged enum GroupBy"},
      {"aggregation", R"(null)", "invalid type: null, expected internally tagged enum Aggregation"},
      {"group", R"({"kind":"tag_value"})", "missing field `axis`"},
      {"group", R"({"kind":"tag_stem","prefix":"a","prefix":"b"})", "duplicate field `prefix`"},
      {"matcher", R"({"kind":"exact","value":3})", "invalid type: integer `3`, expected a string"},
      {"group", R"(["tag_stem"])",
       "invalid length 0, expected struct variant GroupBy::TagStem with 1 element"},
      {"group", R"(["tag_value","hardware"])",
       "invalid length 1, expected struct variant GroupBy::TagValue with 2 elements"},
      {"group", R"(["class",1])", "invalid length 1, expected 0 elements in sequence"},
      {"group", R"(["tag_stem","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"group", R"([])", "missing field `kind`"},
      {"query", R"({})", "missing field `group_by`"},
      {"query", R"({"group_by":{"kind":"class"}})", "missing field `limit`"},
      {"query", R"({"group_by":null,"limit":1})",
       "invalid type: null, expected internally tagged enum GroupBy"},
      {"query", R"({"group_by":{"kind":"class"},"limit":1,"limit":2})", "duplicate field `limit`"},
      {"query", R"("q")", "invalid type: string \"q\", expected struct CapacityQuery"},
      {"query", R"([null,["class"]])", "invalid length 2, expected struct CapacityQuery with 5 elements"},
      {"query", R"([null,["class"],null,null,1,2])", "trailing characters"},
      {"query", R"({"group_by":["class"],"limit":1,"max_rtt_ms":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"query", R"({"group_by":["class"],"limit":1,"max_rtt_ms":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"query", R"({"group_by":["class"],"limit":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"query", R"({"group_by":["class"],"limit":1,"sum_axis_key":2})",
       "invalid type: integer `2`, expected a string"},
      {"query", R"({"group_by":["class"],"limit":1} x)", "trailing characters"},
      {"query", R"({"group_by":)", "EOF while parsing a value"},
      {"group", R"({"kind":"class","deep":)" + nested + std::string(130, ']') + "}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    // The view makes the comparisons below compare text; comparing two `const char*` would compare
    // addresses. A label that matches no branch leaves `got` empty, and the case then fails
    // because each expected message has text.
    const std::string_view which = c.which;
    std::string got;
    if (which == "group") got = error_of(parse_group_by(c.text));
    if (which == "matcher") got = error_of(parse_tag_matcher(c.text));
    if (which == "aggregation") got = error_of(parse_aggregation(c.text));
    if (which == "query") got = error_of(parse_capacity_query(c.text));
    EXPECT_EQ(got, c.message) << c.text;
  }
  // Every message that knows its position carries it.
  auto positioned = parse_capacity_query("{}");
  // message() leaves the position out and to_string() appends it. The missing field is noticed at
  // the closing brace, which is column 2 of `{}`.
  EXPECT_EQ(positioned.error().to_string(), "missing field `group_by` at line 1 column 2");
}

}  // namespace
