#pragma once

// Chunk trees: content too large for a flat manifest, or cut into chunks of varying size, is
// described by nodes stored like chunks, each under the BLAKE3 digest of its encoding. Leaves
// (level 0) list chunk references, erasure leaves list Reed-Solomon stripes, internal nodes list
// the hashes and covered sizes of their children. A BlobRef::Tree names the root.
//
// Node encoding (compact encoding):
//   variant index varint: 0 Internal, 1 Leaf, 2 ErasureLeaf
//   Internal:    count, then per child hash (32) and subtree_size varint
//   Leaf:        count, then per chunk a ChunkRefV3
//   ErasureLeaf: count, then per stripe its encoding (0, or 1 k m), a chunk count and chunks
//   ChunkRefV3:  hash (32), size varint, role index varint (0 Data; 1 Parity, then index byte)
// Bytes after a node are ignored when decoding.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "storage/blob/blob_ref.h"
#include "storage/blob/error.h"

namespace vyx::blob {

inline constexpr std::uint32_t kTreeChunkSizeCap = 16777216;  // 16 MiB
inline constexpr std::size_t kTreeNodeEncodingCap = 65536;

struct ChunkRole {
  enum class Kind : std::uint8_t { Data = 0, Parity = 1 };
  Kind kind = Kind::Data;
  std::uint8_t index = 0;  // Parity only: the shard's position inside its stripe, 0 to m - 1

  static constexpr ChunkRole data() { return {}; }
  static constexpr ChunkRole parity(std::uint8_t i) { return {Kind::Parity, i}; }
  bool is_data() const noexcept { return kind == Kind::Data; }
  bool operator==(const ChunkRole&) const = default;
};

// A chunk reference inside a tree node.
struct ChunkRefV3 {
  Hash32 hash{};
  std::uint32_t size = 0;  // 1 to 16 MiB in a valid node
  ChunkRole role;
  bool operator==(const ChunkRefV3&) const = default;
};

// One erasure stripe. ReedSolomon{k, m}: exactly k Data chunks, then exactly m Parity chunks.
// Replicated: Data chunks only, at least one.
struct StripeBlock {
  Encoding encoding;
  std::vector<ChunkRefV3> chunks;

  BlobResult<void> validate() const;
  bool operator==(const StripeBlock&) const = default;
};

struct ChildRef {
  Hash32 hash{};
  std::uint64_t subtree_size = 0;  // payload bytes below the child, at least 1
  bool operator==(const ChildRef&) const = default;
};

struct TreeNode {
  struct Internal {
    std::vector<ChildRef> children;  // 1 to 128
    bool operator==(const Internal&) const = default;
  };
  struct Leaf {
    std::vector<ChunkRefV3> chunks;  // 1 to 128
    bool operator==(const Leaf&) const = default;
  };
  struct ErasureLeaf {
    std::vector<StripeBlock> stripes;  // at least 1, at most 128 chunks over all
    bool operator==(const ErasureLeaf&) const = default;
  };

  std::variant<Internal, Leaf, ErasureLeaf> body;

  // Validates, then encodes; nothing that fails validation is ever encoded.
  BlobResult<Bytes> encode() const;
  // Decodes and validates; nothing that fails validation is ever accepted.
  static BlobResult<TreeNode> decode(ByteView bytes);
  BlobResult<void> validate() const;
  // Payload bytes below the node (parity is not payload). Meaningful for a valid node.
  std::uint64_t covered_bytes() const noexcept;

  bool is_leaf() const noexcept { return !std::holds_alternative<Internal>(body); }
  bool operator==(const TreeNode&) const = default;
};

// A finished node the caller must store under `hash`.
struct ClosedNode {
  Bytes bytes;
  Hash32 hash{};
  std::uint8_t level = 0;
};

struct TreeBuildOutput {
  Bytes root_node;                // empty when push_chunk already handed the root out
  std::vector<ClosedNode> nodes;  // the other nodes closed while finishing, in creation order
  Hash32 root_hash{};
  std::uint64_t total_size = 0;
  std::uint64_t chunk_count = 0;
  std::uint8_t depth = 1;
};

// Turns a stream of chunk references, in payload order, into nodes level by level and finally a
// root. One builder per stored tree, used from one task; discard it after an error. It holds at
// most 128^3 level-0 nodes: one more chunk on the leaf path lands the root on level 4.
class TreeBuilder {
 public:
  TreeBuilder();

  // The nodes that became complete (usually none): a full leaf first, then each internal node
  // in the order it closed, lowest level first.
  BlobResult<std::vector<ClosedNode>> push_chunk(const ChunkRefV3& chunk);

  // Adds a closed node of `level` as a child one level up, closing full levels upwards into
  // `out`. The erasure store path lifts its own erasure leaves with this at level 0.
  BlobResult<void> lift_into_internal(std::uint8_t level, const Hash32& hash, std::uint64_t size,
                                      std::vector<ClosedNode>& out);

  BlobResult<TreeBuildOutput> finalize() &&;

  // The erasure store path keeps these itself (saturating), as its leaves bypass push_chunk.
  std::uint64_t total_bytes = 0;
  std::uint64_t chunk_count = 0;

 private:
  std::vector<ChunkRefV3> leaf_;
  std::vector<std::vector<ChildRef>> levels_;
};

}  // namespace vyx::blob
