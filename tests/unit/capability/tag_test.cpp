/*
 * Pins down how capability tags are parsed, printed, compared, hashed and ordered, and how tag
 * keys are read from and written to JSON. The grammar table sends each text through the parse
 * helper and back through to_string, so both directions are checked. The JSON tests turn a success
 * or an error into one string, which lets accepted and refused input share a table, with messages
 * and positions compared word for word.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "mesh/capability/tag.h"
#include "mesh/capability/tag_json.h"

namespace {

namespace json = vyx::core::json;
using vyx::mesh::capability::CapabilityTagError;
using vyx::mesh::capability::TagHash;
using vyx::mesh::capability::TagKey;
using vyx::mesh::capability::TaxonomyAxis;
using Tag = vyx::mesh::capability::Tag;
using Kind = Tag::Kind;

// For texts that have to parse; refusals are tested on Tag::parse and Tag::parse_user directly.
Tag parse(std::string_view text) { return Tag::parse(text).value(); }

TEST(TagGrammar, ParsesEachKindAndPrintsBackAsWritten) {
  struct Case {
    std::string_view text;
    Kind kind;
    TaxonomyAxis axis;  // axis tags only
    // What this holds depends on the kind: the key of a flag or key-value tag, the rest after a
    // reserved prefix, or the whole text of an opaque tag.
    std::string_view key_or_rest_or_text;
    std::string_view value;
    char separator;
  };
  constexpr auto H = TaxonomyAxis::Hardware;
  constexpr auto S = TaxonomyAxis::Software;
  // An axis tag needs a known axis name in exact case followed by a dot: hardware is opaque, while
  // hardware. is a flag with an empty key. The first = or : splits key from value and later ones
  // belong to the value, so software.a:b=c has key a and value b=c. In opaque and reserved rows
  // the H is a filler that is not compared.
  const Case cases[] = {
      {"hardware", Kind::Opaque, H, "hardware", "", 0},
      {"Hardware.gpu", Kind::Opaque, H, "Hardware.gpu", "", 0},
      {".x", Kind::Opaque, H, ".x", "", 0},
      {"gpu.vendor=nvidia", Kind::Opaque, H, "gpu.vendor=nvidia", "", 0},
      {"region:eu", Kind::Opaque, H, "region:eu", "", 0},
      {"scopes:x", Kind::Opaque, H, "scopes:x", "", 0},
      {"scope", Kind::Opaque, H, "scope", "", 0},
      {"hardware.", Kind::Flag, H, "", "", 0},
      {"hardware.gpu", Kind::Flag, H, "gpu", "", 0},
      {"devices.camera", Kind::Flag, TaxonomyAxis::Devices, "camera", "", 0},
      {"dorozivod.greedy.enabled", Kind::Flag, TaxonomyAxis::Dorozivod, "greedy.enabled", "", 0},
      {"hardware.gpu.vendor=nvidia", Kind::KeyValue, H, "gpu.vendor", "nvidia", '='},
      {"software.a:b=c", Kind::KeyValue, S, "a", "b=c", ':'},
      {"software.a=b:c", Kind::KeyValue, S, "a", "b:c", '='},
      {"hardware.=x", Kind::KeyValue, H, "", "x", '='},
      {"software.os=", Kind::KeyValue, S, "os", "", '='},
      {"software.name=naïve ✓", Kind::KeyValue, S, "name", "naïve ✓", '='},
      {"scope:", Kind::Reserved, H, "", "", 0},
      {"heat:", Kind::Reserved, H, "", "", 0},
      {"scope:region:eu", Kind::Reserved, H, "region:eu", "", 0},
      {"dorozivod:blob-tree-supported", Kind::Reserved, H, "blob-tree-supported", "", 0},
      {"fork-of:abc", Kind::Reserved, H, "abc", "", 0},
      {"causal:x.y=z", Kind::Reserved, H, "x.y=z", "", 0},
  };
  for (const Case& c : cases) {
    const Tag t = parse(c.text);
    EXPECT_EQ(t.kind(), c.kind) << c.text;
    EXPECT_EQ(t.to_string(), c.text);
    // The size is in bytes, which the row with non-ASCII text tells apart from a count of
    // characters.
    EXPECT_EQ(t.text_size(), c.text.size()) << c.text;
    EXPECT_EQ(parse(t.to_string()), t) << c.text;
    // Only accessors that fit the kind are called; a flag goes through the value check too and
    // must give an empty one.
    switch (c.kind) {
      case Kind::Flag:
      case Kind::KeyValue:
        EXPECT_EQ(t.axis(), c.axis) << c.text;
        EXPECT_EQ(t.key(), c.key_or_rest_or_text) << c.text;
        EXPECT_EQ(t.value(), c.value) << c.text;
        if (c.kind == Kind::KeyValue) {
          EXPECT_EQ(t.separator(), c.separator) << c.text;
        }
        break;
      case Kind::Reserved: EXPECT_EQ(t.rest(), c.key_or_rest_or_text) << c.text; break;
      case Kind::Opaque: EXPECT_EQ(t.text(), c.key_or_rest_or_text) << c.text; break;
    }
  }
  EXPECT_EQ(parse("scope:region:eu").prefix(), "scope:");
}

TEST(TagGrammar, RefusalsCarryTheirFixedMessages) {
  for (auto parser : {&Tag::parse, &Tag::parse_user}) {
    auto empty = parser("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, CapabilityTagError::Kind::Empty);
    EXPECT_EQ(message(empty.error()), "capability tag must be non-empty");
  }
  auto refused = Tag::parse_user("scope:region:eu");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().prefix, "scope:");
  EXPECT_EQ(refused.error().tag, "scope:region:eu");
  EXPECT_EQ(message(refused.error()),
            "tag \"scope:region:eu\" starts with reserved prefix \"scope:\"; user code cannot "
            "emit reserved-prefix tags");
  // Quotes in the refused text are escaped in the debug form.
  EXPECT_EQ(message(Tag::parse_user("heat:\"x\"").error()),
            "tag \"heat:\\\"x\\\"\" starts with reserved prefix \"heat:\"; user code cannot emit "
            "reserved-prefix tags");
  // A bare prefix with nothing after it, such as heat:, is refused as well.
  for (std::string_view reserved : {"causal:", "dorozivod:x", "fork-of:y", "heat:", "scope:"}) {
    EXPECT_FALSE(Tag::parse_user(reserved)) << reserved;
  }
  // Everything else parse_user accepts exactly as parse does.
  for (std::string_view text : {"scopes:x", "Scope:x", "hardware.gpu", "heat", "gpu-node"}) {
    // These are near misses: a longer word, another letter case or a missing colon does not make a
    // reserved prefix.
    EXPECT_EQ(Tag::parse_user(text).value(), parse(text)) << text;
  }
}

TEST(TagGrammar, ReservedPrefixLookupIsExact) {
  using vyx::mesh::capability::starts_with_reserved_prefix;
  EXPECT_EQ(starts_with_reserved_prefix("heat:"), "heat:");
  EXPECT_EQ(starts_with_reserved_prefix("dorozivod:blob"), "dorozivod:");
  EXPECT_FALSE(starts_with_reserved_prefix("heat"));
  EXPECT_FALSE(starts_with_reserved_prefix("HEAT:x"));
  // The same word is also an axis name; the character after it decides, a dot for the axis and a
  // colon for the reserved prefix.
  EXPECT_FALSE(starts_with_reserved_prefix("dorozivod.greedy"));
  EXPECT_FALSE(starts_with_reserved_prefix(""));
}

TEST(TagEquality, SeparatorCountsForEqualityAndHashButNotForSemanticEquality) {
  const Tag eq = parse("hardware.x=1");
  const Tag colon = parse("hardware.x:1");
  EXPECT_NE(eq, colon);
  EXPECT_TRUE(eq.semantic_eq(colon));
  EXPECT_LT(eq, colon);  // '=' before ':' although ':' is the smaller byte
  EXPECT_FALSE(parse("hardware.x=2").semantic_eq(eq));
  EXPECT_FALSE(parse("software.x=1").semantic_eq(eq));
  // Equal tags hash equally; a copy is deep and equal.
  const TagHash h;
  const Tag copy = eq;
  EXPECT_EQ(copy, eq);
  EXPECT_EQ(h(copy), h(eq));
  // The same text split differently between key and value is another tag.
  const Tag a = Tag::key_value(TaxonomyAxis::Software, "a=b", "c");
  // Built directly, since parsing cannot yield both: each prints as software.a=b=c, but the first
  // has the key a=b and the second the key a.
  const Tag b = Tag::key_value(TaxonomyAxis::Software, "a", "b=c");
  EXPECT_EQ(a.to_string(), b.to_string());
  EXPECT_NE(a, b);
  // The hash therefore has to tell where the key ends; hashing the printed text would make these
  // two collide.
  EXPECT_NE(h(a), h(b));
}

TEST(TagOrder, SortsByKindThenAxisThenFields) {
  std::vector<Tag> tags;
  // The kind outranks the axis and the text: hardware.z=1 sorts after software.b because flags
  // precede key-value tags, and scope:x sorts before foo because reserved tags precede opaque
  // ones.
  for (auto t : {"software.b", "hardware.z=1", "hardware.a", "scope:x", "foo"}) {
    tags.push_back(parse(t));
  }
  std::sort(tags.begin(), tags.end());
  std::vector<std::string> texts;
  for (const Tag& t : tags) texts.push_back(t.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"hardware.a", "software.b", "hardware.z=1", "scope:x",
                                             "foo"}));

  // Within a kind: axis in enumeration order, then key, value and separator; prefixes in list
  // order; bytewise strings with a proper prefix first.
  const std::vector<std::string_view> ordered = {
      "hardware.gpu", "hardware.gpu.vendor", "software.gpu", "devices.a", "dorozivod.a",
      "hardware.k=", "hardware.k=1", "hardware.k:1", "hardware.k=2", "hardware.kk=0",
      "causal:z", "dorozivod:a", "fork-of:a", "heat:a", "scope:", "scope:a",
      "A", "a", "ab", "é"};
  // Only neighbours are compared, so the order of the whole list rests on the comparison being
  // transitive. hardware.k:1 before hardware.k=2 shows that the value counts before the separator,
  // and hardware.k=2 before hardware.kk=0 that the key counts before the value.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(parse(ordered[i]), parse(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
  }
}

// Gives the axis name on success and the full error text, with its position, on failure.
std::string axis_outcome(std::string_view text) {
  auto r = json::read_document(text, vyx::mesh::capability::read_axis);
  return r ? std::string(to_text(*r)) : r.error().to_string();
}

std::string tag_key_outcome(std::string_view text) {
  auto r = json::read_document(text, vyx::mesh::capability::read_tag_key);
  return r ? r->to_string() : r.error().to_string();
}

TEST(TagKeyJson, ReadsEveryAcceptedFormAndRefusesTheRest) {
  // An axis may be a name, an index from 0 to 3, or an object whose one member has that name and
  // holds null or an empty object. The index 4 is out of range, whereas -1 is refused as a wrong
  // type. Positions point at the last character read: the quoted Hardware is 10 characters long,
  // hence column 10.
  const std::pair<std::string_view, std::string_view> axes[] = {
      {R"("software")", "software"},
      {R"(1)", "software"},
      {R"(3)", "dorozivod"},
      {R"({"devices":null})", "devices"},
      {R"({"hardware":{}})", "hardware"},
      {R"("Hardware")",
       "unknown variant `Hardware`, expected one of `hardware`, `software`, `devices`, "
       "`dorozivod` at line 1 column 10"},
      {R"(4)", "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 1"},
      {R"(-1)", "invalid type: integer `-1`, expected enum TaxonomyAxis at line 1 column 2"},
      {R"(true)", "invalid type: boolean `true`, expected enum TaxonomyAxis at line 1 column 4"},
  };
  for (const auto& [text, want] : axes) EXPECT_EQ(axis_outcome(text), want) << text;

  // Object members may come in either order and extra ones are skipped; an array must have exactly
  // two elements. A repeated member is refused at its name, before its value is read: the second
  // axis ends at column 25. With both members missing, axis is the one reported.
  const std::pair<std::string_view, std::string_view> keys[] = {
      {R"({"axis":"software","key":"os"})", "software.os"},
      {R"({"key":"os","axis":"software","extra":[1]})", "software.os"},
      {R"(["hardware","gpu.vendor"])", "hardware.gpu.vendor"},
      {R"({"key":"os"})", "missing field `axis` at line 1 column 12"},
      {R"({})", "missing field `axis` at line 1 column 2"},
      {R"({"axis":"software"})", "missing field `key` at line 1 column 19"},
      {R"({"axis":"software","axis":"hardware","key":"x"})",
       "duplicate field `axis` at line 1 column 25"},
      {R"({"axis":"software","key":7})", "invalid type: integer `7`, expected a string at line 1 "
                                          "column 26"},
      {R"(["software"])", "invalid length 1, expected struct TagKey with 2 elements at line 1 "
                          "column 12"},
      {R"(["software","os","x"])", "invalid length 3, expected 2 elements in sequence at line 1 "
                                   "column 21"},
      {R"("software.os")",
       "invalid type: string \"software.os\", expected struct TagKey at line 1 column 13"},
  };
  for (const auto& [text, want] : keys) EXPECT_EQ(tag_key_outcome(text), want) << text;
}

TEST(TagKeyJson, WriterEscapesKeysAndPlacesTheComma) {
  using vyx::mesh::capability::append_tag_key_member;
  std::string out = "{";
  // The outer object is left open for the caller to continue or close. No comma is added straight
  // after the opening brace, but one is added after an existing member.
  append_tag_key_member(out, TagKey{TaxonomyAxis::Software, "o\"s"});
  EXPECT_EQ(out, R"({"key":{"axis":"software","key":"o\"s"})");
  out = R"({"kind":"exists")";
  append_tag_key_member(out, TagKey{TaxonomyAxis::Dorozivod, "x"});
  EXPECT_EQ(out, R"({"kind":"exists","key":{"axis":"dorozivod","key":"x"})");
  EXPECT_EQ(TagKey(TaxonomyAxis::Hardware, "gpu.vendor").debug_string(),
            "TagKey { axis: Hardware, key: \"gpu.vendor\" }");
}

}  // namespace
