// Storing byte streams as chunk trees. Chunks are cut in stream order, each hashed and stored
// before the tree builder sees it, and every node is stored as soon as it closes, so that a
// Tree reference is returned only once everything under it (the root last) is stored. A store
// that fails or is abandoned leaves the chunks it wrote, all valid content-addressed chunks.

#include <fmt/format.h>

#include "crypto/blake3.h"
#include "storage/meshblob/internal/saturating.h"
#include "storage/meshblob/mesh_blob_adapter.h"

namespace vyx::meshblob {

using blob::BlobError;
using blob::BlobRef;

namespace {

using detail::sat_add;

// Cuts a stream into chunks: fixed-size pieces, or content-defined ones.
class Cutter {
 public:
  static BlobResult<Cutter> create(const ChunkingStrategy& chunking) {
    Cutter c;
    if (chunking.kind == ChunkingStrategy::Kind::Cdc) {
      auto chunker = blob::CdcStreamChunker::create(chunking.cdc);
      if (!chunker) return std::unexpected(chunker.error());
      c.cdc_.emplace(std::move(*chunker));
    } else {
      c.size_ = chunking.size;
      c.buffer_.reserve(c.size_);
    }
    return c;
  }

  // The chunks `piece` completes.
  std::vector<Bytes> push(ByteView piece) {
    std::vector<Bytes> out;
    if (cdc_) {
      cdc_->append(piece);
      while (auto chunk = cdc_->try_next_chunk()) out.emplace_back(chunk->begin(), chunk->end());
      return out;
    }
    while (!piece.empty()) {
      const std::size_t n = std::min<std::size_t>(piece.size(), size_ - buffer_.size());
      buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      piece = piece.subspan(n);
      if (buffer_.size() == size_) {
        out.push_back(std::move(buffer_));
        buffer_ = Bytes();
        buffer_.reserve(size_);
      }
    }
    return out;
  }

  // The chunks left at the end of the stream.
  std::vector<Bytes> finish() {
    std::vector<Bytes> out;
    if (cdc_) return std::move(*cdc_).finalize();
    if (!buffer_.empty()) out.push_back(std::move(buffer_));
    return out;
  }

 private:
  Cutter() = default;
  std::optional<blob::CdcStreamChunker> cdc_;
  std::size_t size_ = 0;
  Bytes buffer_;
};

}  // namespace

rt::awaitable<BlobResult<BlobRef>> MeshBlobAdapter::store_stream_tree(blob::BlobStreamPtr stream,
                                                                      blob::Encoding encoding,
                                                                      ChunkingStrategy chunking) {
  if (encoding.is_reed_solomon()) {
    const blob::RsParams params{encoding.k, encoding.m};
    if (auto ok = params.validate(); !ok) co_return std::unexpected(ok.error());
    co_return co_await store_tree_rs(*stream, params, chunking);
  }
  if (chunking.kind == ChunkingStrategy::Kind::Cdc) {
    const auto prod = blob::CdcParams::production();
    if (chunking.cdc != prod) {
      co_return std::unexpected(BlobError::backend(fmt::format(
          "store_stream_tree: ChunkingStrategy::Cdc {{ min: {}, avg: {}, max: {} }} does not match the v0.3 production "
          "parameter triple (min={}, avg={}, max={}); arbitrary CDC params break cross-blob dedup on the cluster",
          chunking.cdc.min, chunking.cdc.avg, chunking.cdc.max, prod.min, prod.avg, prod.max)));
    }
    if (auto ok = chunking.cdc.validate(); !ok) co_return std::unexpected(ok.error());
    co_return co_await store_tree_replicated(*stream, chunking, true);
  }
  if (chunking.size != blob::BLOB_CHUNK_SIZE_BYTES) {
    co_return std::unexpected(BlobError::backend(fmt::format(
        "store_stream_tree: ChunkingStrategy::Fixed {{ size: {} }} does not match v0.2-compatible "
        "BLOB_CHUNK_SIZE_BYTES ({}); other fixed sizes break chunk-level dedup with v0.2 blobs",
        chunking.size, blob::BLOB_CHUNK_SIZE_BYTES)));
  }
  co_return co_await store_tree_replicated(*stream, chunking, false);
}

rt::awaitable<BlobResult<void>> MeshBlobAdapter::store_nodes(const std::vector<blob::ClosedNode>& nodes) {
  for (const auto& n : nodes) {
    if (auto ok = co_await store_chunk_prehashed(n.hash, n.bytes); !ok) co_return ok;
  }
  co_return BlobResult<void>{};
}

rt::awaitable<BlobResult<void>> MeshBlobAdapter::emit_tree_chunk(blob::TreeBuilder& builder, Bytes chunk) {
  if (chunk.empty()) co_return std::unexpected(BlobError::backend("emit_tree_chunk: zero-byte chunk"));
  if (chunk.size() > kLeafCap) {
    co_return std::unexpected(
        BlobError::backend(fmt::format("emit_tree_chunk: chunk {} bytes exceeds leaf cap {}", chunk.size(), kLeafCap)));
  }
  auto [hash, bytes] = co_await blake3_hash_offload_vec(std::move(chunk));
  if (auto ok = co_await store_chunk_prehashed(hash, bytes); !ok) co_return ok;
  auto closed = builder.push_chunk(blob::ChunkRefV3{hash, static_cast<std::uint32_t>(bytes.size()), blob::ChunkRole::data()});
  if (!closed) co_return std::unexpected(closed.error());
  co_return co_await store_nodes(*closed);
}

rt::awaitable<BlobResult<BlobRef>> MeshBlobAdapter::finish_tree(blob::TreeBuilder builder, blob::Encoding encoding) {
  auto built = std::move(builder).finalize();
  if (!built) co_return std::unexpected(built.error());
  if (auto ok = co_await store_nodes(built->nodes); !ok) co_return std::unexpected(ok.error());
  if (!built->root_node.empty()) {
    if (auto ok = co_await store_chunk_prehashed(built->root_hash, built->root_node); !ok) {
      co_return std::unexpected(ok.error());
    }
  }
  co_return BlobRef::tree("mesh://" + blob::hex32(built->root_hash), encoding, built->root_hash, built->total_size,
                          built->depth);
}

rt::awaitable<BlobResult<BlobRef>> MeshBlobAdapter::store_tree_replicated(blob::BlobStream& stream,
                                                                          ChunkingStrategy chunking, bool cdc) {
  auto cutter = Cutter::create(chunking);
  if (!cutter) co_return std::unexpected(cutter.error());
  blob::TreeBuilder builder;
  bool any = false;
  while (auto item = co_await stream.next()) {
    if (!*item) co_return std::unexpected(item->error());
    for (auto& chunk : cutter->push(**item)) {
      any = true;
      if (auto ok = co_await emit_tree_chunk(builder, std::move(chunk)); !ok) co_return std::unexpected(ok.error());
    }
  }
  for (auto& chunk : cutter->finish()) {
    any = true;
    if (auto ok = co_await emit_tree_chunk(builder, std::move(chunk)); !ok) co_return std::unexpected(ok.error());
  }
  if (!any) {
    co_return std::unexpected(BlobError::backend(
        cdc ? "store_stream_tree (CDC): empty stream; use BlobRef::Small for zero-byte payloads"
            : "store_stream_tree: empty stream; use BlobRef::Small for zero-byte payloads"));
  }
  co_return co_await finish_tree(std::move(builder), blob::Encoding::replicated());
}

rt::awaitable<BlobResult<void>> MeshBlobAdapter::flush_stripe(blob::TreeBuilder& builder, blob::ClosedStripe stripe) {
  const auto& block = stripe.block;
  const bool coded = block.encoding.is_reed_solomon();
  const std::size_t k = coded ? block.encoding.k : block.chunks.size();
  for (std::size_t p = 0; p < stripe.parity.size(); ++p) {
    const auto& ref = block.chunks[k + p];
    if (auto ok = co_await store_chunk_prehashed(ref.hash, stripe.parity[p]); !ok) co_return ok;
  }
  if (coded) {
    std::vector<Hash32> members;
    for (const auto& c : block.chunks) members.push_back(c.hash);
    std::lock_guard lock(stripe_mutex_);
    stripe_index_.register_stripe(members, block.encoding.k);
  }
  const blob::TreeNode node{blob::TreeNode::ErasureLeaf{{block}}};
  auto encoded = node.encode();
  if (!encoded) co_return std::unexpected(encoded.error());
  const Hash32 hash = crypto::blake3(*encoded);
  const std::uint64_t covered = node.covered_bytes();
  if (auto ok = co_await store_chunk_prehashed(hash, *encoded); !ok) co_return ok;
  std::uint64_t data_chunks = 0;
  for (const auto& c : block.chunks) data_chunks += c.role.is_data() ? 1 : 0;
  builder.total_bytes = sat_add(builder.total_bytes, covered);
  builder.chunk_count = sat_add(builder.chunk_count, data_chunks);
  std::vector<blob::ClosedNode> lifted;
  if (auto ok = builder.lift_into_internal(0, hash, covered, lifted); !ok) co_return ok;
  co_return co_await store_nodes(lifted);
}

rt::awaitable<BlobResult<BlobRef>> MeshBlobAdapter::store_tree_rs(blob::BlobStream& stream, blob::RsParams params,
                                                                  ChunkingStrategy chunking) {
  auto encoder = blob::RsEncoder::create(params);
  if (!encoder) co_return std::unexpected(encoder.error());
  blob::RsStriper striper(params, std::move(*encoder));
  blob::TreeBuilder builder;
  if (chunking.kind == ChunkingStrategy::Kind::Fixed && chunking.size == 0) {
    co_return std::unexpected(BlobError::backend("store_stream_tree_rs_internal: Fixed chunk size must be > 0"));
  }
  auto cutter = Cutter::create(chunking);
  if (!cutter) co_return std::unexpected(cutter.error());
  bool any = false;
  auto take = [&](Bytes chunk) -> rt::awaitable<BlobResult<void>> {
    any = true;
    auto [hash, bytes] = co_await blake3_hash_offload_vec(std::move(chunk));
    if (auto ok = co_await store_chunk_prehashed(hash, bytes); !ok) co_return ok;
    const blob::ChunkRefV3 ref{hash, static_cast<std::uint32_t>(bytes.size()), blob::ChunkRole::data()};
    auto closed = striper.push_chunk(std::move(bytes), ref);
    if (!closed) co_return std::unexpected(closed.error());
    if (*closed) co_return co_await flush_stripe(builder, std::move(**closed));
    co_return BlobResult<void>{};
  };
  while (auto item = co_await stream.next()) {
    if (!*item) co_return std::unexpected(item->error());
    for (auto& chunk : cutter->push(**item)) {
      if (auto ok = co_await take(std::move(chunk)); !ok) co_return std::unexpected(ok.error());
    }
  }
  for (auto& chunk : cutter->finish()) {
    if (auto ok = co_await take(std::move(chunk)); !ok) co_return std::unexpected(ok.error());
  }
  if (!any) {
    co_return std::unexpected(
        BlobError::backend("store_stream_tree_rs_internal: empty stream; use BlobRef::Small for zero-byte payloads"));
  }
  if (auto tail = std::move(striper).finalize()) {
    if (auto ok = co_await flush_stripe(builder, std::move(*tail)); !ok) co_return std::unexpected(ok.error());
  }
  co_return co_await finish_tree(std::move(builder), blob::Encoding::reed_solomon(params.k, params.m));
}

}  // namespace vyx::meshblob
