/*
 * Checks the flat form of a predicate: a list of nodes, in which combinators name their children
 * by index, and the index of the root. A tree goes out through to_wire and to_json and comes back
 * through W::deserialize and into_predicate. Of these two, the first judges the JSON and reports a
 * line and column; the second judges the indices and the limits on size and depth, so a document
 * can pass one and fail the other. Many outcomes are compared as exact text, so a reworded message
 * or a shifted column fails a test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mesh/capability/predicate_wire.h"

namespace {

using namespace vyx::mesh::capability;
using P = Predicate;
using W = PredicateWire;

constexpr auto H = TaxonomyAxis::Hardware;

// The text of into_predicate's outcome: the rebuilt tree's debug form or the error.
std::string rebuilt(const W& wire) {
  auto p = wire.into_predicate();
  return p ? p->debug_string() : message(p.error());
}

// The "reader: " prefix tells a refusal of the JSON from a refusal while rebuilding, which has no
// prefix.
std::string rebuilt(std::string_view json) {
  auto wire = W::deserialize(json);
  if (!wire) return "reader: " + wire.error().to_string();
  return rebuilt(*wire);
}

// Children stand before their parents: the Not at index 2 names 1, the And at 3 names 0 and 2, and
// the root comes last.
const char* kExample =
    R"({"nodes":[{"kind":"exists","key":{"axis":"hardware","key":"gpu"}},)"
    R"({"kind":"metadata_equals","key":"region","value":"eu"},{"kind":"not","child":1},)"
    R"({"kind":"and","children":[0,2]}],"root_idx":3})";

TEST(PredicateWire, FlattensPostOrderAndWritesTheDocumentedJson) {
  const P p = P::all_of({P::Exists{{H, "gpu"}}, P::negate(P::MetadataEquals{"region", "eu"})});
  const W wire = p.to_wire();
  EXPECT_EQ(wire.to_json(), kExample);
  EXPECT_EQ(W::deserialize(kExample).value(), wire);
  EXPECT_EQ(wire.into_predicate().value(), p);

  const W leaf = P(P::MetadataExists{"a"}).to_wire();
  EXPECT_EQ(leaf.nodes.size(), 1u);
  EXPECT_EQ(leaf.root_idx, 0u);
  // Nested Not nodes are kept one by one and do not cancel out.
  const W nn = P::negate(P::negate(P::MetadataExists{"a"})).to_wire();
  EXPECT_EQ(nn.to_json(), R"({"nodes":[{"kind":"metadata_exists","key":"a"},)"
                          R"({"kind":"not","child":0},{"kind":"not","child":1}],"root_idx":2})");
}

TEST(PredicateWire, EveryKindRoundTripsThroughJson) {
  const TagKey k{TaxonomyAxis::Devices, "cam\"era"};
  // These are the 14 leaf kinds and two empty combinators; the Not in tree completes the 17 node
  // kinds. The quote in the key needs escaping in JSON, and the range with min above max must pass
  // unchanged.
  std::vector<P> all = {
      P::Exists{k}, P::Equals{k, "v"}, P::NumericAtLeast{k, 1e300}, P::NumericAtMost{k, -0.5},
      P::NumericInRange{k, 5, 1e-7}, P::SemverAtLeast{k, "1.2"}, P::SemverAtMost{k, "2"},
      P::SemverCompatible{k, "0.1.2"}, P::StringPrefix{k, "p"}, P::StringMatches{k, "ü"},
      P::MetadataExists{"m"}, P::MetadataEquals{"m", ""}, P::MetadataMatches{"m", "x"},
      P::MetadataNumericAtLeast{"m", 3}, P::any_of({}), P::all_of({})};
  const P tree = P::any_of({P::all_of(all), P::negate(P::any_of(all))});
  const std::string json = tree.to_wire().to_json();
  auto back = W::deserialize(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->into_predicate().value(), tree);
  EXPECT_EQ(back->to_json(), json);

  // Non-finite thresholds are written as null, which the reader refuses.
  const std::string inf = P(P::NumericAtLeast{k, INFINITY}).to_wire().to_json();
  EXPECT_NE(inf.find("\"threshold\":null"), std::string::npos);
  EXPECT_FALSE(W::deserialize(inf));
}

TEST(PredicateWire, IntoPredicateReportsTheFirstBrokenRule) {
  const P::Exists e{{H, "gpu"}};
  // A child must have a lower index than its parent, which rules out cycles with one comparison
  // per child. An index past the end breaks the same rule: child 5 of the And at index 1 is
  // reported as a cycle, not as out of bounds. A child listed twice is allowed and appears twice
  // in the tree.
  const std::pair<W, std::string_view> cases[] = {
      {W{{}, 0}, "Empty"},
      {W{{e}, 1}, "RootOutOfBounds { root_idx: 1, len: 1 }"},
      {W{{e, e, e}, 7}, "RootOutOfBounds { root_idx: 7, len: 3 }"},
      {W{{W::NotNode{0}}, 0}, "CycleDetected { parent: 0, child: 0 }"},
      {W{{W::AndNode{{0}}}, 0}, "CycleDetected { parent: 0, child: 0 }"},
      {W{{e, W::AndNode{{0, 5}}}, 1}, "CycleDetected { parent: 1, child: 5 }"},
      // Every child is checked before any is rebuilt.
      {W{{W::NotNode{0}, W::OrNode{{0, 2}}}, 1}, "CycleDetected { parent: 1, child: 2 }"},
      // Depth first: the first child's fault comes before the second's.
      {W{{W::NotNode{0}, W::NotNode{1}, W::AndNode{{0, 1}}}, 2},
       "CycleDetected { parent: 0, child: 0 }"},
      {W{{e, W::AndNode{{0, 0}}}, 1},
       "And([Exists { key: TagKey { axis: Hardware, key: \"gpu\" } }, Exists { key: TagKey { "
       "axis: Hardware, key: \"gpu\" } }])"},
      // Nodes the root does not reach are ignored, wherever they stand.
      {W{{W::NotNode{0}, e, W::NotNode{1}, W::NotNode{9}}, 2},
       "Not(Exists { key: TagKey { axis: Hardware, key: \"gpu\" } })"},
      {W{{W::AndNode{{}}}, 0}, "And([])"},
  };
  for (const auto& [wire, want] : cases) EXPECT_EQ(rebuilt(wire), want);
  EXPECT_EQ(message(PredicateWireError::child_out_of_bounds(7, 3)),
            "ChildOutOfBounds { child: 7, len: 3 }");
  const P::MetadataExists m{"x"};
  const std::vector<PredicateNodeWire> nodes = {m};
  // When the parent is inside the list and its child has a lower index, the child cannot be past
  // the end. This error is therefore provoked by calling rebuild_predicate directly, with index 4
  // in a list of one node.
  EXPECT_EQ(rebuild_predicate(nodes, 1, 4).error(), PredicateWireError::child_out_of_bounds(4, 1));
}

// The mended fault: the flat form used to rebuild without bounds, so a few hundred bytes could
// ask for a tree of 2^N nodes or deep enough to overflow the stack.
TEST(PredicateWire, RebuildingIsBoundedInNodesDepthAndSize) {
  // Node count.
  W many;
  // The limit counts the nodes listed, not those reached: whichever node is the root, it is a leaf
  // and needs no other, yet 65,537 nodes are refused and 65,536 pass.
  many.nodes.assign(W::kMaxNodes + 1, P::MetadataExists{"k"});
  EXPECT_EQ(rebuilt(many), "TooManyNodes { len: 65537, max: 65536 }");
  many.nodes.pop_back();
  EXPECT_EQ(rebuilt(many), "MetadataExists { key: \"k\" }");

  // Depth: a chain of Not nodes, each the child of the next.
  auto chain = [](std::size_t length) {
    // Node 0 is the leaf and node i negates node i - 1, so length includes the leaf. It must be at
    // least 1, or length - 1 wraps.
    W w;
    w.nodes.push_back(P::MetadataExists{"k"});
    for (std::size_t i = 1; i < length; ++i) w.nodes.push_back(W::NotNode{static_cast<std::uint32_t>(i - 1)});
    w.root_idx = static_cast<std::uint32_t>(length - 1);
    return w;
  };
  EXPECT_TRUE(chain(W::kMaxDepth).into_predicate());
  // The root has depth 1, so in a chain of n nodes index i lies at depth n - i. Depth 257 is the
  // first refused: index 257 - 257 = 0 here, and 60,000 - 257 = 59,743 in the next case.
  EXPECT_EQ(rebuilt(chain(W::kMaxDepth + 1)), "TooDeep { index: 0, max_depth: 256 }");
  EXPECT_EQ(rebuilt(chain(60'000)), "TooDeep { index: 59743, max_depth: 256 }");

  // Size: each node lists the previous one twice, so 40 nodes ask for 2^40 leaves.
  W doubling;
  doubling.nodes.push_back(P::MetadataExists{"k"});
  // The indices, the 40 listed nodes and a depth of 40 are all within their limits, so it takes
  // the budget on the expanded tree to stop this one.
  for (std::uint32_t i = 1; i < 40; ++i) doubling.nodes.push_back(W::AndNode{{i - 1, i - 1}});
  doubling.root_idx = 39;
  EXPECT_EQ(rebuilt(doubling), "TooLarge { max_nodes: 65536, max_text_bytes: 16777216 }");
  // Up to the budget it rebuilds: 2^15 leaves plus 2^15 - 1 combinators.
  doubling.nodes.resize(16);
  // The root moves with the shorter list, since 39 would now be out of bounds.
  doubling.root_idx = 15;
  auto fits = doubling.into_predicate();
  ASSERT_TRUE(fits);
  // Each of the 32,768 leaves costs 10 and the And nodes add nothing, which gives 327,680. Leaves
  // and combinators together make 65,535 nodes, one below the limit.
  EXPECT_EQ(fits->static_cost(), 10u << 15);

  // Text: one large leaf shared many times expands the copied text, not the node count.
  W text;
  text.nodes.push_back(P::MetadataExists{std::string(1 << 20, 'x')});
  // 17 copies of a 1 MiB key need 17,825,792 bytes, more than the 16,777,216 allowed, though the
  // tree has just 18 nodes. The 15 copies tried next need 15,728,640 and fit.
  text.nodes.push_back(W::OrNode{std::vector<std::uint32_t>(17, 0)});
  text.root_idx = 1;
  EXPECT_EQ(rebuilt(text), "TooLarge { max_nodes: 65536, max_text_bytes: 16777216 }");
  text.nodes[1] = W::OrNode{std::vector<std::uint32_t>(15, 0)};
  EXPECT_TRUE(text.into_predicate());
}

// Stops after reading, so the rules of into_predicate play no part: an empty node list counts as
// ok here.
std::string read_outcome(std::string_view text) {
  auto wire = W::deserialize(text);
  return wire ? "ok" : wire.error().to_string();
}

TEST(PredicateWireReader, AcceptsAnyMemberOrderAndTheArrayForms) {
  // In the array forms position replaces names: nodes then root_idx, kind then its fields, axis
  // then key. Unknown members are skipped, as is children on an exists node, and kind may follow
  // the fields it governs. The last three rows are read without complaint and fail only when
  // rebuilt.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"nodes":[{"kind":"exists","key":{"axis":"hardware","key":"x"}}],"root_idx":0})",
       "Exists { key: TagKey { axis: Hardware, key: \"x\" } }"},
      {R"({"root_idx":0,"nodes":[{"key":{"key":"x","axis":"hardware"},"kind":"exists"}]})",
       "Exists { key: TagKey { axis: Hardware, key: \"x\" } }"},
      {R"( [[["exists",["software","os"]]],0] )",
       "Exists { key: TagKey { axis: Software, key: \"os\" } }"},
      {R"({"nodes":[{"kind":"numeric_at_least","key":{"axis":"hardware","key":"m"},"threshold":5}],"root_idx":0})",
       "NumericAtLeast { key: TagKey { axis: Hardware, key: \"m\" }, threshold: 5.0 }"},
      {R"({"nodes":[{"kind":"exists","key":{"axis":"hardware","key":"x"},"children":[9],"zz":{}}],"extra":[[[]]],"root_idx":0})",
       "Exists { key: TagKey { axis: Hardware, key: \"x\" } }"},
      {R"({"nodes":[{"kind":"or","children":[]}],"root_idx":0})", "Or([])"},
      {R"({"nodes":[],"root_idx":0})", "Empty"},
      {R"({"nodes":[{"kind":"metadata_exists","key":"k"}],"root_idx":1})",
       "RootOutOfBounds { root_idx: 1, len: 1 }"},
      {R"({"nodes":[{"kind":"and","children":[0]}],"root_idx":0})",
       "CycleDetected { parent: 0, child: 0 }"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(rebuilt(text), want) << text;
}

TEST(PredicateWireReader, RefusesMalformedDocumentsWithPositions) {
  // Its 35 characters count towards the expected columns: in the row with threshold "5", 37 before
  // it, 35 in it and 16 after it make column 88.
  const std::string ek = R"("key":{"axis":"hardware","key":"x"})";
  // Columns count from the start of the line, with 0 for empty input. A missing field is reported
  // at the closing brace, a repeated one at the end of its second name: {"nodes":[],"nodes" is 19
  // characters. 4294967296 is 2^32, one more than a u32 holds. Array lengths leave out the kind,
  // so ["exists"] has length 0.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"nodes":[]} x)", "trailing characters at line 1 column 14"},
      {R"({})", "missing field `nodes` at line 1 column 2"},
      {R"({"root_idx":0})", "missing field `nodes` at line 1 column 14"},
      {R"({"nodes":[]})", "missing field `root_idx` at line 1 column 12"},
      {R"({"nodes":[],"nodes":[],"root_idx":0})", "duplicate field `nodes` at line 1 column 19"},
      {R"({"nodes":[],"root_idx":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"({"nodes":[],"root_idx":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"nodes":{},"root_idx":0})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"nodes":[{}],"root_idx":0})", "missing field `kind` at line 1 column 12"},
      {R"({"nodes":[{"kind":"Exists",)" + ek + R"(}],"root_idx":0})",
       "unknown variant `Exists`, expected one of `exists`, `equals`, `numeric_at_least`, "
       "`numeric_at_most`, `numeric_in_range`, `semver_at_least`, `semver_at_most`, "
       "`semver_compatible`, `string_prefix`, `string_matches`, `metadata_exists`, "
       "`metadata_equals`, `metadata_matches`, `metadata_numeric_at_least`, `and`, `or`, `not` "
       "at line 1 column 26"},
      {R"({"nodes":[{"kind":"exists","kind":"exists",)" + ek + R"(}],"root_idx":0})",
       "duplicate field `kind` at line 1 column 33"},
      {R"({"nodes":[{"kind":1}],"root_idx":0})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 19"},
      {R"({"nodes":[5],"root_idx":0})",
       "invalid type: integer `5`, expected internally tagged enum PredicateNodeWire at line 1 "
       "column 11"},
      {R"({"nodes":[{"kind":"not","child":-1}],"root_idx":0})",
       "invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {R"({"nodes":[{"kind":"not","child":1.5}],"root_idx":0})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 35"},
      {R"({"nodes":[{"kind":"and","children":[0,"1"]}],"root_idx":0})",
       "invalid type: string \"1\", expected u32 at line 1 column 41"},
      {R"({"nodes":[{"kind":"numeric_at_least",)" + ek + R"(,"threshold":"5"}],"root_idx":0})",
       "invalid type: string \"5\", expected f64 at line 1 column 88"},
      {R"({"nodes":[{"kind":"numeric_at_least",)" + ek + R"(,"threshold":null}],"root_idx":0})",
       "invalid type: null, expected f64 at line 1 column 89"},
      {R"({"nodes":[{"kind":"metadata_exists","key":{"a":1}}],"root_idx":0})",
       "invalid type: map, expected a string at line 1 column 49"},
      {R"({"nodes":[{"kind":"exists","key":"hardware.x"}],"root_idx":0})",
       "invalid type: string \"hardware.x\", expected struct TagKey at line 1 column 45"},
      {R"({"nodes":[{"kind":"equals",)" + ek + R"(,"value":"a","value":"b"}],"root_idx":0})",
       "duplicate field `value` at line 1 column 82"},
      {R"({"nodes":[{"kind":"equals"}],"root_idx":0})", "missing field `key` at line 1 column 27"},
      {R"({"nodes":[["exists"]],"root_idx":0})",
       "invalid length 0, expected struct variant PredicateNodeWire::Exists with 1 element at "
       "line 1 column 20"},
      {R"({"nodes":[["not",0,1]],"root_idx":0})",
       "invalid length 2, expected 1 element in sequence at line 1 column 21"},
      {R"([[],0,1])", "trailing characters at line 1 column 7"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_outcome(text), want) << text;
}

TEST(PredicateWireReader, NestingCountsInsideNodesButNotInSkippedDocumentMembers) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // A skipped member of the document is passed over at any depth.
  EXPECT_EQ(read_outcome(R"({"x":)" + nested(500) + R"(,"nodes":[],"root_idx":0})"), "ok");
  // Inside a node everything counts: the document is level 1, the node list 2, the node 3.
  const std::string head = R"({"nodes":[{"kind":"metadata_exists","key":"k","x":)";
  // Three levels are open where x begins, so 124 more make 127 and pass; one more makes 128 and is
  // refused at the bracket that opens it.
  EXPECT_EQ(read_outcome(head + nested(124) + R"(}],"root_idx":0})"), "ok");
  EXPECT_EQ(read_outcome(head + nested(125) + R"(}],"root_idx":0})"),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 125));
}

}  // namespace
