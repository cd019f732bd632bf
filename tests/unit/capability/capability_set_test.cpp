/*
 * Exercises CapabilitySet, a set of tags with a metadata map, through its editing calls and its
 * two serialised forms. The compact form is a leading 0x01, counted tags and counted key-value
 * pairs; the other form is JSON text. from_bytes reads both and from_json reads text only. Tests
 * pin the exact output, check that sets survive a round trip, and list malformed inputs with the
 * outcome expected for each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/codec.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/views.h"

namespace {

using vyx::Bytes;
using vyx::mesh::capability::CapabilitySet;
using vyx::mesh::capability::CapabilityViews;
using vyx::mesh::capability::Tag;

// The order in which tag_texts() returns tags is not relied on, so the texts are sorted before
// they are compared.
std::vector<std::string> sorted_texts(const CapabilitySet& set) {
  auto texts = set.tag_texts();
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Takes ints so that numbers and character literals can be mixed in one list. Each value is
// narrowed to a byte, so it should lie between 0 and 255.
Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CapabilitySet, AddAndRemoveTakeUserTagsOnly) {
  CapabilitySet set;
  // Empty text and the reserved "scope:" and "heat:" prefixes are dropped without an error, and
  // the call still returns the set for chaining.
  set.add_tag("").add_tag("scope:region:eu").add_tag("heat:x");
  EXPECT_TRUE(set.tags.empty());
  set.add_tag("region:eu").add_tag("hardware.x=1").add_tag("hardware.x=1");
  EXPECT_EQ(sorted_texts(set), (std::vector<std::string>{"hardware.x=1", "region:eu"}));
  // A colon alone gives a tag no special kind: "region" is not a reserved prefix, so the whole
  // text is one opaque tag.
  EXPECT_EQ(set.tags.find(*Tag::parse("region:eu"))->kind(), Tag::Kind::Opaque);
  set.add_tag("hardware.x:1");
  // The repeated "hardware.x=1" counted once, while the colon spelling is a separate tag, which
  // makes three.
  EXPECT_EQ(set.tags.size(), 3u);

  // Strict equality: the colon form does not remove the equals form.
  set.remove_tag("hardware.x:1").remove_tag("missing").remove_tag("");
  EXPECT_EQ(sorted_texts(set), (std::vector<std::string>{"hardware.x=1", "region:eu"}));
  // Reserved tags cannot be removed through the user entry.
  set.with_subnet_local_scope().with_subnet_local_scope();
  set.remove_tag("scope:subnet-local");
  EXPECT_TRUE(set.tags.contains(*Tag::parse("scope:subnet-local")));
  // Two user tags plus one scope tag; asking for the scope twice added it only once.
  EXPECT_EQ(set.tags.size(), 3u);

  // Builders chain on temporaries too; copies are independent.
  const CapabilitySet built = CapabilitySet{}.add_tag("software.os=linux").with_metadata("k", "v");
  CapabilitySet copy = built;
  copy.with_metadata("k", "w").add_tag("software.x");
  EXPECT_EQ(built.metadata.at("k"), "v");
  EXPECT_EQ(built.tags.size(), 1u);
  EXPECT_EQ(copy.metadata.at("k"), "w");
}

TEST(CapabilitySet, CompactAndJsonFormsAreExact) {
  const CapabilitySet empty;
  // The leading 0x01, then a tag count of zero and a metadata count of zero. Both counts are
  // written even when there is nothing to count.
  EXPECT_EQ(empty.to_bytes_compact(), bytes_of({0x01, 0x00, 0x00}));
  EXPECT_EQ(empty.to_json(), R"({"tags":[],"metadata":{}})");

  const CapabilitySet gpu = CapabilitySet{}.add_tag("hardware.gpu");
  // One tag of length 0x0C, the 12 characters of "hardware.gpu". The zero appended after the text
  // is the metadata count.
  Bytes want = bytes_of({0x01, 0x01, 0x0C});
  for (char c : std::string_view("hardware.gpu")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x00);
  EXPECT_EQ(gpu.to_bytes_compact(), want);

  CapabilitySet set = CapabilitySet{}
                          .add_tag("software.os=linux")
                          .add_tag("hardware.gpu")
                          .with_metadata("b", "2")
                          .with_metadata("a", "1");
  // Put into the set directly instead of through add_tag. It sorts first in the JSON, by its
  // initial letter, but last in the views, where the kind is compared first.
  set.tags.insert(*Tag::parse("dorozivod:blob-tree-supported"));
  // JSON sorts by text; the views sort by kind, axis and fields.
  EXPECT_EQ(set.to_json(),
            R"({"tags":["dorozivod:blob-tree-supported","hardware.gpu","software.os=linux"],)"
            R"("metadata":{"a":"1","b":"2"}})");
  CapabilityViews views(set);
  std::vector<std::string> view_order;
  for (const Tag& t : views.sorted_tags()) view_order.push_back(t.to_string());
  EXPECT_EQ(view_order, (std::vector<std::string>{"hardware.gpu", "software.os=linux",
                                                  "dorozivod:blob-tree-supported"}));
  // The compact form writes metadata in key order too.
  const Bytes compact = CapabilitySet{}.with_metadata("b", "2").with_metadata("a", "1").to_bytes_compact();
  // Reads as 0x01, no tags, two entries, then "a", "1", "b", "2", each with its length 1 in front.
  // "b" was added first but is written second.
  EXPECT_EQ(compact, bytes_of({0x01, 0x00, 0x02, 0x01, 'a', 0x01, '1', 0x01, 'b', 0x01, '2'}));

  // JSON text escapes what it must, and equal sets built in different orders agree.
  const CapabilitySet quoted = CapabilitySet{}.add_tag("software.q=\"x\"\n").with_metadata("\\", "é");
  EXPECT_EQ(quoted.to_json(), R"({"tags":["software.q=\"x\"\n"],"metadata":{"\\":"é"}})");
  CapabilitySet forward, backward;
  for (int i = 0; i < 50; ++i) forward.add_tag("software.t" + std::to_string(i));
  for (int i = 50; i-- > 0;) backward.add_tag("software.t" + std::to_string(i));
  EXPECT_EQ(forward.to_json(), backward.to_json());
}

TEST(CapabilitySet, BothFormsRoundTrip) {
  CapabilitySet set = CapabilitySet{}
                          .add_tag("software.os=linux")
                          .add_tag("hardware.x:1")
                          .add_tag("hardware.x=1")
                          .add_tag("gpu-node")
                          .add_tag("hardware.")
                          .with_metadata("tool::s::input_schema", "{\"type\":\"object\"}")
                          .with_metadata("", "");
  // Inserted directly because add_tag drops these reserved prefixes; both forms must still carry
  // such tags.
  set.tags.insert(*Tag::parse("heat:7"));
  set.tags.insert(*Tag::parse("scope:subnet-local"));
  EXPECT_EQ(CapabilitySet::from_bytes(set.to_bytes_compact()), set);
  EXPECT_EQ(CapabilitySet::from_bytes(bytes_of(set.to_json())), set);
  EXPECT_EQ(CapabilitySet::from_json(set.to_json()).value(), set);
}

// Compact input may be followed by extra bytes, which are ignored, while JSON input may be
// followed by white space only. JSON must also begin with its brace at the first byte, so " {}"
// and "[]" are refused here although from_json takes "[]" as an empty set.
TEST(CapabilitySet, FromBytesRefusesAnythingMalformed) {
  struct Case {
    Bytes input;
    bool accepted;
    std::size_t tags;
  };
  Bytes trailing = CapabilitySet{}.add_tag("software.a").to_bytes_compact();
  trailing.push_back(0xFF);
  Bytes twice = bytes_of({0x01, 0x02, 0x01, 'x', 0x01, 'x', 0x00});
  // 0xC3 opens a two-byte UTF-8 sequence, so as the whole of a one-byte tag it is incomplete.
  Bytes bad_utf8 = bytes_of({0x01, 0x01, 0x01, 0xC3, 0x00});
  // Declares five bytes of tag text but supplies two.
  Bytes short_tag = bytes_of({0x01, 0x01, 0x05, 'a', 'b'});
  // Counts are stored seven bits to a byte, lowest first, with the high bit meaning that more
  // follow. These five bytes give 4294967295 tags, and none is present.
  Bytes huge_count = bytes_of({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  const Case cases[] = {
      {{}, false, 0},
      {bytes_of({0x00}), false, 0},
      {bytes_of({0x02, 0x00, 0x00}), false, 0},
      {bytes_of("[]"), false, 0},
      {bytes_of(" {}"), false, 0},
      {bytes_of({0x01, 0x00, 0x00}), true, 0},
      {bytes_of({0x01, 0x00}), false, 0},           // the metadata count is required
      {bytes_of({0x01, 0x01, 0x00, 0x00}), false, 0},  // one empty tag
      {trailing, true, 1},
      {twice, true, 1},
      {bad_utf8, false, 0},
      {short_tag, false, 0},
      {huge_count, false, 0},
      {bytes_of({0x01, 0x00, 0x01, 0x01, 'k'}), false, 0},  // value missing
      {bytes_of("{}"), true, 0},
      {bytes_of("{}\n\t \r"), true, 0},
      {bytes_of("{} x"), false, 0},
      {bytes_of("{}{}"), false, 0},
      {bytes_of(R"({"tags":["a","a"]})"), true, 1},
      {bytes_of(R"({"tags":[""]})"), false, 0},
      {bytes_of("{\"tags\":[\"\xff\"]}"), false, 0},
  };
  for (const Case& c : cases) {
    const auto set = CapabilitySet::from_bytes(c.input);
    EXPECT_EQ(set.has_value(), c.accepted) << testing::PrintToString(c.input);
    if (set) {
      EXPECT_EQ(set->tags.size(), c.tags) << testing::PrintToString(c.input);
    }
  }
  // Duplicate metadata keys in the compact form keep the later value.
  const auto md = CapabilitySet::from_bytes(
      bytes_of({0x01, 0x00, 0x02, 0x01, 'k', 0x01, '1', 0x01, 'k', 0x01, '2'}));
  // Two entries are declared and both have the key "k", so the map ends with one entry holding the
  // second value.
  ASSERT_TRUE(md);
  EXPECT_EQ(md->metadata.at("k"), "2");
}

// Shows success as tag count and metadata count, for example "ok:2/1" for two tags and one entry,
// and failure as the exact message.
std::string json_outcome(std::string_view text) {
  auto r = CapabilitySet::from_json(text);
  return r ? "ok:" + std::to_string(r->tags.size()) + "/" + std::to_string(r->metadata.size())
           : r.error().to_string();
}

TEST(CapabilitySetJson, ReaderAcceptsAndRefusesWithExactMessages) {
  // A set may also be written as an array, with tags first and metadata second; missing elements
  // stay empty and a third is refused. A repeated key inside metadata keeps one entry, but a
  // repeated "tags" or "metadata" member is an error. Reserved tags that add_tag drops are
  // accepted here. Columns count from 1: in {"tags":null} the null ends at column 12.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({})", "ok:0/0"},
      {R"({"tags":[],"metadata":{}})", "ok:0/0"},
      {R"({"other":{"x":[1,{"y":null}]},"tags":["a"]})", "ok:1/0"},
      {R"({"tags":["scope:subnet-local","heat:1"]})", "ok:2/0"},
      {R"({"metadata":{"k":"1","k":"2"}})", "ok:0/1"},
      {R"([["a","b"],{"k":"v"}])", "ok:2/1"},
      {R"([["a"]])", "ok:1/0"},
      {R"([])", "ok:0/0"},
      {R"({"tags":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"tags":[""]})", "capability tag must be non-empty at line 1 column 11"},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"metadata":{"k":1}})", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"metadata":[]})", "invalid type: sequence, expected a map at line 1 column 14"},
      {R"({"tags":[],"tags":[]})", "duplicate field `tags` at line 1 column 17"},
      {R"({"metadata":{},"metadata":{}})", "duplicate field `metadata` at line 1 column 25"},
      {R"("tags")", "invalid type: string \"tags\", expected struct CapabilitySet at line 1 column 6"},
      {R"([[],{},1])", "trailing characters at line 1 column 8"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(json_outcome(text), want) << text;
}

TEST(CapabilitySetJson, DeclaredCountsDoNotDriveAllocation) {
  // A count of 2^63 with no tags behind it fails on the first missing tag, without reserving.
  Bytes hostile = bytes_of({0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  // After the leading 0x01, nine bytes of 0x80 each contribute seven zero bits, 63 in all, and the
  // final 0x01 sets the bit above them.
  EXPECT_FALSE(CapabilitySet::from_bytes(hostile));
}

}  // namespace
