/*
 * Exercises the blob tree from node bytes up to a complete walk. Node tests fix the encoding, the
 * refusal of malformed input and the wording of each validation error. Builder tests push chunks
 * or lift finished nodes, collect the nodes handed out along the way and at the end, and check
 * depth, root and totals around the fanout of 128. Walk tests then read such trees back through a
 * lookup by hash, including lookups and references that do not tell the truth. The caller must
 * keep each node the builder returns, since the walk has no other source for them.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/codec.h"
#include "storage/blob/tree.h"
#include "storage/blob/tree_walk.h"
#include "unit/blob/blob_support.h"

namespace vyx::blob {
namespace {

using test::b3sum;
using test::filled_hash;

// Writes n over the first four bytes of the hash, so chunks with different n get different hashes
// and a test can tell which chunk ended up where.
ChunkRefV3 data_chunk(std::uint32_t size, std::uint32_t n = 0) {
  Hash32 h = filled_hash(0x40);
  std::memcpy(h.data(), &n, sizeof n);
  return {h, size, ChunkRole::data()};
}
ChunkRefV3 parity_chunk(std::uint32_t size, std::uint8_t i) {
  return {filled_hash(static_cast<std::uint8_t>(0x80 + i)), size, ChunkRole::parity(i)};
}

// Puts the k data chunks first and the m parity chunks after them, the order that validation
// demands of a Reed-Solomon stripe. All chunks get the same size.
StripeBlock rs_block(std::uint8_t k, std::uint8_t m, std::uint32_t size = 10) {
  StripeBlock b{Encoding::reed_solomon(k, m), {}};
  for (std::uint8_t i = 0; i < k; ++i) b.chunks.push_back(data_chunk(size, i));
  for (std::uint8_t i = 0; i < m; ++i) b.chunks.push_back(parity_chunk(size, i));
  return b;
}

// Folds success into the text "ok", so that one table can list valid and invalid nodes side by
// side.
std::string validate_message(const TreeNode& n) {
  auto r = n.validate();
  return r ? "ok" : r.error().message();
}

// Every node the builder hands out, stored by hash: what the caller must keep.
struct NodeStore {
  std::map<Hash32, Bytes> nodes;
  int checked = 0;
  void keep(const std::vector<ClosedNode>& closed) {
    for (const auto& c : closed) {
      // Hashing each node again would slow down the large builds, so only the first four nodes
      // this store receives are compared with the independent digest.
      if (checked++ < 4) {
        EXPECT_EQ(b3sum(c.bytes), c.hash);  // the oracle on a sample
      }
      nodes[c.hash] = c.bytes;
    }
  }
  void keep(const TreeBuildOutput& out) {
    keep(out.nodes);
    // An empty root_node means the root was already handed out by an earlier push and is in the
    // map; storing the empty bytes under its hash would overwrite the real node.
    if (!out.root_node.empty()) nodes[out.root_hash] = out.root_node;
  }
  // The returned function refers to this store instead of copying it, so the store must outlive
  // the walk. An unknown hash yields NotFound, which the walk test below relies on.
  TreeNodeSource source() const {
    return [this](const Hash32& h) -> BlobResult<Bytes> {
      auto it = nodes.find(h);
      if (it == nodes.end()) return std::unexpected(BlobError::not_found(hex32(h)));
      return it->second;
    };
  }
};

TEST(TreeNodeEncoding, LeafWithOneDataChunkIsByteExact) {
  const ChunkRefV3 c = data_chunk(300);
  auto bytes = TreeNode{TreeNode::Leaf{{c}}}.encode();
  ASSERT_TRUE(bytes);
  // Variant 1 marks a leaf and the next 1 is the chunk count. The size follows the hash: 300 is 2
  // * 128 + 44, so the low seven bits give 44 with the continuation bit, 0xAC, and then 2.
  Bytes expect = {1, 1};
  expect.insert(expect.end(), c.hash.begin(), c.hash.end());
  expect.insert(expect.end(), {0xAC, 0x02, 0});  // 300 as a varint, then role Data
  EXPECT_EQ(*bytes, expect);
}

// Decoding reads one node and leaves whatever follows it alone. The samples sit on limits: the
// child sizes 5 and UINT64_MAX - 5 add up to exactly the largest 64-bit value, and one chunk has
// the largest permitted size.
TEST(TreeNodeEncoding, RoundTripsAndIgnoresTrailingBytes) {
  const TreeNode nodes[] = {
      TreeNode{TreeNode::Internal{{{filled_hash(1), 5}, {filled_hash(2), UINT64_MAX - 5}}}},
      TreeNode{TreeNode::Leaf{{data_chunk(1), parity_chunk(kTreeChunkSizeCap, 3)}}},
      TreeNode{TreeNode::ErasureLeaf{
          {rs_block(3, 2), StripeBlock{Encoding::replicated(), {data_chunk(4)}}}}},
  };
  for (const auto& n : nodes) {
    auto bytes = n.encode();
    ASSERT_TRUE(bytes) << bytes.error().message();
    bytes->insert(bytes->end(), {9, 9, 9});
    auto back = TreeNode::decode(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, n);
  }
}

// Counts read from the input must not be trusted for allocation. A header that claims UINT64_MAX
// children with nothing behind it has to end as an ordinary end-of-input error, not as an
// exception from reserving memory. The exact messages also show which check comes first.
TEST(TreeNodeEncoding, HostileBytesAreRefusedWithoutLargeAllocations) {
  // Builds input with the raw writer, because TreeNode's own encode refuses invalid nodes and
  // could not produce these bytes.
  auto with = [](auto body) {
    Bytes b;
    core::Writer w(b);
    body(w);
    return b;
  };
  const struct {
    const char* name;
    Bytes bytes;
    std::string expect;
  } cases[] = {
      {"empty", {}, "blob ref decode failed: TreeNode decode failed: unexpected end of input"},
      {"variant 3",
       {3, 0},
       "blob ref decode failed: TreeNode decode failed: invalid enum variant 3"},
      {"huge child count", with([](core::Writer& w) {
         w.write_variant(0);
         w.write_count(UINT64_MAX);
       }),
       "blob ref decode failed: TreeNode decode failed: unexpected end of input"},
      {"huge stripe count", with([](core::Writer& w) {
         w.write_variant(2);
         w.write_count(1ULL << 62);
       }),
       "blob ref decode failed: TreeNode decode failed: unexpected end of input"},
      {"role index 2", with([](core::Writer& w) {
         w.write_variant(1);
         w.write_count(1);
         w.write_fixed(filled_hash(1));
         w.write_u32(5);
         w.write_variant(2);
       }),
       "blob ref decode failed: TreeNode decode failed: invalid enum variant 2"},
      {"size above u32", with([](core::Writer& w) {
         w.write_variant(1);
         w.write_count(1);
         w.write_fixed(filled_hash(1));
         w.write_u64(1ULL << 33);
       }),
       "blob ref decode failed: TreeNode decode failed: varint overflows u32"},
      {"too long", Bytes(kTreeNodeEncodingCap + 1, 0),
       "blob ref decode failed: TreeNode wire length 65537 exceeds cap 65536"},
      {"decodes but invalid", with([](core::Writer& w) {
         // A well-formed leaf with zero chunks parses, then fails: decode also applies the
         // validation rules, so callers never receive an invalid node from it.
         w.write_variant(1);
         w.write_count(0);
       }),
       "blob ref decode failed: TreeNode::Leaf must have at least one chunk"},
  };
  for (const auto& c : cases) {
    auto r = TreeNode::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.expect) << c.name;
  }
}

// Each row breaks a single rule, with the rest of the node valid, so the message identifies the
// check that fired. Limits are probed from both sides where it matters: 26 stripes of 3 + 2 chunks
// make 130 and fail, while 25 make 125 and pass. A stripe's own error is embedded in the node's
// error, which is why the common prefix appears twice in those rows.
TEST(TreeNodeValidation, EveryRuleHasItsMessage) {
  std::vector<ChildRef> children(129, ChildRef{filled_hash(1), 1});
  std::vector<ChunkRefV3> chunks(129, data_chunk(1));
  StripeBlock parity_first = rs_block(2, 1);
  // Turns data, data, parity into parity, data, data. The counts still match k = 2 and m = 1, so
  // only the position check can object.
  std::swap(parity_first.chunks[0], parity_first.chunks[2]);
  const std::string p = "blob ref decode failed: ";
  const struct {
    const char* name;
    TreeNode node;
    std::string expect;
  } cases[] = {
      {"internal empty", TreeNode{TreeNode::Internal{}},
       p + "TreeNode::Internal must have at least one child"},
      {"internal 129", TreeNode{TreeNode::Internal{children}},
       p + "TreeNode::Internal child count 129 exceeds fanout cap 128"},
      {"internal zero child",
       TreeNode{TreeNode::Internal{{{filled_hash(1), 3}, {filled_hash(2), 0}}}},
       p + "TreeNode::Internal child 1 has zero subtree_size"},
      {"internal overflow",
       TreeNode{TreeNode::Internal{{{filled_hash(1), UINT64_MAX}, {filled_hash(2), 1}}}},
       p + "TreeNode::Internal subtree_size sum overflowed u64"},
      {"leaf empty", TreeNode{TreeNode::Leaf{}}, p + "TreeNode::Leaf must have at least one chunk"},
      {"leaf 129", TreeNode{TreeNode::Leaf{chunks}},
       p + "TreeNode::Leaf chunk count 129 exceeds fanout cap 128"},
      {"leaf zero", TreeNode{TreeNode::Leaf{{data_chunk(1), data_chunk(0)}}},
       p + "TreeNode::Leaf chunk 1 has zero size"},
      {"leaf oversize", TreeNode{TreeNode::Leaf{{data_chunk(kTreeChunkSizeCap + 1)}}},
       p + "TreeNode::Leaf chunk 0 size 16777217 exceeds cap 16777216"},
      {"leaf at cap with parity",
       TreeNode{TreeNode::Leaf{{data_chunk(kTreeChunkSizeCap), parity_chunk(1, 0)}}}, "ok"},
      {"erasure empty", TreeNode{TreeNode::ErasureLeaf{}},
       p + "TreeNode::ErasureLeaf must have at least one stripe"},
      {"replicated with parity",
       TreeNode{TreeNode::ErasureLeaf{
           {StripeBlock{Encoding::replicated(), {data_chunk(1), parity_chunk(1, 0)}}}}},
       p + "stripe 0: " + p + "StripeBlock(Replicated) has 1 parity chunks; expected 0"},
      {"replicated empty",
       TreeNode{TreeNode::ErasureLeaf{{rs_block(1, 1), StripeBlock{Encoding::replicated(), {}}}}},
       p + "stripe 1: " + p + "StripeBlock(Replicated) has no data chunks"},
      {"rs counts",
       TreeNode{TreeNode::ErasureLeaf{
           {StripeBlock{Encoding::reed_solomon(3, 2), rs_block(2, 2).chunks}}}},
       p + "stripe 0: " + p + "StripeBlock(RS k=3, m=2) has 2 data + 2 parity; expected 3 + 2"},
      {"rs parity first", TreeNode{TreeNode::ErasureLeaf{{parity_first}}},
       p + "stripe 0: " + p + "StripeBlock(RS): chunk at position 0 should be Data, got Parity"},
      {"erasure zero size", TreeNode{TreeNode::ErasureLeaf{{rs_block(1, 1), rs_block(2, 1, 0)}}},
       p + "TreeNode::ErasureLeaf stripe 1 chunk 0 has zero size"},
      {"erasure oversize", TreeNode{TreeNode::ErasureLeaf{{rs_block(2, 1, kTreeChunkSizeCap + 1)}}},
       p + "TreeNode::ErasureLeaf stripe 0 chunk 0 size 16777217 exceeds cap 16777216"},
      {"erasure 130 chunks",
       TreeNode{TreeNode::ErasureLeaf{std::vector<StripeBlock>(26, rs_block(3, 2))}},
       p + "TreeNode::ErasureLeaf total chunk count 130 exceeds fanout cap 128"},
      {"erasure 125 chunks",
       TreeNode{TreeNode::ErasureLeaf{std::vector<StripeBlock>(25, rs_block(3, 2))}}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_message(c.node), c.expect) << c.name;
    // Nothing invalid is ever encoded.
    EXPECT_EQ(c.node.encode().has_value(), c.expect == "ok") << c.name;
  }
}

// Parity is left out for erasure leaves: 3 * 10 + 3 * 7 = 51, with the two parity chunks of each
// stripe ignored. A plain leaf adds up each chunk whatever its role, so 3 + 4 gives 7. An internal
// node sums the sizes its children declare.
TEST(TreeNodeValidation, CoveredBytesCountPayloadOnly) {
  EXPECT_EQ(
      (TreeNode{TreeNode::ErasureLeaf{{rs_block(3, 2, 10), rs_block(3, 2, 7)}}}.covered_bytes()),
      51u);
  EXPECT_EQ((TreeNode{TreeNode::Leaf{{data_chunk(3), parity_chunk(4, 0)}}}.covered_bytes()), 7u);
  EXPECT_EQ(
      (TreeNode{TreeNode::Internal{{{filled_hash(1), 5}, {filled_hash(2), 6}}}}.covered_bytes()),
      11u);
}

// Pushes n chunks of `size` bytes and keeps what the builder hands out.
struct Built {
  NodeStore store;
  std::vector<std::vector<ClosedNode>> handed;  // per push that returned anything
  // A placeholder error until build stores the real result, so a Built that was never finished
  // does not look successful.
  BlobResult<TreeBuildOutput> out = std::unexpected(BlobError::cancelled());
};

// Chunk i carries i in its hash, so each chunk is distinct and equal leaves do not collapse into
// one stored node.
Built build(std::uint64_t n, std::uint32_t size = 3) {
  Built b;
  TreeBuilder builder;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto closed = builder.push_chunk(data_chunk(size, static_cast<std::uint32_t>(i)));
    EXPECT_TRUE(closed);
    if (!closed->empty()) {
      // Must come before the move below, which empties the list.
      b.store.keep(*closed);
      b.handed.push_back(std::move(*closed));
    }
  }
  // finalize consumes the builder, hence the move; the nodes it still had open come back in its
  // output and are stored with the rest.
  b.out = std::move(builder).finalize();
  if (b.out) b.store.keep(*b.out);
  return b;
}

// Walks the built tree and returns the number of chunks seen. Each leaf must start exactly where
// the previous one ended, and the last must end at total, so a gap, an overlap or a wrong order
// fails. It needs a successful build and works for plain leaves only, as std::get throws on
// another node kind.
std::uint64_t walk_count(const Built& b, std::uint64_t total) {
  auto ref = BlobRef::tree("mesh:/t", {}, b.out->root_hash, b.out->total_size, b.out->depth);
  EXPECT_TRUE(ref);
  std::uint64_t chunks = 0, expect_offset = 0;
  auto ok =
      walk_tree(*ref->as_tree(), b.store.source(), [&](const TreeNode& leaf, std::uint64_t off) {
        EXPECT_EQ(off, expect_offset);
        expect_offset += leaf.covered_bytes();
        chunks += std::get<TreeNode::Leaf>(leaf.body).chunks.size();
        return BlobResult<void>{};
      });
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(expect_offset, total);
  return chunks;
}

// Covers one chunk, an exactly full leaf, one chunk more, and an exactly full level above the
// leaves. When the count fills a node exactly, the last push already hands out the root and
// finalize has nothing to add; otherwise finalize closes the partly filled nodes itself.
TEST(TreeBuilder, ShapesAtTheFanoutBoundaries) {
  {
    Built b = build(1);
    ASSERT_TRUE(b.out);
    EXPECT_EQ(b.out->depth, 1);
    EXPECT_TRUE(b.out->nodes.empty());
    auto root = TreeNode::decode(b.out->root_node);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, (TreeNode{TreeNode::Leaf{{data_chunk(3, 0)}}}));
    EXPECT_EQ(b.out->root_hash, b3sum(b.out->root_node));
    EXPECT_EQ(walk_count(b, 3), 1u);
  }
  {
    Built b = build(128);
    ASSERT_TRUE(b.out);
    // The 128th push is the only one that returns anything: the full leaf, which finalize then
    // names as the root without wrapping it in another node.
    ASSERT_EQ(b.handed.size(), 1u);
    ASSERT_EQ(b.handed[0].size(), 1u);
    EXPECT_EQ(b.handed[0][0].level, 0);
    EXPECT_EQ(b.out->depth, 1);
    EXPECT_EQ(b.out->root_hash, b.handed[0][0].hash);
    EXPECT_TRUE(b.out->root_node.empty());
    EXPECT_TRUE(b.out->nodes.empty());
    EXPECT_EQ(walk_count(b, 384), 128u);
  }
  {
    Built b = build(129);
    ASSERT_TRUE(b.out);
    EXPECT_EQ(b.out->depth, 2);
    auto root = TreeNode::decode(b.out->root_node);
    ASSERT_TRUE(root);
    const auto& children = std::get<TreeNode::Internal>(root->body).children;
    ASSERT_EQ(children.size(), 2u);
    // The first leaf left on push 128. Chunk 129 waits alone until finalize, which returns its
    // three-byte leaf in nodes and the new root separately in root_node.
    ASSERT_EQ(b.out->nodes.size(), 1u);
    EXPECT_EQ(b.out->nodes[0].hash, children[1].hash);
    EXPECT_EQ(children[1].subtree_size, 3u);
    EXPECT_EQ(b.out->total_size, 387u);
    EXPECT_EQ(b.out->chunk_count, 129u);
    EXPECT_EQ(walk_count(b, 387), 129u);
  }
  {
    Built b = build(128 * 128, 1);
    ASSERT_TRUE(b.out);
    ASSERT_EQ(b.handed.size(), 128u);
    const auto& last = b.handed.back();
    // The final push fills two nodes at once: the 128th leaf, and the level-1 node that this leaf
    // completes. The lower level is listed first.
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].level, 0);
    EXPECT_EQ(last[1].level, 1);
    EXPECT_EQ(b.out->depth, 2);
    EXPECT_EQ(b.out->root_hash, last[1].hash);
    EXPECT_TRUE(b.out->root_node.empty());
    EXPECT_EQ(walk_count(b, 16384), 16384u);
    // The smallest depth-2 content the builder makes still decodes as a reference.
    auto ref = BlobRef::tree("u", {}, b.out->root_hash, b.out->total_size, b.out->depth);
    EXPECT_TRUE(BlobRef::decode(ref->encode()));
  }
}

// Zero and one byte above the cap are refused, and the cap itself is accepted. The count of 1
// afterwards shows that refused chunks leave the builder unchanged.
TEST(TreeBuilder, ChunkSizeLimits) {
  TreeBuilder builder;
  EXPECT_EQ(builder.push_chunk(data_chunk(0)).error().message(),
            "blob ref decode failed: TreeBuilder::push_chunk received zero-size chunk");
  EXPECT_EQ(builder.push_chunk(data_chunk(kTreeChunkSizeCap + 1)).error().message(),
            "blob ref decode failed: TreeBuilder::push_chunk received oversize chunk: 16777217 "
            "bytes (cap 16777216)");
  EXPECT_TRUE(builder.push_chunk(data_chunk(kTreeChunkSizeCap)));
  EXPECT_EQ(builder.chunk_count, 1u);
  EXPECT_EQ(TreeBuilder().finalize().error().message(),
            "blob ref decode failed: TreeBuilder::finalize called with no chunks");
}

TEST(TreeBuilder, RootAboveMaxDepthIsRefused) {
  // A full builder holds 128^3 level-0 nodes, that is 128^2 level-1 nodes; lifting those
  // directly spares building two million leaves. One more chunk lands the root on level 4.
  TreeBuilder builder;
  std::vector<ClosedNode> sink;
  const std::uint64_t level1_nodes = 128ull * 128;
  for (std::uint64_t i = 0; i < level1_nodes; ++i) {
    Hash32 h{};
    std::memcpy(h.data(), &i, sizeof i);
    ASSERT_TRUE(builder.lift_into_internal(1, h, 128 * 128, sink));
  }
  EXPECT_EQ(sink.size(), 129u);  // 128 level-2 nodes and the one level-3 node
  EXPECT_EQ(sink.back().level, 3);
  // lift_into_internal does not touch the counters, so they are set by hand. Each lifted node
  // claims 128 * 128 one-byte chunks, which makes 128^4 bytes and as many chunks in total.
  builder.total_bytes = level1_nodes * 128 * 128;
  builder.chunk_count = builder.total_bytes;
  ASSERT_TRUE(builder.push_chunk(data_chunk(1)));
  auto out = std::move(builder).finalize();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "blob ref decode failed: TreeBuilder::finalize produced root at depth 5, exceeding "
            "MAX_TREE_DEPTH 4");
}

TEST(TreeBuilder, DepthAndCoverageGuards) {
  const std::string p = "blob ref decode failed: ";
  {
    // A level-4 list that fills would close a node on level 5.
    TreeBuilder builder;
    std::vector<ClosedNode> sink;
    // 127 entries only wait on the level. The 128th would complete the node, and that is when the
    // depth check refuses.
    for (int i = 0; i < 127; ++i)
      ASSERT_TRUE(builder.lift_into_internal(4, test::filled_hash(1), 1, sink));
    EXPECT_EQ(builder.lift_into_internal(4, test::filled_hash(1), 1, sink).error().message(),
              p + "TreeBuilder cascade exceeded MAX_TREE_DEPTH 4: internal node at depth 5 would "
                  "not fit");
  }
  {
    // A node waiting on level 4 makes finishing close a node on level 5.
    TreeBuilder builder;
    std::vector<ClosedNode> sink;
    ASSERT_TRUE(builder.lift_into_internal(4, test::filled_hash(1), 1, sink));
    ASSERT_TRUE(builder.push_chunk(data_chunk(1)));
    EXPECT_EQ(
        std::move(builder).finalize().error().message(),
        p + "TreeBuilder::finalize produced internal node at depth 5, exceeding MAX_TREE_DEPTH 4");
  }
  {
    // Counters kept by the erasure path must agree with what its leaves cover.
    TreeBuilder builder;
    std::vector<ClosedNode> sink;
    ASSERT_TRUE(builder.lift_into_internal(0, test::filled_hash(1), 10, sink));
    ASSERT_TRUE(builder.lift_into_internal(0, test::filled_hash(2), 10, sink));
    // The two lifted nodes cover 10 bytes each, so the root covers 20 against the 5 claimed here.
    builder.total_bytes = 5;
    builder.chunk_count = 2;
    EXPECT_EQ(std::move(builder).finalize().error().message(),
              p + "TreeBuilder::finalize root covers 20 bytes but builder accepted 5");
  }
}

TEST(TreeNodeEncoding, EncodingCapHoldsForValidNodes) {
  // Stripes of RS(0, 0) hold no chunks and pass validation, so only the length cap bounds them.
  const TreeNode wide{TreeNode::ErasureLeaf{
      std::vector<StripeBlock>(22000, StripeBlock{Encoding::reed_solomon(0, 0), {}})}};
  EXPECT_TRUE(wide.validate());
  // Each empty stripe takes four bytes, so 22000 of them make 88000; one byte for the variant and
  // three for the count give 88004.
  EXPECT_EQ(wide.encode().error().message(),
            "blob ref decode failed: TreeNode encoded length 88004 exceeds cap 65536");
}

// Erasure leaves bypass push_chunk: the caller encodes and hashes each leaf, keeps its bytes,
// lifts it at level 0 and maintains both counters itself. The three leaves here are identical and
// share one hash, so a single stored node is visited three times.
TEST(TreeBuilder, ErasureLeavesLiftedDirectlyFormTheTree) {
  TreeBuilder builder;
  NodeStore store;
  std::vector<ClosedNode> closed;
  for (int s = 0; s < 3; ++s) {
    TreeNode leaf{TreeNode::ErasureLeaf{{rs_block(3, 2, 10)}}};
    auto bytes = leaf.encode();
    ASSERT_TRUE(bytes);
    const Hash32 h = b3sum(*bytes);
    store.nodes[h] = *bytes;
    // Only data counts: each leaf adds 3 * 10 bytes and 3 chunks, giving the 90 and 9 checked
    // below.
    builder.total_bytes += leaf.covered_bytes();
    builder.chunk_count += 3;
    ASSERT_TRUE(builder.lift_into_internal(0, h, leaf.covered_bytes(), closed));
  }
  auto out = std::move(builder).finalize();
  ASSERT_TRUE(out) << out.error().message();
  store.keep(*out);
  EXPECT_EQ(out->depth, 2);
  EXPECT_EQ(out->total_size, 90u);
  EXPECT_EQ(out->chunk_count, 9u);
  auto ref =
      BlobRef::tree("u", Encoding::reed_solomon(3, 2), out->root_hash, out->total_size, out->depth);
  int leaves = 0;
  EXPECT_TRUE(walk_tree(*ref->as_tree(), store.source(), [&](const TreeNode& n, std::uint64_t off) {
    // Leaves must arrive at offsets 0, 30 and 60, as parity takes up no room in the content.
    EXPECT_EQ(off, 30u * leaves++);
    EXPECT_TRUE(std::holds_alternative<TreeNode::ErasureLeaf>(n.body));
    return BlobResult<void>{};
  }));
  EXPECT_EQ(leaves, 3);
}

// Starts from a sound tree of 129 chunks, a root over two leaves, and changes one thing at a time:
// the lookup, the claimed depth, the claimed size, or the presence of a node. In each case the
// walk must stop with an error.
TEST(TreeWalk, LyingStoresAreCaught) {
  Built b = build(129);
  ASSERT_TRUE(b.out);
  const Hash32 root = b.out->root_hash;
  auto ref = *BlobRef::tree("u", {}, root, b.out->total_size, b.out->depth);
  auto noop = [](const TreeNode&, std::uint64_t) { return BlobResult<void>{}; };

  // A store that answers every hash with the root's bytes builds a loop without digests.
  const Bytes root_bytes = b.store.nodes.at(root);
  // The root itself matches its hash; the first child lookup gets the root's bytes again, whose
  // digest is not the child's, so the walk ends instead of descending in circles.
  auto loop = walk_tree(
      *ref.as_tree(), [&](const Hash32&) -> BlobResult<Bytes> { return root_bytes; }, noop);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, BlobErrorKind::HashMismatch);

  // A reference claiming more depth than the tree has reaches a leaf too early.
  BlobRef::Tree deeper = *ref.as_tree();
  // With depth 3 the root counts as level 2, so its children are expected to be internal nodes on
  // level 1, but they are leaves.
  deeper.depth = 3;
  deeper.total_size = b.out->total_size;
  auto early = walk_tree(deeper, b.store.source(), noop);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().message().find("at level 1 is a leaf"), std::string::npos);

  // A reference claiming less depth sees an internal node where a leaf belongs.
  BlobRef::Tree shallower = *ref.as_tree();
  shallower.depth = 1;
  auto late = walk_tree(shallower, b.store.source(), noop);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("at level 0 is an internal node"), std::string::npos);

  // Declared sizes far beyond the data.
  BlobRef::Tree inflated = *ref.as_tree();
  inflated.total_size = 1ull << 50;
  auto big = walk_tree(inflated, b.store.source(), noop);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("covers 387 bytes but its parent declares 1125899906842624"),
            std::string::npos);

  // A missing node is the store's own error.
  NodeStore partial = b.store;
  // Removes the one-chunk leaf that finalize returned, in a copy, so the root still resolves and
  // only its second child is missing.
  partial.nodes.erase(b.out->nodes[0].hash);
  auto missing = walk_tree(*ref.as_tree(), partial.source(), noop);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, BlobErrorKind::NotFound);
}

}  // namespace
}  // namespace vyx::blob
