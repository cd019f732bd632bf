// Storing byte streams as chunk trees. Chunks are cut in stream order, each hashed and stored
// before the tree builder sees it, and every node is stored as soon as it closes, so that a
// Tree reference is returned only once everything under it (the root last) is stored. A store
// that fails or is abandoned leaves the chunks it wrote, all valid content-addressed chunks.

#include <fmt/format.h>

#include <deque>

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

// Chunk stores running beside the cutting of the next chunks, at most kWindow at once; the
// first failure (in start order) is kept. Everything started is waited for before the store
// returns, so no write outlives the call (unless the call itself is cancelled: the writes
// then finish on their own, holding the adapter).
class Writes {
 public:
  static constexpr std::size_t kWindow = 4;
  explicit Writes(rt::Handle runtime) : runtime_(std::move(runtime)) {}
  Writes(const Writes&) = delete;

  rt::awaitable<void> add(rt::awaitable<BlobResult<blob::ChunkRefV3>> write) {
    if (running_.size() == kWindow) co_await settle_front();
    running_.push_back(runtime_.spawn(std::move(write)));
  }
  // The oldest write's reference, or its failure (then everything else is waited for).
  rt::awaitable<BlobResult<blob::ChunkRefV3>> take_front() {
    auto r = co_await running_.front().wait();
    running_.pop_front();
    co_return r;
  }
  bool empty() const noexcept { return running_.empty(); }
  std::size_t size() const noexcept { return running_.size(); }
  // Waits for every write, keeping the first failure.
  rt::awaitable<BlobResult<void>> drain() {
    while (!running_.empty()) co_await settle_front();
    if (failed_) co_return std::unexpected(std::move(*failed_));
    co_return BlobResult<void>{};
  }
 private:
  rt::awaitable<void> settle_front() {
    auto r = co_await take_front();
    if (!r && !failed_) failed_ = r.error();
  }
  rt::Handle runtime_;
  std::deque<rt::JoinHandle<BlobResult<blob::ChunkRefV3>>> running_;
  std::optional<BlobError> failed_;
};

// Hashes and stores one data chunk; its reference once it is stored.
rt::awaitable<BlobResult<blob::ChunkRefV3>> hash_and_store(std::shared_ptr<MeshBlobAdapter> a, Bytes chunk) {
  auto [hash, bytes] = co_await blake3_hash_offload_vec(std::move(chunk));
  if (auto ok = co_await a->store_chunk_prehashed(hash, bytes); !ok) co_return std::unexpected(ok.error());
  co_return blob::ChunkRefV3{hash, static_cast<std::uint32_t>(bytes.size()), blob::ChunkRole::data()};
}

// Stores bytes already hashed.
rt::awaitable<BlobResult<blob::ChunkRefV3>> store_hashed(std::shared_ptr<MeshBlobAdapter> a, blob::ChunkRefV3 ref,
                                                         std::shared_ptr<const Bytes> bytes) {
  if (auto ok = co_await a->store_chunk_prehashed(ref.hash, *bytes); !ok) co_return std::unexpected(ok.error());
  co_return ref;
}

BlobResult<void> check_tree_chunk(const Bytes& chunk) {
  if (chunk.empty()) return std::unexpected(BlobError::backend("emit_tree_chunk: zero-byte chunk"));
  if (chunk.size() > kLeafCap) {
    return std::unexpected(
        BlobError::backend(fmt::format("emit_tree_chunk: chunk {} bytes exceeds leaf cap {}", chunk.size(), kLeafCap)));
  }
  return {};
}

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
  if (auto ok = check_tree_chunk(chunk); !ok) co_return ok;
  auto ref = co_await hash_and_store(shared_from_this(), std::move(chunk));
  if (!ref) co_return std::unexpected(ref.error());
  auto closed = builder.push_chunk(*ref);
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
  // Chunks are hashed and stored a few at a time while the next ones are cut; the builder
  // takes their references in stream order, each once its chunk is stored, so a node is
  // stored only after every chunk it names.
  Writes writes(*rt::Runtime::current());
  auto take_front = [&]() -> rt::awaitable<BlobResult<void>> {
    auto ref = co_await writes.take_front();
    if (!ref) co_return std::unexpected(ref.error());
    auto closed = builder.push_chunk(*ref);
    if (!closed) co_return std::unexpected(closed.error());
    co_return co_await store_nodes(*closed);
  };
  auto emit = [&](Bytes chunk) -> rt::awaitable<BlobResult<void>> {
    any = true;
    if (auto ok = check_tree_chunk(chunk); !ok) co_return ok;
    if (writes.size() == Writes::kWindow) {
      if (auto ok = co_await take_front(); !ok) co_return ok;
    }
    co_await writes.add(hash_and_store(shared_from_this(), std::move(chunk)));
    co_return BlobResult<void>{};
  };
  std::optional<BlobError> failed;
  while (!failed) {
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) {
      failed = item->error();
      break;
    }
    for (auto& chunk : cutter->push(**item)) {
      if (auto ok = co_await emit(std::move(chunk)); !ok) {
        failed = ok.error();
        break;
      }
    }
  }
  if (!failed) {
    for (auto& chunk : cutter->finish()) {
      if (auto ok = co_await emit(std::move(chunk)); !ok) {
        failed = ok.error();
        break;
      }
    }
  }
  while (!failed && !writes.empty()) {
    if (auto ok = co_await take_front(); !ok) failed = ok.error();
  }
  if (failed) {
    // The chunks already handed over are written all the same: a failed store leaves valid
    // chunks behind, never half of a write.
    (void)co_await writes.drain();
    co_return std::unexpected(std::move(*failed));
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
  // The parity shards are stored together, all of them before the stripe's node.
  Writes parity(*rt::Runtime::current());
  for (std::size_t p = 0; p < stripe.parity.size(); ++p) {
    co_await parity.add(store_hashed(shared_from_this(), block.chunks[k + p],
                                     std::make_shared<const Bytes>(std::move(stripe.parity[p]))));
  }
  if (auto ok = co_await parity.drain(); !ok) co_return ok;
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
  // Data chunks are stored while the next ones are cut; a stripe is flushed (parity, then its
  // node) only once all of its data chunks are stored.
  Writes data(*rt::Runtime::current());
  auto take = [&](Bytes chunk) -> rt::awaitable<BlobResult<void>> {
    any = true;
    auto [hash, bytes] = co_await blake3_hash_offload_vec(std::move(chunk));
    const blob::ChunkRefV3 ref{hash, static_cast<std::uint32_t>(bytes.size()), blob::ChunkRole::data()};
    co_await data.add(store_hashed(shared_from_this(), ref, std::make_shared<const Bytes>(bytes)));
    auto closed = striper.push_chunk(std::move(bytes), ref);
    if (!closed) co_return std::unexpected(closed.error());
    if (!*closed) co_return BlobResult<void>{};
    if (auto ok = co_await data.drain(); !ok) co_return ok;
    co_return co_await flush_stripe(builder, std::move(**closed));
  };
  std::optional<BlobError> failed;
  while (!failed) {
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) {
      failed = item->error();
      break;
    }
    for (auto& chunk : cutter->push(**item)) {
      if (auto ok = co_await take(std::move(chunk)); !ok) {
        failed = ok.error();
        break;
      }
    }
  }
  if (!failed) {
    for (auto& chunk : cutter->finish()) {
      if (auto ok = co_await take(std::move(chunk)); !ok) {
        failed = ok.error();
        break;
      }
    }
  }
  if (auto ok = co_await data.drain(); !ok && !failed) failed = ok.error();
  if (failed) co_return std::unexpected(std::move(*failed));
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
