#pragma once

// A verifying descent through a chunk tree. Node bytes come from a store that may lie: every
// node is checked against the digest its parent (or the reference) names, its level must match
// its place (leaves exactly at level 0, the root at depth - 1), and the sizes a parent declares
// must be what the child covers. A content-addressed tree therefore cannot loop: a node that
// named itself or an ancestor would need bytes whose digest is their own prefix, and a store
// that answers with the wrong node fails the digest check.

#include <cstdint>
#include <functional>

#include "core/bytes.h"
#include "storage/blob/blob_ref.h"
#include "storage/blob/error.h"
#include "storage/blob/tree.h"

namespace vyx::blob {

// The encoded node stored under `hash`, or an error (NotFound for a missing node).
using TreeNodeSource = std::function<BlobResult<Bytes>(const Hash32& hash)>;

// Called for every leaf (Leaf or ErasureLeaf) in payload order, with the payload offset of its
// first byte. An error stops the walk and is returned.
using TreeLeafVisitor = std::function<BlobResult<void>(const TreeNode& leaf, std::uint64_t offset)>;

// Walks the tree of `ref` depth first. At most depth nodes are held at once.
BlobResult<void> walk_tree(const BlobRef::Tree& ref, const TreeNodeSource& source,
                           const TreeLeafVisitor& visit);

}  // namespace vyx::blob
