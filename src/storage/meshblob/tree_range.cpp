// Reading byte ranges of chunk trees: the walk from the root to the chunks that overlap a
// range, in content order, checking on the way that each node agrees with the size its parent
// advertises and with the depth the reference claims. Reed-Solomon stripes are read through
// their data shards first; when one is missing or damaged the stripe is rebuilt from any k of
// its shards.

#include <fmt/format.h>

#include "storage/meshblob/internal/ordered_reads.h"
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

rt::awaitable<BlobResult<void>> MeshBlobAdapter::read_pieces(const std::vector<Piece>& pieces, bool exact_length,
                                                             std::vector<Hash32>& touched, Bytes& out) {
  std::vector<Hash32> hashes;
  hashes.reserve(pieces.size());
  for (const auto& p : pieces) hashes.push_back(p.chunk.hash);
  co_return co_await detail::fetch_in_order(
      shared_from_this(), hashes, [&](std::size_t i, rezaz::Payload payload) -> BlobResult<void> {
        const ByteView got = payload.view();
        const auto& p = pieces[i];
        const bool length_ok = exact_length ? got.size() == p.chunk.size : got.size() >= p.chunk.size;
        if (!length_ok || p.start > p.end || p.end > got.size()) {
          return std::unexpected(BlobError::chunk_too_short(p.chunk.hash, p.start, p.end, got.size()));
        }
        out.insert(out.end(), got.begin() + static_cast<std::ptrdiff_t>(p.start),
                   got.begin() + static_cast<std::ptrdiff_t>(p.end));
        touched.push_back(p.chunk.hash);
        return {};
      });
}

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
                                                                 Bytes& out) {
  if (start >= end) co_return BlobResult<void>{};
  if (end > subtree_size) {
    co_return std::unexpected(
        BlobError::backend(fmt::format("tree walk: range.end {} exceeds subtree_size {}", end, subtree_size)));
  }
  auto bytes = co_await read_tree_node(hash);
  if (!bytes) co_return std::unexpected(bytes.error());
  touched.push_back(hash);
  auto node = TreeNode::decode(*bytes);
  if (!node) co_return std::unexpected(node.error());
  const std::uint64_t covered = node->covered_bytes();
  if (covered != subtree_size) {
    co_return std::unexpected(BlobError::decode(
        fmt::format("tree walk: node covers {} bytes but parent advertised {}", covered, subtree_size)));
  }

  if (const auto* internal = std::get_if<TreeNode::Internal>(&node->body)) {
    if (residual_depth == 0) {
      co_return std::unexpected(BlobError::decode(
          "tree walk: internal node at residual_depth=0 \u2014 actual tree deeper than BlobRef::Tree.depth claims"));
    }
    std::uint64_t o = 0;
    for (const auto& child : internal->children) {
      if (auto part = overlap(o, child.subtree_size, start, end)) {
        auto ok = co_await walk_tree_range(child.hash, child.subtree_size, static_cast<std::uint8_t>(residual_depth - 1),
                                           part->first, part->second, touched, out);
        if (!ok) co_return ok;
      }
      o = sat_add(o, child.subtree_size);
    }
    co_return BlobResult<void>{};
  }

  if (const auto* leaf = std::get_if<TreeNode::Leaf>(&node->body)) {
    if (residual_depth != 1) {
      co_return std::unexpected(BlobError::decode(fmt::format(
          "tree walk: Leaf at residual_depth={} \u2014 actual tree depth disagrees with BlobRef::Tree.depth",
          residual_depth)));
    }
    // The overlapping chunks are read several at a time and taken in content order.
    std::vector<Piece> pieces;
    std::uint64_t o = 0;
    for (const auto& chunk : leaf->chunks) {
      if (auto part = overlap(o, chunk.size, start, end)) pieces.push_back({chunk, part->first, part->second});
      o = sat_add(o, chunk.size);
    }
    co_return co_await read_pieces(pieces, true, touched, out);
  }

  const auto& erasure = std::get<TreeNode::ErasureLeaf>(node->body);
  if (residual_depth != 1) {
    co_return std::unexpected(BlobError::decode(fmt::format(
        "tree walk: ErasureLeaf at residual_depth={} \u2014 actual tree depth disagrees with BlobRef::Tree.depth",
        residual_depth)));
  }
  {
    // Another node's stripes become known here, so that their members' stripes can be found.
    std::lock_guard lock(stripe_mutex_);
    for (const auto& stripe : erasure.stripes) {
      if (!stripe.encoding.is_reed_solomon()) continue;
      std::vector<Hash32> members;
      for (const auto& c : stripe.chunks) members.push_back(c.hash);
      stripe_index_.register_stripe(members, stripe.encoding.k);
    }
  }
  std::uint64_t o = 0;
  for (const auto& stripe : erasure.stripes) {
    const std::uint64_t size = data_size(stripe);
    if (auto part = overlap(o, size, start, end)) {
      auto ok = co_await walk_stripe_range(stripe, part->first, part->second, touched, out);
      if (!ok) co_return ok;
    }
    o = sat_add(o, size);
  }
  co_return BlobResult<void>{};
}

rt::awaitable<BlobResult<void>> MeshBlobAdapter::walk_stripe_range(const blob::StripeBlock& stripe, std::uint64_t start,
                                                                   std::uint64_t end, std::vector<Hash32>& touched,
                                                                   Bytes& out) {
  // Data shards only first: a healthy stripe never reads its parity.
  std::vector<Piece> pieces;
  std::uint64_t o = 0;
  for (const auto& c : stripe.chunks) {
    if (!c.role.is_data()) continue;
    if (auto piece = overlap(o, c.size, start, end)) pieces.push_back({c, piece->first, piece->second});
    o = sat_add(o, c.size);
  }
  Bytes part;
  std::vector<Hash32> read;
  auto data_only = co_await read_pieces(pieces, false, read, part);
  if (data_only) {
    out.insert(out.end(), part.begin(), part.end());
    touched.insert(touched.end(), read.begin(), read.end());
    co_return BlobResult<void>{};
  }
  std::optional<BlobError> failed = std::move(data_only.error());
  // The reads made before the fallback count as touched too.
  touched.insert(touched.end(), read.begin(), read.end());
  const bool rebuildable = failed->kind == BlobErrorKind::HashMismatch || failed->kind == BlobErrorKind::NotFound ||
                           failed->kind == BlobErrorKind::ChunkTooShort;
  if (!stripe.encoding.is_reed_solomon() || !rebuildable) co_return std::unexpected(std::move(*failed));
  co_return co_await walk_stripe_with_reconstruction(stripe, start, end, touched, out);
}

rt::awaitable<BlobResult<void>> MeshBlobAdapter::walk_stripe_with_reconstruction(const blob::StripeBlock& stripe,
                                                                                 std::uint64_t start, std::uint64_t end,
                                                                                 std::vector<Hash32>& touched,
                                                                                 Bytes& out) {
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
  std::size_t survivors = 0;
  for (std::size_t i = 0; i < k + m; ++i) {
    auto got = co_await fetch_chunk(stripe.chunks[i].hash);
    if (!got) continue;  // missing or damaged: rebuilt below when it is a data shard
    if (got->size() < shard_size) got->resize(shard_size, 0);
    slots[i] = std::move(*got);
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
      out.insert(out.end(), slots[i]->begin() + static_cast<std::ptrdiff_t>(s),
                 slots[i]->begin() + static_cast<std::ptrdiff_t>(e));
    }
    o = sat_add(o, c.size);
  }
  co_return BlobResult<void>{};
}

}  // namespace vyx::meshblob
