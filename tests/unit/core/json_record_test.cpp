/*
 * Tests the record layer, which turns JSON values into C++ structs, by defining readers for a
 * family of capacity queries and checking their results and messages. A text goes through
 * json::read_document, which parses it and passes the root value to a reader function. Readers for
 * tagged unions find the tag first and then read that variant's fields, while plain structs name
 * their fields in a chain on a RecordReader. Errors met in a chain are held back until finish,
 * which has to be called before the result is used. Later tests use a smaller struct to cover
 * field types, defaults, positional input and unknown fields.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_record.h"

namespace json = vyx::core::json;

// The capacity query documents, read with the record layer as their own subsystem will read
// them: they prove that tagged unions, positional forms, nested records and the messages fit.
namespace capacity {

// The order of the enumerators is tied to the name table in read_axis, whose index is cast
// straight to this type. A new axis needs its name at the same place in both.
enum class TaxonomyAxis { Hardware, Software, Devices, Dorozivod };

json::Result<TaxonomyAxis> read_axis(json::Value v) {
  static constexpr std::string_view kNames[] = {"hardware", "software", "devices", "dorozivod"};
  // Yields the index of the matching name: "devices" gives 2, which casts to Devices. An unlisted
  // string fails with a message that lists the names in table order.
  auto i = json::read_unit_variant(v, kNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<TaxonomyAxis>(*i);
}

struct Exact { std::string value; };
struct Prefix { std::string value; };
struct Axis { TaxonomyAxis axis; };
struct AxisKey { TaxonomyAxis axis; std::string key; };
struct Regex { std::string pattern; };
struct VersionRange {
  std::string axis_key;
  std::optional<std::string> min;
  std::optional<std::string> max;
};
using TagMatcher = std::variant<Exact, Prefix, Axis, AxisKey, Regex, VersionRange>;

// The empty structs stand for tags that carry no fields; the variant's active type is the whole
// information.
struct Class {};
struct State {};
struct Region {};
struct Publisher {};
struct TagStem { std::string prefix; };
struct TagValue { TaxonomyAxis axis; std::string key; };
using GroupBy = std::variant<Class, State, Region, Publisher, TagStem, TagValue>;

struct Count {};
struct DistinctPublishers {};
struct DistinctValues { TaxonomyAxis axis; std::string key; };
struct SumNumericTag { std::string axis_key; };
struct MinNumericTag { std::string axis_key; };
struct MaxNumericTag { std::string axis_key; };
using Aggregation = std::variant<Count, DistinctPublishers, DistinctValues, SumNumericTag,
                                 MinNumericTag, MaxNumericTag>;

// Member order here does not affect reading; the order of calls in read_capacity_query does. The
// initial 0 of limit is no default for input either, since the field is required.
struct CapacityQuery {
  std::optional<TagMatcher> matcher;
  GroupBy group_by;
  std::optional<std::uint32_t> max_rtt_ms;
  std::optional<std::string> sum_axis_key;
  std::uint64_t limit = 0;
};

// The position in this table is the index that read_tag_matcher switches on, so "axis_key" is 3
// and must match case 3 there. The first string is the tag in the document, and the second appears
// in messages such as "struct variant TagMatcher::VersionRange". Reordering the table without the
// switch would read fields into the wrong variant.
constexpr json::Variant kTagMatcherVariants[] = {
    {"exact", "Exact"}, {"prefix", "Prefix"}, {"axis", "Axis"},
    {"axis_key", "AxisKey"}, {"regex", "Regex"}, {"version_range", "VersionRange"}};
constexpr json::TaggedUnion kTagMatcher{"TagMatcher", kTagMatcherVariants};

// The same pairing as above holds here, with the switch in read_group_by: the first four entries
// have no fields, and 4 and 5 do.
constexpr json::Variant kGroupByVariants[] = {
    {"class", "Class"}, {"state", "State"}, {"region", "Region"},
    {"publisher", "Publisher"}, {"tag_stem", "TagStem"}, {"tag_value", "TagValue"}};
constexpr json::TaggedUnion kGroupBy{"GroupBy", kGroupByVariants};

// The order matches the cases in read_aggregation. The last three variants have the same field, so
// a mix-up between them would still read without an error and only show as a wrong type in the
// result.
constexpr json::Variant kAggregationVariants[] = {
    {"count", "Count"}, {"distinct_publishers", "DistinctPublishers"},
    {"distinct_values", "DistinctValues"}, {"sum_numeric_tag", "SumNumericTag"},
    {"min_numeric_tag", "MinNumericTag"}, {"max_numeric_tag", "MaxNumericTag"}};
constexpr json::TaggedUnion kAggregation{"Aggregation", kAggregationVariants};

// The reader writes into `value`, so it is handed over only once reading is done.
template <class T>
json::Result<T> finish(json::RecordReader& r, T& value) {
  // The calls in a chain give the caller no error to check, so this is where the first failure
  // comes out. Returning early keeps a partly filled value from leaving the reader.
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return std::move(value);
}

json::Result<TagMatcher> read_tag_matcher(json::Value v) {
  auto tag = json::read_tagged(v, kTagMatcher);
  if (!tag) return std::unexpected(tag.error());
  // The reader covers the variant's own fields, with the tag already taken off. It handles both
  // forms: the other members of an object, or the elements after the tag in an array.
  json::RecordReader r = tag->fields();
  TagMatcher m;
  switch (tag->index()) {
    // emplace makes the variant active first and returns a reference into it, which the reader
    // then fills. The variant must not be replaced again before finish, or that reference would
    // dangle.
    case 0: r.required("value", m.emplace<Exact>().value); break;
    case 1: r.required("value", m.emplace<Prefix>().value); break;
    case 2: r.required("axis", m.emplace<Axis>().axis, read_axis); break;
    case 3: {
      auto& x = m.emplace<AxisKey>();
      // The order of the calls is the order of the elements in the positional form, ["axis_key",
      // axis, key]. It also decides which missing field is named first.
      r.required("axis", x.axis, read_axis).required("key", x.key);
      break;
    }
    case 4: r.required("pattern", m.emplace<Regex>().pattern); break;
    // Takes the last table entry, index 5. An entry added to the table without its own case would
    // also land here and be read as a version range.
    default: {
      auto& x = m.emplace<VersionRange>();
      r.required("axis_key", x.axis_key).optional("min", x.min).optional("max", x.max);
      break;
    }
  }
  return finish(r, m);
}

json::Result<GroupBy> read_group_by(json::Value v) {
  auto tag = json::read_tagged(v, kGroupBy);
  if (!tag) return std::unexpected(tag.error());
  json::RecordReader r = tag->fields();
  GroupBy g;
  switch (tag->index()) {
    // Variants without fields still go through finish, which is what refuses a surplus element as
    // in ["class",1]. In the object form an extra member is passed over instead.
    case 0: g = Class{}; break;
    case 1: g = State{}; break;
    case 2: g = Region{}; break;
    case 3: g = Publisher{}; break;
    case 4: r.required("prefix", g.emplace<TagStem>().prefix); break;
    default: {
      auto& x = g.emplace<TagValue>();
      // When both fields are missing the message names `axis`, because it is asked for first;
      // `key` is named once an axis is present.
      r.required("axis", x.axis, read_axis).required("key", x.key);
      break;
    }
  }
  return finish(r, g);
}

json::Result<Aggregation> read_aggregation(json::Value v) {
  auto tag = json::read_tagged(v, kAggregation);
  if (!tag) return std::unexpected(tag.error());
  json::RecordReader r = tag->fields();
  Aggregation a;
  switch (tag->index()) {
    case 0: a = Count{}; break;
    case 1: a = DistinctPublishers{}; break;
    case 2: {
      auto& x = a.emplace<DistinctValues>();
      r.required("axis", x.axis, read_axis).required("key", x.key);
      break;
    }
    // The three numeric variants differ only in the type that is made active, so each case must
    // emplace its own.
    case 3: r.required("axis_key", a.emplace<SumNumericTag>().axis_key); break;
    case 4: r.required("axis_key", a.emplace<MinNumericTag>().axis_key); break;
    default: r.required("axis_key", a.emplace<MaxNumericTag>().axis_key); break;
  }
  return finish(r, a);
}

json::Result<CapacityQuery> read_capacity_query(json::Value v) {
  CapacityQuery q;
  auto r = json::RecordReader::for_struct(v, "CapacityQuery");
  // The sequence of calls defines the positional form: matcher, group_by, max_rtt_ms,
  // sum_axis_key, limit. Moving a call would change the meaning of array input, though objects
  // would still read. An optional field accepts null or, in an object, its absence.
  r.optional("matcher", q.matcher, read_tag_matcher)
      .required("group_by", q.group_by, read_group_by)
      .optional("max_rtt_ms", q.max_rtt_ms)
      .optional("sum_axis_key", q.sum_axis_key)
      .required("limit", q.limit);
  return finish(r, q);
}

}  // namespace capacity

namespace {

using capacity::TaxonomyAxis;

// The message a reader gives for `text`, or "ok".
template <class Reader>
std::string outcome(std::string_view text, Reader reader) {
  // Readers return different result types, so they are reduced to a string here. Text left over
  // after the document is reported as an error too, not only faults found by the reader.
  auto r = json::read_document(text, reader);
  return r ? "ok" : r.error().to_string();
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(CapacityQueryReader, TaggedUnionsReadInAnyMemberOrder) {
  // Unknown members beside the tag are accepted, nested ones included. In the next two texts the
  // tag comes last, so the fields before it must still be readable once it has been found.
  auto group = json::read_document(R"({"kind":"class","extra":1,"x":[{"y":null}]})",
                                   capacity::read_group_by);
  ASSERT_TRUE(group);
  EXPECT_TRUE(std::holds_alternative<capacity::Class>(*group));

  auto stem = json::read_document(R"({"prefix":"hardware.gpu","kind":"tag_stem"})",
                                  capacity::read_group_by);
  ASSERT_TRUE(stem);
  EXPECT_EQ(std::get<capacity::TagStem>(*stem).prefix, "hardware.gpu");

  auto value = json::read_document(R"({"key":"os","axis":"software","kind":"tag_value"})",
                                   capacity::read_group_by);
  ASSERT_TRUE(value);
  EXPECT_EQ(std::get<capacity::TagValue>(*value).axis, TaxonomyAxis::Software);
  EXPECT_EQ(std::get<capacity::TagValue>(*value).key, "os");

  // An optional field left out and one given as null must both end as an empty optional.
  for (std::string_view text : {R"({"kind":"version_range","axis_key":"software.cuda"})",
                                R"({"kind":"version_range","axis_key":"software.cuda","min":null})"}) {
    auto range = json::read_document(text, capacity::read_tag_matcher);
    ASSERT_TRUE(range) << text;
    const auto& r = std::get<capacity::VersionRange>(*range);
    EXPECT_EQ(r.axis_key, "software.cuda");
    EXPECT_FALSE(r.min);
    EXPECT_FALSE(r.max);
  }
  auto bounded = json::read_document(
      R"({"kind":"version_range","axis_key":"a.b","min":"1.0.0","max":"2.0.0"})",
      capacity::read_tag_matcher);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(std::get<capacity::VersionRange>(*bounded).max, "2.0.0");

  // The raw literal holds two backslashes, which JSON decodes to one; the expected C++ literal
  // also stands for one.
  auto regex = json::read_document(R"({"kind":"regex","pattern":"^gpu\\..*"})",
                                   capacity::read_tag_matcher);
  ASSERT_TRUE(regex);
  EXPECT_EQ(std::get<capacity::Regex>(*regex).pattern, "^gpu\\..*");

  auto sum = json::read_document(R"(["sum_numeric_tag","hardware.cores"])",
                                 capacity::read_aggregation);
  ASSERT_TRUE(sum);
  EXPECT_EQ(std::get<capacity::SumNumericTag>(*sum).axis_key, "hardware.cores");
  auto unit = json::read_document(R"(["class"])", capacity::read_group_by);
  ASSERT_TRUE(unit);
  EXPECT_TRUE(std::holds_alternative<capacity::Class>(*unit));
}

TEST(CapacityQueryReader, QueriesReadWithDefaultsAndBounds) {
  auto q = json::read_document(R"({"limit":0,"group_by":{"kind":"region"},"matcher":null})",
                               capacity::read_capacity_query);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->matcher);
  EXPECT_TRUE(std::holds_alternative<capacity::Region>(q->group_by));
  EXPECT_FALSE(q->max_rtt_ms);
  EXPECT_FALSE(q->sum_axis_key);
  EXPECT_EQ(q->limit, 0u);

  // 4294967295 and 18446744073709551615 are the largest values of the 32-bit and 64-bit fields, so
  // an overly strict range check would fail here. A union in its array form is also mixed into a
  // query in object form.
  auto full = json::read_document(
      R"({"matcher":{"kind":"prefix","value":""},"group_by":["tag_stem","hardware.gpu"],
          "max_rtt_ms":4294967295,"sum_axis_key":"hardware.memory_gb",
          "limit":18446744073709551615})",
      capacity::read_capacity_query);
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<capacity::Prefix>(*full->matcher).value, "");
  EXPECT_EQ(std::get<capacity::TagStem>(full->group_by).prefix, "hardware.gpu");
  EXPECT_EQ(full->max_rtt_ms, 4294967295u);
  EXPECT_EQ(full->sum_axis_key, "hardware.memory_gb");
  EXPECT_EQ(full->limit, UINT64_MAX);

  // All five elements are present, with null holding the place of the two optional fields that are
  // empty, so 7 and 3 land in the third and fifth fields.
  auto positional = json::read_document(R"([null,["class"],7,null,3])",
                                        capacity::read_capacity_query);
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->max_rtt_ms, 7u);
  EXPECT_EQ(positional->limit, 3u);
}

TEST(CapacityQueryReader, FailuresCarryTheirMessageAndPosition) {
  using capacity::read_aggregation;
  using capacity::read_capacity_query;
  using capacity::read_group_by;
  using capacity::read_tag_matcher;
  struct Case {
    // The four readers return different types, so each is wrapped in a function from text to
    // message, which lets one table mix them.
    std::function<std::string(std::string_view)> read;
    std::string_view text;
    std::string_view message;
  };
  auto tm = [](std::string_view t) { return outcome(t, read_tag_matcher); };
  auto gb = [](std::string_view t) { return outcome(t, read_group_by); };
  auto ag = [](std::string_view t) { return outcome(t, read_aggregation); };
  auto cq = [](std::string_view t) { return outcome(t, read_capacity_query); };
  // A wrong value is reported at its last byte, and a missing field at the end of its object:
  // {"extra":1} is 11 bytes long, hence column 11. The tag is not counted in lengths, so
  // ["tag_stem","a","b"] has length 2. Surplus elements differ by kind: a union reports its
  // length, while a plain struct reports trailing characters at the sixth element. 4294967296 is
  // an invalid value for u32, but 18446744073709551616 fits no integer kind and is reported as a
  // floating point of the wrong type.
  const Case cases[] = {
      {gb, R"({"extra":1})", "missing field `kind` at line 1 column 11"},
      {gb, R"([])", "missing field `kind` at line 1 column 2"},
      {gb, R"({"kind":"class","kind":"class"})", "duplicate field `kind` at line 1 column 22"},
      {gb, R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {gb, R"([null])", "invalid type: null, expected variant identifier at line 1 column 5"},
      {gb, R"({"kind":"Class"})",
       "unknown variant `Class`, expected one of `class`, `state`, `region`, `publisher`, "
       "`tag_stem`, `tag_value` at line 1 column 15"},
      {tm, R"({"kind":"glob"})",
       "unknown variant `glob`, expected one of `exact`, `prefix`, `axis`, `axis_key`, `regex`, "
       "`version_range` at line 1 column 14"},
      {ag, R"({"kind":"sum"})",
       "unknown variant `sum`, expected one of `count`, `distinct_publishers`, "
       "`distinct_values`, `sum_numeric_tag`, `min_numeric_tag`, `max_numeric_tag` at line 1 "
       "column 13"},
      {tm, R"("exact")",
       "invalid type: string \"exact\", expected internally tagged enum TagMatcher at line 1 "
       "column 7"},
      {ag, R"(3)", "invalid type: integer `3`, expected internally tagged enum Aggregation at "
                   "line 1 column 1"},
      {gb, R"({"kind":"tag_value"})", "missing field `axis` at line 1 column 20"},
      {gb, R"({"kind":"tag_value","axis":"devices"})", "missing field `key` at line 1 column 37"},
      {gb, R"({"kind":"tag_value","axis":"disks","key":"x"})",
       "unknown variant `disks`, expected one of `hardware`, `software`, `devices`, `dorozivod` "
       "at line 1 column 34"},
      {gb, R"({"kind":"tag_stem","prefix":"a","prefix":"b"})",
       "duplicate field `prefix` at line 1 column 40"},
      {tm, R"({"kind":"exact","value":5})",
       "invalid type: integer `5`, expected a string at line 1 column 25"},
      {tm, R"({"kind":"version_range","axis_key":"a.b","min":[]})",
       "invalid type: sequence, expected a string at line 1 column 49"},
      {gb, R"(["tag_stem"])",
       "invalid length 0, expected struct variant GroupBy::TagStem with 1 element at line 1 "
       "column 12"},
      {gb, R"(["tag_value","hardware"])",
       "invalid length 1, expected struct variant GroupBy::TagValue with 2 elements at line 1 "
       "column 24"},
      {gb, R"(["class",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 11"},
      {gb, R"(["tag_stem","a","b"])",
       "invalid length 2, expected 1 element in sequence at line 1 column 20"},
      {tm, R"(["version_range","a.b",null])",
       "invalid length 2, expected struct variant TagMatcher::VersionRange with 3 elements at "
       "line 1 column 28"},
      {cq, R"({})", "missing field `group_by` at line 1 column 2"},
      {cq, R"({"group_by":{"kind":"class"}})", "missing field `limit` at line 1 column 29"},
      {cq, R"({"limit":1,"group_by":null})",
       "invalid type: null, expected internally tagged enum GroupBy at line 1 column 26"},
      {cq, R"({"group_by":{"kind":"class"},"limit":1,"max_rtt_ms":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
      {cq, R"({"group_by":{"kind":"class"},"limit":1,"max_rtt_ms":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 54"},
      {cq, R"({"group_by":{"kind":"class"},"limit":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 40"},
      {cq, R"({"group_by":{"kind":"class"},"limit":"9"})",
       "invalid type: string \"9\", expected u64 at line 1 column 40"},
      {cq, R"({"group_by":{"kind":"class"},"limit":-3})",
       "invalid value: integer `-3`, expected u64 at line 1 column 39"},
      {cq, R"({"group_by":{"kind":"class"},"limit":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 57"},
      {cq, R"({"limit":1,"group_by":{"kind":"class"},"limit":2})",
       "duplicate field `limit` at line 1 column 46"},
      {cq, R"({"group_by":{"kind":"class"},"limit":1,"sum_axis_key":7})",
       "invalid type: integer `7`, expected a string at line 1 column 55"},
      // The first fault in document order wins over later ones.
      {cq, R"({"limit":"x","group_by":5})",
       "invalid type: string \"x\", expected u64 at line 1 column 12"},
      {cq, R"({"matcher":{"kind":"exact"},"group_by":{"kind":"class"},"limit":0})",
       "missing field `value` at line 1 column 27"},
      {cq, R"(5)", "invalid type: integer `5`, expected struct CapacityQuery at line 1 column 1"},
      {cq, R"([null,["class"]])",
       "invalid length 2, expected struct CapacityQuery with 5 elements at line 1 column 16"},
      {cq, R"([null,["class"],null,null,0,1])", "trailing characters at line 1 column 29"},
      {cq, R"({"group_by":["class"],"limit":0} x)", "trailing characters at line 1 column 34"},
      {cq, "", "EOF while parsing a value at line 1 column 0"},
      {cq, R"({"group_by":{"kind":"class"},"limit":0)",
       "EOF while parsing an object at line 1 column 38"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

// The limit is not applied while the text is parsed but when a reader needs the value, so the
// outcome depends on which reader meets the deep part.
TEST(CapacityQueryReader, NestingLimitCountsIgnoredMembersOnlyInsideTaggedUnions) {
  using capacity::read_capacity_query;
  using capacity::read_tag_matcher;
  // A member the query ignores is passed over at any depth...
  EXPECT_EQ(outcome("{\"x\":" + nested(300) + ",\"group_by\":{\"kind\":\"class\"},\"limit\":0}",
                    read_capacity_query),
            "ok");
  // ...but a tagged union holds all of its members, so there they count: level 128 is refused
  // at its bracket (the document is level 1).
  const std::string prefix = R"({"kind":"exact","value":"v","x":)";
  // The union's own object is level 1, so 126 arrays inside it reach level 127 and pass. One more
  // reaches 128 and is refused at that bracket, 127 bytes after the prefix.
  EXPECT_EQ(outcome(prefix + nested(126) + "}", read_tag_matcher), "ok");
  EXPECT_EQ(outcome(prefix + nested(127) + "}", read_tag_matcher),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
  // Inside a query the matcher is level 2, so its ignored member reaches 128 one bracket
  // sooner.
  const std::string in_query = R"({"matcher":{"kind":"exact","value":"v","x":)";
  EXPECT_EQ(outcome(in_query + nested(126) + "},\"group_by\":[\"class\"],\"limit\":0}",
                    read_capacity_query),
            "recursion limit exceeded at line 1 column " + std::to_string(in_query.size() + 126));
  // A reader that has to look inside a placeholder is refused at its bracket.
  auto doc = json::Document::parse(nested(130), json::ParseOptions::for_records()).value();
  // Options for records leave a placeholder at level 128 instead of failing the parse. The root is
  // level 1, so the loop below goes down 127 times to reach it. The document is kept in a variable
  // because the handle reads from it.
  json::Value v = doc.root();
  while (!v.too_deep()) v = v.element(0);
  // The placeholder is an array without elements to visit, so a reader that did not check for it
  // could return an empty vector. The depth error must come out instead.
  EXPECT_EQ(json::read<std::vector<int>>(v).error().to_string(),
            "recursion limit exceeded at line 1 column 128");
}

// ---- the record layer's own behaviour ----

namespace {

// Has a member for each kind of field under test. The initial values are the defaults that stay
// when a defaulted field is absent.
struct Sample {
  std::string name;
  std::uint8_t small = 0;
  std::int64_t signed_value = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;
  std::optional<json::RawJson> payload;
};

json::Result<Sample> read_sample(json::Value v) {
  Sample s;
  auto r = json::RecordReader::for_struct(v, "Sample");
  // The three calls differ in what they accept. A required field must be there, a defaulted one
  // may be missing but refuses null, and an optional one takes null as nothing. Eight fields are
  // named, which is the number that length errors quote.
  r.required("name", s.name)
      .defaulted("small", s.small)
      .defaulted("signed", s.signed_value)
      .defaulted("ratio", s.ratio)
      .defaulted("flag", s.flag)
      .defaulted("tags", s.tags)
      .defaulted("metadata", s.metadata)
      .optional("payload", s.payload);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return s;
}

}  // namespace

TEST(RecordReader, TypedFieldsUseTheExpectedWords) {
  // The limits are tried one step outside and then exactly: 256 and 255 for u8, and
  // 9223372036854775808, one above the i64 maximum, against the i64 minimum. Being an integer of
  // the wrong size it gives "invalid value", while another kind of value gives "invalid type". In
  // the last row the integer 3 is accepted for a double.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"n","small":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {R"({"name":"n","signed":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40"},
      {R"({"name":"n","ratio":"1"})",
       "invalid type: string \"1\", expected f64 at line 1 column 23"},
      {R"({"name":"n","flag":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 24"},
      {R"({"name":"n","flag":null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"name":"n","tags":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"name":"n","tags":["a",2]})",
       "invalid type: integer `2`, expected a string at line 1 column 25"},
      {R"({"name":"n","metadata":[]})",
       "invalid type: sequence, expected a map at line 1 column 25"},
      {R"({"name":"n","metadata":{"k":true}})",
       "invalid type: boolean `true`, expected a string at line 1 column 32"},
      {R"({"name":"n\"q\u0001"})", "ok"},
      {R"({"name":"n","small":255,"signed":-9223372036854775808,"ratio":3,"flag":true})", "ok"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(outcome(text, read_sample), message);
}

TEST(RecordReader, KeepsRawPayloadsAndLaterMapEntries) {
  auto s = json::read_document(
      R"({"payload" : {"b": [1, 2.50], "a":"\u00e9"} , "name":"n",
          "metadata":{"k":"1","k":"2"},"unknown":{"deep":[[[]]]}})",
      read_sample);
  ASSERT_TRUE(s);
  // The payload is kept as source text: spacing inside it, 2.50 and the undecoded escape stay, and
  // the blanks around it are dropped.
  EXPECT_EQ(s->payload->text, R"({"b": [1, 2.50], "a":"\u00e9"})");
  // Map entries follow another rule than record fields: a repeated key is no error and the later
  // entry replaces the earlier one.
  EXPECT_EQ(s->metadata.at("k"), "2");
  auto null_payload = json::read_document(R"({"name":"n","payload":null})", read_sample);
  ASSERT_TRUE(null_payload);
  // For an optional raw field null means no payload, so the text "null" is not stored.
  EXPECT_FALSE(null_payload->payload);
}

TEST(RecordReader, PositionalFormFillsDefaultedTrailingFields) {
  // The elements follow the calls in read_sample, and the closing null stands for the optional
  // payload.
  auto s = json::read_document(R"(["n", 7, -1, 0.5, true, ["t"], {"k":"v"}, null])", read_sample);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->small, 7);
  EXPECT_EQ(s->signed_value, -1);
  EXPECT_EQ(s->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(s->metadata.at("k"), "v");
  EXPECT_FALSE(s->payload);
  // Defaulted elements may be left out at the end; an optional field still needs its element
  // (null for nothing), and the message names the first field that has none.
  auto read_pair = [](json::Value v) -> json::Result<std::pair<std::string, int>> {
    // The second member starts at 42, a value that the input does not contain, so finding it
    // afterwards shows that the missing element left the default alone.
    std::pair<std::string, int> p{"", 42};
    auto r = json::RecordReader::for_struct(v, "Pair");
    r.required("a", p.first).defaulted("b", p.second);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return p;
  };
  EXPECT_EQ(json::read_document(R"(["x"])", read_pair).value().second, 42);
  // The number is not the length of the input, which is 1. Counting from 0, elements 1 to 6 belong
  // to defaulted fields and may be missing; element 7 is the optional payload, the first field
  // that needs one. For the empty array that is already element 0, the required name.
  EXPECT_EQ(outcome(R"(["n"])", read_sample),
            "invalid length 7, expected struct Sample with 8 elements at line 1 column 5");
  EXPECT_EQ(outcome(R"([])", read_sample),
            "invalid length 0, expected struct Sample with 8 elements at line 1 column 2");
}

TEST(RecordReader, UnknownFieldsCanBeRefused) {
  auto read = [](std::size_t n_fields) {
    // The count is captured by copy, because the returned reader runs after the outer call has
    // ended.
    return [=](json::Value v) -> json::Result<int> {
      std::string a, b;
      // The constructor is given the full phrase "struct Strict", whereas for_struct is given a
      // bare name and its messages add the word struct.
      json::RecordReader r(v, "struct Strict");
      if (n_fields > 0) r.required("alpha", a);
      if (n_fields > 1) r.required("beta", b);
      // Extra members are passed over by default; this call turns them into errors. It follows the
      // field calls here, so the fields to be listed are already named when finish reports.
      r.deny_unknown_fields();
      if (auto done = r.finish(); !done) return std::unexpected(done.error());
      return 0;
    };
  };
  // The list changes its wording with the number of fields: two are joined by "or", one stands
  // alone, and with none the message says so. The position is the closing quote of the unknown
  // key, column 4 for "x".
  EXPECT_EQ(outcome(R"({"alpha":"","beta":"","gamma":1})", read(2)),
            "unknown field `gamma`, expected `alpha` or `beta` at line 1 column 29");
  EXPECT_EQ(outcome(R"({"x":1})", read(1)),
            "unknown field `x`, expected `alpha` at line 1 column 4");
  EXPECT_EQ(outcome(R"({"x":1})", read(0)),
            "unknown field `x`, there are no fields at line 1 column 4");
}

TEST(RecordReader, UntaggedReadersReportNoMatch) {
  // A filter given either as a plain tag string or as a list of tags.
  auto read_filter = [](json::Value v) -> json::Result<std::vector<std::string>> {
    // Each attempt starts again from the same value, and its own error is dropped when it fails.
    // An input such as ["a",2] would therefore be reported as matching no variant, without mention
    // of the element that did not fit.
    if (auto one = json::read_string(v)) return std::vector<std::string>{*one};
    if (auto many = json::read<std::vector<std::string>>(v)) return *many;
    return std::unexpected(json::no_matching_variant("Filter", v));
  };
  EXPECT_EQ(outcome(R"(["a","b"])", read_filter), "ok");
  EXPECT_EQ(outcome(R"("a")", read_filter), "ok");
  // The position is the end of the whole value, 7 bytes for this object, since no single part of
  // it is to blame.
  EXPECT_EQ(outcome(R"({"a":1})", read_filter),
            "data did not match any variant of untagged enum Filter at line 1 column 7");
}
