/*
 * Encodes, checks and builds the tree of hashed nodes that lists a blob's chunks. Encoding and
 * decoding both validate, so a node that breaks the structural rules is neither written nor
 * accepted. The builder takes chunks in blob order, closes a leaf when it is full and carries its
 * hash and size up through `levels_`, handing closed nodes to the caller as it goes. Finalizing
 * closes the partly filled levels from the bottom up and picks the root. A parent names its
 * children by hash, so children are always closed first.
 */
#include "storage/blob/tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/codec.h"
#include "storage/blob/digest.h"
#include "storage/blob/encoding_codec.h"

namespace vyx::blob {

namespace {

using core::Reader;
using core::Writer;
using detail::read_encoding;
using detail::write_encoding;

// The tags are 0 for Internal, 1 for Leaf and 2 for ErasureLeaf. encode writes body.index() as the
// tag, so the order of the alternatives in `body` is part of the wire format and must match the
// cases in read_node.
constexpr std::uint32_t kNodeVariants = 3;

BlobError tree_decode_error(std::string text) { return BlobError::decode(std::move(text)); }

// Clamps at UINT64_MAX instead of wrapping, so a huge total cannot turn into a small one and slip
// under a later limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

void write_chunk(Writer& w, const ChunkRefV3& c) {
  w.write_fixed(c.hash);
  w.write_u32(c.size);
  w.write_variant(static_cast<std::uint32_t>(c.role.kind));
  // A data chunk has no index byte. read_chunk must mirror this, or every field after the chunk
  // would be read from the wrong offset.
  if (!c.role.is_data()) w.write_u8(c.role.index);
}

Reader::Result<ChunkRefV3> read_chunk(Reader& r) {
  ChunkRefV3 c;
  auto h = r.read_fixed<32>();
  if (!h) return std::unexpected(h.error());
  c.hash = *h;
  auto size = r.read_u32();
  if (!size) return std::unexpected(size.error());
  c.size = *size;
  auto role = r.read_variant(2);
  if (!role) return std::unexpected(role.error());
  if (*role == 1) {
    auto idx = r.read_u8();
    if (!idx) return std::unexpected(idx.error());
    c.role = ChunkRole::parity(*idx);
  }
  return c;
}

// Smallest wire size of each element, so hostile counts reserve nothing they cannot back.
constexpr std::size_t kChildWireMin = 33;
// 32 hash bytes, at least one byte of size and one of role tag.
constexpr std::size_t kChunkWireMin = 34;
constexpr std::size_t kStripeWireMin = 2;

// Reads the structure only; fanout, size and stripe rules are left to TreeNode::validate, which
// decode calls next. The first failed read is passed up at once.
Reader::Result<TreeNode> read_node(Reader& r) {
  auto variant = r.read_variant(kNodeVariants);
  if (!variant) return std::unexpected(variant.error());
  switch (*variant) {
    case 0: {
      auto children = core::read_sequence<ChildRef>(
          r,
          [](Reader& rr) -> Reader::Result<ChildRef> {
            auto h = rr.read_fixed<32>();
            if (!h) return std::unexpected(h.error());
            auto s = rr.read_u64();
            if (!s) return std::unexpected(s.error());
            return ChildRef{*h, *s};
          },
          kChildWireMin);
      if (!children) return std::unexpected(children.error());
      return TreeNode{TreeNode::Internal{std::move(*children)}};
    }
    case 1: {
      auto chunks = core::read_sequence<ChunkRefV3>(r, read_chunk, kChunkWireMin);
      if (!chunks) return std::unexpected(chunks.error());
      return TreeNode{TreeNode::Leaf{std::move(*chunks)}};
    }
    default: {
      auto stripes = core::read_sequence<StripeBlock>(
          r,
          [](Reader& rr) -> Reader::Result<StripeBlock> {
            auto enc = read_encoding(rr);
            if (!enc) return std::unexpected(enc.error());
            auto chunks = core::read_sequence<ChunkRefV3>(rr, read_chunk, kChunkWireMin);
            if (!chunks) return std::unexpected(chunks.error());
            return StripeBlock{*enc, std::move(*chunks)};
          },
          kStripeWireMin);
      if (!stripes) return std::unexpected(stripes.error());
      return TreeNode{TreeNode::ErasureLeaf{std::move(*stripes)}};
    }
  }
}

BlobResult<void> validate_internal(const TreeNode::Internal& n) {
  if (n.children.empty()) {
    return std::unexpected(tree_decode_error("TreeNode::Internal must have at least one child"));
  }
  if (n.children.size() > TREE_FANOUT) {
    return std::unexpected(
        tree_decode_error(fmt::format("TreeNode::Internal child count {} exceeds fanout cap {}",
                                 n.children.size(), TREE_FANOUT)));
  }
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    const std::uint64_t s = n.children[i].subtree_size;
    if (s == 0) {
      return std::unexpected(
          tree_decode_error(fmt::format("TreeNode::Internal child {} has zero subtree_size", i)));
    }
    // Checked before adding, because an unsigned sum would wrap silently. It also means that
    // covered_bytes gives an exact sum, not a clamped one, for a valid internal node.
    if (sum > UINT64_MAX - s) {
      return std::unexpected(tree_decode_error("TreeNode::Internal subtree_size sum overflowed u64"));
    }
    sum += s;
  }
  return {};
}

// Bounds the chunk count and each chunk's size; the empty leaf is refused too, so a valid leaf
// covers at least one byte.
BlobResult<void> validate_leaf(const TreeNode::Leaf& n) {
  if (n.chunks.empty()) {
    return std::unexpected(tree_decode_error("TreeNode::Leaf must have at least one chunk"));
  }
  if (n.chunks.size() > TREE_FANOUT) {
    return std::unexpected(tree_decode_error(fmt::format(
        "TreeNode::Leaf chunk count {} exceeds fanout cap {}", n.chunks.size(), TREE_FANOUT)));
  }
  for (std::size_t i = 0; i < n.chunks.size(); ++i) {
    const std::uint32_t s = n.chunks[i].size;
    if (s == 0) {
      return std::unexpected(tree_decode_error(fmt::format("TreeNode::Leaf chunk {} has zero size", i)));
    }
    if (s > kTreeChunkSizeCap) {
      return std::unexpected(tree_decode_error(
          fmt::format("TreeNode::Leaf chunk {} size {} exceeds cap {}", i, s, kTreeChunkSizeCap)));
    }
  }
  return {};
}

BlobResult<void> validate_erasure_leaf(const TreeNode::ErasureLeaf& n) {
  if (n.stripes.empty()) {
    return std::unexpected(tree_decode_error("TreeNode::ErasureLeaf must have at least one stripe"));
  }
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < n.stripes.size(); ++s) {
    const StripeBlock& stripe = n.stripes[s];
    // StripeBlock::validate checks the number and order of roles but not chunk sizes, which the
    // loop below covers. The stripe number is put in front of its message to locate the error.
    if (auto ok = stripe.validate(); !ok) {
      return std::unexpected(tree_decode_error(fmt::format("stripe {}: {}", s, ok.error().message())));
    }
    for (std::size_t j = 0; j < stripe.chunks.size(); ++j) {
      const std::uint32_t size = stripe.chunks[j].size;
      if (size == 0) {
        return std::unexpected(tree_decode_error(
            fmt::format("TreeNode::ErasureLeaf stripe {} chunk {} has zero size", s, j)));
      }
      if (size > kTreeChunkSizeCap) {
        return std::unexpected(tree_decode_error(
            fmt::format("TreeNode::ErasureLeaf stripe {} chunk {} size {} exceeds cap {}", s, j,
                        size, kTreeChunkSizeCap)));
      }
    }
    // Parity chunks count toward the fanout as well: two stripes of 4 data and 2 parity chunks use
    // 12 places, not 8.
    total = saturating_add(total, stripe.chunks.size());
  }
  if (total > TREE_FANOUT) {
    return std::unexpected(tree_decode_error(fmt::format(
        "TreeNode::ErasureLeaf total chunk count {} exceeds fanout cap {}", total, TREE_FANOUT)));
  }
  return {};
}

// A node made while building: its encoding, digest, level and the payload bytes below it.
struct BuiltNode {
  Bytes bytes;
  Hash32 hash{};
  std::uint8_t level = 0;
  std::uint64_t covered = 0;
};

// Encoding comes first because it validates the node; the size covered is therefore computed only
// for a well-formed one.
BlobResult<BuiltNode> build_node(TreeNode node, std::uint8_t level) {
  auto bytes = node.encode();
  if (!bytes) return std::unexpected(bytes.error());
  BuiltNode out;
  // The digest is taken over the encoded bytes, so it must be computed before they are moved out
  // on the next line. A change to the encoding changes the node hashes.
  out.hash = blake3_digest(*bytes);
  out.bytes = std::move(*bytes);
  out.level = level;
  out.covered = node.covered_bytes();
  return out;
}

}  // namespace

BlobResult<void> StripeBlock::validate() const {
  std::size_t data = 0, parity = 0;
  // The conditional yields a reference to one of the two counters, and that one is incremented.
  for (const auto& c : chunks) (c.role.is_data() ? data : parity) += 1;
  if (!encoding.is_reed_solomon()) {
    if (parity != 0) {
      return std::unexpected(tree_decode_error(
          fmt::format("StripeBlock(Replicated) has {} parity chunks; expected 0", parity)));
    }
    if (data == 0)
      return std::unexpected(tree_decode_error("StripeBlock(Replicated) has no data chunks"));
    return {};
  }
  const unsigned k = encoding.k, m = encoding.m;
  if (data != k || parity != m) {
    return std::unexpected(tree_decode_error(
        fmt::format("StripeBlock(RS k={}, m={}) has {} data + {} parity; expected {} + {}", k, m,
                    data, parity, k, m)));
  }
  // Correct counts are not enough, the order matters too: with k = 4 and m = 2, positions 0 to 3
  // must be data and 4 to 5 parity.
  for (std::size_t p = 0; p < chunks.size(); ++p) {
    const bool is_data = chunks[p].role.is_data();
    if (p < k && !is_data) {
      return std::unexpected(tree_decode_error(
          fmt::format("StripeBlock(RS): chunk at position {} should be Data, got Parity", p)));
    }
    if (p >= k && is_data) {
      return std::unexpected(tree_decode_error(
          fmt::format("StripeBlock(RS): chunk at position {} should be Parity, got Data", p)));
    }
  }
  return {};
}

BlobResult<void> TreeNode::validate() const {
  return std::visit(
      [](const auto& n) -> BlobResult<void> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Internal>)
          return validate_internal(n);
        else if constexpr (std::is_same_v<T, Leaf>)
          return validate_leaf(n);
        else
          return validate_erasure_leaf(n);
      },
      body);
}

std::uint64_t TreeNode::covered_bytes() const noexcept {
  std::uint64_t sum = 0;
  if (const auto* n = std::get_if<Internal>(&body)) {
    for (const auto& c : n->children) sum = saturating_add(sum, c.subtree_size);
  } else if (const auto* l = std::get_if<Leaf>(&body)) {
    // Plain addition suffices here: sizes are 32-bit, so a 64-bit sum could wrap only with more
    // than 2^32 chunks.
    for (const auto& c : l->chunks) sum += c.size;
  } else {
    for (const auto& s : std::get<ErasureLeaf>(body).stripes) {
      for (const auto& c : s.chunks) {
        // Parity is not payload. A stripe of 4 data and 2 parity chunks of 1000 bytes each covers
        // 4000 bytes.
        if (c.role.is_data()) sum = saturating_add(sum, c.size);
      }
    }
  }
  return sum;
}

BlobResult<Bytes> TreeNode::encode() const {
  if (auto ok = validate(); !ok) return std::unexpected(ok.error());
  Bytes out;
  Writer w(out);
  w.write_variant(static_cast<std::uint32_t>(body.index()));
  if (const auto* n = std::get_if<Internal>(&body)) {
    // Only an estimate that avoids regrowth: 3 bytes for tag and count, and per child 32 hash
    // bytes plus 10 for the size.
    out.reserve(3 + n->children.size() * 42);
    w.write_count(n->children.size());
    for (const auto& c : n->children) {
      w.write_fixed(c.hash);
      w.write_u64(c.subtree_size);
    }
  } else if (const auto* l = std::get_if<Leaf>(&body)) {
    out.reserve(3 + l->chunks.size() * 40);
    w.write_count(l->chunks.size());
    for (const auto& c : l->chunks) write_chunk(w, c);
  } else {
    const auto& e = std::get<ErasureLeaf>(body);
    w.write_count(e.stripes.size());
    for (const auto& s : e.stripes) {
      write_encoding(w, s.encoding);
      w.write_count(s.chunks.size());
      for (const auto& c : s.chunks) write_chunk(w, c);
    }
  }
  // The same cap that decode applies, so no node is produced that decode would refuse for its
  // length.
  if (out.size() > kTreeNodeEncodingCap) {
    return std::unexpected(tree_decode_error(fmt::format("TreeNode encoded length {} exceeds cap {}",
                                                    out.size(), kTreeNodeEncodingCap)));
  }
  return out;
}

BlobResult<TreeNode> TreeNode::decode(ByteView bytes) {
  // Checked before parsing, so an oversized input costs no decoding work.
  if (bytes.size() > kTreeNodeEncodingCap) {
    return std::unexpected(tree_decode_error(
        fmt::format("TreeNode wire length {} exceeds cap {}", bytes.size(), kTreeNodeEncodingCap)));
  }
  Reader r(bytes);
  auto node = read_node(r);
  if (!node) {
    return std::unexpected(
        tree_decode_error(fmt::format("TreeNode decode failed: {}", core::message(node.error()))));
  }
  if (auto ok = node->validate(); !ok) return std::unexpected(ok.error());
  return std::move(*node);
}

// levels_[i] collects references to closed nodes of level i, the future children of a node at
// level i + 1; leaves are level 0. `leaf_` holds the chunks of the leaf still open.
TreeBuilder::TreeBuilder() : levels_(1) {
  leaf_.reserve(TREE_FANOUT);
  levels_[0].reserve(TREE_FANOUT);
}

// Returns the nodes this chunk closed, children before parents, and an empty list while the leaf
// has room. The builder keeps only their hashes and sizes, so the caller must store the bytes.
// With fanout F, chunk F closes one leaf, and chunk F * F closes a leaf and the level 1 node above
// it. A chunk refused for its size leaves the builder unchanged.
BlobResult<std::vector<ClosedNode>> TreeBuilder::push_chunk(const ChunkRefV3& chunk) {
  if (chunk.size == 0) {
    return std::unexpected(tree_decode_error("TreeBuilder::push_chunk received zero-size chunk"));
  }
  if (chunk.size > kTreeChunkSizeCap) {
    return std::unexpected(tree_decode_error(
        fmt::format("TreeBuilder::push_chunk received oversize chunk: {} bytes (cap {})",
                    chunk.size, kTreeChunkSizeCap)));
  }
  total_bytes = saturating_add(total_bytes, chunk.size);
  chunk_count = saturating_add(chunk_count, 1);
  leaf_.push_back(chunk);
  std::vector<ClosedNode> out;
  if (leaf_.size() < TREE_FANOUT) return out;

  TreeNode leaf{TreeNode::Leaf{std::move(leaf_)}};
  // A moved-from vector has an unspecified content, so it is cleared before it is reused, and the
  // reserve replaces the buffer given away.
  leaf_.clear();
  leaf_.reserve(TREE_FANOUT);
  auto built = build_node(std::move(leaf), 0);
  if (!built) return std::unexpected(built.error());
  const Hash32 hash = built->hash;
  const std::uint64_t covered = built->covered;
  out.push_back(ClosedNode{std::move(built->bytes), hash, 0});
  if (auto ok = lift_into_internal(0, hash, covered, out); !ok) return std::unexpected(ok.error());
  return out;
}

BlobResult<void> TreeBuilder::lift_into_internal(std::uint8_t level, const Hash32& hash,
                                                 std::uint64_t size, std::vector<ClosedNode>& out) {
  // The upward cascade, iteratively: each level that fills closes one node a level higher,
  // which is lifted in turn.
  Hash32 cur_hash = hash;
  std::uint64_t cur_size = size;
  unsigned cur_level = level;
  for (;;) {
    while (levels_.size() <= cur_level) levels_.emplace_back().reserve(TREE_FANOUT);
    auto& list = levels_[cur_level];
    list.push_back(ChildRef{cur_hash, cur_size});
    // The cascade ends at the first level with room left. After a successful call every level
    // therefore holds fewer than TREE_FANOUT references, and finalize relies on that.
    if (list.size() < TREE_FANOUT) return {};

    TreeNode node{TreeNode::Internal{std::move(list)}};
    list.clear();
    list.reserve(TREE_FANOUT);
    const unsigned new_level = cur_level + 1;
    // The children have already been moved out of their level, so an error from here on ends the
    // build; a builder used further would lack them.
    if (new_level > MAX_TREE_DEPTH) {
      return std::unexpected(tree_decode_error(fmt::format(
          "TreeBuilder cascade exceeded MAX_TREE_DEPTH {}: internal node at depth {} would not fit",
          MAX_TREE_DEPTH, new_level)));
    }
    auto built = build_node(std::move(node), static_cast<std::uint8_t>(new_level));
    if (!built) return std::unexpected(built.error());
    cur_hash = built->hash;
    cur_size = built->covered;
    cur_level = new_level;
    out.push_back(
        ClosedNode{std::move(built->bytes), cur_hash, static_cast<std::uint8_t>(cur_level)});
  }
}

// Consumes the builder. It closes the open leaf, folds the levels upward into one node, drops
// needless single-child nodes at the top, and checks depth and size before it fills in the result.
BlobResult<TreeBuildOutput> TreeBuilder::finalize() && {
  if (chunk_count == 0)
    return std::unexpected(tree_decode_error("TreeBuilder::finalize called with no chunks"));

  std::optional<BuiltNode> pending;
  if (!leaf_.empty()) {
    auto built = build_node(TreeNode{TreeNode::Leaf{std::move(leaf_)}}, 0);
    if (!built) return std::unexpected(built.error());
    pending = std::move(*built);
  }

  TreeBuildOutput result;
  // `pending` is the node just closed below level i + 1. It covers later chunks than the
  // references waiting in levels_[i], so appending it keeps blob order. Those references number
  // less than TREE_FANOUT, so one more still fits.
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    std::vector<ChildRef> entries = std::move(levels_[i]);
    if (pending) {
      entries.push_back(ChildRef{pending->hash, pending->covered});
      // A node joins the result only once it becomes a child, so the topmost one stays in
      // `pending`.
      result.nodes.push_back(ClosedNode{std::move(pending->bytes), pending->hash, pending->level});
      pending.reset();
    }
    // Happens when everything below was closed by push_chunk: after exactly F * F chunks
    // levels_[0] is empty and levels_[1] holds one reference.
    if (entries.empty()) continue;
    const std::size_t level = i + 1;
    if (level > MAX_TREE_DEPTH) {
      return std::unexpected(tree_decode_error(fmt::format(
          "TreeBuilder::finalize produced internal node at depth {}, exceeding MAX_TREE_DEPTH {}",
          level, MAX_TREE_DEPTH)));
    }
    auto built = build_node(TreeNode{TreeNode::Internal{std::move(entries)}},
                            static_cast<std::uint8_t>(level));
    if (!built) return std::unexpected(built.error());
    pending = std::move(*built);
  }
  if (!pending) {
    return std::unexpected(tree_decode_error(
        "TreeBuilder::finalize internal error \u2014 non-empty input produced no root"));
  }

  // A root with a single child is no root: descend to the child while it is one we still hold.
  bool handed_out = false;
  for (;;) {
    // BuiltNode keeps only encoded bytes, so the children are read back from them. With 3 chunks
    // and a larger fanout, the fold wraps the leaf in a level 1 node with one child; this loop
    // goes back down to the leaf, which becomes the root with depth 1.
    auto node = TreeNode::decode(pending->bytes);
    if (!node) return std::unexpected(node.error());
    const auto* internal = std::get_if<TreeNode::Internal>(&node->body);
    if (internal == nullptr || internal->children.size() != 1) break;
    const ChildRef child = internal->children.front();
    auto it = std::find_if(result.nodes.begin(), result.nodes.end(),
                           [&](const ClosedNode& n) { return n.hash == child.hash; });
    if (it == result.nodes.end()) {
      // The child went out earlier through push_chunk: the caller stored it already.
      pending->hash = child.hash;
      // Exactly F chunks lead here: the full leaf was returned by push_chunk, and its wrapper is
      // dropped. The root then has the leaf's hash and level 0. The descent can stop, because
      // nodes closed by push_chunk are full.
      pending->covered = child.subtree_size;
      pending->level = static_cast<std::uint8_t>(pending->level - 1);
      pending->bytes.clear();
      handed_out = true;
      break;
    }
    pending->bytes = std::move(it->bytes);
    pending->hash = it->hash;
    pending->level = it->level;
    pending->covered = child.subtree_size;
    // Removed so that the new root is delivered as root_node alone and not a second time among the
    // nodes. `it` must not be used after this.
    result.nodes.erase(it);
  }

  // Levels count from 0 and depth from 1, so a lone leaf has depth 1.
  const unsigned depth = pending->level + 1u;
  if (depth > MAX_TREE_DEPTH) {
    return std::unexpected(tree_decode_error(
        fmt::format("TreeBuilder::finalize produced root at depth {}, exceeding MAX_TREE_DEPTH {}",
                    depth, MAX_TREE_DEPTH)));
  }
  // The covered size was summed up through the nodes, while total_bytes was counted chunk by
  // chunk; a difference means that a subtree was lost or counted twice.
  if (pending->covered != total_bytes) {
    return std::unexpected(tree_decode_error(
        fmt::format("TreeBuilder::finalize root covers {} bytes but builder accepted {}",
                    pending->covered, total_bytes)));
  }
  // When the root was already handed out, root_node stays unset and the caller finds the root
  // among the stored nodes by root_hash.
  if (!handed_out) result.root_node = std::move(pending->bytes);
  result.root_hash = pending->hash;
  result.total_size = pending->covered;
  result.chunk_count = chunk_count;
  result.depth = static_cast<std::uint8_t>(depth);
  return result;
}

}  // namespace vyx::blob
