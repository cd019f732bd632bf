#pragma once

// BlobRef: the small, self-describing reference that travels in place of content-addressed
// bytes (as an event payload, in directory manifests, between nodes), and the splitting of a
// payload into fixed 4 MiB chunks.
//
// Wire frame, integers of the fixed part little-endian:
//   offset 0  4 bytes  discriminator B0 B1 B2 B3
//   offset 4  1 byte   version: 1 Small, 2 Manifest, 3 Tree
//   offset 5  rest     body of that version
// Small body (fixed layout): hash (32) at 5, size (u64 LE) at 37, uri bytes from 45 to the end.
// Manifest body (compact encoding): format byte 1, uri, encoding, chunks (count, then hash and
// size varint per chunk), total_size varint.
// Tree body (compact encoding): format byte 1, uri, encoding, root_hash (32), total_size varint,
// depth byte.
// Bytes after a Manifest or Tree body are ignored; after offset 45 of a Small frame everything is
// the uri.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "storage/blob/error.h"

namespace vyx::blob {

inline constexpr std::uint64_t BLOB_CHUNK_SIZE_BYTES = 4194304;
inline constexpr std::uint64_t kBlobSizeCap = std::uint64_t{16} << 30;  // 16 GiB
inline constexpr std::size_t kManifestChunkCap = 8192;
inline constexpr std::size_t kManifestBodyCap = 417824;
inline constexpr std::size_t kTreeBodyCap = 1024;
inline constexpr std::uint64_t kTreeSizeCap = std::uint64_t{1} << 57;  // 128 PiB
inline constexpr std::uint8_t MAX_TREE_DEPTH = 4;
inline constexpr std::size_t TREE_FANOUT = 128;

inline constexpr std::uint8_t kBlobRefMagic[4] = {0xB0, 0xB1, 0xB2, 0xB3};
inline constexpr std::size_t kSmallHashOffset = 5;
inline constexpr std::size_t kSmallSizeOffset = 37;
inline constexpr std::size_t kSmallUriOffset = 45;
inline constexpr std::uint8_t kSmallVersion = 1;
inline constexpr std::uint8_t kManifestVersion = 2;
inline constexpr std::uint8_t kTreeVersion = 3;
inline constexpr std::uint8_t kBodyFormat = 1;

// The redundancy of chunked content; also the redundancy field of stripe blocks.
struct Encoding {
  enum class Kind : std::uint8_t { Replicated = 0, ReedSolomon = 1 };
  Kind kind = Kind::Replicated;
  std::uint8_t k = 0;  // ReedSolomon only: data chunks per stripe
  std::uint8_t m = 0;  // ReedSolomon only: parity chunks per stripe

  static constexpr Encoding replicated() { return {}; }
  static constexpr Encoding reed_solomon(std::uint8_t k, std::uint8_t m) {
    return {Kind::ReedSolomon, k, m};
  }
  bool is_reed_solomon() const noexcept { return kind == Kind::ReedSolomon; }
  bool operator==(const Encoding&) const = default;
};

// A manifest entry: one fixed-grid chunk.
struct ChunkRef {
  Hash32 hash{};
  std::uint32_t size = 0;
  bool operator==(const ChunkRef&) const = default;
};

// A plain value: owns its strings and lists; equal when shape, version and every field are.
struct BlobRef {
  // The whole content named by one hash; size at most 16 GiB.
  struct Small {
    std::uint8_t version = kSmallVersion;
    Hash32 hash{};
    std::uint64_t size = 0;
    std::string uri;
    bool operator==(const Small&) const = default;
  };
  // 1 to 8192 chunks on the fixed 4 MiB grid; total_size is their sum, at most 16 GiB.
  struct Manifest {
    std::uint8_t version = kManifestVersion;
    std::string uri;
    Encoding encoding;
    std::vector<ChunkRef> chunks;
    std::uint64_t total_size = 0;
    bool operator==(const Manifest&) const = default;
  };
  // The root node of a chunk tree (tree.h); total_size 1 to 2^57, depth 1 to 4.
  struct Tree {
    std::uint8_t version = kTreeVersion;
    std::string uri;
    Encoding encoding;
    Hash32 root_hash{};
    std::uint64_t total_size = 0;
    std::uint8_t depth = 1;
    bool operator==(const Tree&) const = default;
  };

  std::variant<Small, Manifest, Tree> shape;

  static BlobRef small(const Hash32& hash, std::uint64_t size, std::string uri) {
    return {Small{kSmallVersion, hash, size, std::move(uri)}};
  }
  // A Tree reference after the size and depth checks; the per-depth minimum size is left to
  // decoding, as the store path that calls this builds its depth from the data.
  static BlobResult<BlobRef> tree(std::string uri, Encoding encoding, const Hash32& root_hash,
                                  std::uint64_t total_size, std::uint8_t depth);

  Bytes encode() const;
  // Nothing when `frame` is no reference at all (shorter than 4 bytes or without the
  // discriminator): such a payload is inline content.
  static BlobResult<std::optional<BlobRef>> decode(ByteView frame);
  // Proves that `content` is the content of a Small reference (the size is not compared).
  BlobResult<void> verify(ByteView content) const;

  const std::string& uri() const noexcept;
  const Small* as_small() const noexcept { return std::get_if<Small>(&shape); }
  const Manifest* as_manifest() const noexcept { return std::get_if<Manifest>(&shape); }
  const Tree* as_tree() const noexcept { return std::get_if<Tree>(&shape); }

  bool operator==(const BlobRef&) const = default;
};

// Each chunk before the last exactly 4 MiB, the last 1 byte to 4 MiB; the first failure is
// reported. `chunks` must not be empty.
BlobResult<void> validate_chunk_sizes(std::span<const ChunkRef> chunks);

// A payload split on the 4 MiB grid. It borrows the payload, which must outlive it.
class ChunkedPayload {
 public:
  struct Single {
    Hash32 hash{};
    ByteView payload;
  };
  struct Piece {
    ChunkRef ref;
    ByteView bytes;
  };
  struct Chunked {
    std::vector<Piece> pieces;
    std::uint64_t length = 0;
  };

  explicit ChunkedPayload(Single s) : value_(std::move(s)) {}
  explicit ChunkedPayload(Chunked c) : value_(std::move(c)) {}

  const Single* single() const noexcept { return std::get_if<Single>(&value_); }
  const Chunked* chunked() const noexcept { return std::get_if<Chunked>(&value_); }

  // Small for a single piece, otherwise a Replicated Manifest after the manifest checks.
  BlobResult<BlobRef> into_blob_ref(std::string uri) &&;

 private:
  std::variant<Single, Chunked> value_;
};

// Payloads of at most 4 MiB (the empty one included) stay whole; larger ones become 4 MiB
// pieces, each with its own digest. Payloads above 16 GiB are refused.
BlobResult<ChunkedPayload> chunk_payload(ByteView payload);

// Part of one manifest chunk: [from, to) inside chunk `index`.
struct ChunkSlice {
  std::uint64_t index = 0;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  bool operator==(const ChunkSlice&) const = default;
};

// The manifest chunks that cover [start, end), in ascending order. Manifests only: the mapping
// relies on their fixed 4 MiB grid.
BlobResult<std::vector<ChunkSlice>> byte_range_to_chunks(const BlobRef& ref, std::uint64_t start,
                                                         std::uint64_t end);

}  // namespace vyx::blob
