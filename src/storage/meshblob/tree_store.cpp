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

rt::awaitable<BlobResult<MeshBlobAdapter::StripeNode>> MeshBlobAdapter::flush_stripe(blob::ClosedStripe stripe) {
  const auto& block = stripe.block;
  const bool coded = block.encoding.is_reed_solomon();
  const std::size_t k = coded ? block.encoding.k : block.chunks.size();
  // The parity shards are stored together, all of them before the stripe's node.
  Writes parity(*rt::Runtime::current());
  for (std::size_t p = 0; p < stripe.parity.size(); ++p) {
    co_await parity.add(store_hashed(shared_from_this(), block.chunks[k + p],
                                     std::make_shared<const Bytes>(std::move(stripe.parity[p]))));
  }
  if (auto ok = co_await parity.drain(); !ok) co_return std::unexpected(ok.error());
  if (coded) {
    std::vector<Hash32> members;
    for (const auto& c : block.chunks) members.push_back(c.hash);
    std::lock_guard lock(stripe_mutex_);
    stripe_index_.register_stripe(members, block.encoding.k);
  }
  const blob::TreeNode node{blob::TreeNode::ErasureLeaf{{block}}};
  auto encoded = node.encode();
  if (!encoded) co_return std::unexpected(encoded.error());
  StripeNode out{crypto::blake3(*encoded), node.covered_bytes(), 0};
  if (auto ok = co_await store_chunk_prehashed(out.hash, *encoded); !ok) co_return std::unexpected(ok.error());
  for (const auto& c : block.chunks) out.data_chunks += c.role.is_data() ? 1 : 0;
  co_return out;
}

// The data chunks of one stripe, each hashed and stored by a task of its own; the chunks' bytes
// stay here for the parity.
struct MeshBlobAdapter::StripeGroup {
  std::vector<std::shared_ptr<Bytes>> chunks;
  std::vector<rt::JoinHandle<BlobResult<blob::ChunkRefV3>>> writes;
  std::vector<BlobResult<blob::ChunkRefV3>> written;  // the outcomes waited for, in order

  bool empty() const noexcept { return chunks.empty(); }
  std::size_t size() const noexcept { return chunks.size(); }
  std::size_t running() const noexcept { return writes.size() - written.size(); }
  // Waits for the oldest write not waited for yet.
  rt::awaitable<void> wait_next() {
    auto outcome = co_await writes[written.size()].wait();
    written.push_back(std::move(outcome));
  }
  rt::awaitable<void> settle() {
    while (running() > 0) co_await wait_next();
  }
  std::optional<BlobError> first_failure() const {
    for (const auto& w : written) {
      if (!w) return w.error();
    }
    return std::nullopt;
  }
};

namespace {

// Hashes and stores one data chunk, leaving its bytes to the caller.
rt::awaitable<BlobResult<blob::ChunkRefV3>> hash_and_store_kept(std::shared_ptr<MeshBlobAdapter> a,
                                                                std::shared_ptr<Bytes> chunk) {
  Hash32 hash;
  auto runtime = chunk->size() < kHashOffloadThreshold ? std::nullopt : rt::Runtime::current();
  if (runtime) {
    auto job = runtime->spawn_blocking([c = chunk] { return crypto::blake3(*c); });
    hash = co_await job.wait();
  } else {
    hash = crypto::blake3(*chunk);
  }
  if (auto ok = co_await a->store_chunk_prehashed(hash, *chunk); !ok) co_return std::unexpected(ok.error());
  co_return blob::ChunkRefV3{hash, static_cast<std::uint32_t>(chunk->size()), blob::ChunkRole::data()};
}

}  // namespace

// Once every data chunk of the group is stored: the parity (coded on the blocking pool), then
// the stripe's node.
rt::awaitable<BlobResult<MeshBlobAdapter::StripeNode>> MeshBlobAdapter::code_and_flush(
    StripeGroup group, blob::RsParams params, std::shared_ptr<const blob::RsEncoder> encoder) {
  co_await group.settle();
  if (auto failed = group.first_failure()) co_return std::unexpected(std::move(*failed));
  std::vector<blob::ChunkRefV3> refs;
  for (const auto& w : group.written) refs.push_back(*w);
  // The writes have ended: the group holds the chunks' bytes alone.
  std::vector<Bytes> chunks;
  for (auto& c : group.chunks) chunks.push_back(std::move(*c));
  // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
  auto code = [params, encoder, chunks = std::move(chunks),
               refs = std::move(refs)]() mutable -> BlobResult<std::optional<blob::ClosedStripe>> {
    blob::RsStriper striper(params, encoder);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      auto closed = striper.push_chunk(std::move(chunks[i]), refs[i]);
      if (!closed || *closed) return closed;
    }
    return std::move(striper).finalize();
  };
  auto job = rt::Runtime::current()->spawn_blocking(std::move(code));
  auto coded = co_await job.wait();
  if (!coded) co_return std::unexpected(coded.error());
  co_return co_await flush_stripe(std::move(**coded));
}

rt::awaitable<BlobResult<BlobRef>> MeshBlobAdapter::store_tree_rs(blob::BlobStream& stream, blob::RsParams params,
                                                                  ChunkingStrategy chunking) {
  auto built = blob::RsEncoder::create(params);
  if (!built) co_return std::unexpected(built.error());
  const std::shared_ptr<const blob::RsEncoder> encoder = std::move(*built);
  blob::TreeBuilder builder;
  if (chunking.kind == ChunkingStrategy::Kind::Fixed && chunking.size == 0) {
    co_return std::unexpected(BlobError::backend("store_stream_tree_rs_internal: Fixed chunk size must be > 0"));
  }
  auto cutter = Cutter::create(chunking);
  if (!cutter) co_return std::unexpected(cutter.error());
  auto runtime = *rt::Runtime::current();
  auto self = shared_from_this();
  bool any = false;
  // Data chunks are hashed and stored while the next ones are cut, a bounded number at once.
  // A stripe whose data chunks are all cut is coded and flushed (its data chunks stored, then
  // its parity, then its node) by a task of its own while the next stripe is cut; the builder
  // takes the stripes' nodes in stream order, each once it is stored, so a node is stored only
  // after everything it names.
  constexpr std::size_t kWritesPerStripe = 16;
  constexpr std::size_t kFlushing = 2;
  StripeGroup group;
  std::deque<rt::JoinHandle<BlobResult<StripeNode>>> flushing;
  std::optional<BlobError> failed;
  // A failure of the oldest stripe in flight: nothing still running came before it.
  bool failed_first = false;
  auto settle_front = [&]() -> rt::awaitable<BlobResult<void>> {
    auto node = co_await flushing.front().wait();
    flushing.pop_front();
    if (!node) co_return std::unexpected(node.error());
    builder.total_bytes = sat_add(builder.total_bytes, node->covered);
    builder.chunk_count = sat_add(builder.chunk_count, node->data_chunks);
    std::vector<blob::ClosedNode> lifted;
    if (auto ok = builder.lift_into_internal(0, node->hash, node->covered, lifted); !ok) co_return ok;
    co_return co_await store_nodes(lifted);
  };
  auto close_group = [&]() -> rt::awaitable<bool> {
    flushing.push_back(runtime.spawn(self->code_and_flush(std::exchange(group, {}), params, encoder)));
    if (flushing.size() <= kFlushing) co_return true;
    if (auto ok = co_await settle_front(); !ok) {
      failed = ok.error();
      failed_first = true;
      co_return false;
    }
    co_return true;
  };
  auto take = [&](Bytes chunk) -> rt::awaitable<bool> {
    any = true;
    if (group.running() >= kWritesPerStripe) {
      co_await group.wait_next();
      if (!group.written.back()) {
        failed = group.written.back().error();
        co_return false;
      }
    }
    auto bytes = std::make_shared<Bytes>(std::move(chunk));
    group.writes.push_back(runtime.spawn(hash_and_store_kept(self, bytes)));
    group.chunks.push_back(std::move(bytes));
    if (group.size() == params.k) co_return co_await close_group();
    co_return true;
  };
  while (!failed) {
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) {
      failed = item->error();
      break;
    }
    for (auto& chunk : cutter->push(**item)) {
      if (!co_await take(std::move(chunk))) break;
    }
  }
  if (!failed) {
    for (auto& chunk : cutter->finish()) {
      if (!co_await take(std::move(chunk))) break;
    }
  }
  if (!failed && !any) {
    co_return std::unexpected(
        BlobError::backend("store_stream_tree_rs_internal: empty stream; use BlobRef::Small for zero-byte payloads"));
  }
  // The tail stripe: the data chunks left over, without parity.
  if (!failed && !group.empty()) (void)co_await close_group();
  // Everything started ends before the store returns. The failure reported is the one met
  // first in stream order: a stripe flushed before the point the store stopped at, then a
  // data chunk of the stripe being cut, then what stopped it.
  std::optional<BlobError> earlier;
  while (!flushing.empty()) {
    if (!failed && !earlier) {
      if (auto ok = co_await settle_front(); !ok) earlier = ok.error();
      continue;
    }
    auto node = co_await flushing.front().wait();
    flushing.pop_front();
    if (!node && !earlier) earlier = node.error();
  }
  co_await group.settle();
  if (failed && failed_first) co_return std::unexpected(std::move(*failed));
  if (earlier) co_return std::unexpected(std::move(*earlier));
  if (auto in_group = group.first_failure()) co_return std::unexpected(std::move(*in_group));
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return co_await finish_tree(std::move(builder), blob::Encoding::reed_solomon(params.k, params.m));
}

}  // namespace vyx::meshblob
