/*
 * Fixes the encoding of operator trees and plans byte by byte, the digest computed from those
 * bytes, and the debug text. The tree tests then use the encoding as their measure of equality:
 * two trees count as the same when they encode the same, which shows whether copies stay
 * independent of each other. Sizes and time limits show that deep trees need no recursion and that
 * copies share nodes. One test starts /usr/bin/python3 and fails where that is absent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "fixtures.h"

namespace {

using namespace derira_test;

// The empty braces leave the plan's own cost at zero, so differences between plans come from the
// tree unless a test sets that cost.
ExecutionPlan plan_of(OperatorNode root) { return ExecutionPlan{std::move(root), {}}; }

TEST(QueryEncoding, WorkedExamplesEncodeByteForByte) {
  EXPECT_EQ(hex(encode(latest(5))), "0205000000");
  // The plan's own cost follows the root node and adds two bytes here, one for each zero.
  EXPECT_EQ(hex(encode(plan_of(latest(5)))), "02050000000000");

  // The child is written whole, with its own trailing bytes, before the predicate. The total is 1
  // + 6 + 1 + 16 + 2 + 1 + 3 = 30 bytes.
  const OperatorNode f = filter(at(1, 2), P(P::MetadataExists{"a"}));
  const Bytes b = encode(f);
  EXPECT_EQ(b.size(), 30u);
  EXPECT_EQ(hex(b), "03" "000102000000" "01" "0f" + hex(bytes("metadata_exists")) + "0161" "00" "000000");

  // A missing input is allowed for this operator and still takes one byte, so a null child does
  // not shift the fields after it unnoticed.
  EXPECT_EQ(hex(encode(OperatorNode(NotYetImplemented{"x", nullptr}))), "0b017800000000");
}

TEST(QueryEncoding, FieldsEncodeAtTheirLimits) {
  struct Case {
    const char* name;
    OperatorNode node;
    std::string hex;
  };
  const auto u64max = std::numeric_limits<std::uint64_t>::max();
  auto reduction = [](NumericReductionKind k) {
    return OperatorNode(AggregateReduction{child(latest(1)), std::nullopt, "", k});
  };
  // The duration is seconds, then nanoseconds; the case below uses 999'999'999, the largest count
  // under a full second, which takes five varint bytes.
  auto joined = [](Duration watermark) {
    return OperatorNode(HashJoin{child(latest(1)), child(latest(2)), key(JoinKeyMode::Kind::Seq),
                                 JoinKind::FullOuter, JoinStrategy::SortMerge, watermark});
  };
  std::vector<Case> cases;
  // A varint byte carries seven bits, so 127 is the last value that fits in one byte and 128 needs
  // two. The 64-bit maximum needs ten, because nine bytes hold only 63 bits.
  cases.push_back({"varint 127", latest(127), "027f000000"});
  cases.push_back({"varint 128", latest(128), "02800100" "0000"});
  cases.push_back({"varint u64 max", latest(u64max), "02ffffffffffffffffff01000000"});
  // The fraction is stored as the eight bytes of the double, low byte first, so no digits are lost
  // as they could be in a decimal text.
  cases.push_back({"percentile 0.95",
                   reduction({NumericReductionKind::Kind::Percentile, 0.95}),
                   "07" "0201000000" "00" "00" "02666666666666ee3f" "000000"});
  // A payload field can be encoded as a group key, although executing such an aggregate is
  // refused: encoding does not check the plan.
  cases.push_back({"field group_by",
                   OperatorNode(AggregateCount{child(latest(1)), field_key("a.b")}),
                   "05" "0201000000" "01" "0303612e62" "000000"});
  cases.push_back({"origin group_by",
                   OperatorNode(AggregateCount{child(latest(1)), key(JoinKeyMode::Kind::Origin)}),
                   "05" "0201000000" "0100" "000000"});
  cases.push_back({"empty lineage", OperatorNode(LineageEmit{7, LineageDirection::Forward, {}}),
                   "04" "07" "01" "00" "000000"});
  cases.push_back({"lineage entry",
                   OperatorNode(LineageEmit{7, LineageDirection::Back,
                                            {{9, 1, SeqNum{4}}, {7, 0, std::nullopt}}}),
                   "04" "07" "00" "02" "09010104" "070000" "000000"});
  cases.push_back({"watermark nanos", joined({5, 999'999'999}),
                   "0a" "0201000000" "0202000000" "01" "03" "01" "05" "ff93ebdc03" "000000"});
  cases.push_back({"window", OperatorNode(Window{child(latest(1)), {10}}),
                   "09" "0201000000" "000a" "000000"});
  // Other cases end in three zero bytes: an empty target list and two zero costs. Here they are
  // filled in: a count of 2 with the targets 1 and 300, then 7 and 8. The target 300 takes two
  // bytes.
  OperatorNode targeted = latest(3);
  targeted.target_nodes = {1, 300};
  targeted.cost = {7, 8};
  cases.push_back({"targets and cost", std::move(targeted), "0203" "0201ac02" "0708"});
  for (const Case& c : cases) {
    EXPECT_EQ(hex(encode(c.node)), c.hex) << c.name;
    // A copy is independent and encodes the same.
    OperatorNode copy = c.node;
    EXPECT_EQ(hex(encode(copy)), c.hex) << c.name;
  }
}

// Each variant changes one field of a freshly built tree, so a field left out of the encoding
// would show as an equal digest.
TEST(QueryEncoding, AnyFieldDifferenceChangesTheDigest) {
  auto base = [] {
    return OperatorNode(HashJoin{child(filter(between(1, 0, 9), P(P::Exists{field("a")}))),
                                 child(latest(2)), field_key("k"), JoinKind::Inner,
                                 JoinStrategy::HashBroadcast, Duration{5, 0}});
  };
  const auto digest = [](const ExecutionPlan& p) { return query_digest(encode(p)); };
  const std::uint64_t d0 = digest(plan_of(base()));
  // Two separately built trees give the same digest, so it depends on the contents and not on node
  // addresses.
  EXPECT_EQ(digest(plan_of(base())), d0);

  ExecutionPlan cost = plan_of(base());
  cost.estimated_cost.latency_ms = 1;
  OperatorNode deep_target = base();
  // Targets and cost are changed below the root, one and two levels down, since an encoder that
  // wrote them only for the root would pass a shallower check.
  std::get<HashJoin>(deep_target.op).left->target_nodes.push_back(4);
  OperatorNode deep_cost = base();
  std::get<Filter>(std::get<HashJoin>(deep_cost.op).left->op).input->cost.bandwidth_bytes = 1;
  OperatorNode watermark = base();
  std::get<HashJoin>(watermark.op).watermark.nanos = 1;
  for (const ExecutionPlan* p : {&cost}) EXPECT_NE(digest(*p), d0);
  for (OperatorNode* n : {&deep_target, &deep_cost, &watermark}) {
    EXPECT_NE(digest(plan_of(std::move(*n))), d0);
  }
  EXPECT_NE(digest(plan_of(OperatorNode(NotYetImplemented{"a", nullptr}))),
            digest(plan_of(OperatorNode(NotYetImplemented{"b", nullptr}))));
}

TEST(QueryEncoding, DigestMatchesCPythonsBytesHash) {
  // Debian's CPython hashes non-empty bytes with SipHash-1-3 under zero keys when
  // PYTHONHASHSEED=0, over the same length-prefixed input the executor feeds.
  const Bytes enc = encode(plan_of(filter(between(7, 1, 100), P(P::Exists{field("x")}))));
  Bytes framed;
  // Puts the length in front as eight bytes, low byte first; without this prefix Python would hash
  // a different input.
  for (int i = 0; i < 8; ++i) framed.push_back(static_cast<std::uint8_t>(enc.size() >> (8 * i)));
  framed.insert(framed.end(), enc.begin(), enc.end());
  // The bytes go in as hex digits, so the command needs no escaping. Python's hash is a signed
  // 64-bit number; the mask turns a negative one into the unsigned value that stoull can read and
  // query_digest returns.
  const std::string cmd = "PYTHONHASHSEED=0 /usr/bin/python3 -c \"print(hash(bytes.fromhex('" +
                          hex(framed) + "')) & 0xffffffffffffffff)\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  // popen succeeds once the shell starts, even when the interpreter is missing, so the lack of an
  // output line is what reveals that failure.
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  EXPECT_EQ(std::stoull(buf), query_digest(enc));
}

TEST(QueryTree, PrintsItsDebugText) {
  EXPECT_EQ(debug_string(at(5, 7).op), "AtRead { origin: 5, seq: SeqNum(7) }");
  EXPECT_EQ(debug_string(OperatorNode(AggregateCount{child(at(5, 7)), key(JoinKeyMode::Kind::Seq)})),
            "OperatorNode { operator: AggregateCount { input: OperatorNode { operator: AtRead { "
            "origin: 5, seq: SeqNum(7) }, target_nodes: [], cost: CostEstimate { bandwidth_bytes: "
            "0, latency_ms: 0 } }, group_by: Some(Seq) }, target_nodes: [], cost: CostEstimate { "
            "bandwidth_bytes: 0, latency_ms: 0 } }");
  // A quote inside the detail is escaped, and an absent input prints as None.
  EXPECT_EQ(debug_string(OperatorNode(NotYetImplemented{"a\"b", nullptr}).op),
            "NotYetImplemented { detail: \"a\\\"b\", input: None }");
  // Compares only the first 27 characters, so the predicate's own text is not fixed here.
  EXPECT_EQ(debug_string(filter(at(1, 2), P(P::MetadataExists{"a"})).op).substr(0, 27),
            "Filter { input: OperatorNod");
  EXPECT_EQ(debug_string(LineageEntry{9, 1, SeqNum{4}}),
            "LineageEntry { origin: 9, depth: 1, tip_seq: Some(SeqNum(4)) }");
}

TEST(QueryTree, AVeryDeepTreeCopiesEncodesPrintsAndDropsWithoutRecursion) {
  // Deep enough that one native frame per level would overflow the stack.
  constexpr int kDepth = 200'000;
  OperatorNode node = latest(1);
  for (int i = 0; i < kDepth; ++i) {
    // Moves the tree built so far into the new level, so building takes one step per level.
    node = OperatorNode(Window{child(std::move(node)), {1}});
  }
  const OperatorNode copy = node;
  const Bytes a = encode(node);
  EXPECT_EQ(a, encode(copy));
  // Each Window level adds six bytes, one for the operator, two for its settings and three for
  // targets and cost, on top of the five of the innermost read: 1,200,005 in all. Both trees are
  // dropped at the end of the test, which would overflow the stack if destruction recursed.
  EXPECT_EQ(a.size(), std::size_t{kDepth} * 6 + 5);
  EXPECT_GT(debug_string(copy).size(), std::size_t{kDepth});
}

// Each level wraps a copy of the level below and every level stays alive, as queries built one
// on another do: with the levels sharing their nodes, n levels cost n nodes, not n * n / 2.
TEST(QueryTree, WrappingACopyCostsOneNodeWhateverTheDepth) {
  constexpr int kDepth = 20'000;
  const auto started = std::chrono::steady_clock::now();
  std::vector<OperatorNode> levels{between(1, 0, 10)};
  levels.reserve(kDepth + 1);
  const auto wire = P(P::NumericAtLeast{field("v"), 1}).to_wire();
  // child receives a copy of the last level, which stays in the vector, so each new node sits on a
  // tree that is still in use.
  for (int i = 0; i < kDepth; ++i) levels.push_back(OperatorNode(Filter{child(levels.back()), wire}));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Copying whole trees would make about 20,000 * 20,000 / 2 = 200 million nodes, far too many for
  // two seconds; sharing makes 20,000.
  EXPECT_LT(secs, 2.0);
  // The top level adds as many bytes as the first one did, so sharing nodes does not drop or
  // repeat a level.
  EXPECT_EQ(encode(levels.back()).size(), encode(levels[kDepth - 1]).size() + encode(levels[1]).size() - encode(levels[0]).size());
}

// Changing a copy, however deep, leaves the tree it came from as it was, and the other way
// round.
TEST(QueryTree, ChangingACopyLeavesTheOriginalAsItWas) {
  const OperatorNode original =
      OperatorNode(Window{child(filter(filter(between(1, 0, 9), P(P::Exists{field("a")})), P(P::Exists{field("b")}))), {4}});
  const Bytes before = encode(original);
  OperatorNode copy = original;
  // Writes to the innermost read, three steps down. Nodes may be shared between copies, so
  // changing one through a copy must first give that copy its own nodes along the path; otherwise
  // the original would change as well.
  std::get<Filter>(std::get<Filter>(std::get<Window>(copy.op).input->op).input->op).input->cost.latency_ms = 7;
  EXPECT_EQ(encode(original), before);
  EXPECT_NE(encode(copy), before);

  // The reverse direction: here the tree that was copied from is changed, while both the copy and
  // the first tree must keep their bytes.
  OperatorNode source = original;
  const OperatorNode kept = source;
  std::get<Window>(source.op).input->target_nodes.push_back(3);
  EXPECT_EQ(encode(kept), before);
  EXPECT_EQ(encode(original), before);
}

}  // namespace
