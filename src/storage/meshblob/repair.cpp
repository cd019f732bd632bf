// Whole-blob repair of erasure-coded trees: every node is visited depth first, and every
// Reed-Solomon stripe that lost data shards on this node is rebuilt from its survivors and
// stored again under the hashes the tree names. Only local chunks are read; stripe faults are
// counted, while a missing or undecodable node or a failed store ends the call. A stripe
// without parity (the tail stripe) has nothing to rebuild from: its chunks are only checked.

#include "crypto/blake3.h"
#include "storage/meshblob/mesh_blob_adapter.h"

namespace vyx::meshblob {

namespace {

void bump(std::uint64_t& v, std::uint64_t n = 1) { v = v > UINT64_MAX - n ? UINT64_MAX : v + n; }

}  // namespace

rt::awaitable<BlobResult<RepairReport>> MeshBlobAdapter::repair_blob(const blob::BlobRef& ref) {
  RepairReport report;
  const auto* tree = ref.as_tree();
  if (!tree) co_return report;
  std::vector<Hash32> stack{tree->root_hash};
  while (!stack.empty()) {
    const Hash32 hash = stack.back();
    stack.pop_back();
    auto bytes = co_await fetch_chunk(hash);
    if (!bytes) co_return std::unexpected(bytes.error());
    auto node = blob::TreeNode::decode(*bytes);
    if (!node) co_return std::unexpected(node.error());
    if (const auto* internal = std::get_if<blob::TreeNode::Internal>(&node->body)) {
      for (const auto& c : internal->children) stack.push_back(c.hash);
      continue;
    }
    if (std::holds_alternative<blob::TreeNode::Leaf>(node->body)) {
      bump(report.replicated_leaves_skipped);
      continue;
    }
    for (const auto& stripe : std::get<blob::TreeNode::ErasureLeaf>(node->body).stripes) {
      bump(report.stripes_walked);
      if (!stripe.encoding.is_reed_solomon()) {
        bump(report.replicated_stripes_skipped);
        // A chunk of it lost here leaves the blob unreadable here, and no repair can mend it.
        for (const auto& c : stripe.chunks) {
          auto held = co_await fetch_chunk_shared(c.hash);
          if (!held) {
            bump(report.stripes_unrecoverable);
            break;
          }
        }
        continue;
      }
      const std::size_t k = stripe.encoding.k, m = stripe.encoding.m;
      if (stripe.chunks.size() != k + m) {
        bump(report.stripes_unrecoverable);
        continue;
      }
      std::vector<std::optional<Bytes>> slots(k + m);
      std::vector<std::size_t> lost;
      std::size_t survivors = 0;
      for (std::size_t i = 0; i < k + m; ++i) {
        auto got = co_await fetch_chunk(stripe.chunks[i].hash);
        if (got) {
          slots[i] = std::move(*got);
          ++survivors;
        } else if (i < k) {
          lost.push_back(i);
        }
      }
      if (lost.empty()) {
        bump(report.stripes_already_healthy);
        continue;
      }
      if (survivors < k) {
        bump(report.stripes_unrecoverable);
        continue;
      }
      std::uint64_t shard_size = 0;
      for (std::size_t i = k; i < k + m; ++i) shard_size = std::max<std::uint64_t>(shard_size, stripe.chunks[i].size);
      if (shard_size == 0) {
        bump(report.stripes_unrecoverable);
        continue;
      }
      for (auto& s : slots) {
        if (s && s->size() < shard_size) s->resize(shard_size, 0);
      }
      auto encoder = get_or_build_rs_encoder(stripe.encoding.k, stripe.encoding.m);
      if (!encoder || !(*encoder)->reconstruct_data(slots)) {
        bump(report.stripes_unrecoverable);
        continue;
      }
      std::uint64_t stored = 0;
      bool verified = true;
      for (const std::size_t i : lost) {
        const auto& c = stripe.chunks[i];
        if (!slots[i] || slots[i]->size() < c.size) {
          verified = false;
          break;
        }
        const ByteView rebuilt(slots[i]->data(), c.size);
        if (crypto::blake3(rebuilt) != c.hash) {
          verified = false;
          break;
        }
        // Another repair of the blob may have restored it since it was found lost: it counts
        // in the report of the one that wrote it.
        auto wrote = co_await write_chunk(c.hash, rebuilt, WriteHash::kCallers);
        if (!wrote) co_return std::unexpected(wrote.error());
        if (*wrote) ++stored;
      }
      if (!verified) {
        bump(report.stripes_unrecoverable);
        continue;
      }
      if (stored == 0) {
        bump(report.stripes_already_healthy);  // every lost shard was restored by another
        continue;
      }
      bump(report.stripes_repaired);
      bump(report.chunks_restored, stored);
    }
  }
  co_return report;
}

}  // namespace vyx::meshblob
