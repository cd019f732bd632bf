/*
 * Descends recursively from the root, fetching each node through the caller's source and checking
 * its digest before the decoder sees its bytes. A running payload offset, shared by the whole
 * descent, advances at leaves alone, so it follows child order. The first error from the source, a
 * check or the visitor ends the walk.
 */
#include "storage/blob/tree_walk.h"

#include <fmt/format.h>

#include "storage/blob/digest.h"

namespace vyx::blob {

namespace {

struct Walk {
  const TreeNodeSource& source;
  const TreeLeafVisitor& visit;
  std::uint64_t offset = 0;

  // Visits the node named `hash` at `level`, which must cover exactly `expected_size` bytes.
  BlobResult<void> descend(const Hash32& hash, unsigned level, std::uint64_t expected_size) {
    auto bytes = source(hash);
    if (!bytes) return std::unexpected(bytes.error());
    const Hash32 got = blake3_digest(*bytes);
    if (got != hash) return std::unexpected(BlobError::hash_mismatch(hash, got));
    auto node = TreeNode::decode(*bytes);
    if (!node) return std::unexpected(node.error());
    // Frees the encoding before the recursion, so that only decoded nodes stay in memory along the
    // path.
    bytes->clear();
    bytes->shrink_to_fit();

    const std::uint64_t covered = node->covered_bytes();
    if (covered != expected_size) {
      return std::unexpected(
          BlobError::decode(fmt::format("tree node {} covers {} bytes but its parent declares {}",
                                        hex32(hash), covered, expected_size)));
    }
    const auto* internal = std::get_if<TreeNode::Internal>(&node->body);
    if (level == 0) {
      if (internal != nullptr) {
        return std::unexpected(BlobError::decode(
            fmt::format("tree node {} at level 0 is an internal node", hex32(hash))));
      }
      const std::uint64_t at = offset;
      // Advanced by payload, not parity: leaves covering 10 and 5 bytes are visited at 0 and 10.
      offset += covered;
      return visit(*node, at);
    }
    if (internal == nullptr) {
      return std::unexpected(
          BlobError::decode(fmt::format("tree node {} at level {} is a leaf", hex32(hash), level)));
    }
    for (const ChildRef& child : internal->children) {
      // The level cannot wrap, as level 0 has returned above.
      if (auto ok = descend(child.hash, level - 1, child.subtree_size); !ok) return ok;
    }
    return {};
  }
};

}  // namespace

BlobResult<void> walk_tree(const BlobRef::Tree& ref, const TreeNodeSource& source,
                           const TreeLeafVisitor& visit) {
  if (ref.depth < 1 || ref.depth > MAX_TREE_DEPTH) {
    return std::unexpected(BlobError::decode(
        fmt::format("tree depth {} out of range 1..={}", ref.depth, MAX_TREE_DEPTH)));
  }
  Walk walk{source, visit};
  // Depth 1 puts the root at level 0, a lone leaf; depth 0, refused above, would wrap here.
  return walk.descend(ref.root_hash, ref.depth - 1u, ref.total_size);
}

}  // namespace vyx::blob
