/*
 * Turns JSON values into the four capacity document types. Each parse function passes the read
 * function of the same document to json::read_document. The three union readers look up the
 * variant's index in a table of names, read that variant's fields through a record reader and
 * leave through done, which reports a failed read before it builds a result. read_capacity_query
 * reuses the matcher and group readers for its nested members.
 */
#include "mesh/fold/capacity_query.h"

#include <array>

#include "mesh/capability/tag_json.h"

namespace vyx::mesh::fold {

namespace json = core::json;

namespace {

// An entry's position is the index read_tag_matcher switches on: "axis_key" sits at 3 and lands in
// case 3. Inserting or moving an entry without renumbering the cases would read one variant with
// another's fields.
constexpr std::array<json::Variant, 6> kMatcherVariants = {{{"exact", "Exact"},
                                                            {"prefix", "Prefix"},
                                                            {"axis", "Axis"},
                                                            {"axis_key", "AxisKey"},
                                                            {"regex", "Regex"},
                                                            {"version_range", "VersionRange"}}};
// Order is tied to the cases of read_group_by: "tag_stem" at 4 reads a prefix, "tag_value" at 5
// falls to the default.
constexpr std::array<json::Variant, 6> kGroupVariants = {{{"class", "Class"},
                                                          {"state", "State"},
                                                          {"region", "Region"},
                                                          {"publisher", "Publisher"},
                                                          {"tag_stem", "TagStem"},
                                                          {"tag_value", "TagValue"}}};
// Order is tied to the cases of read_aggregation. Entries 3 to 5 all read the same axis_key field,
// so swapping two of them would raise no error and silently choose the wrong aggregation.
constexpr std::array<json::Variant, 6> kAggregationVariants = {
    {{"count", "Count"},
     {"distinct_publishers", "DistinctPublishers"},
     {"distinct_values", "DistinctValues"},
     {"sum_numeric_tag", "SumNumericTag"},
     {"min_numeric_tag", "MinNumericTag"},
     {"max_numeric_tag", "MaxNumericTag"}}};

const json::TaggedUnion kMatcherUnion{"TagMatcher", kMatcherVariants};
const json::TaggedUnion kGroupUnion{"GroupBy", kGroupVariants};
const json::TaggedUnion kAggregationUnion{"Aggregation", kAggregationVariants};

// Reads the fields into `value` and then returns it: the reads happen before the copy.
template <class T, class V>
json::Result<T> done(json::RecordReader& fields, V& value) {
  // Callers chain field reads without checking them, so a missing or malformed field comes to
  // light only here. Without this test a half-filled value would pass as a result.
  if (auto r = fields.finish(); !r) return std::unexpected(r.error());
  // T has a single variant member, so the braces place V in the matching alternative. The caller's
  // local is moved from, which makes done its last use.
  return T{std::move(value)};
}

}  // namespace

json::Result<TagMatcher> read_tag_matcher(json::Value v) {
  auto tagged = json::read_tagged(v, kMatcherUnion);
  if (!tagged) return std::unexpected(tagged.error());
  auto fields = tagged->fields();
  switch (tagged->index()) {
    case 0: {
      TagMatcher::Exact x;
      fields.required("value", x.value);
      return done<TagMatcher>(fields, x);
    }
    case 1: {
      TagMatcher::Prefix x;
      fields.required("value", x.value);
      return done<TagMatcher>(fields, x);
    }
    case 2: {
      // The braces give axis a defined value should the read below fail; the string members of
      // other variants start out empty without them.
      TagMatcher::Axis x{};
      fields.required("axis", x.axis);
      return done<TagMatcher>(fields, x);
    }
    case 3: {
      TagMatcher::AxisKey x{};
      fields.required("axis", x.axis).required("key", x.key);
      return done<TagMatcher>(fields, x);
    }
    case 4: {
      TagMatcher::Regex x;
      fields.required("pattern", x.pattern);
      return done<TagMatcher>(fields, x);
    }
    // Only index 5, the version range, is left for the default, which also gives the switch a
    // return on each path. The bounds stay plain text here: either may be absent, and neither is
    // parsed as a version.
    default: {
      TagMatcher::VersionRange x;
      fields.required("axis_key", x.axis_key)
                      .optional("min", x.min)
                      .optional("max", x.max);
      return done<TagMatcher>(fields, x);
    }
  }
}

json::Result<GroupBy> read_group_by(json::Value v) {
  auto tagged = json::read_tagged(v, kGroupUnion);
  if (!tagged) return std::unexpected(tagged.error());
  auto fields = tagged->fields();
  switch (tagged->index()) {
    // Variants without fields still go through done, so an error the record reader reports on
    // finish is not lost.
    case 0: {
      GroupBy::Class x;
      return done<GroupBy>(fields, x);
    }
    case 1: {
      GroupBy::State x;
      return done<GroupBy>(fields, x);
    }
    case 2: {
      GroupBy::Region x;
      return done<GroupBy>(fields, x);
    }
    case 3: {
      GroupBy::Publisher x;
      return done<GroupBy>(fields, x);
    }
    case 4: {
      GroupBy::TagStem x;
      fields.required("prefix", x.prefix);
      return done<GroupBy>(fields, x);
    }
    default: {
      GroupBy::TagValue x{};
      fields.required("axis", x.axis).required("key", x.key);
      return done<GroupBy>(fields, x);
    }
  }
}

json::Result<Aggregation> read_aggregation(json::Value v) {
  auto tagged = json::read_tagged(v, kAggregationUnion);
  if (!tagged) return std::unexpected(tagged.error());
  auto fields = tagged->fields();
  switch (tagged->index()) {
    case 0: {
      Aggregation::Count x;
      return done<Aggregation>(fields, x);
    }
    case 1: {
      Aggregation::DistinctPublishers x;
      return done<Aggregation>(fields, x);
    }
    case 2: {
      Aggregation::DistinctValues x{};
      fields.required("axis", x.axis).required("key", x.key);
      return done<Aggregation>(fields, x);
    }
    // The numeric aggregations keep axis and key joined in one text that is not split or checked
    // here, unlike DistinctValues, which reads them as two fields.
    case 3: {
      Aggregation::SumNumericTag x;
      fields.required("axis_key", x.axis_key);
      return done<Aggregation>(fields, x);
    }
    case 4: {
      Aggregation::MinNumericTag x;
      fields.required("axis_key", x.axis_key);
      return done<Aggregation>(fields, x);
    }
    default: {
      Aggregation::MaxNumericTag x;
      fields.required("axis_key", x.axis_key);
      return done<Aggregation>(fields, x);
    }
  }
}

// limit is required although the struct defaults it to 0: a caller who wants every row has to
// write 0. A query with only group_by and limit therefore reads with no matcher, no cut-off and no
// sum.
json::Result<CapacityQuery> read_capacity_query(json::Value v) {
  CapacityQuery q;
  auto r = json::RecordReader::for_struct(v, "CapacityQuery")
               .optional("matcher", q.matcher, read_tag_matcher)
               .required("group_by", q.group_by, read_group_by)
               .optional("max_rtt_ms", q.max_rtt_ms)
               .optional("sum_axis_key", q.sum_axis_key)
               .required("limit", q.limit)
               .finish();
  if (!r) return std::unexpected(r.error());
  return q;
}

// The reader passed along runs on the root value, so a standalone text and an embedded document
// follow the same rules.
json::Result<TagMatcher> parse_tag_matcher(std::string_view text) {
  return json::read_document(text, read_tag_matcher);
}
json::Result<GroupBy> parse_group_by(std::string_view text) {
  return json::read_document(text, read_group_by);
}
json::Result<Aggregation> parse_aggregation(std::string_view text) {
  return json::read_document(text, read_aggregation);
}
json::Result<CapacityQuery> parse_capacity_query(std::string_view text) {
  return json::read_document(text, read_capacity_query);
}

}  // namespace vyx::mesh::fold
