// Reading byte ranges of chunk trees: the walk from the root to the chunks that overlap a
// range, in content order, checking on the way that each node agrees with the size its parent
// advertises and with the depth the reference claims. Reed-Solomon stripes are read through
// their data shards first; when one is missing or damaged the stripe is rebuilt from any k of
// its shards.
//
// The walk reads nodes one after another. The chunk reads they lead to (each one a lookup, a
// read from the chunk file and the hash check) run ahead of it, up to a window of them at once
// (bounded by count and by bytes), across leaf and stripe boundaries; what the walk does with each chunk, appending its bytes and
// its hash, happens when the chunk's turn comes in content order.

#include <fmt/format.h>

#include <deque>

#include "storage/meshblob/internal/range_output.h"
#include "storage/meshblob/internal/saturating.h"
#include "storage/meshblob/mesh_blob_adapter.h"

namespace vyx::meshblob {

using blob::BlobError;
using blob::BlobErrorKind;
using blob::TreeNode;

namespace {

using detail::sat_add;

// [lo, hi) of a piece [o, o + size) that the range [start, end) overlaps, relative to the
// piece, or nothing when they do not overlap.
std::optional<std::pair<std::uint64_t, std::uint64_t>> overlap(std::uint64_t o, std::uint64_t size,
                                                               std::uint64_t start, std::uint64_t end) {
  const std::uint64_t piece_end = sat_add(o, size);
  if (!(start < piece_end && o < end)) return std::nullopt;
  const std::uint64_t lo = start > o ? start - o : 0;
  const std::uint64_t hi = std::min(size, end - o);
  return std::pair{lo, hi};
}

std::uint64_t data_size(const blob::StripeBlock& s) {
  std::uint64_t n = 0;
  for (const auto& c : s.chunks) {
    if (c.role.is_data()) n = sat_add(n, c.size);
  }
  return n;
}

}  // namespace

// The walk's queue of steps, in content order. A step is a node's hash (with the stripes of an
// erasure node to register), one leaf chunk, or the overlapping data shards of one stripe. Its
// chunk reads start when it is queued; the step is taken from the front only, so bytes reach
// the output, hashes the touched list and stripes the index in the order a one-by-one walk
// gives them, and the first failure taken is the one such a walk meets first.
struct MeshBlobAdapter::RangeWalk {
  // Chunk reads running at once, and the bytes of the chunks they read: sixteen 4 MiB chunks,
  // or several stripes of small shards (a step larger than either runs alone).
  static constexpr std::size_t kWindow = 64;
  static constexpr std::uint64_t kWindowBytes = std::uint64_t{64} << 20;

  using Read = rt::JoinHandle<BlobResult<rezaz::Payload>>;
  struct Step {
    std::optional<Hash32> node;                       // a node read: its hash is touched
    std::vector<std::vector<Hash32>> stripe_members;  // its Reed-Solomon stripes, to register
    std::vector<std::uint8_t> stripe_k;
    std::vector<Piece> pieces;                        // chunks to read, and the bytes wanted
    std::vector<Read> reads;                          // one per piece
    std::optional<blob::StripeBlock> stripe;          // a stripe's shards: rebuilt when one fails
    std::uint64_t start = 0, end = 0;                 // the stripe's range, from its first byte
    std::uint64_t read_bytes = 0;                     // the pieces' chunk sizes
  };

  MeshBlobAdapter& adapter;
  std::vector<Hash32>& touched;
  detail::RangeOutput& out;
  rt::Handle runtime;
  std::deque<Step> steps{};
  std::size_t reads_in_flight = 0;
  std::uint64_t bytes_in_flight = 0;

  // Queues a step and starts its reads once the window has room, taking steps from the front
  // meanwhile (a failure there is returned, and this step is dropped).
  rt::awaitable<BlobResult<void>> push(Step step) {
    for (const auto& p : step.pieces) step.read_bytes = sat_add(step.read_bytes, p.chunk.size);
    while (!steps.empty() && (reads_in_flight + step.pieces.size() > kWindow ||
                              sat_add(bytes_in_flight, step.read_bytes) > kWindowBytes)) {
      if (auto ok = co_await take_front(); !ok) co_return ok;
    }
    auto self = adapter.shared_from_this();
    step.reads.reserve(step.pieces.size());
    for (const auto& p : step.pieces) {
      step.reads.push_back(runtime.spawn(
          [](std::shared_ptr<MeshBlobAdapter> a, Hash32 h) -> rt::awaitable<BlobResult<rezaz::Payload>> {
            co_return co_await a->fetch_chunk_shared(h);
          }(self, p.chunk.hash)));
    }
    reads_in_flight += step.reads.size();
    bytes_in_flight += step.read_bytes;
    steps.push_back(std::move(step));
    co_return BlobResult<void>{};
  }

  // Takes every queued step in order, up to the first failure.
  rt::awaitable<BlobResult<void>> drain() {
    while (!steps.empty()) {
      if (auto ok = co_await take_front(); !ok) co_return ok;
    }
    co_return BlobResult<void>{};
  }

  // `error`, met by the walk itself, unless a step queued before it fails first.
  rt::awaitable<BlobResult<void>> fail(BlobError error) {
    if (auto ok = co_await drain(); !ok) co_return ok;
    co_return std::unexpected(std::move(error));
  }

  // Cancels the reads of every step still queued and waits for them.
  rt::awaitable<void> abandon() {
    for (auto& s : steps) {
      for (auto& r : s.reads) r.cancel();
    }
    for (auto& s : steps) {
      for (auto& r : s.reads) (void)co_await r.result();
    }
    steps.clear();
    reads_in_flight = 0;
    bytes_in_flight = 0;
  }

 private:
  rt::awaitable<BlobResult<void>> take_front() {
    Step step = std::move(steps.front());
    steps.pop_front();
    reads_in_flight -= step.reads.size();
    bytes_in_flight -= step.read_bytes;
    if (step.node) touched.push_back(*step.node);
    if (!step.stripe_members.empty()) {
      std::lock_guard lock(adapter.stripe_mutex_);
      for (std::size_t i = 0; i < step.stripe_members.size(); ++i) {
        adapter.stripe_index_.register_stripe(step.stripe_members[i], step.stripe_k[i]);
      }
    }
    // A leaf chunk must hold exactly its declared length, a stripe's data shard at least it.
    const bool exact = !step.stripe;
    std::vector<rezaz::Payload> got;
    got.reserve(step.pieces.size());
    std::optional<BlobError> failed;
    std::size_t i = 0;
    for (; i < step.pieces.size(); ++i) {
      auto r = co_await step.reads[i].wait();
      if (!r) {
        failed = std::move(r.error());
        break;
      }
      const auto& p = step.pieces[i];
      const std::size_t n = r->size();
      if (!(exact ? n == p.chunk.size : n >= p.chunk.size) || p.start > p.end || p.end > n) {
        failed = BlobError::chunk_too_short(p.chunk.hash, p.start, p.end, n);
        break;
      }
      got.push_back(std::move(*r));
    }
    if (failed) {
      for (std::size_t j = i + 1; j < step.reads.size(); ++j) step.reads[j].cancel();
      for (std::size_t j = i + 1; j < step.reads.size(); ++j) (void)co_await step.reads[j].result();
      if (!step.stripe) co_return std::unexpected(std::move(*failed));
      // The shards read before the fallback count as touched too.
      for (std::size_t j = 0; j < i; ++j) touched.push_back(step.pieces[j].chunk.hash);
      // A shard this node cannot read, for whatever reason (gone, damaged bytes, a chunk file
      // that fails its own checks), is rebuilt from the survivors. When the stripe cannot be
      // mended, a failure other than a lost shard is named beside the count of survivors.
      const bool lost_shard = failed->kind == BlobErrorKind::HashMismatch || failed->kind == BlobErrorKind::NotFound ||
                              failed->kind == BlobErrorKind::ChunkTooShort;
      if (!step.stripe->encoding.is_reed_solomon() || failed->kind == BlobErrorKind::Cancelled) {
        co_return std::unexpected(std::move(*failed));
      }
      auto rebuilt = co_await adapter.walk_stripe_with_reconstruction(*step.stripe, step.start, step.end, touched, out);
      if (!rebuilt && !lost_shard && rebuilt.error().kind == BlobErrorKind::Backend) {
        rebuilt.error().text += "; the first shard read failed: " + failed->message();
      }
      co_return rebuilt;
    }
    for (std::size_t j = 0; j < got.size(); ++j) {
      const auto& p = step.pieces[j];
      co_await out.put(got[j], p.start, p.end);
      touched.push_back(p.chunk.hash);
    }
    co_return BlobResult<void>{};
  }
};

rt::awaitable<BlobResult<Bytes>> MeshBlobAdapter::read_tree_node(const Hash32& hash) {
  {
    std::lock_guard lock(node_cache_mutex_);
    if (node_cache_) {
      if (auto hit = node_cache_->get(hash)) co_return std::move(*hit);
    }
  }
  auto bytes = co_await fetch_chunk(hash);
  if (!bytes) co_return bytes;
  std::lock_guard lock(node_cache_mutex_);
  if (node_cache_) node_cache_->put(hash, *bytes);
  co_return bytes;
}

rt::awaitable<BlobResult<void>> MeshBlobAdapter::walk_tree_range(Hash32 hash, std::uint64_t subtree_size,
                                                                 std::uint8_t residual_depth, std::uint64_t start,
                                                                 std::uint64_t end, std::vector<Hash32>& touched,
                                                                 detail::RangeOutput& out) {
  RangeWalk walk{*this, touched, out, *rt::Runtime::current()};
  auto walked = co_await walk_node(walk, hash, subtree_size, residual_depth, start, end);
  if (walked) walked = co_await walk.drain();
  co_await walk.abandon();
  co_return walked;
}

rt::awaitable<BlobResult<void>> MeshBlobAdapter::walk_node(RangeWalk& walk, Hash32 hash, std::uint64_t subtree_size,
                                                           std::uint8_t residual_depth, std::uint64_t start,
                                                           std::uint64_t end) {
  if (start >= end) co_return BlobResult<void>{};
  if (end > subtree_size) {
    co_return co_await walk.fail(
        BlobError::backend(fmt::format("tree walk: range.end {} exceeds subtree_size {}", end, subtree_size)));
  }
  auto bytes = co_await read_tree_node(hash);
  if (!bytes) co_return co_await walk.fail(std::move(bytes.error()));
  RangeWalk::Step visited;
  visited.node = hash;
  auto node = TreeNode::decode(*bytes);
  if (!node) co_return co_await walk.fail(std::move(node.error()));
  if (const std::uint64_t covered = node->covered_bytes(); covered != subtree_size) {
    co_return co_await walk.fail(BlobError::decode(
        fmt::format("tree walk: node covers {} bytes but parent advertised {}", covered, subtree_size)));
  }

  if (const auto* internal = std::get_if<TreeNode::Internal>(&node->body)) {
    if (residual_depth == 0) {
      co_return co_await walk.fail(BlobError::decode(
          "tree walk: internal node at residual_depth=0 \u2014 actual tree deeper than BlobRef::Tree.depth claims"));
    }
    if (auto ok = co_await walk.push(std::move(visited)); !ok) co_return ok;
    std::uint64_t o = 0;
    for (const auto& child : internal->children) {
      if (auto part = overlap(o, child.subtree_size, start, end)) {
        auto ok = co_await walk_node(walk, child.hash, child.subtree_size, static_cast<std::uint8_t>(residual_depth - 1),
                                     part->first, part->second);
        if (!ok) co_return ok;
      }
      o = sat_add(o, child.subtree_size);
    }
    co_return BlobResult<void>{};
  }

  if (const auto* leaf = std::get_if<TreeNode::Leaf>(&node->body)) {
    if (residual_depth != 1) {
      co_return co_await walk.fail(BlobError::decode(fmt::format(
          "tree walk: Leaf at residual_depth={} \u2014 actual tree depth disagrees with BlobRef::Tree.depth",
          residual_depth)));
    }
    if (auto ok = co_await walk.push(std::move(visited)); !ok) co_return ok;
    std::uint64_t o = 0;
    for (const auto& chunk : leaf->chunks) {
      if (auto part = overlap(o, chunk.size, start, end)) {
        RangeWalk::Step step;
        step.pieces.push_back({chunk, part->first, part->second});
        if (auto ok = co_await walk.push(std::move(step)); !ok) co_return ok;
      }
      o = sat_add(o, chunk.size);
    }
    co_return BlobResult<void>{};
  }

  const auto& erasure = std::get<TreeNode::ErasureLeaf>(node->body);
  if (residual_depth != 1) {
    co_return co_await walk.fail(BlobError::decode(fmt::format(
        "tree walk: ErasureLeaf at residual_depth={} \u2014 actual tree depth disagrees with BlobRef::Tree.depth",
        residual_depth)));
  }
  // The node's stripes become known, so that their members' stripes can be found.
  for (const auto& stripe : erasure.stripes) {
    if (!stripe.encoding.is_reed_solomon()) continue;
    auto& members = visited.stripe_members.emplace_back();
    for (const auto& c : stripe.chunks) members.push_back(c.hash);
    visited.stripe_k.push_back(stripe.encoding.k);
  }
  if (auto ok = co_await walk.push(std::move(visited)); !ok) co_return ok;
  std::uint64_t o = 0;
  for (const auto& stripe : erasure.stripes) {
    const std::uint64_t size = data_size(stripe);
    if (auto part = overlap(o, size, start, end)) {
      // Data shards only first: a healthy stripe never reads its parity.
      RangeWalk::Step step;
      std::uint64_t so = 0;
      for (const auto& c : stripe.chunks) {
        if (!c.role.is_data()) continue;
        if (auto piece = overlap(so, c.size, part->first, part->second)) step.pieces.push_back({c, piece->first, piece->second});
        so = sat_add(so, c.size);
      }
      step.stripe = stripe;
      step.start = part->first;
      step.end = part->second;
      if (auto ok = co_await walk.push(std::move(step)); !ok) co_return ok;
    }
    o = sat_add(o, size);
  }
  co_return BlobResult<void>{};
}

rt::awaitable<BlobResult<void>> MeshBlobAdapter::walk_stripe_with_reconstruction(const blob::StripeBlock& stripe,
                                                                                 std::uint64_t start, std::uint64_t end,
                                                                                 std::vector<Hash32>& touched,
                                                                                 detail::RangeOutput& out) {
  const std::size_t k = stripe.encoding.k, m = stripe.encoding.m;
  if (stripe.chunks.size() != k + m) {
    co_return std::unexpected(BlobError::backend(fmt::format(
        "erasure: stripe shape mismatch \u2014 expected {} shards (k={} + m={}), got {}", k + m, k, m,
        stripe.chunks.size())));
  }
  std::uint64_t shard_size = 0;
  for (std::size_t i = k; i < k + m; ++i) shard_size = std::max<std::uint64_t>(shard_size, stripe.chunks[i].size);
  if (m == 0 || shard_size == 0) {
    co_return std::unexpected(BlobError::backend("erasure: stripe has zero-length parity shards; unrecoverable"));
  }
  std::vector<std::optional<Bytes>> slots(k + m);
  std::vector<bool> held(k + m, false);
  std::size_t survivors = 0;
  for (std::size_t i = 0; i < k + m; ++i) {
    auto got = co_await fetch_chunk(stripe.chunks[i].hash);
    if (!got) continue;  // missing or damaged: rebuilt below when it is a data shard
    if (got->size() < shard_size) got->resize(shard_size, 0);
    slots[i] = std::move(*got);
    held[i] = true;
    touched.push_back(stripe.chunks[i].hash);
    ++survivors;
  }
  if (survivors < k) {
    co_return std::unexpected(BlobError::backend(
        fmt::format("erasure: stripe unrecoverable \u2014 {} chunks survive, need {} (k); lost {} of {}", survivors, k,
                    k + m - survivors, k + m)));
  }
  // Shards longer than the parity (a damaged one that still hashed wrong never gets here) are
  // not part of any valid stripe; the coder refuses unequal lengths.
  auto encoder = get_or_build_rs_encoder(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(m));
  if (!encoder) co_return std::unexpected(encoder.error());
  if (auto rebuilt = (*encoder)->reconstruct_data(slots); !rebuilt) co_return std::unexpected(rebuilt.error());

  std::uint64_t o = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const auto& c = stripe.chunks[i];
    if (auto piece = overlap(o, c.size, start, end)) {
      if (!slots[i]) {
        co_return std::unexpected(
            BlobError::backend(fmt::format("erasure: data shard {} still missing post-reconstruct (internal bug)", i)));
      }
      const auto [s, e] = *piece;
      if (e > slots[i]->size()) co_return std::unexpected(BlobError::chunk_too_short(c.hash, s, e, slots[i]->size()));
      // A rebuilt shard is served only once it hashes to the name the tree gives it, as a
      // stored one is.
      if (!held[i]) {
        if (c.size > slots[i]->size()) co_return std::unexpected(BlobError::chunk_too_short(c.hash, 0, c.size, slots[i]->size()));
        auto hashing = hash_view(ByteView(slots[i]->data(), c.size));
        const Hash32 got = co_await std::move(hashing);
        if (got != c.hash) co_return std::unexpected(BlobError::hash_mismatch(c.hash, got));
      }
      // Each data shard is taken once: its rebuilt bytes move to the output.
      const rezaz::Payload rebuilt(std::move(*slots[i]));
      co_await out.put(rebuilt, s, e);
    }
    o = sat_add(o, c.size);
  }
  co_return BlobResult<void>{};
}

}  // namespace vyx::meshblob
